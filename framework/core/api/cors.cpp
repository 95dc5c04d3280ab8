/*
 * Turns the configured origins and methods into one policy when the layer is built, then consults
 * it on each request. A preflight that passes the origin, method and header checks is answered
 * here, and one that fails any of them goes on to the wrapped handler with only the Vary headers
 * added. Other requests always reach the handler, after their CORS headers are set. The policy is
 * shared by copies of the returned handler and is not changed once built.
 */
#include "framework/core/api/cors.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"

namespace framework::core::api {

namespace util = framework::core::util;

namespace {

constexpr std::string_view kAllowedHeaders[] = {"Accept", "Content-Type", "X-Requested-With"};

enum class Admit { kNone, kAny, kListed };

struct Policy {
  bool any = false;
  std::vector<std::string> exact;                          // lower case
  std::vector<std::pair<std::string, std::string>> globs;  // prefix, suffix (lower case)
  std::vector<std::string> methods;
  std::string methodsText;

  // Listed entries are tried before the star, so an origin that is both listed and covered by "*"
  // still gets credentials.
  Admit Match(std::string_view origin) const {
    const std::string o = lang::ToLowerASCII(origin);
    if (std::find(exact.begin(), exact.end(), o) != exact.end()) return Admit::kListed;
    for (const auto& [prefix, suffix] : globs) {
      // The size check keeps prefix and suffix from sharing characters: "ab*ba" needs four, so
      // "aba" does not match although it starts with "ab" and ends with "ba".
      if (o.size() >= prefix.size() + suffix.size() && o.starts_with(prefix) && o.ends_with(suffix)) {
        return Admit::kListed;
      }
    }
    return any ? Admit::kAny : Admit::kNone;
  }

  // Compares exactly against upper-case names, so a caller holding a lower-case method must raise
  // it first.
  bool MethodAllowed(std::string_view m) const {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  }
};

// The requested headers in canonical form; false when one is not allowed.
bool RequestedHeaders(std::string_view value, std::vector<std::string>& out) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string name = util::TrimSpaces(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // Empty items, as in "Accept,,Content-Type", are skipped and do not refuse the request.
    if (name.empty()) continue;
    const std::string canonical = httpserver::CanonicalHeaderKey(name);
    if (std::find(std::begin(kAllowedHeaders), std::end(kAllowedHeaders), canonical) == std::end(kAllowedHeaders)) {
      // Names accepted so far stay in out, so it is meaningful only when the result is true.
      return false;
    }
    out.push_back(canonical);
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

httpserver::Handler CORSHandler(const CORSOptions& options, httpserver::Handler next) {
  // The handler comes back unwrapped, so not even Vary is added.
  if (options.AllowedOrigins.empty()) return next;
  auto policy = std::make_shared<Policy>();
  for (const std::string& entry : options.AllowedOrigins) {
    const std::string o = lang::ToLowerASCII(util::TrimSpaces(entry));
    if (o == "*") {
      policy->any = true;
    } else if (const size_t star = o.find('*'); star != std::string::npos) {
      // Only the first star splits the entry; a later one stays in the suffix as a plain
      // character.
      policy->globs.emplace_back(o.substr(0, star), o.substr(star + 1));
    } else if (!o.empty()) {
      policy->exact.push_back(o);
    }
  }
  for (const std::string& m : options.AllowedMethods) policy->methods.push_back(lang::ToUpperASCII(m));
  policy->methodsText = Join(policy->methods);

  return [policy, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    httpserver::Header& h = w.Header();
    const std::string origin(r.Header.Get("Origin"));
    const std::string wanted(r.Header.Get("Access-Control-Request-Method"));
    if (r.Method == "OPTIONS" && !wanted.empty()) {
      // Added ahead of the verdict, because a refusal depends on these request headers as well.
      h.Add("Vary", "Origin");
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      const Admit admit = origin.empty() ? Admit::kNone : policy->Match(origin);
      std::vector<std::string> headers;
      if (admit != Admit::kNone && policy->MethodAllowed(lang::ToUpperASCII(wanted)) &&
          RequestedHeaders(r.Header.Get("Access-Control-Request-Headers"), headers)) {
        // Browsers reject "*" together with credentials, so the credentials header below goes only
        // with an echoed origin.
        h.Set("Access-Control-Allow-Origin", admit == Admit::kAny ? "*" : origin);
        h.Set("Access-Control-Allow-Methods", policy->methodsText);
        if (!headers.empty()) h.Set("Access-Control-Allow-Headers", Join(headers));
        if (admit == Admit::kListed) h.Set("Access-Control-Allow-Credentials", "true");
        return w.WriteHeader(204);
      }
      return next(w, r);
    }
    h.Add("Vary", "Origin");
    if (!origin.empty() && policy->MethodAllowed(r.Method)) {
      const Admit admit = policy->Match(origin);
      if (admit != Admit::kNone) {
        h.Set("Access-Control-Allow-Origin", admit == Admit::kAny ? "*" : origin);
        if (admit == Admit::kListed) h.Set("Access-Control-Allow-Credentials", "true");
      }
    }
    next(w, r);
  };
}

}  // namespace framework::core::api
