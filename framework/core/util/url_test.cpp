#include "framework/core/util/url.h"

#include <gtest/gtest.h>

namespace framework::core::util {
namespace {

TEST(URL, ParseStringAndJoin) {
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
    EXPECT_EQ(u.error()->TypeName(), "*url.Error");
  }
}

TEST(URL, ResolveReference) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // RFC 3986 section 5.4.1 and 5.4.2.
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},          {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},        {"..", "http://a/b/"},           {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},     {"../../../g", "http://a/g"},    {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},  {"https://x/y/../z", "https://x/z"}, {"mailto:m@x", "mailto:m@x"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
  EXPECT_EQ(ParseURL("http://[::1]:80/x")->Hostname(), "::1");
  EXPECT_EQ(ParseURL("http://h.example:8080/x")->Hostname(), "h.example");
}

TEST(URL, HostAndPort) {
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
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.hostport;
      EXPECT_EQ(port, c.port) << c.hostport;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "11434"), "[::1]:11434");
  EXPECT_EQ(JoinHostPort("h", "1"), "h:1");
}

}  // namespace
}  // namespace framework::core::util
