// File: session.h
// Browser sessions: the values of a login kept in a cookie named after the
// node ("OSTREL-SESSION-" + node.id), signed and encrypted with two secrets
// of the node (SecureCookie). The store is made once, on the first session
// operation, from `web.cookie`: the cookie store keeps the values in the
// cookie; any other `store` value selects the file store, which keeps them
// in one file per session (mode 0600) in `store_path` and only the session's
// identifier in the cookie. Values are written as JSON.
//
//   api::ForceSetSession(w, r, "user", lang::Value("ann"), false);
//   auto [found, user] = api::GetSession(w, r, "user");
//   api::DestroySession(w, r);
//
// Secrets not configured are read from the local key-value store (bucket
// "cookiestore_" + node id, keys "AuthSecret" and "EncryptSecret"), kept
// there encrypted under the credential secret, and generated on first use.
// Session cookies carry HttpOnly and SameSite=Lax. Errors never reach the
// reply: they are logged, and the operations answer not found or false.
//
// The store is shared by every request thread; a Session belongs to its
// request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::core::api {

class SessionStore;

// The cookie attributes of a session.
struct SessionOptions {
  std::string Path = "/";
  std::string Domain;
  // Above 0: the cookie's Max-Age; 0: none (ends with the browser); below 0:
  // saving the session ends it.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = true;
};

// One named session of one request.
class Session {
 public:
  Session(SessionStore* store, std::string name, SessionOptions options)
      : Options(std::move(options)), store_(store), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  SessionOptions Options;
  // The file store's identifier of the session; empty for a new session.
  std::string ID;
  lang::Map Values;
  bool IsNew = true;

  // Saves the session onto the reply through its store.
  lang::error Save(lib::httpserver::ResponseWriter& w);

 private:
  SessionStore* store_;  // lives as long as the process
  std::string name_;
};

// Where sessions are kept. Any number of threads may use one store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The named session that the request's cookie holds; a new empty one when
  // the request has no such cookie. "securecookie: the value is not valid"
  // (or another decoding error) when the cookie cannot be read.
  virtual lang::Result<std::shared_ptr<Session>> Get(const lib::httpserver::Request& r, std::string_view name) = 0;
  // A new empty session of that name, whatever the request holds.
  std::shared_ptr<Session> New(std::string_view name);
  // Writes the session's cookie onto the reply; a session whose MaxAge is
  // below 0 gets an expiring cookie (and the file store deletes its file).
  virtual lang::error Save(lib::httpserver::ResponseWriter& w, Session& s) = 0;

  const SessionOptions& Options() const { return options_; }

 protected:
  explicit SessionStore(SessionOptions options) : options_(std::move(options)) {}

 private:
  SessionOptions options_;
};

// "OSTREL-SESSION-" + node.id; throws lang::Panic "missing node ID" when empty.
const std::string& SessionName();

// (found, value): the value under the key in this node's session; found
// when present and not null. A corrupted session cookie is replaced by a new
// empty session on the reply.
std::pair<bool, lang::Value> GetSession(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r,
                                        std::string_view key);
// Stores the value under the key and saves the session onto the reply; with
// fresh, into a new empty session that replaces the request's one.
bool ForceSetSession(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r, std::string_view key,
                     lang::Value value, bool fresh);
// Ends this node's session: its cookie expires (the file store deletes its
// file). False only when the request's cookie cannot be read.
bool DestroySession(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r);
// The store's session of any name for the request, without the clean-up of
// other nodes' cookies.
lang::Result<std::shared_ptr<Session>> GetSessionStore(const lib::httpserver::Request& r, std::string_view name);

namespace internal {
// The process's store, made on first use (throws what making it throws).
std::shared_ptr<SessionStore> GetOrInitSessionStore();
// Forgets the store and the session name, so a test can start again.
void ResetSessionsForTest();
}  // namespace internal

}  // namespace framework::core::api
