#include "plugins/connectors/common/sql/postgres_dialect.h"

#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {

std::string PostgresIncrementalQuery(std::string_view query, std::string_view column) {
  return "SELECT * FROM (" + std::string(query) + ") AS ruvo_subquery WHERE " + QuoteIdentifier(column, '"', '"') +
         " > $1";
}

std::string PostgresPaginationQuery(std::string_view query, uint64_t limit, uint64_t offset) {
  return std::string(query) + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

}  // namespace plugins::connectors::common::sql
