/*
 * Checks the exact Set-Cookie text for a table of cookies, then what is read back from request
 * headers. The table calls String directly, and a recorder shows what SetCookie adds to a reply.
 * The reading test puts good and bad pairs into two Cookie fields, so it covers skipping, order
 * across fields and filtering at once.
 */
#include "framework/lib/httpserver/cookie.h"

#include <gtest/gtest.h>

#include "framework/lib/httpserver/recorder.h"

namespace framework::lib::httpserver {
namespace {

// A cookie named `name` with the changes of `set` applied.
Cookie Make(std::string name, void (*set)(Cookie&) = nullptr) {
  Cookie c;
  c.Name = std::move(name);
  if (set) set(c);
  return c;
}

TEST(Cookie, SetCookieForms) {
  struct {
    const char* name;
    Cookie c;
    std::string want;
  } rows[] = {
      {"plain", Make("a", [](Cookie& c) { c.Value = "b"; }), "a=b"},
      {"every attribute", Make("s", [](Cookie& c) {
         c.Value = "v";
         c.Path = "/x";
         c.Domain = ".example.com";
         // This is Unix time in seconds; the row expects it as 10 Nov 2009 23:00:00 GMT.
         c.Expires = lang::Time(std::chrono::seconds(1257894000));
         c.MaxAge = 60;
         c.Secure = c.HttpOnly = true;
         c.SameSite = SameSite::Lax;
       }),
       "s=v; Path=/x; Domain=example.com; Expires=Tue, 10 Nov 2009 23:00:00 GMT; Max-Age=60; HttpOnly; Secure; "
       "SameSite=Lax"},
      {"negative max age deletes", Make("s", [](Cookie& c) { c.MaxAge = -1, c.HttpOnly = true; }),
       "s=; Max-Age=0; HttpOnly"},
      {"value bytes dropped", Make("s", [](Cookie& c) { c.Value = "a;b\"c\\d\x01"; }), "s=abcd"},
      {"blank quotes the value", Make("s", [](Cookie& c) { c.Value = "a b"; }), "s=\"a b\""},
      {"path bytes dropped", Make("s", [](Cookie& c) { c.Path = "/a;b\n"; }), "s=; Path=/ab"},
      {"bad domain left out", Make("s", [](Cookie& c) { c.Domain = "a b.com"; }), "s="},
      {"name no token", Make("a b", [](Cookie& c) { c.Value = "v"; }), ""},
      {"empty name", Make(""), ""},
  };
  for (const auto& row : rows) EXPECT_EQ(row.c.String(), row.want) << row.name;

  ResponseRecorder w;
  // An invalid name must leave no trace: the list expected below holds just the two good cookies,
  // in the order they were added.
  SetCookie(w, Make("bad name"));
  SetCookie(w, Make("a", [](Cookie& c) { c.Value = "1"; }));
  SetCookie(w, Make("b", [](Cookie& c) { c.Value = "2"; }));
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Cookie, ReadsRequestCookies) {
  Request r = NewRequest("GET", "/");
  // Two pairs here must vanish: "bad name" holds a blank and so is no token, and the value of d
  // keeps its unmatched quote, a byte that values may not hold.
  r.Header.Add("Cookie", "a=1; b=\"two\";  c = 3 ;bad name=x; d=\"un;");
  r.Header.Add("Cookie", "a=again; e=");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : ReadCookies(r.Header)) got.emplace_back(c.Name, c.Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "two"}, {"c", "3"}, {"a", "again"}, {"e", ""}}));
  // The name a stands once in each field, so the filter finds both, while RequestCookie returns
  // the earlier value, "1".
  EXPECT_EQ(ReadCookies(r.Header, "a").size(), 2u);
  ASSERT_TRUE(RequestCookie(r, "a"));
  EXPECT_EQ(RequestCookie(r, "a")->Value, "1");
  EXPECT_FALSE(RequestCookie(r, "zz"));
  EXPECT_FALSE(RequestCookie(NewRequest("GET", "/"), "a"));
}

}  // namespace
}  // namespace framework::lib::httpserver
