// File: registration.h
// The process-wide route tables of the two servers, filled while packages
// register their endpoints and read once when each server starts:
//   - API server: plain handlers by path, routed handlers by method and
//     path, and the API filters (wrapping every API handler in registration
//     order, the first registered innermost);
//   - web server: plain handlers by path, routed handlers by method and
//     path with their HandlerOptions (priority and Override rules below),
//     and the web filters (wrapping every web route, the lowest priority
//     outermost, so at request time filters run in ascending priority).
//
//   void RegisterAccountRoutes() {          // a package's one Register…() function
//     api::HandleUIMethod(api::GET, "/account/profile", profile, api::RequireLogin());
//   }
//
// Each side has one lock, held by every registration and while its server
// walks the tables at start; registrations may come from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/options.h"
#include "framework/core/api/router/router.h"
#include "framework/lib/httpserver/serve_mux.h"

namespace framework::core::api {

// An API filter: what to use in place of a plain handler or a routed one.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual httpserver::HandlerFunc FilterHttpHandlerFunc(std::string_view path, httpserver::HandlerFunc handler) = 0;
  virtual router::Handle FilterHttpRouter(std::string_view path, router::Handle handle) = 0;
};

// A web filter. ApplyFilter is called once per route (method and path as
// registered, ":" and "*" included) each time the web server starts, from
// the starting thread; it returns `next` when the route does not concern
// it. `options` is the route's record (treat null as no options).
class UIFilters {
 public:
  virtual ~UIFilters() = default;
  virtual router::Handle ApplyFilter(std::string_view method, std::string_view path, const HandlerOptions* options,
                                     router::Handle next) = 0;
  virtual int GetPriority() const = 0;
};

// A hook around every web request (the web server's interceptor chain).
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual bool Match(const httpserver::Request& r) = 0;
  virtual std::string Name() = 0;
  virtual void PostHandle(const lang::Context& ctx, httpserver::ResponseWriter& w, httpserver::Request& r) = 0;
  virtual lang::Result<lang::Context> PreHandle(const lang::Context& ctx, httpserver::ResponseWriter& w,
                                                httpserver::Request& r) = 0;
};

// One entry of the web route table.
struct RegisteredAPIHandler {
  std::shared_ptr<const HandlerOptions> Options;  // never null
  router::Handle Handler;
};

// ---- API server ----
void HandleAPIFunc(std::string_view path, httpserver::HandlerFunc handler);
void HandleAPIMethod(const Method& method, std::string_view path, router::Handle handle);
void RegisterAPIFilter(std::shared_ptr<Filter> filter);

// ---- web server ----
// Wraps the handler in BypassCORSCheck when `web.ui.bypass_cors_check` is
// on at the time of the call (the default), then stores it.
void HandleUI(std::string_view path, httpserver::Handler handler);
// Builds the route's options from `options` in order and stores the route
// unless an existing registration wins: an Override registration replaces
// anything except an earlier Override of higher priority; a plain one
// replaces a registration of equal or lower priority. With AllowOPTIONS the
// same entry is stored for "OPTIONS" too.
void HandleUIMethodWith(const Method& method, std::string_view path, router::Handle handle,
                        const std::vector<RouteOption>& options);
template <class... O>
void HandleUIMethod(const Method& method, std::string_view path, router::Handle handle, O&&... options) {
  HandleUIMethodWith(method, path, std::move(handle), std::vector<RouteOption>{RouteOption(std::forward<O>(options))...});
}
void RegisterUIFilter(std::shared_ptr<UIFilters> filter);

namespace internal {

struct APITables {
  std::map<std::string, httpserver::HandlerFunc, std::less<>> paths;
  std::map<std::string, std::map<std::string, router::Handle, std::less<>>, std::less<>> routes;  // method, path
  std::vector<std::shared_ptr<Filter>> filters;
};

struct WebTables {
  std::map<std::string, httpserver::Handler, std::less<>> paths;
  std::map<Method, std::map<std::string, RegisteredAPIHandler, std::less<>>> routes;
  std::vector<std::shared_ptr<UIFilters>> filters;
  OptionRegistry optionRegistry;
};

// Runs fn with the tables, holding their registration lock.
void WithAPITables(const std::function<void(APITables&)>& fn);
void WithWebTables(const std::function<void(WebTables&)>& fn);

// The API filters around one handler, in registration order (the first
// registered innermost).
httpserver::HandlerFunc WrapWithAPIFilters(const std::vector<std::shared_ptr<Filter>>& filters, std::string_view path,
                                           httpserver::HandlerFunc handler);
router::Handle WrapWithAPIFilters(const std::vector<std::shared_ptr<Filter>>& filters, std::string_view path,
                                  router::Handle handle);
// The web filters sorted by priority, highest first (stable: equal
// priorities keep their registration order).
std::vector<std::shared_ptr<UIFilters>> SortedUIFilters(const std::vector<std::shared_ptr<UIFilters>>& filters);
// Applies sorted filters to one route: the first applied ends innermost.
router::Handle WrapWithUIFilters(const std::vector<std::shared_ptr<UIFilters>>& sorted, std::string_view method,
                                 std::string_view path, const HandlerOptions* options, router::Handle handle);
// The web server's wiring of its tables, under the web registration lock:
// each plain handler on the multiplexer, each route wrapped by the web
// filters on the router; each logged at debug level ("register http
// handler: ...").
void RegisterWebTables(router::Router& router, httpserver::ServeMux& mux);

// The API server's fallback multiplexer and router, made once.
const std::shared_ptr<httpserver::ServeMux>& APIMux();
const std::shared_ptr<router::Router>& APIRouter();
// The API directory the API server fills when it wires its handlers: key
// (path then method, or path then "*") to method and path.
std::map<std::string, util::KV>& APIDirectory();

}  // namespace internal

}  // namespace framework::core::api
