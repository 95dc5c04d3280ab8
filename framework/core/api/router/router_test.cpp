/*
 * Drives the router with recorded requests and compares status, body, Location and Allow. Named
 * handles write their name and parameters, so a body shows both which route matched and what it
 * captured. Sample builds the route set that the dispatch, OPTIONS and lookup tests share, with a
 * fallback that tells an unmatched request from a matched one; the other router tests start from
 * an empty router. Registration errors surface as panics, which PanicText turns into text to
 * compare.
 */
#include "framework/core/api/router/router.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/vfs/local_file.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api::router {
namespace {

namespace util = framework::core::util;

// A handle that answers its name and the parameters ("name k=v k=v").
router::Handle Named(std::string name) {
  return [name](httpserver::ResponseWriter& w, httpserver::Request&, const Params& ps) {
    std::string out = name;
    for (const Param& p : ps) out += " " + p.Key + "=" + p.Value;
    w.Write(out);
  };
}

struct Served {
  int code;
  std::string body;
  std::string location;
  std::string allow;
};

Served Serve(const Router& r, std::string_view method, std::string_view target) {
  httpserver::Request req = httpserver::NewRequest(method, target);
  httpserver::ResponseRecorder w;
  r.ServeHTTP(w, req);
  // Headers are read from SentHeader, the set that went out with the response.
  return Served{w.Code, w.Body, std::string(w.SentHeader.Get("Location")), std::string(w.SentHeader.Get("Allow"))};
}

std::shared_ptr<Router> Sample() {
  auto mux = std::make_shared<httpserver::ServeMux>();
  // The "/" pattern takes whatever the router passes on, so an unmatched request shows up as 200
  // with "fallback" and not as 404.
  mux->HandleFunc("/", [](httpserver::ResponseWriter& w, httpserver::Request&) { w.Write("fallback"); });
  auto r = New(mux);
  // This path and /Health have no wildcard and go into the exact-path table; the other routes go
  // into the trees.
  r->GET("/document/_search", Named("search"));
  r->GET("/document/:doc_id", Named("get"));
  r->DELETE("/document/:doc_id", Named("delete"));
  r->GET("/src/*rest", Named("src"));
  r->GET("/users/:id/", Named("user"));
  r->POST("/users/:id/", Named("post user"));
  r->GET("/Items/:id", Named("item"));
  r->GET("/Health", Named("Health"));
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, the b and e of "ber" would become part of \x9c.
  r->GET("/\xc3\x9c" "ber/:id", Named("uber"));  // "/Über/:id"
  r->PUT("/a/:x/b/*rest", Named("deep"));
  return r;
}

TEST(Router, Dispatch) {
  auto r = Sample();
  struct Case {
    const char* method;
    const char* target;
    Served want;
  } cases[] = {
      // The exact-path table stands beside the parameter route.
      {"GET", "/document/_search", {200, "search", "", ""}},
      {"GET", "/document/abc", {200, "get doc_id=abc", "", ""}},
      {"GET", "/src/a/b", {200, "src rest=/a/b", "", ""}},
      {"GET", "/src/", {200, "src rest=/", "", ""}},
      {"PUT", "/a/1/b/c/d", {200, "deep x=1 rest=/c/d", "", ""}},
      // Trailing-slash redirects: 301 for GET, 307 otherwise, query kept.
      {"GET", "/src", {301, "", "/src/", ""}},
      {"GET", "/users/7?tab=1", {301, "", "/users/7/?tab=1", ""}},
      {"POST", "/users/7", {307, "", "/users/7/", ""}},
      // Case (and path) fixing for tree routes only.
      {"GET", "/items/9", {301, "", "/Items/9", ""}},
      {"GET", "/ITEMS//9", {301, "", "/Items/9", ""}},
      {"GET", "/\xc3\xbc" "ber/1", {301, "", "/%C3%9Cber/1", ""}},
      {"GET", "/health", {200, "fallback", "", ""}},
      {"GET", "/Health/", {200, "fallback", "", ""}},
      // OPTIONS and 405 list the other methods that match, then OPTIONS.
      {"PUT", "/document/abc", {405, "Method Not Allowed\n", "", "*"}},
      {"OPTIONS", "/document/abc", {200, "", "", "*"}},
      {"OPTIONS", "/nothing", {200, "fallback", "", ""}},
      {"GET", "/unknown/path", {200, "fallback", "", ""}},
  };
  for (const auto& tc : cases) {
    Served got = Serve(*r, tc.method, tc.target);
    const std::string name = std::string(tc.method) + " " + tc.target;
    EXPECT_EQ(got.code, tc.want.code) << name;
    // Redirect rows leave the body empty in the table, and it is not compared for them.
    if (tc.want.code == 200 || tc.want.code == 405) {
      EXPECT_EQ(got.body, tc.want.body) << name;
    }
    EXPECT_EQ(got.location, tc.want.location) << name;
    // "*" in a row stands for GET and DELETE in either order, followed by OPTIONS.
    if (tc.want.allow == std::string("*")) {
      EXPECT_TRUE(got.allow == "GET, DELETE, OPTIONS" || got.allow == "DELETE, GET, OPTIONS") << name << ": " << got.allow;
    } else {
      EXPECT_EQ(got.allow, tc.want.allow) << name;
    }
  }
}

TEST(Router, ServerWideOptionsListsEveryMethodOnce) {
  auto r = Sample();
  Served got = Serve(*r, "OPTIONS", "*");
  EXPECT_EQ(got.code, 200);
  // GET is in the exact-path table and in the trees but is listed once. It leads because the table
  // is scanned first; the tree methods follow in sorted order.
  EXPECT_EQ(got.allow, "GET, DELETE, POST, PUT, OPTIONS");
}

TEST(Router, RegisteringTheSameStaticPathAgainReplacesIt) {
  // With no multiplexer, an unmatched request would get the router's own 404.
  auto r = New(nullptr);
  r->GET("/health", Named("first"));
  // A static path goes through the table's insert_or_assign, whereas repeating a wildcard path
  // such as /a/:x panics.
  r->GET("/health", Named("second"));
  EXPECT_EQ(Serve(*r, "GET", "/health").body, "second");
}

TEST(Router, RegistrationPanics) {
  struct Case {
    std::vector<std::string> paths;  // registered in order; the last one panics
    std::string text;
  } cases[] = {
      {{"/a/:x", "/a/:x"}, "a handle is already registered for path '/a/:x'"},
      {{"/a/:x", "/a/:y/b"},
       "':y' in new path '/a/:y/b' conflicts with existing wildcard ':x' in existing prefix '/a/:x'"},
      {{"/a/:x", "/a/b/:y"},
       "'b' in new path '/a/b/:y' conflicts with existing wildcard ':x' in existing prefix '/a/:x'"},
      {{"/s/*all", "/s/*rest"},
       "'/*rest' in new path '/s/*rest' conflicts with existing wildcard '/*all' in existing prefix '/s/*all'"},
      {{"/p/:id/x", "/p/*rest"},
       "'*rest' in new path '/p/*rest' conflicts with existing wildcard ':id' in existing prefix '/p/:id'"},
      {{"/p/x/:id", "/p/*rest"}, "wildcard route '*rest' conflicts with existing children in path '/p/*rest'"},
      {{"/s/:x/", "/s/:x/*rest"},
       "catch-all conflicts with existing handle for the path segment root in path '/s/:x/*rest'"},
      {{"/src/*"}, "wildcards must be named with a non-empty name in path '/src/*'"},
      {{"/a/:"}, "wildcards must be named with a non-empty name in path '/a/:'"},
      {{"/files*name"}, "no / before catch-all in path '/files*name'"},
      {{"/x/*a/b"}, "catch-all routes are only allowed at the end of the path in path '/x/*a/b'"},
      {{"/a/:b:c"}, "only one wildcard per path segment is allowed, has: ':b:c' in path '/a/:b:c'"},
      {{"/a/:x", "/a/:x/b", "/a/:x/c/:y", "/b/*all"}, ""},  // all fit
      {{"nopath"}, "path must begin with '/' in path 'nopath'"},
      {{""}, "path must begin with '/' in path ''"},
  };
  for (const auto& tc : cases) {
    // Each row gets a new router, so its conflicts come from its own paths alone.
    auto r = New(nullptr);
    std::string got;
    for (const std::string& p : tc.paths) {
      // An empty text means that the path was accepted, which is what the row where all paths fit
      // expects. The first panic ends the row, so one raised too early is compared as well and
      // fails on its text.
      got = util::testing::PanicText([&] { r->GET(p, Named(p)); }, "");
      if (!got.empty()) break;
    }
    EXPECT_EQ(got, tc.text) << tc.paths.back();
  }
}

TEST(Router, LookupAndParams) {
  auto r = Sample();
  Router::Match m = r->Lookup("GET", "/document/_search");
  ASSERT_NE(m.handle, nullptr);
  EXPECT_TRUE(m.params.empty());
  // The route is /users/:id/, so the path without the slash has no handle; tsr reports the
  // redirect that serve would send.
  m = r->Lookup("GET", "/users/7");
  EXPECT_EQ(m.handle, nullptr);
  EXPECT_TRUE(m.tsr);
  // LookupTree passes over the exact-path table and reads the wildcard route directly.
  m = r->LookupTree("GET", "/document/x1");
  ASSERT_NE(m.handle, nullptr);
  EXPECT_EQ(m.params.ByName("doc_id"), "x1");
  EXPECT_EQ(m.params.ByName("absent"), "");
  EXPECT_EQ(m.params.ByNameWithDefault("absent", "d"), "d");
  EXPECT_EQ(util::testing::PanicText([&] { m.params.MustGetParameter("id"); }), "parameter [id] was not set");
  // No PATCH route exists, so there is no tree to search and the default Match comes back.
  EXPECT_EQ(r->LookupTree("PATCH", "/x").handle, nullptr);
}

TEST(Router, PlainHandlersGetParamsThroughTheContext) {
  auto r = New(nullptr);
  // The route has a parameter, so the handler gets a derived request whose context carries it;
  // "none" would show that the context was not filled.
  r->Handler("GET", "/files/:name", [](httpserver::ResponseWriter& w, httpserver::Request& req) {
    const Params* ps = ParamsFromContext(req.Context());
    w.Write(ps ? std::string(ps->ByName("name")) : "none");
  });
  EXPECT_EQ(Serve(*r, "GET", "/files/a.txt").body, "a.txt");
}

TEST(Router, PanicHandlerCatchesWhenSet) {
  auto r = New(nullptr);
  r->GET("/boom", [](auto&, auto&, const Params&) { throw lang::Panic("boom"); });
  // Without a PanicHandler the panic leaves ServeHTTP and reaches the caller. The handler is
  // looked up on each request, so setting it after registration is enough.
  EXPECT_EQ(util::testing::PanicText([&] { Serve(*r, "GET", "/boom"); }), "boom");
  r->PanicHandler = [](httpserver::ResponseWriter& w, httpserver::Request&, const lang::Panic& p) {
    w.WriteHeader(500);
    w.Write("caught " + p.Text());
  };
  EXPECT_EQ(Serve(*r, "GET", "/boom").body, "caught boom");
}

TEST(CleanPath, Forms) {
  // A final "." element leaves a slash, "/a/." giving "/a/", but a final ".." does not: "/a/b/.."
  // gives "/a". For "///" the cleaned path is already "/", so no second slash is added.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"a/b", "/a/b"},    {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
      {"/a/.", "/a/"},     {"a/", "/a"},       {"ab/", "/ab/"},      {"/a/b/..", "/a"},       {"/a/b/../", "/a/"},
      {".", "/"},          {"///", "/"},       {"/", "/"},           {"/abc", "/abc"},
  };
  for (const auto& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.want) << "'" << tc.in << "'";
}

TEST(Router, ServeFilesBelowAPrefix) {
  util::testing::TempDir dir("ruvo_router_files");
  util::testing::WriteFile(dir.Path("a.txt"), "file a");
  auto r = New(std::make_shared<httpserver::ServeMux>());
  r->ServeFiles("/static/*filepath", std::make_shared<vfs::Dir>(dir.path()));
  // The file server sees the path without /static, /a.txt/ for example, and so cannot name the
  // full target. A relative Location works all the same: ../a.txt against /static/a.txt/ resolves
  // to /static/a.txt.
  struct {
    const char* target;
    int code;
    std::string body;
    std::string location;
  } rows[] = {
      {"/static/a.txt", 200, "file a", ""},
      {"/static/", 200, "<pre>\n<a href=\"a.txt\">a.txt</a>\n</pre>\n", ""},
      {"/static/a.txt/", 301, "", "../a.txt"},  // relative, so right below the prefix
      {"/static/index.html", 301, "", "./"},
  };
  for (const auto& row : rows) {
    Served s = Serve(*r, "GET", row.target);
    EXPECT_EQ(s.code, row.code) << row.target;
    EXPECT_EQ(s.body, row.body) << row.target;
    EXPECT_EQ(s.location, row.location) << row.target;
  }
  // The catch-all route matches, so this 404 comes from the file server and the multiplexer is not
  // asked.
  EXPECT_EQ(Serve(*r, "GET", "/static/missing").code, 404);
  // The parameter must be called filepath, since the handler reads it by that name; another name
  // is refused before a route is added.
  EXPECT_EQ(util::testing::PanicText([&] { r->ServeFiles("/files/*path", std::make_shared<vfs::Dir>(dir.path())); }),
            "path must end with /*filepath in path '/files/*path'");
}

}  // namespace
}  // namespace framework::core::api::router
