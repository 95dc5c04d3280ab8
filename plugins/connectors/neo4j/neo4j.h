// File: neo4j.h
// The Neo4j connector ("neo4j"): one document per row of a configured Cypher
// query, read over Bolt. The query runs inside a subquery call so that the
// connector can page it or, with incremental sync, order it by a property
// and a tie-breaker expression and go on after the saved cursor:
//
//   neo4j:
//     connection_uri: "neo4j+s://db.example:7687"
//     username: "neo4j"                 # or auth_token (bearer; takes precedence)
//     password: "..."
//     database: "neo4j"                 # empty: the server's default
//     cypher: "MATCH (n:Doc) RETURN n"
//     parameters: {kind: "report"}
//     pagination: true
//     page_size: 500
//     incremental: {enabled: true, property: "n.updated", property_type: "datetime", tie_breaker: "elementId(n)"}
//     field_mapping: {enabled: true, mapping: {id: "n.element_id", title: "n.title"}}
//
// Nodes, relationships, paths, maps and lists in a row are flattened into
// dotted keys ("n.title", "n.labels", "p.nodes[0].name", "tags[1]") for the
// field mapping. A full incremental page whose cursor did not move ends the
// run with an error instead of reading the same page again.
//
// Threads: a run does everything on its pipeline's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/lib/bolt/driver.h"
#include "plugins/connectors/common/cursor.h"
#include "plugins/connectors/common/incremental_config.h"
#include "plugins/connectors/common/mapping.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::neo4j {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace bolt = framework::lib::bolt;

inline constexpr std::string_view kName = "neo4j";
inline constexpr uint64_t kDefaultPageSize = 500;

// Parameter names and column aliases the connector adds to the query.
inline constexpr std::string_view kSkipParam = "__ruvo_skip";
inline constexpr std::string_view kLimitParam = "__ruvo_limit";
inline constexpr std::string_view kCursorPropertyParam = "__ruvo_cursor_property";
inline constexpr std::string_view kCursorTieParam = "__ruvo_cursor_tie";
inline constexpr std::string_view kPropertyColumn = "ruvo_property";
inline constexpr std::string_view kTieColumn = "ruvo_tie";

struct Config {
  std::string ConnectionURI;
  std::string Username;
  framework::core::config::SecretString Password;
  framework::core::config::SecretString AuthToken;
  std::string Database;
  std::string Cypher;
  lang::Map Parameters;
  bool Pagination = false;
  uint64_t PageSize = 0;  // 0 means 500
  common::IncrementalConfig Incremental;
  common::FieldMapping FieldMapping;

  // Errors "connection_uri is required", "cypher is required", then those
  // of the incremental settings; sets the page size default.
  lang::error validate();
  // The field mapping's mapping when enabled and present; else null.
  const common::Mapping* mapping() const;
};
DECLARE_RECORD(Config);

// Makes a driver for the settings (tests put a recording one in).
using DriverFactory =
    std::function<lang::Result<std::unique_ptr<bolt::Driver>>(std::string_view uri, bolt::AuthToken auth)>;

// One run over one datasource.
class scanner {
 public:
  std::string ConnectorName = std::string(kName);
  const core::Connector* ConnectorRecord = nullptr;
  const core::DataSource* DatasourceRecord = nullptr;
  common::CursorSerializer Serializer;
  std::optional<common::CursorStateManager> StateManager;  // set when incremental sync is on
  std::function<lang::error(core::Document)> CollectFunc;
  DriverFactory NewDriverFunc;  // empty: bolt::NewDriver

  lang::error Scan(const lang::Context& ctx);

  lang::Result<std::unique_ptr<bolt::Driver>> newDriver(const Config& settings) const;
  struct Query {
    std::string Text;
    lang::Map Parameters;
  };
  lang::Result<Query> buildQuery(const Config& settings, const common::CursorWatermark* cursor, uint64_t skip) const;
  struct PageResult {
    uint64_t Rows = 0;
    std::optional<common::CursorWatermark> Cursor;
    lang::error Err;
  };
  PageResult processResult(const lang::Context& ctx, bolt::Result& result, const Config& settings) const;
  lang::Result<core::Document> transform(const lang::Map& row, const Config& settings) const;

 private:
  const std::string& datasourceName() const;
};

// The start of a run and of a scan: the context test, then the settings
// parsed and validated (each failure logged, errors "context cancelled: %w",
// "failed to parse configuration: %w", "invalid configuration: %w").
lang::error loadSettings(const lang::Context& ctx, const core::Connector* connector,
                         const core::DataSource* datasource, Config* settings);

lang::Result<scanner::Query> buildIncrementalQuery(const Config& settings, const common::CursorWatermark* cursor);

// The row of a record: flattenValue of each column under its name.
lang::Map recordToMap(const bolt::Record& record);
// Writes the entries of one value under `key` (see the file comment).
void flattenValue(lang::Map& row, const std::string& key, const bolt::Value& value);
// A value as the driver gives it, in the form documents carry.
lang::Value ToValue(const bolt::Value& value);
// A parameter value as Bolt sends it; integral numbers read from JSON
// settings go as integers.
bolt::Value ToBolt(const lang::Value& value);
// A copy of the configured parameters, so a run never changes them.
lang::Map cloneParameters(const lang::Map& parameters);
// A copy with the value of every parameter whose name holds "password",
// "token", "secret" or "key" (any letter case) replaced by "***".
lang::Map paramsForLogging(const lang::Map& parameters);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
  // Where the settings point the connection.
  lang::Result<std::vector<std::string>> DirectHosts(const core::Connector& connector,
                                                     const core::DataSource& datasource) override;

  // Drivers for the runs of this processor (tests).
  DriverFactory NewDriverFunc;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "neo4j".
void Register();

}  // namespace plugins::connectors::neo4j
