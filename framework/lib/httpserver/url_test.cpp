/*
 * Checks URL parsing and printing, query decoding and path cleaning, and also the Header and media
 * type helpers. Most tests run a table of inputs against exact results, error texts included, so a
 * reworded message fails here. Failed expectations print the input so that the table row can be
 * found.
 */
#include "framework/lib/httpserver/url.h"

#include <gtest/gtest.h>

#include "framework/lib/httpserver/header.h"
#include "framework/lib/httpserver/request.h"

namespace framework::lib::httpserver {
namespace {

TEST(URL, ParseRequestURI) {
  struct Case {
    std::string target;
    // `rawPath` is empty where escaping the decoded path gives back the input, as for "/a%20b".
    // "/%41" keeps it, because "A" would not be escaped by default.
    std::string path, rawPath, query, escaped, host;
  } cases[] = {
      {"/a/b?x=1", "/a/b", "", "x=1", "/a/b", ""},
      {"/a%20b", "/a b", "", "", "/a%20b", ""},
      // An escaped slash is kept as sent so a prefix strip can tell it apart.
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb", ""},
      {"/%41", "/A", "/%41", "", "/%41", ""},
      {"/q%3F?x", "/q?", "", "x", "/q%3F", ""},
      {"*", "*", "", "", "*", ""},
      {"http://h:80/p?q=1", "/p", "", "q=1", "/p", "h:80"},
  };
  for (const auto& tc : cases) {
    auto u = ParseRequestURI(tc.target);
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(u) << tc.target << ": " << u.error().Error();
    EXPECT_EQ(u->Path, tc.path) << tc.target;
    EXPECT_EQ(u->RawPath, tc.rawPath) << tc.target;
    EXPECT_EQ(u->RawQuery, tc.query) << tc.target;
    EXPECT_EQ(u->EscapedPath(), tc.escaped) << tc.target;
    EXPECT_EQ(u->Host, tc.host) << tc.target;
  }
  struct Bad {
    std::string target, err;
  } bad[] = {
      {"nopath", "invalid URI for request"},
      {"/a%zzb", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {std::string("/a\x01", 3), "net/url: invalid control character in URL"},
  };
  // One row for each kind of failure: no leading slash or scheme, a non-hex escape, an escape cut
  // short, and a control byte. The escape errors quote just the offending part, "%zz" or "%4", not
  // the whole target.
  for (const auto& tc : bad) {
    auto u = ParseRequestURI(tc.target);
    ASSERT_FALSE(u) << tc.target;
    EXPECT_EQ(u.error().Error(), tc.err) << tc.target;
  }
}

TEST(URL, StringAndRequestURI) {
  URL u;
  u.Path = "/users/7/";
  u.RawQuery = "a=1";
  EXPECT_EQ(u.String(), "/users/7/?a=1");
  EXPECT_EQ(u.RequestURI(), "/users/7/?a=1");
  // Scheme and Host are still empty, so the path begins the text and its colon needs the "./"
  // prefix.
  u.Path = "a:b";
  u.RawQuery.clear();
  EXPECT_EQ(u.String(), "./a:b") << "a first segment with a colon must not read as a scheme";
  URL empty;
  // An empty path still has to give a usable request line, hence "/".
  EXPECT_EQ(empty.RequestURI(), "/");
}

TEST(URL, ParseQueryKeepsOrderAndReportsTheFirstBadPair) {
  Values v;
  // One string covers several cases: "a" twice keeps both values in order, "%32" decodes to "2",
  // "+" to a space, "c" has no "=", "&&" holds an empty pair and "d=" has an empty value. Only
  // "bad" is dropped, and the pairs after it are still added.
  lang::error err = ParseQuery("a=1&b=x+y&a=%32&bad=%zz&c&&d=", v);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "invalid URL escape \"%zz\"");
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(*v.Find("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_TRUE(v.Has("d"));
  EXPECT_FALSE(v.Has("bad"));
  Values semi;
  // The split is at "&" alone, so "a=1;b=2" is one pair and is rejected whole, while c=3 survives.
  EXPECT_EQ(ParseQuery("a=1;b=2&c=3", semi).Error(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.Get("c"), "3");
}

TEST(URL, PathClean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../..", ".."},  {"/a/..", "/"},      {"a/b/../../..", ".."},
      {"/a/b/c/..", "/a/b"},
  };
  // The rows with more ".." than names show the difference at the root: "/../a" loses the "..",
  // while "a/../.." keeps one.
  for (const auto& tc : cases) EXPECT_EQ(PathClean(tc.in), tc.want) << tc.in;
}

TEST(Header, CanonicalNamesAndMultipleValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-REQUEST-ID", "X-Request-Id"}, {"www-authenticate", "Www-Authenticate"},
      {"bad name", "bad name"},         {"a:b", "a:b"},
  };
  // Names holding a space or a colon come back unchanged instead of being recased.
  for (const auto& tc : cases) EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want) << tc.in;

  Header h;
  h.Add("vary", "Accept");
  h.Add("Vary", "Origin");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("VARY"), "Accept");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Accept", "Origin"}));
  // Set replaces both values added under the two spellings, not just the first.
  h.Set("Vary", "*");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"*"}));
  h.Add("X-Multi", "a\r\nInjected: yes");
  std::string wire;
  h.Write(wire);
  // CR and LF each became a space, hence two before "Injected", so the value cannot start a header
  // line of its own. Content-Type comes out before Vary although it was set later.
  EXPECT_EQ(wire, "Content-Type: text/plain\r\nVary: *\r\nX-Multi: a  Injected: yes\r\n");
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(MediaType, Parse) {
  // Covers an escaped quote inside a quoted value and a trailing ";". The type is lowercased,
  // while the charset value keeps its case.
  auto mt = ParseMediaType(R"(Multipart/Form-Data; boundary="a b\"c"; charset=UTF-8;)");
  ASSERT_TRUE(mt) << mt.error().Error();
  EXPECT_EQ(mt->Type, "multipart/form-data");
  EXPECT_EQ(mt->Param("boundary"), "a b\"c");
  EXPECT_EQ(mt->Param("charset"), "UTF-8");
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "mime: no media type"},
      {"text/", "mime: expected token after slash"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/plain; a", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"text/plain; a=\"open", "mime: invalid media parameter"},
  };
  // The row with "a=1; A=2" shows that parameter names are compared without regard to case.
  for (const auto& tc : bad) {
    auto r = ParseMediaType(tc.in);
    ASSERT_FALSE(r) << tc.in;
    EXPECT_EQ(r.error().Error(), tc.err) << tc.in;
  }
}

}  // namespace
}  // namespace framework::lib::httpserver
