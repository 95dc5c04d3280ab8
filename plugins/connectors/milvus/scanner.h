// File: scanner.h
// One run of the Milvus connector over a Client: describe, load, the page
// loops and the expressions they send. Included by this package's files
// and its tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/context.h"
#include "plugins/connectors/common/cursor.h"
#include "plugins/connectors/milvus/client.h"
#include "plugins/connectors/milvus/config.h"

namespace plugins::connectors::milvus {

using CollectFunc = std::function<lang::error(core::Document)>;

class scanner {
 public:
  // `cfg` must have passed Validate.
  scanner(Config cfg, const core::DataSource& datasource, common::CursorStateManager state, CollectFunc collect,
          ClientFactory factory)
      : cfg_(std::move(cfg)),
        datasource_(datasource),
        state_(std::move(state)),
        collect_(std::move(collect)),
        factory_(std::move(factory)) {}

  lang::error Scan(const lang::Context& ctx);

  // The steps of Scan, in order (tests drive them one by one).
  lang::error connect();
  lang::error describeCollection(const lang::Context& ctx);
  lang::error ensureRequiredOutputFields();
  // Whether this run loaded the collection.
  lang::Result<bool> loadCollection(const lang::Context& ctx);
  void releaseCollection(const lang::Context& ctx);

  lang::Result<std::string> buildQueryExpression(const common::CursorWatermark* cursor) const;
  lang::Result<std::string> buildIncrementalFilter(const common::CursorWatermark& cursor) const;

  struct PageOutcome {
    std::optional<common::CursorWatermark> best;
  };
  lang::Result<PageOutcome> processDocuments(const lang::Context& ctx, const std::vector<Row>& rows);
  lang::Result<core::Document> mapToDocument(const Row& row) const;
  lang::Result<common::CursorWatermark> extractCursor(const Row& row) const;

  const std::vector<std::string>& OutputFields() const { return cfg_.OutputFields; }
  const std::string& PrimaryKey() const { return primaryKey_; }

 private:
  lang::error executePaginatedScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor);
  lang::error fullScan(const lang::Context& ctx);
  lang::error incrementalScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor);
  // "shutting down", or the context's own error once it is done.
  lang::error stopReason(const lang::Context& ctx) const;

  Config cfg_;
  const core::DataSource& datasource_;
  common::CursorStateManager state_;
  CollectFunc collect_;
  ClientFactory factory_;
  std::unique_ptr<Client> client_;
  CollectionSchema schema_;
  std::string primaryKey_;
};

}  // namespace plugins::connectors::milvus
