/*
 * Adds CORS headers to routes that carry the feature and answers preflight requests itself.
 * Whether a route is wrapped is settled when ApplyFilter runs; whether an origin is admitted is
 * settled per request, by asking the registered functions until one agrees. The functions live in
 * a named table behind a reader-writer lock.
 */
#include "framework/core/security/cors_filter.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;

namespace {

std::shared_mutex originsMu;
std::map<std::string, AllowOriginFunc>& Origins() {
  static auto* origins = new std::map<std::string, AllowOriginFunc>();  // outlives every thread
  return *origins;
}

}  // namespace

void RegisterAllowOriginFunc(const std::string& name, AllowOriginFunc fn) {
  std::unique_lock lock(originsMu);
  // emplace leaves an existing entry untouched, so a repeated name throws and the first function
  // stays in force.
  if (!Origins().emplace(name, std::move(fn)).second)
    throw lang::Panic("key already exists, maybe you can remove it first");
}

bool IsAllowedOrigin(std::string_view origin, const httpserver::Request& r) {
  std::vector<AllowOriginFunc> fns;
  {
    std::shared_lock lock(originsMu);
    // The functions are copied under the lock and called after it is released, so one may take its
    // time or register another without blocking or deadlocking.
    for (const auto& [name, fn] : Origins()) fns.push_back(fn);
  }
  for (const auto& fn : fns)
    if (fn && fn(origin, r)) return true;
  return false;
}

// One matching feature is enough. The list must not be empty, because the log line reads its first
// element.
bool FeatureFilterApplies(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                          std::initializer_list<std::string_view> features) {
  if (options != nullptr)
    for (std::string_view f : features)
      if (options->Feature(f)) return true;
  LOG_DEBUG(method, ",", path, ",skip feature ", *features.begin());
  return false;
}

api::router::Handle CORSFilter::ApplyFilter(std::string_view method, std::string_view path,
                                            const api::HandlerOptions* options, api::router::Handle next) {
  // Routes without the feature get `next` back unwrapped and pay nothing per request.
  if (!FeatureFilterApplies(method, path, options, {"feature_cors"})) return next;
  // `options` can't be null here, since the check above refuses a null one.
  const bool bypass = options->Feature("feature_bypass_cors_check");
  return [next = std::move(next), bypass](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                         const api::router::Params& ps) {
    const std::string origin(r.Header.Get("Origin"));
    const bool preflight = r.Method == "OPTIONS";
    const bool allowed = !origin.empty() && IsAllowedOrigin(origin, r);
    // A preflight is answered only for an origin some allow-origin function
    // admits, like the request it announces.
    const bool answer = bypass || allowed;
    // The headers must be set before `next` runs, as the handler may send the response head.
    if (answer) {
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers",
            "Authorization, Content-Type, X-API-TOKEN, X-SERVICE-ID, APP-INTEGRATION-ID, APP-VISITOR-ID, "
            "WEBSOCKET-SESSION-ID");
      // The origins admitted here are those of embedding pages, never the
      // console's own (which needs no CORS): none of them may send a user's
      // cookies along.
      h.Set("Access-Control-Allow-Credentials", "false");
      // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to
      // the handler.
      if (preflight && !r.Header.Get("Access-Control-Request-Method").empty()) {
        w.WriteHeader(200);
        return;
      }
    } else if (lang::DebugMode()) {
      LOG_DEBUG("skipping place CORS headers: ", r.Method, r.URL.Path, origin, origin.empty(), preflight, allowed);
    }
    // Requests from origins not admitted get here too; lacking the headers, the browser keeps the
    // reply from the calling page.
    next(w, r, ps);
  };
}

namespace internal {
void ResetAllowOriginFuncsForTest() {
  std::unique_lock lock(originsMu);
  Origins().clear();
}
}  // namespace internal

}  // namespace framework::core::security
