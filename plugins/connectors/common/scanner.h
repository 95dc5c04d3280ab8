// File: scanner.h
// The SQL scan shared by the SQL connectors: open the database through the
// SQL interface with the connector's driver, check the connection within
// 5 seconds, run the configured query (made incremental and paged by the
// connector's dialect hooks), turn every row into a Document through the
// field mapping and hand each to the connector's collect hook.
//
//   Scanner s;
//   s.ConnectorName = "postgresql";
//   s.DriverName = "postgres";
//   s.ConnectorRecord = &connector;
//   s.DatasourceRecord = &datasource;
//   s.CollectFunc = [&](core::Document doc) { Collect(ctx, connector, datasource, std::move(doc)); return nullptr; };
//   s.IncrementalQueryBuilder = [](std::string_view q, std::string_view col) { ... };
//   s.PaginationQueryBuilder = [](std::string_view q, uint64_t limit, uint64_t offset) { ... };
//   if (lang::error err = s.Scan(ctx)) return err;
//
// With pagination the configured query must order its rows (ORDER BY), or
// pages would overlap and skip rows. Paging goes on by the rows read from the
// database, so a row that fails to decode does not end it early; a run that
// skipped rows says how many in a warning. The incremental bound is the
// newest `updated` among the datasource's indexed documents less one second,
// compared with ">" by the hooks: rows written later in that second are not
// lost, and rows sent again overwrite themselves by identifier. A document
// whose mapping gives no identifier is named by the MD5 digest of the
// datasource identifier, "-" and the row's JSON (keys sorted), so re-runs
// overwrite instead of duplicating.
//
// A scanner lives for one scan on one thread; the collect hook runs on it
// and must finish before the next row is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "plugins/connectors/common/mapping.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

// How long the first contact with the database may take.
inline constexpr lang::Duration kScannerPingTimeout = lang::Duration::Seconds(5);
inline constexpr uint64_t kDefaultPageSize = 500;
// Taken from the newest indexed `updated` before it bounds an incremental run.
inline constexpr std::chrono::seconds kIncrementalSlack{1};

struct Scanner {
  std::string ConnectorName;
  std::string DriverName;
  const core::Connector* ConnectorRecord = nullptr;
  const core::DataSource* DatasourceRecord = nullptr;
  std::function<lang::error(core::Document)> CollectFunc;
  // (query, column) -> the query keeping rows whose column is above the one
  // bound argument.
  std::function<std::string(std::string_view query, std::string_view column)> IncrementalQueryBuilder;
  // (query, limit, offset) -> the query with the dialect's paging clause.
  std::function<std::string(std::string_view query, uint64_t limit, uint64_t offset)> PaginationQueryBuilder;

  // One full scan of the datasource (errors as the file comment says).
  lang::error Scan(const lang::Context& ctx);
  // Opens the database and pings it within kScannerPingTimeout, then closes
  // it: whether the settings reach the database, without running the query.
  lang::error CheckConnection(const lang::Context& ctx);
  // The hosts the settings' connection URI makes the driver connect to
  // (sql::Hosts); errors as in Scan when the settings cannot be read.
  lang::Result<std::vector<std::string>> Hosts() const;
  // The newest `updated` of the datasource's indexed documents; nullopt when
  // there is none. A failed search is logged and counts as none.
  lang::Result<std::optional<lang::Time>> GetLastSyncValue(std::string_view datasourceID) const;

 private:
  struct RowCounts {
    uint64_t read = 0;    // rows the database returned
    uint64_t handed = 0;  // rows that became documents and reached CollectFunc
  };
  lang::Result<std::unique_ptr<sql::DB>> connect(const lang::Context& ctx, const Config& cfg) const;
  lang::error processQuery(const lang::Context& ctx, sql::DB& db, const Config& cfg);
  lang::error processRows(const lang::Context& ctx, sql::Rows& rows, const Config& cfg, RowCounts* counts);
  lang::Result<lang::Map> scanRowToMap(sql::Rows& rows) const;
  lang::Result<core::Document> transformRowToDocument(const lang::Map& record, const Config& cfg) const;
  const std::string& DatasourceName() const;
};

// Whether the query text orders its rows: the words ORDER and BY (any case,
// any white space between them) as whole words.
bool hasOrderByClause(std::string_view query);

}  // namespace plugins::connectors::common
