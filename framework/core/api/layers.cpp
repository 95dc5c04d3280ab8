/*
 * Builds wrappers around request handlers: each takes a handler and returns a new one that either
 * answers the request itself or passes it on. Exceptions become JSON error replies, a path prefix
 * is cut from a copy of the request, CORS headers are set, and basic credentials are checked
 * before the inner handler runs. What a wrapper needs is captured by value when it is built, while
 * the recovery reply looks up the system configuration at the time of the exception.
 */
#include "framework/core/api/layers.h"

#include "framework/core/api/writers.h"
#include "framework/core/config/system_config.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api {

namespace {

// Without a configuration the root cause is withheld.
bool VerboseRootCause() {
  auto cfg = global::Env()->GetSystemConfig();
  return cfg && cfg->APIConfig.VerboseErrorRootCause;
}

void Recover(httpserver::ResponseWriter& w, const lang::Panic& p) {
  std::string reason;
  int64_t status = 500;
  if (p.Error()) {
    reason = ErrorReason(p.Error());
    status = errors::HTTPCode(p.Error());
    // Zero is no HTTP status, so such an error is reported as 500.
    if (status == 0) status = 500;
  } else if (p.Recovered().IsString()) {
    reason = p.Recovered().AsString();
  }
  util::MapStr detail{{"status", status}, {"reason", reason}};
  const bool verbose = VerboseRootCause();
  std::string stack;
  // The stack text is fetched only when the reply or the log will use it.
  if (verbose || lang::DebugMode()) stack = p.Stack();
  if (verbose) detail["root_cause"] = stack;
  lang::Result<std::string> body = util::ToJSONBytes(util::MapStr{{"error", detail}});
  if (!body) LOG_ERROR(body.error());
  // The status goes out before the body, and also when encoding failed; the client then gets the
  // status with nothing after it.
  w.WriteHeader(static_cast<int>(status));
  if (body) w.Write(*body);
  if (lang::DebugMode()) {
    LOG_ERROR("[" + reason + "]");
    LOG_ERROR(stack);
  }
}

// Compares without stopping at the first difference, so the time taken
// tells nothing of where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Starts at 1 when the lengths differ, because missing bytes are compared as 0 and "a" would
  // otherwise equal "a" followed by a zero byte. For "s3cre" against "s3cret" the loop still runs
  // six rounds. The volatile keeps the compiler from leaving early.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | (x ^ y);
  }
  return diff == 0;
}

bool Authorized(const httpserver::Request& r, std::string_view username, std::string_view password) {
  std::optional<httpserver::BasicCredentials> c = r.BasicAuth();
  if (!c) return false;
  // Both results are computed before they are combined; calling the second comparison behind &&
  // would skip it for a wrong user name and so show in the timing.
  const bool user = ConstantTimeEquals(c->Username, username);
  const bool pass = ConstantTimeEquals(c->Password, password);
  return user && pass;
}

void Unauthorized(httpserver::ResponseWriter& w) {
  // Set before the error is written, since headers have to precede the status and body.
  w.Header().Set("WWW-Authenticate", "Basic realm=Restricted");
  httpserver::Error(w, httpserver::StatusText(401), 401);
}

}  // namespace

std::function<httpserver::Handler(httpserver::Handler)> RecoveryHandler(std::vector<RecoveryOption> options) {
  return [options = std::move(options)](httpserver::Handler handler) -> httpserver::Handler {
    httpserver::Handler recovery = [handler = std::move(handler)](httpserver::ResponseWriter& w,
                                                                  httpserver::Request& r) {
      try {
        handler(w, r);
      } catch (...) {
        // CurrentPanic takes no argument, so it has to run inside the catch block, while the
        // exception is still current.
        Recover(w, lang::CurrentPanic());
      }
    };
    // The options run once, in order, when a handler is wrapped and not per request. Each may
    // replace the handler it is given; empty ones are skipped because calling an empty
    // std::function throws.
    for (const RecoveryOption& apply : options) {
      if (apply) apply(recovery);
    }
    return recovery;
  };
}

httpserver::Handler StripPrefix(std::string prefix, httpserver::Handler handler) {
  if (prefix.empty()) return handler;
  return [prefix = std::move(prefix), handler = std::move(handler)](httpserver::ResponseWriter& w,
                                                                    httpserver::Request& r) {
    const std::string& path = r.URL.Path;
    if (!path.starts_with(prefix)) return handler(w, r);
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // "/apix" is not under "/api".
    if (!rest.empty() && rest.front() != '/') return handler(w, r);
    std::string rawRest;
    if (!r.URL.RawPath.empty()) {
      // A prefix spelled differently in the escaped path cannot be cut by its length: "/%61pi/x"
      // decodes to "/api/x" but does not begin with "/api".
      if (!r.URL.RawPath.starts_with(prefix)) return httpserver::NotFound(w, r);
      rawRest = r.URL.RawPath.substr(prefix.size());
    }
    // Works on a copy, so the caller's request keeps its full path, which rest still points into.
    httpserver::Request stripped = r;
    stripped.URL.Path.assign(rest);
    stripped.URL.RawPath = std::move(rawRest);
    handler(w, stripped);
  };
}

httpserver::Handler BypassCORSCheck(httpserver::Handler handler) {
  return [handler = std::move(handler)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    httpserver::Header& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // The headers are set by now, so the preflight reply carries them too.
    if (r.Method == "OPTIONS") return w.WriteHeader(204);
    handler(w, r);
  };
}

router::Handle BasicAuth(router::Handle handle, std::string username, std::string password) {
  return [handle = std::move(handle), username = std::move(username), password = std::move(password)](
             httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
    if (!Authorized(r, username, password)) return Unauthorized(w);
    handle(w, r, ps);
  };
}

httpserver::HandlerFunc BasicAuthFilter::FilterHttpHandlerFunc(std::string_view, httpserver::HandlerFunc handler) {
  // Copies the credentials, so the handler does not depend on the filter's lifetime and later
  // changes to its fields do not reach it.
  return [handler = std::move(handler), username = Username, password = Password](httpserver::ResponseWriter& w,
                                                                                  httpserver::Request& r) {
    if (!Authorized(r, username, password)) return Unauthorized(w);
    handler(w, r);
  };
}

router::Handle BasicAuthFilter::FilterHttpRouter(std::string_view, router::Handle handle) {
  return BasicAuth(std::move(handle), Username, Password);
}

util::MapStr NotFoundResponse(std::string_view id) { return util::MapStr{{"_id", id}, {"found", false}}; }

}  // namespace framework::core::api
