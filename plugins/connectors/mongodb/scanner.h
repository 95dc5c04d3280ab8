// File: scanner.h
// The run of the MongoDB connector over libmongoc: the conversions of BSON
// values into document and cursor values, the filters and sort the run
// sends, and the page loop. Included only by this package's own files (it
// brings libbson's headers).
#pragma once

#include <bson/bson.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/cursor.h"
#include "plugins/connectors/mongodb/config.h"

typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_collection_t mongoc_collection_t;

namespace plugins::connectors::mongodb {

// Owns one bson_t (a unique_ptr cannot hold the aligned type without warnings).
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* p) : p_(p) {}
  BsonPtr(BsonPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }

  void reset(bson_t* p = nullptr) {
    if (p_ != nullptr) bson_destroy(p_);
    p_ = p;
  }
  bson_t* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  bson_t* p_ = nullptr;
};

// A new empty document.
BsonPtr NewBson();
// The relaxed extended JSON of a document (log lines, tests).
std::string BsonJSON(const bson_t* doc);

// The plain value of the iterator's BSON value (see the table in the file
// comment of mongodb.cpp); embedded documents and arrays recursively.
lang::Value normalizeBSONValue(const bson_iter_t* it);
// Every field of a document, converted.
lang::Map normalizeBSONDocument(const bson_t* doc);

// The stored and in-memory cursor value of a BSON value: ObjectId becomes
// type "string" with raw_type "ObjectId", a date "datetime" with raw_type
// "DateTime"; everything else is normalised under `propertyType`.
lang::Result<common::NormalizedCursorValue> normalizeBSONForCursor(const bson_iter_t* it,
                                                                   std::string_view propertyType);

// Appends a cursor value as the filter value it stands for: with raw_type
// "DateTime" a time becomes a date, with "ObjectId" 24 hexadecimal
// characters an ObjectId; otherwise a time becomes a date, a 24-character
// hexadecimal text an ObjectId, and anything else its own BSON kind.
void convertToBSONValueWithType(bson_t* doc, const char* key, const lang::Value& value, std::string_view rawType);

using CollectFunc = std::function<lang::error(core::Document)>;

class scanner {
 public:
  scanner(Config cfg, const core::Connector& connector, const core::DataSource& datasource,
          common::CursorStateManager state, CollectFunc collect)
      : cfg_(std::move(cfg)),
        connector_(connector),
        datasource_(datasource),
        state_(std::move(state)),
        collect_(std::move(collect)) {}
  ~scanner();
  scanner(const scanner&) = delete;
  scanner& operator=(const scanner&) = delete;

  lang::error Scan(const lang::Context& ctx);

  // Full scans: the configured sort in its written order ("invalid sort
  // JSON: %w"). Incremental scans: property then tie-breaker, ascending, so
  // that the filter after the cursor cannot skip documents.
  lang::error buildSort();
  const std::vector<std::pair<std::string, int>>& Sort() const { return sort_; }
  // The configured query ("invalid query JSON: %w"), joined by "$and" with
  // the filter after the cursor when there is one.
  lang::Result<BsonPtr> buildQuery(const common::CursorWatermark* cursor) const;
  // {P: {$gt: v}}, or with a tie value {$or: [{P: {$gt: v}}, {P: v, T: {$gt: t}}]}.
  BsonPtr buildIncrementalFilter(const common::CursorWatermark& cursor) const;
  lang::Result<common::CursorWatermark> extractCursor(const bson_t* raw) const;
  core::Document bsonToDocument(const bson_t* raw) const;

  struct PageResult {
    std::optional<common::CursorWatermark> last;  // the last document's cursor
    size_t count = 0;
  };
  lang::Result<PageResult> processDocuments(const lang::Context& ctx, const std::vector<BsonPtr>& page);

 private:
  lang::error connect(const lang::Context& ctx);
  void disconnect();
  lang::error executePaginatedScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor);
  lang::Result<std::vector<BsonPtr>> executePage(const bson_t* filter, uint64_t skip, uint64_t limit) const;
  BsonPtr sortDocument() const;

  Config cfg_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  common::CursorStateManager state_;
  CollectFunc collect_;
  std::vector<std::pair<std::string, int>> sort_;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* collection_ = nullptr;
};

}  // namespace plugins::connectors::mongodb
