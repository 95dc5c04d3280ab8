/*
 * Holds the route tables of the API and web servers in process-wide objects and wires the web ones
 * into a router and multiplexer. Registrations lock their side's mutex and change its tables; for
 * web routes, priority and Override decide which of two registrations stays. RegisterWebTables
 * walks the tables under the same lock, so a route stored after that walk is not on the router it
 * filled. The mutexes are not recursive: code run while one is held, such as a filter's
 * ApplyFilter, must not register on the same side.
 */
#include "framework/core/api/registration.h"

#include <algorithm>
#include <mutex>

#include "framework/core/api/body_limits.h"
#include "framework/core/api/layers.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::api {

namespace {

// Reach tables only with mu held.
struct APISide {
  std::mutex mu;
  internal::APITables tables;
};

// Has its own mutex, so web registrations do not wait for API ones.
struct WebSide {
  std::mutex mu;
  internal::WebTables tables;
};

// The tables live as long as the process: request threads and late
// registrations may outlive static destruction order.
APISide& API() {
  // A local static is built on first use, once even with several threads, so registrations made
  // during static initialisation find it ready.
  static APISide* side = new APISide();
  return *side;
}

WebSide& Web() {
  static WebSide* side = new WebSide();
  return *side;
}

bool BypassCORSCheckConfigured() {
  auto cfg = global::Env()->GetSystemConfig();
  // Without a system configuration the check counts as bypassed.
  return cfg ? cfg->WebAppConfig.UI.BypassCORSCheck : true;
}

}  // namespace

void HandleAPIFunc(std::string_view path, httpserver::HandlerFunc handler) {
  APISide& s = API();
  std::lock_guard lock(s.mu);
  // A second registration of the same path replaces the first; no priority is compared here.
  s.tables.paths.insert_or_assign(std::string(path), std::move(handler));
}

void HandleAPIMethod(const Method& method, std::string_view path, router::Handle handle) {
  APISide& s = API();
  std::lock_guard lock(s.mu);
  s.tables.routes[method.name()].insert_or_assign(std::string(path), std::move(handle));
}

void RegisterAPIFilter(std::shared_ptr<Filter> filter) {
  APISide& s = API();
  std::lock_guard lock(s.mu);
  s.tables.filters.push_back(std::move(filter));
}

void HandleUI(std::string_view path, httpserver::Handler handler) {
  // Done before the lock is taken, so the configuration is not read while other web registrations
  // wait. The choice is fixed in the stored handler.
  if (BypassCORSCheckConfigured()) handler = BypassCORSCheck(std::move(handler));
  WebSide& s = Web();
  std::lock_guard lock(s.mu);
  s.tables.paths.insert_or_assign(std::string(path), std::move(handler));
}

void HandleUIMethodWith(const Method& method, std::string_view path, router::Handle handle,
                        const std::vector<RouteOption>& options) {
  WebSide& s = Web();
  std::lock_guard lock(s.mu);
  // This reference stays valid when the OPTIONS table is added below, because std::map does not
  // move its elements on insertion.
  auto& table = s.tables.routes[method];

  auto opts = std::make_shared<HandlerOptions>();
  if (!options.empty()) {
    for (const RouteOption& apply : options) {
      if (apply) apply(*opts);
    }
    s.tables.optionRegistry.Register(method, path, *opts);
  }

  auto existing = table.find(path);
  if (opts->Override) {
    // Against an Override of priority 10, a new Override of 5 is dropped and one of 10 replaces
    // it. Against a plain registration the priorities are not compared.
    if (existing != table.end() && existing->second.Options->Override &&
        opts->Priority < existing->second.Options->Priority) {
      LOG_TRACEF("skip override api: [%v] [%v], previous override has higher priority: [%v] > [%v]", method.String(),
                 path, existing->second.Options->Priority, opts->Priority);
      return;
    }
    LOG_TRACEF("override api: [%v] [%v], priority: [%v]", method.String(), path, opts->Priority);
  } else if (existing != table.end()) {
    // For a plain registration only the numbers count, even if the existing one is an Override:
    // with 5 stored, 4 is skipped and 5 replaces it.
    if (opts->Priority < existing->second.Options->Priority) {
      LOG_TRACEF("skip api: [%v] [%v], priority: [%v] < [%v]", method.String(), path, opts->Priority,
                 existing->second.Options->Priority);
      return;
    }
    LOG_TRACEF("replace api: [%v] [%v], priority: [%v] >= [%v]", method.String(), path, opts->Priority,
               existing->second.Options->Priority);
  } else if (lang::DebugMode()) {
    LOG_TRACEF("no previous api found, create: [%v] [%v], priority: [%v]", method.String(), path, opts->Priority);
  }

  RegisteredAPIHandler entry{opts, std::move(handle)};
  // The entry is copied here before the next line moves it away; in the other order the OPTIONS
  // route would get an emptied handle. Both entries share one options object.
  if (opts->AllowOPTIONS) s.tables.routes[OPTIONS].insert_or_assign(std::string(path), entry);
  table.insert_or_assign(std::string(path), std::move(entry));
}

void RegisterUIFilter(std::shared_ptr<UIFilters> filter) {
  WebSide& s = Web();
  std::lock_guard lock(s.mu);
  s.tables.filters.push_back(std::move(filter));
}

namespace internal {

// The lock is held for the whole of fn, so fn must not call the API registration functions, nor
// keep references into the tables after it returns.
void WithAPITables(const std::function<void(APITables&)>& fn) {
  APISide& s = API();
  std::lock_guard lock(s.mu);
  fn(s.tables);
}

void WithWebTables(const std::function<void(WebTables&)>& fn) {
  WebSide& s = Web();
  std::lock_guard lock(s.mu);
  fn(s.tables);
}

httpserver::HandlerFunc WrapWithAPIFilters(const std::vector<std::shared_ptr<Filter>>& filters, std::string_view path,
                                           httpserver::HandlerFunc handler) {
  // Each filter wraps the result of the one before: filters A, B give B(A(handler)), and a request
  // meets B first. An empty list returns the handler as it came.
  for (const auto& f : filters) handler = f->FilterHttpHandlerFunc(path, std::move(handler));
  return handler;
}

router::Handle WrapWithAPIFilters(const std::vector<std::shared_ptr<Filter>>& filters, std::string_view path,
                                  router::Handle handle) {
  for (const auto& f : filters) handle = f->FilterHttpRouter(path, std::move(handle));
  return handle;
}

// Sorts a copy, so the table keeps its registration order. Priorities 10, 30, 20 become 30, 20,
// 10; wrapped in that order, 10 ends outermost and sees the request first.
std::vector<std::shared_ptr<UIFilters>> SortedUIFilters(const std::vector<std::shared_ptr<UIFilters>>& filters) {
  std::vector<std::shared_ptr<UIFilters>> sorted = filters;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
  return sorted;
}

// The options pointer is borrowed from the route's table entry; a filter that keeps it after the
// call depends on an entry still owning the object.
router::Handle WrapWithUIFilters(const std::vector<std::shared_ptr<UIFilters>>& sorted, std::string_view method,
                                 std::string_view path, const HandlerOptions* options, router::Handle handle) {
  for (const auto& f : sorted) handle = f->ApplyFilter(method, path, options, std::move(handle));
  return handle;
}

void RegisterWebTables(router::Router& router, httpserver::ServeMux& mux) {
  WithWebTables([&](WebTables& t) {
    for (const auto& [path, handler] : t.paths) {
      LOG_DEBUG("register http handler: ", path);
      mux.Handle(path, handler);
    }
    const auto sorted = SortedUIFilters(t.filters);
    for (const auto& [method, routes] : t.routes) {
      for (const auto& [path, entry] : routes) {
        LOG_DEBUG("register http handler: ", method.String(), " ", path);
        // A copy, so the table keeps the bare handle and another start wraps that one instead of
        // stacking filters on filters.
        router::Handle h = entry.Handler;
        if (!sorted.empty()) h = WrapWithUIFilters(sorted, method.name(), path, entry.Options.get(), std::move(h));
        // Outermost: an oversized body is refused before any filter reads it.
        h = WithBodyLimit(BodyLimitOf(entry.Options.get()), std::move(h));
        router.Handle(method.name(), path, std::move(h));
      }
    }
  });
}

const std::shared_ptr<httpserver::ServeMux>& APIMux() {
  static const auto* mux = new std::shared_ptr<httpserver::ServeMux>(std::make_shared<httpserver::ServeMux>());
  return *mux;
}

// The router is built over APIMux(), so the first call here also makes the multiplexer and either
// function may be called first.
const std::shared_ptr<router::Router>& APIRouter() {
  static const auto* r = new std::shared_ptr<router::Router>(router::New(APIMux()));
  return *r;
}

// The map has no lock, unlike the tables above, so filling it must be finished before other
// threads read it.
std::map<std::string, util::KV>& APIDirectory() {
  static auto* directory = new std::map<std::string, util::KV>();
  return *directory;
}

}  // namespace internal

}  // namespace framework::core::api
