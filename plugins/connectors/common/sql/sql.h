// File: sql.h
// The generic SQL interface the SQL connectors scan through: drivers
// registered by name, a database handle opened from the driver's data
// source name, a ping bounded by a context, queries with bound arguments and
// rows that are read one at a time as project values that keep their
// column's kind (signed and unsigned widths, float32/float64, bytes versus
// text, times).
//
//   auto db = sql::Open("postgres", "postgres://u:p@127.0.0.1:5432/db");
//   if (!db) return db.error();
//   auto [pctx, cancel] = lang::WithTimeout(ctx, lang::Duration::Seconds(5));
//   if (lang::error err = (*db)->Ping(pctx)) return err;
//   auto rows = (*db)->Query(ctx, "SELECT id, name FROM t WHERE id > $1", {lang::Value::Int64(7)});
//   while ((*rows)->Next()) { auto row = (*rows)->Scan(); ... }
//   if (lang::error err = (*rows)->Err()) ...
//
// Bound arguments are always sent apart from the query text, never spliced
// into it. Rows must be closed (or destroyed) before their handle. A handle
// and its rows belong to one thread at a time; the driver registry may be
// used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace plugins::connectors::common::sql {

namespace lang = framework::core::lang;

struct Column {
  std::string Name;
  // The database's own type name ("int8", "text", "timestamptz", ...).
  std::string DatabaseTypeName;
};

// The result of one query, read forward once. Only the current row is held.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<Column>& Columns() const = 0;
  // Moves to the next row; false at the end or on an error (see Err).
  virtual bool Next() = 0;
  // The current row's values, one per column; a NULL column is a null Value.
  // An error means this row could not be decoded; later rows may still be read.
  virtual lang::Result<lang::List> Scan() = 0;
  // The error that ended the rows early, null at a clean end.
  virtual lang::error Err() const = 0;
  // Ends the result early (the rest is discarded); safe to call twice.
  virtual void Close() = 0;
};

// One database handle. Query may be called again once the previous rows
// are closed.
class DB {
 public:
  virtual ~DB() = default;
  // Connects when not connected yet and checks the connection, giving up
  // when the context is done (its deadline included).
  virtual lang::error Ping(const lang::Context& ctx) = 0;
  // Runs the query with the arguments bound to its markers. Cancelling the
  // context aborts the query on the server and ends the rows with the
  // context's error.
  virtual lang::Result<std::unique_ptr<Rows>> Query(const lang::Context& ctx, std::string_view query,
                                                    const lang::List& args) = 0;
  virtual void Close() = 0;
};

// Opens a handle from a data source name without talking to the server yet
// (so only a malformed name fails here).
using Driver = std::function<lang::Result<std::unique_ptr<DB>>(std::string_view dataSourceName)>;
// The places a data source name makes its driver connect to, so that they
// can be checked before it does: host names or numeric addresses, and local
// sockets as their path (starting with "/"). Only a malformed name fails.
using DriverHosts = std::function<lang::Result<std::vector<std::string>>(std::string_view dataSourceName)>;

// `name` between `open` and `close`, each `close` inside it doubled, so that
// the name cannot end the identifier early: ("a`b", '`', '`') -> "`a``b`".
std::string QuoteIdentifier(std::string_view name, char open, char close);

// The longest single wait of a driver on its server, so that cancellation
// is seen promptly.
inline constexpr int kPollSliceMs = 100;

// Adds a driver; a name registered before is replaced. A driver without
// `hosts` names no place it connects to.
void RegisterDriver(std::string_view name, Driver driver, DriverHosts hosts = nullptr);
// Error "sql: unknown driver %q (forgotten import?)" for a name not registered.
lang::Result<std::unique_ptr<DB>> Open(std::string_view driverName, std::string_view dataSourceName);
// The driver's DriverHosts of the name; the same error for an unknown driver.
lang::Result<std::vector<std::string>> Hosts(std::string_view driverName, std::string_view dataSourceName);

}  // namespace plugins::connectors::common::sql
