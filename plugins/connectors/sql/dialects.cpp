/*
 * Builds the query texts that page through a SQL source or keep only rows above a bound value. The
 * functions hold no state and splice their arguments into a template as text, while the compared
 * value stays a placeholder. Oracle and SQL Server share one OFFSET/FETCH suffix and differ when
 * the query has no ORDER BY: Oracle's function logs a warning, SQL Server's adds an ordering.
 */
#include "plugins/connectors/sql/dialects.h"

#include <algorithm>
#include <cctype>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "plugins/connectors/common/scanner.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::sql {

namespace lang = framework::core::lang;
using common::sql::QuoteIdentifier;

namespace {

// Takes rows before offset but prints the offset first, so the arguments of the format call are
// swapped on purpose.
std::string OffsetFetch(std::string_view query, uint64_t rows, uint64_t offset) {
  return lang::Sprintf("%s OFFSET %d ROWS FETCH NEXT %d ROWS ONLY", query, offset, rows);
}


}  // namespace

std::string MySQLIncrementalQuery(std::string_view query, std::string_view column) {
  // MySQL rejects a derived table without an alias, hence ruvo_subquery.
  return lang::Sprintf("SELECT * FROM (%s) AS ruvo_subquery WHERE %s > ?", query, QuoteIdentifier(column, '`', '`'));
}

std::string MySQLPaginationQuery(std::string_view query, uint64_t rows, uint64_t offset) {
  return lang::Sprintf("%s LIMIT %d, %d", query, offset, rows);
}

std::string OracleIncrementalQuery(std::string_view query, std::string_view column) {
  return lang::Sprintf("SELECT * FROM (%s) WHERE %s > :1", query, column);
}

std::string OraclePaginationQuery(std::string_view connectorName, std::string_view datasourceName,
                                  std::string_view query, uint64_t rows, uint64_t offset) {
  // The upper-cased copy serves only the search; the query is sent in its own case, so literals
  // keep their text.
  const std::string upper = lang::ToUpperASCII(query);
  if (!common::hasOrderByClause(lang::TrimSpaceASCII(upper))) {
    LOG_WARNF("[%s connector] pagination is enabled but no ORDER BY clause was found in the query for datasource "
              "[%s]. Stability is not guaranteed.",
              connectorName, datasourceName);
  }
  return OffsetFetch(query, rows, offset);
}

std::string SQLServerDialect::BuildIncrementalQuery(std::string_view query, std::string_view column) const {
  return lang::Sprintf("SELECT * FROM (%s) AS ruvo_subquery WHERE %s > ?", query, QuoteIdentifier(column, '[', ']'));
}

std::string SQLServerDialect::BuildPaginationQuery(std::string_view query, uint64_t rows, uint64_t offset) const {
  if (hasOrderByClause(query)) return OffsetFetch(query, rows, offset);
  // The constant ordering satisfies the OFFSET syntax without choosing a row order.
  return OffsetFetch(std::string(query) + " ORDER BY (SELECT NULL)", rows, offset);
}

bool SQLServerDialect::hasOrderByClause(std::string_view query) const {
  return common::hasOrderByClause(lang::TrimSpaceASCII(query));
}

}  // namespace plugins::connectors::sql
