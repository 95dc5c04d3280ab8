#include "framework/core/security/write_request_filter.h"

#include <algorithm>

#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/security/filters.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/cookie.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;

namespace {

// `web.security.console_origins`: pages of other origins that run the console.
struct ConsoleOriginsConfig {
  std::vector<std::string> ConsoleOrigins;
};
DECLARE_RECORD(ConsoleOriginsConfig);
DESCRIBE_RECORD(ConsoleOriginsConfig, NO_BASES, (ConsoleOrigins, R"(config:"console_origins")"));

// The login headers that a page cannot make a browser send to another site.
constexpr std::string_view kSelfProvingHeaders[] = {"Authorization", "X-API-TOKEN", "APP-INTEGRATION-ID"};
constexpr std::string_view kSessionCookiePrefix = "OSTREL-SESSION-";

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string Lower(std::string_view text) { return lang::ToLowerASCII(text); }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a Content-Type, lower case, without parameters.
std::string MediaType(std::string_view contentType) {
  return Lower(Trimmed(contentType.substr(0, contentType.find(';'))));
}

// The session cookie authenticates the request: it is there and no header
// that proves the request's own origin comes with it.
bool CookieAuthenticated(const httpserver::Request& r) {
  for (std::string_view header : kSelfProvingHeaders)
    if (!r.Header.Get(header).empty()) return false;
  for (const httpserver::Cookie& c : httpserver::ReadCookies(r.Header))
    if (std::string_view(c.Name).starts_with(kSessionCookiePrefix)) return true;
  return false;
}

bool HasBody(const httpserver::Request& r) { return r.ContentLength != 0 && r.Body; }

// Reads the body whole and puts it back for the handler; writes the reply
// and answers false when it cannot be read or does not parse as JSON.
bool CheckJSONBody(httpserver::ResponseWriter& w, httpserver::Request& r) {
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) {
    const bool tooLarge = errors::HTTPCode(body.error()) == 413;
    api::WriteError(w, tooLarge ? "request body too large" : "failed to read request body", tooLarge ? 413 : 400);
    return false;
  }
  if (!body->empty()) {
    // Raised as the handlers' decoders raise it, so the reply reads the same
    // whoever refuses the body.
    if (auto parsed = lang::json::Parse(*body); !parsed) throw lang::Panic(api::InvalidJSONBody(parsed.error()));
  }
  r.ContentLength = static_cast<int64_t>(body->size());
  r.Body = httpserver::BytesBody(std::move(*body));
  return true;
}

}  // namespace

bool IsJSONContentType(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  return type == "application/json" || (type.ends_with("+json") && type.find('/') != std::string::npos);
}

bool FromOwnOrigin(const httpserver::Request& r, const std::vector<std::string>& consoleOrigins) {
  const std::string_view origin = Trimmed(r.Header.Get("Origin"));
  if (origin.empty()) {
    const std::string site = Lower(Trimmed(r.Header.Get("Sec-Fetch-Site")));
    return site.empty() || site == "same-origin" || site == "none";
  }
  const std::string given = Lower(origin);
  for (const std::string& allowed : consoleOrigins)
    if (given == Lower(Trimmed(allowed))) return true;
  // "scheme://authority" with nothing after: the authority must be the
  // Host this request was sent to. A scheme that a proxy in front of the
  // server ends does not change whose page it is.
  const size_t scheme = given.find("://");
  if (scheme == std::string::npos || (given.compare(0, scheme, "http") != 0 && given.compare(0, scheme, "https") != 0))
    return false;
  const std::string authority = given.substr(scheme + 3);
  if (authority.empty() || authority.find('/') != std::string::npos) return false;
  return authority == Lower(Trimmed(r.Host));
}

api::router::Handle WriteRequestFilter::ApplyFilter(std::string_view method, std::string_view path,
                                                    const api::HandlerOptions* options, api::router::Handle next) {
  if (!ChangesState(method)) return next;
  const bool behindLogin = IsLoginRoute(method, path, options);
  std::vector<std::string> consoleOrigins;
  if (behindLogin) {
    ConsoleOriginsConfig cfg;
    (void)env::ParseConfig("web.security", &cfg);
    consoleOrigins = std::move(cfg.ConsoleOrigins);
  }
  return [next = std::move(next), behindLogin, consoleOrigins = std::move(consoleOrigins)](
             httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
    if (behindLogin && CookieAuthenticated(r) && !FromOwnOrigin(r, consoleOrigins)) {
      LOG_WARNF("refused %v %v from origin [%v]", r.Method, r.URL.Path, r.Header.Get("Origin"));
      return api::WriteError(w, "request origin not allowed", 403);
    }
    if (HasBody(r)) {
      const std::string_view contentType = r.Header.Get("Content-Type");
      if (IsJSONContentType(contentType)) {
        if (!CheckJSONBody(w, r)) return;
      } else if (behindLogin && MediaType(contentType) != "multipart/form-data") {
        return api::WriteError(w, "unsupported content type", 415);
      }
    }
    next(w, r, ps);
  };
}

}  // namespace framework::core::security
