/*
 * Stores handles per method in hashRoute_ or trees_ and dispatches requests over both. Plain
 * handlers and file serving also register through Handle, which picks the store; serve then tries
 * the table, the tree, redirects, the automatic OPTIONS and 405 answers and at last mux_.
 * ServeHTTP puts the panic handling around serve, and allowed searches both stores for the Allow
 * header. ResolveConflict is read at registration and again at dispatch, so it must keep one value
 * from the first route on: once it is turned off, routes already in hashRoute_ are no longer
 * found.
 */
#include "framework/core/api/router/router.h"

#include <set>

#include "framework/core/api/router/tree.h"
#include "framework/core/errors/errors.h"
#include "framework/core/vfs/file_server.h"

namespace framework::core::api::router {

namespace {

const lang::ContextKey<Params> kParamsKey{"router.params"};

bool HasWildcard(std::string_view path) { return path.find_first_of(":*") != std::string_view::npos; }

}  // namespace

// The returned view points into this object's strings and must not outlive it.
std::string_view Params::ByName(std::string_view name) const {
  for (const Param& p : *this) {
    if (p.Key == name) return p.Value;
  }
  return {};
}

std::string_view Params::ByNameWithDefault(std::string_view name, std::string_view defaultValue) const {
  std::string_view v = ByName(name);
  // A parameter that is present but empty gets the default too.
  return v.empty() ? defaultValue : v;
}

std::string_view Params::MustGetParameter(std::string_view name) const {
  std::string_view v = ByName(name);
  if (v.empty()) throw lang::Panic(errors::Errorf("parameter [%v] was not set", name));
  return v;
}

Router::Router(std::shared_ptr<httpserver::ServeMux> mux) : mux_(std::move(mux)) {}

Router::~Router() = default;

std::shared_ptr<Router> New(std::shared_ptr<httpserver::ServeMux> mux) {
  return std::make_shared<Router>(std::move(mux));
}

const Params* ParamsFromContext(const lang::Context& ctx) { return ctx.Value(kParamsKey); }

void Router::Handle(std::string_view method, std::string_view path, router::Handle handle) {
  // The empty check comes first because front on an empty view is undefined.
  if (path.empty() || path.front() != '/') {
    throw lang::Panic("path must begin with '/' in path '" + std::string(path) + "'");
  }
  // With ResolveConflict off, static paths go into the tree as well and meet its conflict rules.
  if (ResolveConflict && !HasWildcard(path)) {
    auto m = hashRoute_.find(method);
    if (m == hashRoute_.end()) m = hashRoute_.emplace(std::string(method), PathTable{}).first;
    m->second.insert_or_assign(std::string(path), std::move(handle));
    return;
  }
  auto t = trees_.find(method);
  if (t == trees_.end()) t = trees_.emplace(std::string(method), std::make_unique<internal::node>()).first;
  t->second->addRoute(path, std::move(handle));
}

void Router::Handler(std::string_view method, std::string_view path, httpserver::Handler handler) {
  Handle(method, path,
         [handler = std::move(handler)](httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
           // Without parameters the request goes on as it is and nothing is stored under
           // kParamsKey, so ParamsFromContext finds none on such a route.
           if (ps.empty()) return handler(w, r);
           httpserver::Request withParams = r.WithContext(lang::WithValue(r.Context(), kParamsKey, ps));
           handler(w, withParams);
         });
}

void Router::ServeFiles(std::string_view path, std::shared_ptr<const vfs::FileSystem> root) {
  if (!path.ends_with("/*filepath")) {
    throw lang::Panic("path must end with /*filepath in path '" + std::string(path) + "'");
  }
  GET(path, [files = vfs::FileServer(std::move(root))](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                       const Params& ps) {
    r.URL.Path = std::string(ps.ByName("filepath"));
    files(w, r);
  });
}

Router::Match Router::LookupTree(std::string_view method, std::string_view path) const {
  auto t = trees_.find(method);
  if (t == trees_.end()) return {};
  internal::node::value v = t->second->getValue(path);
  return Match{v.handle, std::move(v.params), v.tsr};
}

Router::Match Router::Lookup(std::string_view method, std::string_view path) const {
  if (ResolveConflict && !hashRoute_.empty()) {
    if (auto m = hashRoute_.find(method); m != hashRoute_.end()) {
      // An unordered_map does not move its elements when it rehashes, so this pointer survives
      // later registrations.
      if (auto h = m->second.find(path); h != m->second.end()) return Match{&h->second, {}, false};
    }
  }
  return LookupTree(method, path);
}

// The loops skip OPTIONS and it is appended once at the end, so a path known under OPTIONS alone
// gives an empty result and serve moves on to the fallback. A method can be in both stores, hence
// seen. The table comes first and both maps are sorted: GET in the table with DELETE and GET in
// the trees gives "GET, DELETE, OPTIONS".
std::string Router::allowed(std::string_view path, std::string_view reqMethod) const {
  std::string allow;
  std::set<std::string_view> seen;
  auto add = [&](std::string_view method) {
    if (!seen.insert(method).second) return;
    if (!allow.empty()) allow.append(", ");
    allow.append(method);
  };
  if (path == "*") {
    // Server-wide.
    if (ResolveConflict) {
      for (const auto& [method, table] : hashRoute_) {
        if (method != "OPTIONS") add(method);
      }
    }
    for (const auto& [method, tree] : trees_) {
      if (method != "OPTIONS") add(method);
    }
  } else {
    if (ResolveConflict && !HasWildcard(path)) {
      for (const auto& [method, table] : hashRoute_) {
        if (method == reqMethod || method == "OPTIONS") continue;
        if (table.find(path) != table.end()) add(method);
      }
    }
    for (const auto& [method, tree] : trees_) {
      if (method == reqMethod || method == "OPTIONS") continue;
      if (tree->getValue(path).handle != nullptr) add(method);
    }
  }
  if (!allow.empty()) allow.append(", OPTIONS");
  return allow;
}

void Router::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  if (!PanicHandler) return serve(w, r);
  try {
    serve(w, r);
  } catch (...) {
    // CurrentPanic works on the exception being handled, so it has to be called inside the catch
    // block.
    PanicHandler(w, r, lang::CurrentPanic());
  }
}

void Router::serve(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  const std::string& path = r.URL.Path;

  if (ResolveConflict && !hashRoute_.empty()) {
    if (auto m = hashRoute_.find(r.Method); m != hashRoute_.end()) {
      if (auto h = m->second.find(path); h != m->second.end()) return h->second(w, r, Params{});
    }
  }

  if (auto t = trees_.find(r.Method); t != trees_.end()) {
    const internal::node& root = *t->second;
    internal::node::value v = root.getValue(path);
    if (v.handle != nullptr) return (*v.handle)(w, r, v.params);
    if (r.Method != "CONNECT" && path != "/") {
      // 307 makes the client repeat the method and body, which 301 does not guarantee.
      const int code = r.Method == "GET" ? 301 : 307;
      if (v.tsr && RedirectTrailingSlash) {
        util::URL u = r.URL;
        // The slash is toggled: /users/7 becomes /users/7/, and /x/ becomes /x. Since u starts as
        // a copy of the URL, the query is kept.
        if (path.size() > 1 && path.back() == '/') {
          u.Path = path.substr(0, path.size() - 1);
        } else {
          u.Path = path + "/";
        }
        // RawPath still describes the old path and must not shape the Location.
        u.RawPath.clear();
        return httpserver::Redirect(w, r, u.String(), code);
      }
      if (RedirectFixedPath) {
        std::string fixed;
        // For /ITEMS//9, CleanPath gives /ITEMS/9 and the tree's own spelling turns that into
        // /Items/9. hashRoute_ is not searched, so the case of static routes is not corrected.
        if (root.findCaseInsensitivePath(CleanPath(path), RedirectTrailingSlash, fixed)) {
          util::URL u = r.URL;
          u.Path = std::move(fixed);
          u.RawPath.clear();
          return httpserver::Redirect(w, r, u.String(), code);
        }
      }
    }
  }

  if (r.Method == "OPTIONS" && HandleOPTIONS) {
    if (std::string allow = allowed(path, "OPTIONS"); !allow.empty()) {
      w.Header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
  } else if (r.Method != "OPTIONS" && HandleMethodNotAllowed) {
    // OPTIONS never gets here, even with HandleOPTIONS off; it goes on to mux_ instead.
    if (std::string allow = allowed(path, r.Method); !allow.empty()) {
      // Set before MethodNotAllowed runs, so a custom answer carries the header too.
      w.Header().Set("Allow", allow);
      if (MethodNotAllowed) return MethodNotAllowed(w, r);
      return httpserver::Error(w, httpserver::StatusText(405), 405);
    }
  }

  if (mux_) return mux_->ServeHTTP(w, r);
  httpserver::NotFound(w, r);
}

}  // namespace framework::core::api::router
