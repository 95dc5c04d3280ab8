// File: mysql.h
// The MySQL/MariaDB driver of the SQL interface (sql.h), over libmariadb,
// registered as "mysql". The data source name is either a URI
//
//   mysql://user:password@host:port/database?socket=/run/mysqld.sock
//
// (user and password percent-decoded; the port defaults to 3306) or the
// "user:password@tcp(host:port)/database" form. Every query is a prepared
// statement, so the one bound argument travels apart from the text, and rows
// stream one at a time. The session time zone is UTC: TIMESTAMP, DATETIME
// and DATE columns read as times in UTC. Columns decode by type: integers
// by width and sign, FLOAT/DOUBLE as Float32/Float64, binary strings and
// blobs as Bytes, everything else (DECIMAL, TIME, JSON, text) as its text.
// Every network wait watches the context; a cancelled query closes the
// connection, which ends it on the server.
#pragma once

namespace plugins::connectors::common::sql {

// Registers the driver under "mysql" (idempotent).
void RegisterMySQLDriver();

}  // namespace plugins::connectors::common::sql
