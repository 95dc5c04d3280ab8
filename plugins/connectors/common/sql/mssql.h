// File: mssql.h
// The SQL Server driver of the SQL interface (sql.h), over FreeTDS's
// DB-Library, registered as "mssql". The data source name is a URI
//
//   sqlserver://user:password@host:port?database=NAME
//
// (user and password percent-decoded; the port defaults to 1433). Markers
// "?" (outside quotes, brackets and comments) become @p1, @p2, ... and the
// statement runs through sp_executesql with the arguments as its
// parameters, so values never enter the text. Columns decode by type:
// integers by width, float/real, bit, binary as Bytes, date and time types
// as times in UTC (datetimeoffset with its offset applied), everything else
// as its text. Connecting gives up at the context's deadline; a cancelled
// query closes the connection.
#pragma once

#include <string>
#include <string_view>

namespace plugins::connectors::common::sql {

// Registers the driver under "mssql" (idempotent).
void RegisterMSSQLDriver();

namespace internal {
// The text with each "?" marker outside quotes, brackets and comments
// replaced by @p1, @p2, ...; `count` receives the number of markers.
std::string NumberedMarkers(std::string_view query, int* count);
}  // namespace internal

}  // namespace plugins::connectors::common::sql
