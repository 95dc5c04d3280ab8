/*
 * Holds URL parsing, printing, joining, resolving, host splitting and query reading to exact
 * expected texts, mostly through tables run by one loop per test. A case usually parses its text,
 * then reads the fields or prints the result again, so one row covers both directions. An ASSERT
 * on the parse result comes before its value or error is used in the table loops, and it ends that
 * test at the first bad row. Failure messages carry the input so that the row can be found.
 */
#include "framework/core/util/url.h"

#include <gtest/gtest.h>

namespace framework::core::util {
namespace {

TEST(URL, ParseStringAndJoin) {
  // String must give back dot segments as parsed, while JoinPath cleans the whole path:
  // "/a/./b/../c/" prints unchanged but joins to "/a/c/api/chat". Query and fragment stay behind
  // the joined path. With no host and no path the result is the relative "api/chat", and an opaque
  // URL has no path to extend, so it comes back as it was.
  struct Case {
    const char* text;
    const char* string;
    const char* joined;  // JoinPath("/api/chat")
  } cases[] = {
      {"http://h:11434", "http://h:11434", "http://h:11434/api/chat"},
      {"HTTP://h:1/", "http://h:1/", "http://h:1/api/chat"},
      {"http://h:1/prefix", "http://h:1/prefix", "http://h:1/prefix/api/chat"},
      {"http://h:1/a/./b/../c/", "http://h:1/a/./b/../c/", "http://h:1/a/c/api/chat"},
      {"https://u:p@[::1]:8080/x?k=v#top", "https://u:p@[::1]:8080/x?k=v#top", "https://u:p@[::1]:8080/x/api/chat?k=v#top"},
      {"http://h/a b", "http://h/a%20b", "http://h/a%20b/api/chat"},
      {"http://h?", "http://h?", "http://h/api/chat?"},
      {"", "", "api/chat"},
      {"localhost:11434", "localhost:11434", "localhost:11434"},  // scheme "localhost", opaque "11434"
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Error();
    EXPECT_EQ(u->String(), c.string) << c.text;
    EXPECT_EQ(u->JoinPath("/api/chat").String(), c.joined) << c.text;
  }
}

TEST(URL, ParseErrors) {
  // The expected texts are raw literals, so the "\n" in them is a backslash and an "n": the
  // message quotes the input in escaped form, while the input itself holds a real newline.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"127.0.0.1:11434", R"(parse "127.0.0.1:11434": first path segment in URL cannot contain colon)"},
      {":11434", R"(parse ":11434": missing protocol scheme)"},
      {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://u^@h/", R"(parse "http://u^@h/": net/url: invalid userinfo)"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Error(), c.want);
    // Callers can tell the error by its type name as well as its text, so both are fixed here.
    EXPECT_EQ(u.error()->TypeName(), "*url.Error");
  }
}

// The examples of RFC 3986 section 5.4: the normal ones (5.4.1) and the
// abnormal ones (5.4.2, strict parser: "http:g" keeps its scheme).
TEST(URL, ResolveReference) {
  // The base path is "/b/c/d;p". A relative path replaces what follows its last slash, so "g"
  // gives "/b/c/g", and "../../../g" gives "/g" because a ".." at the root is dropped. An empty
  // reference path keeps "d;p", and the base query survives just when the reference brings no
  // query either. In "g%2Fh/../i" the escaped slash does not split the segment, so ".." removes
  // "g%2Fh" whole; merging decoded paths would leave "/b/c/g/i".
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      // normal
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // beyond the RFC's list: an absolute reference is cleaned too, an
      // opaque one stands, escapes survive the merge.
      {"https://x/y/../z", "https://x/z"},
      {"mailto:m@x", "mailto:m@x"},
      {"g%2Fh/../i", "http://a/b/c/i"},
      {"a%20b/./c", "http://a/b/c/a%20b/c"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    // One base serves every row, which works because ResolveReference is const and returns a new
    // URL.
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
  // A bare fragment keeps an opaque base.
  EXPECT_EQ(ParseURL("mailto:m@x")->ResolveReference(*ParseURL("#s")).String(), "mailto:m@x#s");
  EXPECT_EQ(ParseURL("http://[::1]:80/x")->Hostname(), "::1");
  EXPECT_EQ(ParseURL("http://h.example:8080/x")->Hostname(), "h.example");
}

TEST(URL, HostAndPort) {
  // A port is required, so "h" and "[::1]" fail, yet an empty host as in ":3" is accepted. A bare
  // "::1" fails because its colons do not show where a port would start.
  struct Case {
    const char* hostport;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"h:1", true, "h", "1"},       {"[::1]:2", true, "::1", "2"}, {":3", true, "", "3"},
      {"h", false, "", ""},          {"::1", false, "", ""},        {"[::1]", false, "", ""},
      {"[::1]x:1", false, "", ""},   {"h]:1", false, "", ""},       {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.hostport, host, port), c.ok) << c.hostport;
    // The outputs are compared for successful splits alone; their content after a failure is left
    // open.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.hostport;
      EXPECT_EQ(port, c.port) << c.hostport;
    }
  }
  // Without the brackets the result would be "::1:11434", which SplitHostPort could not take
  // apart.
  EXPECT_EQ(JoinHostPort("::1", "11434"), "[::1]:11434");
  EXPECT_EQ(JoinHostPort("h", "1"), "h:1");
}

TEST(URL, ParseRequestURI) {
  // rawPath is expected to be empty whenever escaping Path again gives the text sent. "/q%3F"
  // decodes to "/q?" and escapes back to "/q%3F", so nothing is kept; "/%41" decodes to "/A",
  // which would print as "/A", so the sent form is kept.
  struct Case {
    std::string target;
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
    ASSERT_TRUE(u) << tc.target << ": " << u.error().Error();
    EXPECT_EQ(u->Path, tc.path) << tc.target;
    EXPECT_EQ(u->RawPath, tc.rawPath) << tc.target;
    EXPECT_EQ(u->RawQuery, tc.query) << tc.target;
    EXPECT_EQ(u->EscapedPath(), tc.escaped) << tc.target;
    EXPECT_EQ(u->Host, tc.host) << tc.target;
  }
  // These errors carry the bare reason, without the quoted "parse" prefix that ParseURL adds. The
  // bad escape is quoted as at most three bytes: "%zz" from "/a%zzb", and "%4" where the text ends
  // early.
  struct Bad {
    std::string target, err;
  } bad[] = {
      {"nopath", "invalid URI for request"},
      {"/a%zzb", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {std::string("/a\x01", 3), "net/url: invalid control character in URL"},
  };
  for (const auto& tc : bad) {
    auto u = ParseRequestURI(tc.target);
    ASSERT_FALSE(u) << tc.target;
    EXPECT_EQ(u.error().Error(), tc.err) << tc.target;
  }
}

// A full parse decodes the path as a request target does, and keeps the
// form as written where it is not the default encoding.
TEST(URL, ParseURLDecodesThePath) {
  // Lower-case hex digits differ from the default upper-case escapes, so "%e2%82%ac" is kept in
  // RawPath. A "+" in a path is a plain character, not a blank, and needs no raw form.
  struct Case {
    const char* text;
    const char* path;
    const char* rawPath;
    const char* escaped;
  } cases[] = {
      {"http://h/a%20b", "/a b", "", "/a%20b"},
      {"http://h/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"http://h/a(b)", "/a(b)", "/a(b)", "/a(b)"},
      {"http://h/a+b", "/a+b", "", "/a+b"},
      {"http://h/%e2%82%ac", "/\xe2\x82\xac", "/%e2%82%ac", "/%e2%82%ac"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Error();
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawPath, c.rawPath) << c.text;
    EXPECT_EQ(u->EscapedPath(), c.escaped) << c.text;
  }
}

TEST(URL, StringAndRequestURI) {
  URL u;
  u.Path = "/users/7/";
  u.RawQuery = "a=1";
  EXPECT_EQ(u.String(), "/users/7/?a=1");
  EXPECT_EQ(u.RequestURI(), "/users/7/?a=1");
  u.Path = "a:b";
  u.RawQuery.clear();
  EXPECT_EQ(u.String(), "./a:b") << "a first segment with a colon must not read as a scheme";
  URL empty;
  EXPECT_EQ(empty.RequestURI(), "/");
  // A "?" inside the decoded Path is data, so it must print as "%3F"; left bare it would start a
  // query when the text is parsed again.
  URL spaced;
  spaced.Scheme = "http";
  spaced.Host = "h";
  spaced.Path = "/a b?c";
  EXPECT_EQ(spaced.String(), "http://h/a%20b%3Fc");
}

TEST(URL, ParseQueryKeepsOrderAndReportsTheFirstBadPair) {
  Values v;
  // "%32" decodes to "2", so "a" collects "1" and then "2" in arrival order. The pair with "%zz"
  // is dropped and reported, while the pairs after it are still added.
  lang::error err = ParseQuery("a=1&b=x+y&a=%32&bad=%zz&c&&d=", v);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "invalid URL escape \"%zz\"");
  // An ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(*v.Find("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  // Has is used because Get returns "" both for an absent name and for one with an empty value.
  EXPECT_TRUE(v.Has("c"));
  EXPECT_TRUE(v.Has("d"));
  EXPECT_FALSE(v.Has("bad"));
  Values semi;
  // A semicolon does not end a pair, so "a=1;b=2" is rejected as one piece and reading goes on
  // with "c=3".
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
  // A ".." with nothing left to remove is dropped in a rooted path but kept in a relative one:
  // "/../a" gives "/a", while in "a/../.." the first ".." removes "a" and the second remains.
  for (const auto& tc : cases) EXPECT_EQ(PathClean(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace framework::core::util
