// File: dialects.h
// The query texts of the four SQL dialects, as the SQL scanner's hooks
// (scanner.h) use them: the incremental wrapper that keeps rows whose
// column is above the one bound argument, and the paging clause. The
// incremental column is quoted as an identifier of its dialect, the quote
// character doubled inside it (Oracle writes it bare: a quoted name there
// would turn case-sensitive and miss the usual upper-case column).
//
//   MySQLIncrementalQuery("Q", "updated")  // SELECT * FROM (Q) AS ruvo_subquery WHERE `updated` > ?
//   MySQLPaginationQuery("Q", 500, 1000)   // Q LIMIT 1000, 500
//
// Paging hooks take the page size before the offset, as the scanner passes
// them. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plugins::connectors::sql {

// SELECT * FROM (query) AS ruvo_subquery WHERE `column` > ?
std::string MySQLIncrementalQuery(std::string_view query, std::string_view column);
// query LIMIT offset, rows
std::string MySQLPaginationQuery(std::string_view query, uint64_t rows, uint64_t offset);

// SELECT * FROM (query) WHERE column > :1
std::string OracleIncrementalQuery(std::string_view query, std::string_view column);
// query OFFSET offset ROWS FETCH NEXT rows ROWS ONLY. Without an ORDER BY in
// the query it logs a warning that pages may not be stable (once per page)
// naming `connectorName` and `datasourceName`, and pages anyway.
std::string OraclePaginationQuery(std::string_view connectorName, std::string_view datasourceName,
                                  std::string_view query, uint64_t rows, uint64_t offset);

// SQL Server's hooks. SQL Server needs an ORDER BY before OFFSET/FETCH;
// the test sees the whole text, so an ORDER BY anywhere (inside the
// subquery, a comment or a literal) counts.
struct SQLServerDialect {
  // SELECT * FROM (query) AS ruvo_subquery WHERE [column] > ?
  std::string BuildIncrementalQuery(std::string_view query, std::string_view column) const;
  // query [ORDER BY (SELECT NULL)] OFFSET offset ROWS FETCH NEXT rows ROWS ONLY
  std::string BuildPaginationQuery(std::string_view query, uint64_t rows, uint64_t offset) const;
  bool hasOrderByClause(std::string_view query) const;
};

}  // namespace plugins::connectors::sql
