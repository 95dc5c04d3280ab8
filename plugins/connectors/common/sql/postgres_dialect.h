// File: postgres_dialect.h
// PostgreSQL's clauses for the SQL scanner's hooks: the incremental wrapper
// (rows whose column is above the one bound argument $1) and the paging
// clause. The column is quoted as an identifier, embedded quotes doubled, so
// a configured name cannot end the identifier early.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plugins::connectors::common::sql {

// SELECT * FROM (query) AS ruvo_subquery WHERE "column" > $1
std::string PostgresIncrementalQuery(std::string_view query, std::string_view column);
// query LIMIT limit OFFSET offset
std::string PostgresPaginationQuery(std::string_view query, uint64_t limit, uint64_t offset);

}  // namespace plugins::connectors::common::sql
