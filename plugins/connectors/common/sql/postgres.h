// File: postgres.h
// The PostgreSQL driver of the SQL interface (sql.h), over libpq, registered
// as "postgres". The data source name is anything libpq accepts: a URI
// ("postgres://user:password@host:port/db?sslmode=disable") or key=value
// pairs. Rows stream one at a time (libpq's single-row mode) and decode by
// column type: int2/int4/int8 as Int16/Int32/Int64, oid as Uint32,
// float4/float8 as Float32/Float64, bool, bytea as Bytes, date, timestamp
// and timestamptz as times in UTC, every other type as its text.
#pragma once

namespace plugins::connectors::common::sql {

// Registers the driver under "postgres" (idempotent).
void RegisterPostgresDriver();

}  // namespace plugins::connectors::common::sql
