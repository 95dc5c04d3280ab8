/*
 * Picks the handler for a request path from the registered patterns. Handle stores a pattern in
 * exact_ and, when it ends in "/", in subtrees_ too; match tries them in that order. ServeHTTP
 * calls the handler of a clean path directly and leaves redirects to Lookup. Nothing here locks,
 * so registration must be over before threads start serving.
 */
#include "framework/lib/httpserver/serve_mux.h"

#include <algorithm>

#include "framework/core/lang/panic.h"

namespace framework::lib::httpserver {

namespace {

// Go's cleanPath of net/http: PathClean with a leading "/" and the
// trailing "/" kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = util::PathClean(rooted);
  // The cleaned path has lost its trailing slash, which marks a subtree: "/a/../b/" becomes "/b"
  // and then "/b/". The root is left alone, or it would become "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) throw lang::Panic("http: invalid pattern");
  if (!handler) throw lang::Panic("http: nil handler");
  if (exact_.contains(pattern)) throw lang::Panic("http: multiple registrations for " + std::string(pattern));
  exact_.emplace(std::string(pattern), handler);
  if (pattern.back() == '/') {
    // Inserts before the first shorter pattern: "/api/" lands between "/api/v1/" and "/". This
    // order lets match stop at its first prefix.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const auto& e) { return e.first.size() < pattern.size(); });
    subtrees_.insert(at, {std::string(pattern), std::move(handler)});
  }
}

const std::pair<const std::string, Handler>* ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &*it;
  for (const auto& e : subtrees_) {
    // The lookup cannot miss, since Handle puts each subtree pattern in exact_ as well.
    if (path.starts_with(e.first)) return &*exact_.find(e.first);
  }
  return nullptr;
}

bool ServeMux::shouldRedirect(std::string_view path) const {
  if (path.empty() || exact_.contains(path)) return false;
  std::string withSlash(path);
  withSlash.push_back('/');
  return exact_.contains(withSlash) && path.back() != '/';
}

std::pair<Handler, std::string> ServeMux::Lookup(const Request& r) const {
  const bool connect = r.Method == "CONNECT";
  // CONNECT targets are not paths to clean.
  const std::string path = connect ? r.URL.Path : CleanRequestPath(r.URL.Path);
  // Tested before the unclean path below, so "/x/../docs" reaches "/docs/" in one redirect instead
  // of two.
  if (shouldRedirect(path)) {
    util::URL u;
    u.Path = path + "/";
    u.RawQuery = r.URL.RawQuery;
    return {RedirectHandler(u.String(), 301), u.Path};
  }
  if (!connect && path != r.URL.Path) {
    const auto* m = match(path);
    util::URL u;
    u.Path = path;
    u.RawQuery = r.URL.RawQuery;
    return {RedirectHandler(u.String(), 301), m ? m->first : std::string()};
  }
  if (const auto* m = match(r.URL.Path)) return {m->second, m->first};
  return {NotFoundHandler(), std::string()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.RequestURI == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string path = r.Method == "CONNECT" ? r.URL.Path : CleanRequestPath(r.URL.Path);
  // These conditions mirror the redirect cases of Lookup; change both together.
  if (path == r.URL.Path && !shouldRedirect(path)) {
    // The common case without building a redirect.
    if (const auto* m = match(path)) return m->second(w, r);
    return NotFound(w, r);
  }
  Lookup(r).first(w, r);
}

}  // namespace framework::lib::httpserver
