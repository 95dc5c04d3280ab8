// File: sql.h
// The SQL database connectors "mysql", "postgresql", "oracle" and "mssql":
// one pipeline processor each, all running the shared SQL scanner
// (common/scanner.h) and differing only in their dialect: the driver name,
// the incremental text and the paging text (dialects.h).
//
// Datasource settings (`connector.config`): `connection_uri` (the driver's
// data source name, see common/sql/mysql.h, postgres.h, mssql.h), `sql`
// (run as written; use a read-only database user), `field_mapping`,
// `pagination`, `page_size` (500 when 0) and `last_modified_field` (the
// column compared with the newest indexed `updated`; empty means full
// syncs). Without a mapped `id` a document is named by the MD5 digest of
// the datasource id, "-" and the row's JSON (keys sorted): re-running over
// unchanged rows overwrites them, while a changed row arrives as a new
// document — map an `id` column to have updates replace their document.
//
// Threads: a processor belongs to one pipeline run and fetches on its
// thread; Register may be called once from the entry point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/scanner.h"

namespace plugins::connectors::sql {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

// What makes one connector: its processor and driver names and the
// scanner's two hooks. `Hooks` fills them for one datasource (Oracle's
// paging warning names it).
struct Dialect {
  std::string_view ProcessorName;
  std::string_view DriverName;
  void (*Hooks)(common::Scanner& scanner, std::string_view datasourceName);
};

// The four dialects, in the order they register.
const Dialect& MySQL();
const Dialect& PostgreSQL();
const Dialect& Oracle();
const Dialect& MSSQL();

// The processor of one SQL connector.
class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  explicit Plugin(const Dialect& dialect) : dialect_(dialect) {}
  std::string Name() const override { return std::string(dialect_.ProcessorName); }
  // Scans the datasource; every scanner error comes back as
  // "failed to scan datasource: %w".
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
  // Where the connection URI points.
  lang::Result<std::vector<std::string>> DirectHosts(const core::Connector& connector,
                                                     const core::DataSource& datasource) override;

 private:
  const Dialect& dialect_;
};

// Builds the connector's processor over its settings (raises as Init does).
lang::Result<pipeline::ProcessorPtr> New(const Dialect& dialect, const framework::core::config::Config& cfg);

// Registers the drivers "mysql", "postgres", "mssql" and "oracle", then the
// processors "mysql", "postgresql", "oracle" and "mssql", each with its
// connection check (open and ping, core/connection_check.h).
void Register();

}  // namespace plugins::connectors::sql
