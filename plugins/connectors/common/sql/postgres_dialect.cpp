#include "plugins/connectors/common/sql/postgres_dialect.h"

namespace plugins::connectors::common::sql {

std::string PostgresIncrementalQuery(std::string_view query, std::string_view column) {
  std::string quoted;
  for (char c : column) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return "SELECT * FROM (" + std::string(query) + ") AS ruvo_subquery WHERE \"" + quoted + "\" >= $1";
}

std::string PostgresPaginationQuery(std::string_view query, uint64_t limit, uint64_t offset) {
  return std::string(query) + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

}  // namespace plugins::connectors::common::sql
