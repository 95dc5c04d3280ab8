/*
 * Registers handlers through HandleUIMethod, HandleUI and RegisterUIFilter, then checks what ends
 * up in the shared web tables and what the stored handlers answer. The tables are shared between
 * the tests, so each test uses paths of its own and the filter registered here ignores paths
 * outside its prefix. Entry reads a stored route back and Served runs its handler directly,
 * without a router; the filter test puts the tables on a real router instead. The last test needs
 * no tables and wraps handlers with a local filter list.
 */
#include "framework/core/api/registration.h"

#include <gtest/gtest.h>

#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

namespace log = framework::core::lang::log;
namespace testing = framework::core::util::testing;

router::Handle Named(std::string name) {
  return [name](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) { w.Write(name); };
}

// Touches Priority alone, so it can be combined with Override or other options in one list.
RouteOption Priority(int p) {
  return [p](HandlerOptions& o) { o.Priority = p; };
}

// The entry stored for method and path; null when none.
std::optional<RegisteredAPIHandler> Entry(const Method& method, const std::string& path) {
  std::optional<RegisteredAPIHandler> out;
  // The entry is copied out inside the callback, so callers can use it after WithWebTables has
  // returned; an unknown method or path leaves the optional empty.
  internal::WithWebTables([&](internal::WebTables& t) {
    auto m = t.routes.find(method);
    if (m == t.routes.end()) return;
    auto p = m->second.find(path);
    if (p != m->second.end()) out = p->second;
  });
  return out;
}

std::string Served(const Method& method, const std::string& path) {
  auto e = Entry(method, path);
  // A missing route gives a marker, so it can't be mistaken for a handler that wrote nothing.
  if (!e) return "<none>";
  httpserver::ResponseRecorder w;
  auto r = httpserver::NewRequest(method.name(), path);
  e->Handler(w, r, {});
  return w.Body;
}

TEST(HandleUIMethod, PriorityAndOverrideRules) {
  // The expected lines are logged at Trace, so the level is changed before the first registration
  // and set to Info at the end.
  log::SetLevel(log::Level::Trace);
  auto logs = testing::LogCapture::Install();
  struct Step {
    const char* name;
    std::vector<RouteOption> options;
    const char* trace;  // the line expected, "" for none checked
  };
  // Each case registers its steps in order on one path and names the handler left in place.
  // Between plain entries an equal priority replaces, 0 over 0. An override at 0 beats a plain
  // entry at 9, but one at 1 loses to an earlier override at 5. A plain entry is skipped below an
  // override's priority, 2 against 3, and replaces it when equal, 0 against 0.
  struct Case {
    const char* path;
    std::vector<Step> steps;
    const char* served;
  } cases[] = {
      {"/rules/equal", {{"first", {}, ""}, {"second", {}, "replace api: [GET] [/rules/equal], priority: [0] >= [0]"}},
       "second"},
      {"/rules/override-wins",
       {{"high", {Priority(9)}, ""}, {"override", {Override()}, "override api: [GET] [/rules/override-wins], priority: [0]"}},
       "override"},
      {"/rules/overrides",
       {{"first", {Override(), Priority(5)}, ""},
        {"lower", {Override(), Priority(1)},
         "skip override api: [GET] [/rules/overrides], previous override has higher priority: [5] > [1]"}},
       "first"},
      {"/rules/plain-after-override",
       {{"override", {Override(), Priority(3)}, ""},
        {"plain", {Priority(2)}, "skip api: [GET] [/rules/plain-after-override], priority: [2] < [3]"}},
       "override"},
      {"/rules/plain-equal-override", {{"override", {Override()}, ""}, {"plain", {}, ""}}, "plain"},
  };
  for (const auto& tc : cases) {
    for (const Step& s : tc.steps) {
      HandleUIMethodWith(GET, tc.path, Named(s.name), s.options);
      // One capture serves all cases; the path inside each expected text ties it to its own case.
      if (*s.trace) {
        EXPECT_TRUE(logs->Contains(log::Level::Trace, s.trace)) << tc.path << " " << s.name;
      }
    }
    EXPECT_EQ(Served(GET, tc.path), tc.served) << tc.path;
  }
  log::SetLevel(log::Level::Info);
}

TEST(HandleUIMethod, AllowOptionsSharesTheEntryUnlessSkipped) {
  HandleUIMethod(POST, "/opts/a", Named("a"), AllowOPTIONSS());
  auto post = Entry(POST, "/opts/a");
  auto options = Entry(OPTIONS, "/opts/a");
  ASSERT_TRUE(post && options);
  // Comparing the pointers shows that both entries use one options object and not two equal
  // copies.
  EXPECT_EQ(post->Options, options->Options);
  EXPECT_EQ(Served(OPTIONS, "/opts/a"), "a");

  HandleUIMethod(POST, "/opts/b", Named("b"), Priority(5));
  HandleUIMethod(POST, "/opts/b", Named("b2"), AllowOPTIONSS());  // loses on priority
  // The second call has priority 0 against 5 and is skipped as a whole, so its AllowOPTIONSS adds
  // no OPTIONS entry either.
  EXPECT_FALSE(Entry(OPTIONS, "/opts/b"));
  EXPECT_EQ(Served(POST, "/opts/b"), "b");
}

TEST(HandleUIMethod, OptionsApplyInOrder) {
  // Options apply left to right, and the later one wins on a shared field. RequirePermission turns
  // RequireLogin on; AllowPublicAccess turns it off but leaves the keys, so perm-public ends with
  // login false and a#b/c still listed. RequirePermission also clears OptionLogin, hence
  // option-perm ends with it false and perm-option with it true.
  struct Case {
    const char* path;
    std::vector<RouteOption> options;
    bool login, optionLogin;
    std::vector<PermissionKey> keys;
  } cases[] = {
      {"/order/none", {}, false, false, {}},
      {"/order/perm-public", {RequirePermission("a#b/c"), AllowPublicAccess()}, false, false, {"a#b/c"}},
      {"/order/public-perm", {AllowPublicAccess(), RequirePermission("x#y/z", "x#y/w")}, true, false, {"x#y/z", "x#y/w"}},
      {"/order/option-perm", {OptionLogin(), RequirePermission()}, true, false, {}},
      {"/order/perm-option", {RequirePermission(), OptionLogin()}, true, true, {}},
  };
  for (const auto& tc : cases) {
    HandleUIMethodWith(GET, tc.path, Named(tc.path), tc.options);
    auto e = Entry(GET, tc.path);
    ASSERT_TRUE(e) << tc.path;
    EXPECT_EQ(e->Options->RequireLogin, tc.login) << tc.path;
    EXPECT_EQ(e->Options->OptionLogin, tc.optionLogin) << tc.path;
    EXPECT_EQ(e->Options->RequirePermission, tc.keys) << tc.path;
    bool recorded = false;
    internal::WithWebTables([&](internal::WebTables& t) {
      recorded = t.optionRegistry.options().contains(OptionRegistry::GetKey(GET, tc.path));
    });
    // A route registered without options leaves no record in optionRegistry.
    EXPECT_EQ(recorded, !tc.options.empty()) << tc.path;
  }
  EXPECT_EQ(OptionRegistry::GetKey(GET, "/_info"), "GET/_info");

  // Label k is given twice, and the later value 2 replaces 1.
  HandleUIMethod(GET, "/order/labels", Named("l"), Label("k", 1), Feature("feature_cors"), Label("k", 2));
  auto e = Entry(GET, "/order/labels");
  EXPECT_TRUE(e->Options->Feature("feature_cors"));
  EXPECT_FALSE(e->Options->Feature("fingerprint_throttle"));
  EXPECT_EQ(e->Options->Labels.Find("k")->AsInt(), 2);
  EXPECT_TRUE(Entry(GET, "/order/none")->Options->Labels.IsNil());
}

// Appends its priority to X-Order, on routes under /filtered/ only.
class OrderFilter final : public UIFilters {
 public:
  explicit OrderFilter(int p) : p_(p) {}
  router::Handle ApplyFilter(std::string_view, std::string_view path, const HandlerOptions*,
                             router::Handle next) override {
    // Returning next itself leaves other routes unwrapped, which /unfiltered checks with an empty
    // X-Order.
    if (!path.starts_with("/filtered/")) return next;
    // The header is set before next runs, so an outer filter's number comes first and the list is
    // complete when the handler writes. The lambda copies p_ and so does not need the filter to
    // stay alive.
    return [p = p_, next](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
      std::string order(w.Header().Get("X-Order"));
      w.Header().Set("X-Order", order.empty() ? std::to_string(p) : order + "," + std::to_string(p));
      next(w, r, ps);
    };
  }
  int GetPriority() const override { return p_; }

 private:
  int p_;
};

TEST(WebFilters, TheLowestPriorityRunsFirst) {
  // The header grows from 0 to 0,200 to 0,200,500, so the result follows GetPriority and not the
  // order of registration.
  for (int p : {500, 0, 200}) RegisterUIFilter(std::make_shared<OrderFilter>(p));
  HandleUIMethod(GET, "/filtered/x", Named("x"));
  HandleUIMethod(GET, "/unfiltered", Named("u"));
  auto mux = std::make_shared<httpserver::ServeMux>();
  auto r = router::New(mux);
  internal::RegisterWebTables(*r, *mux);
  for (auto [path, order] : {std::pair{"/filtered/x", "0,200,500"}, std::pair{"/unfiltered", ""}}) {
    httpserver::ResponseRecorder w;
    auto req = httpserver::NewRequest("GET", path);
    r->ServeHTTP(w, req);
    EXPECT_EQ(w.SentHeader.Get("X-Order"), order) << path;
  }
}

TEST(HandleUI, BypassCORSCheckFollowsTheSetting) {
  auto plain = [](httpserver::ResponseWriter& w, httpserver::Request&) { w.Write("ui"); };
  auto original = global::Env()->GetSystemConfig();
  // The change is made on a copy, so the original object can be put back as it was.
  auto off = std::make_shared<config::SystemConfig>(*original);
  off->WebAppConfig.UI.BypassCORSCheck = false;
  // The setting takes effect while HandleUI runs: /ui-cors is registered under the original
  // settings, /ui-plain with the bypass off. The original is back before either request, yet the
  // answers differ. The 204 case relies on BypassCORSCheck being on in the original.
  HandleUI("/ui-cors", plain);
  global::Env()->SetSystemConfig(off);
  HandleUI("/ui-plain", plain);
  global::Env()->SetSystemConfig(original);
  for (auto [path, code] : {std::pair{"/ui-cors", 204}, std::pair{"/ui-plain", 200}}) {
    httpserver::Handler h;
    internal::WithWebTables([&](internal::WebTables& t) { h = t.paths.at(path); });
    httpserver::ResponseRecorder w;
    auto r = httpserver::NewRequest("OPTIONS", path);
    h(w, r);
    EXPECT_EQ(w.Code, code) << path;
  }
}

TEST(APIFilters, FirstRegisteredIsInnermost) {
  struct Tag final : Filter {
    explicit Tag(std::string t) : tag(std::move(t)) {}
    httpserver::HandlerFunc FilterHttpHandlerFunc(std::string_view, httpserver::HandlerFunc h) override {
      // The lambda keeps a bare this, so the filters must outlive the wrapped handlers; the
      // filters vector holds them until the test ends.
      return [this, h](auto& w, auto& r) {
        w.Write(tag + "(");
        h(w, r);
        w.Write(")");
      };
    }
    router::Handle FilterHttpRouter(std::string_view, router::Handle h) override {
      return [this, h](auto& w, auto& r, const router::Params& ps) {
        w.Write(tag + "(");
        h(w, r, ps);
        w.Write(")");
      };
    }
    std::string tag;
  };
  // Wrapping starts at the front of the list: first encloses h, then second encloses that. Plain
  // and routed handlers must come out alike.
  std::vector<std::shared_ptr<Filter>> filters{std::make_shared<Tag>("first"), std::make_shared<Tag>("second")};
  auto plain = internal::WrapWithAPIFilters(filters, "/p", httpserver::HandlerFunc([](auto& w, auto&) { w.Write("h"); }));
  auto routed = internal::WrapWithAPIFilters(filters, "/p", Named("h"));
  httpserver::ResponseRecorder a, b;
  auto r = httpserver::NewRequest("GET", "/p");
  plain(a, r);
  routed(b, r, {});
  EXPECT_EQ(a.Body, "second(first(h))");
  EXPECT_EQ(b.Body, "second(first(h))");
}

}  // namespace
}  // namespace framework::core::api
