// File: driver.h
// A client of graph databases that speak Bolt (Neo4j): a driver for one
// server address, sessions on it, queries run in read transactions whose
// records are pulled in batches.
//
//   auto driver = bolt::NewDriver("neo4j+s://db.example:7687", bolt::BasicAuth("neo4j", pw, ""));
//   if (!driver) return driver.error();
//   if (auto err = (*driver)->VerifyConnectivity(ctx)) return err;
//   auto session = (*driver)->NewSession({.Database = "neo4j", .FetchSize = 500});
//   auto result = session->Run(ctx, "MATCH (n) RETURN n", {});
//   bolt::Record rec;
//   while ((*result)->Next(ctx, &rec)) use(rec.Keys, rec.Values);
//   if (auto err = (*result)->Err()) ...
//   session->Close(); (*driver)->Close();
//
// Schemes: bolt:// and neo4j:// (plain), bolt+s:// and neo4j+s:// (TLS, the
// server's certificate and name checked against the system's trust store);
// the default port is 7687. neo4j:// addresses are used directly, without
// a cluster routing table. The handshake offers Bolt 5.4 down to 5.0, then
// 4.4. A failed query resets its connection so the session can go on.
// Every call is bounded by its context and by the driver's timeouts; a
// server that stalls, trickles or sends garbage fails the call, never
// the process. Secrets of the authentication never appear in errors.
//
// Threads: a driver may be used from several threads; a session and its
// results belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/bolt/packstream.h"

namespace framework::lib::bolt {

struct AuthToken {
  std::string Scheme;  // "none", "basic" or "bearer"
  std::string Principal;
  std::string Credentials;
  std::string Realm;
};
AuthToken NoAuth();
AuthToken BasicAuth(std::string user, std::string password, std::string realm);
AuthToken BearerAuth(std::string token);

struct DriverOptions {
  // Connecting, TLS, handshake and authentication together.
  lang::Duration ConnectTimeout = lang::Duration::Seconds(30);
  // One exchange with the server (a BEGIN, a RUN, one batch of records).
  lang::Duration RequestTimeout = lang::Duration::Minutes(10);
  size_t MaxMessageBytes = 64u << 20;
  std::string UserAgent = "ruvo/0.11.0";
  // A PEM file of certificates to trust instead of the system's (tests).
  std::string TrustedCertificates;
};

struct SessionConfig {
  std::string Database;   // empty: the server's default
  int64_t FetchSize = 0;  // records per pull; 0 or below: 1000
};

struct Record {
  std::vector<std::string> Keys;
  List Values;
};

// The records of one query. Next pulls further batches as needed.
class Result {
 public:
  virtual ~Result() = default;
  // The next record into `out`; false at the end or on failure (then Err).
  virtual bool Next(const lang::Context& ctx, Record* out) = 0;
  virtual lang::error Err() const = 0;
  virtual const std::vector<std::string>& Keys() const = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Runs the query in a read transaction of the session's database. Any
  // earlier result of the session is ended first.
  virtual lang::Result<std::shared_ptr<Result>> Run(const lang::Context& ctx, std::string_view query,
                                                    const Map& parameters) = 0;
  // Ends the transaction and hands the connection back to the driver.
  virtual lang::error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Connects and authenticates once; the connection is kept for a session.
  virtual lang::error VerifyConnectivity(const lang::Context& ctx) = 0;
  virtual std::unique_ptr<Session> NewSession(const SessionConfig& config) = 0;
  // Says goodbye on the idle connections and closes them.
  virtual lang::error Close() = 0;
  // The negotiated protocol version of the last connection (major, minor).
  virtual std::pair<int, int> ProtocolVersion() const = 0;
};

// Checks the address (scheme, host, port); connects only when used.
// Errors: "bolt: invalid URI %q", "bolt: unsupported URI scheme %q".
lang::Result<std::unique_ptr<Driver>> NewDriver(std::string_view uri, AuthToken auth, DriverOptions options = {});

// The URI as it may be logged: any password in it replaced by "xxxxx".
std::string RedactURI(std::string_view uri);

}  // namespace framework::lib::bolt
