// File: client.h
// The Milvus operations the connector uses, behind an interface so that
// tests can give the scanner a scripted server, and the client that speaks
// Milvus's REST API (version 2) over the named HTTP client "milvus".
//
//   auto client = NewRESTClient({"http://127.0.0.1:19530", "root", "Milvus", ""});
//   auto schema = (*client)->DescribeCollection(ctx, "articles");
//   auto rows = (*client)->Query(ctx, "articles", "id > 10", {"id", "title"}, {100, 0});
//
// Row values come back in the kind of their schema field: integers as
// Int64, floating-point numbers as Float64, booleans, texts, JSON values as
// decoded, vectors as lists of Float64. One client serves one run on one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace plugins::connectors::milvus {

namespace lang = framework::core::lang;

struct FieldSchema {
  std::string Name;
  bool PrimaryKey = false;
  bool AutoID = false;
  std::string DataType;  // Milvus's names: "Int64", "VarChar", "FloatVector", ...
};

struct CollectionSchema {
  std::string Name;
  std::vector<FieldSchema> Fields;

  const FieldSchema* Field(std::string_view name) const;
};

struct QueryOptions {
  uint64_t Limit = 0;
  uint64_t Offset = 0;
  std::string ConsistencyLevel = "Strong";
};

using Row = lang::Map;

class Client {
 public:
  virtual ~Client() = default;
  virtual lang::Result<CollectionSchema> DescribeCollection(const lang::Context& ctx, const std::string& name) = 0;
  // 0 to 100.
  virtual lang::Result<int64_t> GetLoadingProgress(const lang::Context& ctx, const std::string& name) = 0;
  // Returns once the collection is loaded (or the context ends).
  virtual lang::error LoadCollection(const lang::Context& ctx, const std::string& name) = 0;
  virtual lang::error ReleaseCollection(const lang::Context& ctx, const std::string& name) = 0;
  virtual lang::Result<std::vector<Row>> Query(const lang::Context& ctx, const std::string& collection,
                                               const std::string& expr, const std::vector<std::string>& outputFields,
                                               const QueryOptions& opts) = 0;
  virtual lang::error Close() = 0;
};

struct ClientConfig {
  std::string Address;
  std::string Username;
  std::string Password;
  std::string DBName;
};

// Makes the client of a run.
using ClientFactory = std::function<lang::Result<std::unique_ptr<Client>>(const ClientConfig&)>;

// Checks the address ("host:port", or an http/https URL without path,
// query or user information); makes no request.
lang::Result<std::unique_ptr<Client>> NewRESTClient(const ClientConfig& cfg);

// Whether a field holds vectors (never read unless named).
bool IsVectorType(std::string_view dataType);

}  // namespace plugins::connectors::milvus
