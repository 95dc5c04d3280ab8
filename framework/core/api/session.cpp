/*
 * Keeps each browser's session values behind one cookie named after the node. GetSession,
 * ForceSetSession and DestroySession first expire foreign session cookies, then take the
 * process-wide store, load the session with Get and write it back with Session::Save. As saving
 * sets a cookie, it must happen before the reply's headers are sent. The store is built at first
 * use from the system configuration and keeps the values either in the cookie or in files, sealed
 * by a SecureCookie in both cases. A value that fails authentication is replaced by a new session,
 * while other errors are reported as failure.
 */
#include "framework/core/api/session.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "framework/core/api/secure_cookie.h"
#include "framework/core/config/system_config.h"
#include "framework/core/credential/secret.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"
#include "framework/core/util/random.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/httpserver/cookie.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;

namespace {

constexpr std::string_view kSessionPrefix = "OSTREL-SESSION-";
constexpr int kFileSessionDefaultAge = 86400;  // the lifetime of a signed login
constexpr size_t kForeignCookieLimit = 6144;
// Also the length of a generated cipher key, so it must stay one that SecureCookie accepts: 16, 24
// or 32.
constexpr int kSecretLength = 32;
// ValidID demands exactly this length, so changing it invalidates the file sessions already handed
// out.
constexpr int kSessionIDLength = 32;

httpserver::Cookie SessionCookie(const std::string& name, const std::string& value, const SessionOptions& o) {
  httpserver::Cookie c;
  c.Name = name;
  c.Value = value;
  c.Path = o.Path;
  c.Domain = o.Domain;
  c.MaxAge = o.MaxAge;
  c.Secure = o.Secure;
  c.HttpOnly = o.HttpOnly;
  // Not sent on cross-site sub-requests and posts: a login cookie must not
  // ride on another site's forms.
  c.SameSite = httpserver::SameSite::Lax;
  return c;
}

// A cookie that the browser drops at once.
void ExpireCookie(httpserver::ResponseWriter& w, const std::string& name) {
  SessionOptions o;
  o.MaxAge = -1;
  httpserver::SetCookie(w, SessionCookie(name, "", o));
}

// Wraps a copy of the values in one JSON map, the form that DecodeValues expects back.
lang::Result<std::string> EncodeValues(const lang::Map& values) {
  lang::Value map = lang::Value::NewMap();
  map.MutableMap() = values;
  std::string out;
  if (lang::error err = lang::json::Write(out, map)) return lang::Fail(err);
  return out;
}

lang::error DecodeValues(std::string_view text, lang::Map& values) {
  auto parsed = lang::json::Parse(text);
  if (!parsed) return parsed.error();
  // Text that parses but is no map counts as corrupted, so callers replace the session; a parse
  // error is passed on as it is.
  if (!parsed->IsMapLike()) return ErrMacInvalid();
  values = parsed->AsMap();
  return nullptr;
}

// Keeps the values in the cookie itself.
class CookieStore final : public SessionStore {
 public:
  CookieStore(SecureCookie codec, SessionOptions options) : SessionStore(std::move(options)), codec_(std::move(codec)) {}

  lang::Result<std::shared_ptr<Session>> Get(const httpserver::Request& r, std::string_view name) override {
    auto s = New(name);
    auto cookie = httpserver::RequestCookie(r, name);
    // Without a cookie the caller gets an empty new session, not an error.
    if (!cookie) return s;
    auto plain = codec_.Decode(name, cookie->Value);
    if (!plain) return lang::Fail(plain.error());
    if (lang::error err = DecodeValues(*plain, s->Values)) return lang::Fail(err);
    // Cleared only after the values were decoded, so a session marked as not new did come from the
    // browser's cookie.
    s->IsNew = false;
    return s;
  }

  lang::error Save(httpserver::ResponseWriter& w, Session& s) override {
    // A negative age ends the session: the cookie is sent without a value, and nothing is encoded.
    if (s.Options.MaxAge < 0) {
      httpserver::SetCookie(w, SessionCookie(s.Name(), "", s.Options));
      return nullptr;
    }
    auto json = EncodeValues(s.Values);
    if (!json) return json.error();
    auto encoded = codec_.Encode(s.Name(), *json);
    if (!encoded) return encoded.error();
    // Reached only when encoding succeeded, so a failed save, for instance of values too long for
    // a cookie, leaves the browser's cookie as it was.
    httpserver::SetCookie(w, SessionCookie(s.Name(), *encoded, s.Options));
    return nullptr;
  }

 private:
  SecureCookie codec_;
};

// Keeps the values in "session_" + ID files of its directory and the
// signed, encrypted ID in the cookie; the file's content is sealed the same
// way under the session's name.
class FileStore final : public SessionStore {
 public:
  FileStore(SecureCookie codec, SessionOptions options, std::string dir)
      : SessionStore(std::move(options)), codec_(std::move(codec)), dir_(std::move(dir)) {}

  lang::Result<std::shared_ptr<Session>> Get(const httpserver::Request& r, std::string_view name) override {
    auto s = New(name);
    auto cookie = httpserver::RequestCookie(r, name);
    if (!cookie) return s;
    auto id = codec_.Decode(name, cookie->Value);
    if (!id) return lang::Fail(id.error());
    // The ID becomes part of a file name, so its form is checked as well as its signature.
    if (!ValidID(*id)) return lang::Fail(ErrMacInvalid());
    s->ID = *id;
    std::string sealed;
    {
      // Held over the age check, the removal and the read, so that no Save through this store
      // replaces the file between them.
      std::lock_guard lock(mu_);
      if (Outlived(PathOf(*id))) {
        std::error_code ec;
        std::filesystem::remove(PathOf(*id), ec);
        // With the ID cleared, the next Save picks a new one. The caller sees an empty new session
        // instead of an error.
        s->ID.clear();
        return s;
      }
      auto read = util::FileGetContent(PathOf(*id));
      if (!read) return lang::Fail(read.error());
      sealed = std::move(*read);
    }
    // Works on the bytes already read, so it needs no lock.
    auto plain = codec_.Decode(name, sealed);
    if (!plain) return lang::Fail(plain.error());
    if (lang::error err = DecodeValues(*plain, s->Values)) return lang::Fail(err);
    s->IsNew = false;
    return s;
  }

  lang::error Save(httpserver::ResponseWriter& w, Session& s) override {
    // An age below 0 ends the session. A cookie without an age (0) lives as
    // long as the browser does; its file is refused and removed once it is
    // older than a signed login lasts (see Get).
    if (s.Options.MaxAge < 0) {
      if (!s.ID.empty()) {
        std::lock_guard lock(mu_);
        std::error_code ec;
        // Removing a file that is already gone sets no error. Any other failure returns before the
        // cookie is expired, so the ID is not lost while its file remains.
        std::filesystem::remove(PathOf(s.ID), ec);
        if (ec) return errors::New(ec.message());
      }
      SessionOptions expired = s.Options;
      expired.MaxAge = -1;
      httpserver::SetCookie(w, SessionCookie(s.Name(), "", expired));
      return nullptr;
    }
    // A loaded session keeps its ID, so saving it again overwrites the same file.
    if (s.ID.empty()) s.ID = util::GenerateRandomString(kSessionIDLength);
    auto json = EncodeValues(s.Values);
    if (!json) return json.error();
    auto sealed = codec_.Encode(s.Name(), *json);
    if (!sealed) return sealed.error();
    // Both texts are sealed before anything is written, and the file is written before the cookie
    // is set, so the browser never receives the ID of a file that could not be saved.
    auto encodedID = codec_.Encode(s.Name(), s.ID);
    if (!encodedID) return encodedID.error();
    {
      std::lock_guard lock(mu_);
      if (lang::error err = util::WriteFileAtomic(PathOf(s.ID), *sealed)) return err;
    }
    httpserver::SetCookie(w, SessionCookie(s.Name(), *encodedID, s.Options));
    return nullptr;
  }

 private:
  // Only identifiers made here name a file.
  static bool ValidID(std::string_view id) {
    if (id.size() != static_cast<size_t>(kSessionIDLength)) return false;
    for (char c : id) {
      // Leaves no room for "/" or ".", so PathOf cannot point outside dir_. The generator's
      // characters must stay within this set.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  }
  std::string PathOf(std::string_view id) const { return dir_ + "/session_" + std::string(id); }
  // A file last written longer ago than the cookie's age, or than a day
  // for a cookie without one.
  bool Outlived(const std::string& path) const {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return false;  // reading it reports what is wrong
    // The age runs from the last save, as each save rewrites the file. With MaxAge 3600 a file
    // written 3601 seconds ago is outlived; with 0 the limit is 86400 seconds.
    const int age = Options().MaxAge > 0 ? Options().MaxAge : kFileSessionDefaultAge;
    return std::filesystem::file_time_type::clock::now() - written > std::chrono::seconds(age);
  }

  SecureCookie codec_;
  std::string dir_;
  std::mutex mu_;  // one writer or reader of the files at a time
};

// mu guards both fields. Each is filled at first use and then kept, so later changes to the
// configuration do not reach them.
struct Sessions {
  std::mutex mu;
  std::optional<std::string> name;
  std::shared_ptr<SessionStore> store;
};

Sessions& SessionsState() {
  // Never destroyed, so requests still running at exit can use it.
  static Sessions& s = *new Sessions();
  return s;
}

// The configured secret, else the one kept in the key-value store.
std::string SecretOf(const config::SecretString& configured, const std::string& node, std::string_view key) {
  std::string secret = configured.Get();
  if (!secret.empty()) return secret;
  // The store's key includes the node, so each node has secrets of its own. The generator serves
  // for the case that none is kept yet.
  credential::KVSecret kept = credential::GetOrInitKVSecret(
      "cookiestore_" + node, key, [] { return util::GenerateRandomString(kSecretLength); });
  // A failure is only logged, and the secret that came back is used all the same.
  if (kept.Err) LOG_ERRORF("failed to save %s: %v", key, kept.Err);
  return kept.Secret;
}

std::string NodeID() {
  // Empty without a configuration; SessionName refuses that.
  auto cfg = global::Env()->GetSystemConfig();
  return cfg ? cfg->NodeConfig.ID : std::string();
}

std::shared_ptr<SessionStore> MakeStore(const std::string& node) {
  auto cfg = global::Env()->GetSystemConfig();
  config::CookieConfig c = cfg ? cfg->WebAppConfig.Cookie : config::CookieConfig{};
  const std::string authSecret = SecretOf(c.AuthSecret, node, "AuthSecret");
  const std::string encryptSecret = SecretOf(c.EncryptSecret, node, "EncryptSecret");
  // A negative age would make every Save end the session, so it becomes one day. 0 is kept and
  // gives a cookie that lasts as long as the browser runs.
  if (c.MaxAge < 0) c.MaxAge = 86400;
  if (c.Path.empty()) c.Path = "/";
  if (c.Store.empty()) c.Store = "cookie";

  SessionOptions options;
  options.Path = c.Path;
  options.MaxAge = c.MaxAge;
  options.Domain = c.Domain;
  // A session cookie without Secure would go out with any plain-HTTP
  // request to the host, so a TLS web server always sets it.
  options.Secure = c.Secure || (cfg && cfg->WebAppConfig.TLSConfig.TLSEnabled);
  options.HttpOnly = true;
  // AuthSecret signs and EncryptSecret encrypts. A configured EncryptSecret of a wrong length
  // shows up only when the first value is encoded or decoded.
  SecureCookie codec(authSecret, encryptSecret);
  // Any other store name, not just one for files, leads to the FileStore below.
  if (c.Store == "cookie") return std::make_shared<CookieStore>(std::move(codec), std::move(options));

  std::string dir = c.StorePath;
  if (dir.empty()) {
    // The directory gets a new UUID each time, so a restarted process does not find the sessions
    // of the one before.
    dir = (std::filesystem::temp_directory_path() / "session" / util::GetUUID()).string();
    LOG_TRACE("session store path is empty, using temp dir: " + dir);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The store is made anyway; saving into the missing directory then reports the error.
  if (ec) LOG_ERRORF("failed to create session store path %s: %v", dir, ec.message());
  return std::make_shared<FileStore>(std::move(codec), std::move(options), std::move(dir));
}

// A cookie (or session file) this codec did not make: a new session replaces it.
bool Corrupted(const lang::error& err) { return lang::Is(err, ErrMacInvalid()); }

// Expires the session cookies of other nodes when the Cookie header has
// grown to 6144 bytes, which happens when several nodes share a host name.
void CleanForeignCookies(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.Header.Get("Cookie").size() < kForeignCookieLimit) return;
  const std::string& own = SessionName();
  for (const httpserver::Cookie& c : httpserver::ReadCookies(r.Header)) {
    // Cookies without the session prefix are left alone, and so is this node's own.
    if (c.Name.starts_with(kSessionPrefix) && c.Name != own) ExpireCookie(w, c.Name);
  }
}

void ExpireRequestCookie(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (httpserver::RequestCookie(r, SessionName())) ExpireCookie(w, SessionName());
}

}  // namespace

lang::error Session::Save(httpserver::ResponseWriter& w) { return store_->Save(w, *this); }

std::shared_ptr<Session> SessionStore::New(std::string_view name) {
  // The session gets a plain pointer to this store, so the store must outlive it.
  return std::make_shared<Session>(this, std::string(name), options_);
}

const std::string& SessionName() {
  Sessions& s = SessionsState();
  std::lock_guard lock(s.mu);
  // The name is set once, so the reference returned stays valid after the lock is released, until
  // ResetSessionsForTest clears it. A missing node ID stores nothing, and a later call tries
  // again.
  if (!s.name) {
    const std::string node = NodeID();
    if (node.empty()) throw lang::Panic("missing node ID");
    s.name = std::string(kSessionPrefix) + node;
  }
  return *s.name;
}

namespace internal {

std::shared_ptr<SessionStore> GetOrInitSessionStore() {
  // Must come before the lock: SessionName takes the same mutex, which one thread cannot lock
  // twice.
  const std::string& name = SessionName();
  Sessions& s = SessionsState();
  std::lock_guard lock(s.mu);
  // Cuts the node ID back out of the name: "OSTREL-SESSION-n1" gives "n1". Building under the lock
  // keeps two first requests from making two stores.
  if (!s.store) s.store = MakeStore(name.substr(kSessionPrefix.size()));
  return s.store;
}

void ResetSessionsForTest() {
  Sessions& s = SessionsState();
  std::lock_guard lock(s.mu);
  s.name.reset();
  s.store.reset();
}

}  // namespace internal

std::pair<bool, lang::Value> GetSession(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                        std::string_view key) {
  CleanForeignCookies(w, r);
  auto store = internal::GetOrInitSessionStore();
  auto session = store->Get(r, SessionName());
  if (!session) {
    const lang::error& err = session.error();
    if (lang::DebugMode()) LOG_ERRORF("Session error: %v", err);
    // Only a corrupted session is replaced, with the old cookie expired before the new one is set.
    // After other errors the cookie stays, and the key counts as absent either way.
    if (Corrupted(err)) {
      LOG_WARNF("Session corrupted, creating new session: %v", err);
      ExpireRequestCookie(w, r);
      auto fresh = store->New(SessionName());
      if (lang::error saveErr = fresh->Save(w)) LOG_WARNF("Failed to save new session: %v", saveErr);
    }
    return {false, lang::Value()};
  }
  auto it = (*session)->Values.find(key);
  // A key holding null is answered like a missing one.
  if (it == (*session)->Values.end() || it->second.IsNull()) return {false, lang::Value()};
  return {true, it->second};
}

bool ForceSetSession(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view key,
                     lang::Value value, bool fresh) {
  CleanForeignCookies(w, r);
  auto store = internal::GetOrInitSessionStore();
  std::shared_ptr<Session> session;
  // A fresh session takes over neither the values nor the ID of the old one, so a FileStore saves
  // it under a new ID.
  if (fresh) {
    ExpireRequestCookie(w, r);
    session = store->New(SessionName());
  } else {
    auto got = store->Get(r, SessionName());
    if (got) {
      session = *got;
    } else if (!Corrupted(got.error())) {
      // Gives up instead of overwriting, since the stored session may still be good when, say, its
      // file could not be read.
      LOG_WARNF("Failed to get session in ForceSetSession: %v", got.error());
      return false;
    } else {
      LOG_WARNF("Session corrupted in ForceSetSession, creating new one: %v", got.error());
      session = store->New(SessionName());
    }
  }
  // Changes only the copy in memory; Save then writes all values of the session, not just this
  // key.
  session->Values[std::string(key)] = std::move(value);
  if (lang::error err = session->Save(w)) {
    LOG_WARNF("Failed to save session: %v", err);
    return false;
  }
  if (lang::DebugMode()) LOG_DEBUGF("Session saved successfully for key: %s", key);
  return true;
}

bool DestroySession(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  CleanForeignCookies(w, r);
  auto store = internal::GetOrInitSessionStore();
  // Loaded first because a FileStore needs the ID to remove the file. Without a cookie this is a
  // new session, and saving it merely sends an expired cookie.
  auto session = store->Get(r, SessionName());
  if (!session) {
    if (lang::DebugMode()) LOG_ERRORF("Session error: %v", session.error());
    return false;
  }
  (*session)->Options.MaxAge = -1;
  // A failed save is logged but still answered with true; false means that the session could not
  // be loaded.
  if (lang::error err = (*session)->Save(w)) LOG_WARNF("Failed to destroy session: %v", err);
  return true;
}

lang::Result<std::shared_ptr<Session>> GetSessionStore(const httpserver::Request& r, std::string_view name) {
  // Uses the shared store under a name of the caller's choice and passes errors on, without the
  // clean-up or replacement that GetSession does.
  return internal::GetOrInitSessionStore()->Get(r, name);
}

}  // namespace framework::core::api
