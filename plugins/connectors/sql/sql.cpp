/*
 * Turns four dialect records into pipeline processors over one shared SQL scanner. A dialect holds
 * two names and a hook function; Fetch builds a scanner for the datasource, lets the dialect
 * install its query builders and then scans, handing each document to Collect. Register ties each
 * record to a processor factory and to a connection check that builds a scanner of its own. Both
 * closures keep pointers to the records, which works because those are function-local statics.
 */
#include "plugins/connectors/sql/sql.h"

#include "core/connection_check.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/connectors/common/sql/mssql.h"
#include "plugins/connectors/common/sql/mysql.h"
#include "plugins/connectors/common/sql/oracle.h"
#include "plugins/connectors/common/sql/postgres.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "plugins/connectors/common/sql/postgres_dialect.h"
#include "plugins/connectors/sql/dialects.h"

namespace plugins::connectors::sql {

namespace drivers = plugins::connectors::common::sql;

// Built on the first call and the same object on each later one, so a Plugin may hold a reference
// to it. The lambda must capture nothing, because Hooks is a plain function pointer.
const Dialect& MySQL() {
  static const Dialect d{"mysql", "mysql", [](common::Scanner& s, std::string_view) {
                           s.IncrementalQueryBuilder = MySQLIncrementalQuery;
                           s.PaginationQueryBuilder = MySQLPaginationQuery;
                         }};
  return d;
}

const Dialect& PostgreSQL() {
  static const Dialect d{"postgresql", "postgres", [](common::Scanner& s, std::string_view) {
                           s.IncrementalQueryBuilder = drivers::PostgresIncrementalQuery;
                           s.PaginationQueryBuilder = drivers::PostgresPaginationQuery;
                         }};
  return d;
}

const Dialect& Oracle() {
  static const Dialect d{"oracle", "oracle", [](common::Scanner& s, std::string_view datasourceName) {
                           s.IncrementalQueryBuilder = OracleIncrementalQuery;
                           // The name is copied into the closure because the string_view is only
                           // promised for the Hooks call, while the builder runs later, during the
                           // scan.
                           s.PaginationQueryBuilder = [name = std::string(datasourceName)](
                                                          std::string_view query, uint64_t rows, uint64_t offset) {
                             return OraclePaginationQuery("oracle", name, query, rows, offset);
                           };
                         }};
  return d;
}

const Dialect& MSSQL() {
  static const Dialect d{"mssql", "mssql", [](common::Scanner& s, std::string_view) {
                           // These lambdas adapt member functions to the hook signature; a
                           // temporary object is enough, as the struct has no fields.
                           s.IncrementalQueryBuilder = [](std::string_view query, std::string_view column) {
                             return SQLServerDialect{}.BuildIncrementalQuery(query, column);
                           };
                           s.PaginationQueryBuilder = [](std::string_view query, uint64_t rows, uint64_t offset) {
                             return SQLServerDialect{}.BuildPaginationQuery(query, rows, offset);
                           };
                         }};
  return d;
}

namespace {

// A scanner of the datasource through the dialect's driver.
common::Scanner ScannerOf(const Dialect& dialect, const core::Connector& connector,
                          const core::DataSource& datasource) {
  common::Scanner scanner;
  scanner.ConnectorName = std::string(dialect.ProcessorName);
  scanner.DriverName = std::string(dialect.DriverName);
  // Stored as pointers, so connector and datasource must outlive the returned scanner.
  scanner.ConnectorRecord = &connector;
  scanner.DatasourceRecord = &datasource;
  return scanner;
}

}  // namespace

lang::Result<std::vector<std::string>> Plugin::DirectHosts(const core::Connector& connector,
                                                           const core::DataSource& datasource) {
  return ScannerOf(dialect_, connector, datasource).Hosts();
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  LOG_DEBUGF("[%s connector] handling datasource: %v", Name(), datasource.Name);
  common::Scanner scanner = ScannerOf(dialect_, connector, datasource);
  // Captures by reference, which relies on Scan finishing its callbacks before it returns. The
  // callback reports success for each document, so its return value does not stop the scan.
  scanner.CollectFunc = [&](core::Document doc) -> lang::error {
    Collect(ctx, connector, datasource, std::move(doc));
    return nullptr;
  };
  // Comes before Scan so that the scan runs with the dialect's texts.
  dialect_.Hooks(scanner, datasource.Name);
  if (lang::error err = scanner.Scan(ctx->CancelContext())) {
    return lang::Errorf("failed to scan datasource: %w", err);
  }
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", Name(), datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const Dialect& dialect, const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>(dialect);
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() {
  // The drivers go in first, so no processor can be found by name before the driver registrations
  // have run.
  drivers::RegisterMySQLDriver();
  drivers::RegisterPostgresDriver();
  drivers::RegisterMSSQLDriver();
  drivers::RegisterOracleDriver();
  for (const Dialect* d : {&MySQL(), &PostgreSQL(), &Oracle(), &MSSQL()}) {
    // Captures the pointer by value: the loop variable is gone when the factory runs, but the
    // static record it points to remains.
    pipeline::RegisterProcessorPlugin(std::string(d->ProcessorName), [d](const framework::core::config::Config& cfg) {
      return New(*d, cfg);
    });
    core::RegisterConnectionCheck(std::string(d->ProcessorName),
                                  [d](const lang::Context& ctx, const core::Connector& connector,
                                      const core::DataSource& datasource) {
                                    common::Scanner scanner = ScannerOf(*d, connector, datasource);
                                    // A check must not probe what the sync may not reach.
                                    if (auto rule = common::OutboundAddressRule(datasource)) {
                                      // Reached only if the datasource has an address rule. An
                                      // error from Hosts or a refused host ends the check before
                                      // CheckConnection runs.
                                      auto hosts = scanner.Hosts();
                                      if (!hosts) return hosts.error();
                                      if (lang::error err = common::CheckDirectHosts(rule, *hosts)) return err;
                                    }
                                    return scanner.CheckConnection(ctx);
                                  });
  }
}

}  // namespace plugins::connectors::sql
