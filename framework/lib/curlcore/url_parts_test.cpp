/*
 * Checks, from small tables, which parts come out of a URL, which URLs are refused, and that a
 * scheme can be replaced.
 */
#include "framework/lib/curlcore/url_parts.h"

#include <gtest/gtest.h>

namespace framework::lib::curlcore {
namespace {

// The same https URL appears twice to show that the port stays empty unless the default is asked
// for. An upper-case scheme comes back in lower case.
TEST(ReadURL, PartsAsLibcurlReadsThem) {
  struct Case {
    std::string_view url;
    URLReading how;
    const char *scheme, *host, *port;
  } cases[] = {
      {"https://example.com/x", {}, "https", "example.com", ""},
      {"https://example.com/x", {.default_port = true}, "https", "example.com", "443"},
      {"HTTP://[::1]:8080/", {}, "http", "[::1]", "8080"},
      {"socks5://proxy:1080", {.any_scheme = true}, "socks5", "proxy", "1080"},
      {"gopher+x://h:1", {.any_scheme = true}, "gopher+x", "h", "1"},
  };
  for (const Case& c : cases) {
    lang::Result<URLParts> p = ReadURL(c.url, c.how);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Error();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
}

// The gopher+x URL is one the test above accepts with any_scheme; the empty string fails even with
// it.
TEST(ReadURL, RefusesWhatATransferCannotFetch) {
  struct Case {
    std::string_view url;
    URLReading how;
  } cases[] = {
      {"http://h:70000/", {}},
      {"http://a b/", {}},
      {"/relative/path", {}},
      {"gopher+x://h:1", {}},
      {"", {.any_scheme = true}},
  };
  for (const Case& c : cases) {
    lang::Result<URLParts> p = ReadURL(c.url, c.how);
    ASSERT_FALSE(p) << c.url;
    EXPECT_FALSE(p.error().Error().empty()) << c.url;
  }
}

TEST(WithScheme, ReplacesOnlyTheScheme) {
  lang::Result<std::string> u = WithScheme("socks5://user:pw@proxy:1080", "socks5h", {.any_scheme = true});
  ASSERT_TRUE(u) << u.error().Error();
  // User, password and port are kept; the final slash is the root path libcurl adds when it writes
  // the URL.
  EXPECT_EQ(*u, "socks5h://user:pw@proxy:1080/");
  EXPECT_FALSE(WithScheme("http://h:70000/", "https"));
}

}  // namespace
}  // namespace framework::lib::curlcore
