#include "framework/lib/briskhttp/uri.h"

#include <gtest/gtest.h>

#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp {
namespace {

TEST(URI, Parse) {
  struct {
    std::string_view name, host, uri;
    std::string_view scheme, wantHost, path, query, hash, user, pass, requestURI;
  } rows[] = {
      {"relative", "Srv", "/a/b?x=1#f", "http", "srv", "/a/b", "x=1", "f", "", "", "/a/b?x=1"},
      {"absolute", "", "HTTPS://User:Pa%20ss@Srv.Example:8443/p", "https", "srv.example:8443", "/p", "", "", "User",
       "Pa%20ss", "/p"},
      {"query in host part", "", "http://srv?x=1/y", "http", "srv", "/", "x=1/y", "", "", "", "/?x=1/y"},
      {"no path", "", "http://srv", "http", "srv", "/", "", "", "", "", "/"},
      {"host kept", "keep", "/x", "http", "keep", "/x", "", "", "", "", "/x"},
      {"empty host", "", "/x//y", "http", "", "/x/y", "", "", "", "", "/x/y"},
      {"ftp", "", "ftp://srv/x", "ftp", "srv", "/x", "", "", "", "", "/x"},
      {"query then hash", "h", "/a/?b#c?d", "http", "h", "/a/", "b", "c?d", "", "", "/a/?b"},
      {"hash holds ?", "h", "/a#b?c", "http", "h", "/a", "", "b?c", "", "", "/a"},
      {"user only", "", "http://bob@srv/", "http", "srv", "/", "", "", "bob", "", "/"},
      {"zone", "[fe80::1%25en0]:80", "/", "http", "[fe80::1%en0]:80", "/", "", "", "", "", "/"},
      {"empty port", "srv:", "/", "http", "srv:", "/", "", "", "", "", "/"},
      {"utf8 host", "%C3%A9srv", "/", "http", "\xc3\xa9srv", "/", "", "", "", "", "/"},
      {"star", "h", "*", "http", "h", "*", "", "", "", "", "*"},
      {"space in path", "h", "/a b", "http", "h", "/a b", "", "", "", "", "/a%20b"},
  };
  for (const auto& row : rows) {
    URI u;
    lang::error err = u.Parse(row.host, row.uri);
    ASSERT_FALSE(err) << row.name << ": " << err.Error();
    EXPECT_EQ(u.Scheme(), row.scheme) << row.name;
    EXPECT_EQ(u.Host(), row.wantHost) << row.name;
    EXPECT_EQ(u.Path(), row.path) << row.name;
    EXPECT_EQ(u.QueryString(), row.query) << row.name;
    EXPECT_EQ(u.Hash(), row.hash) << row.name;
    EXPECT_EQ(u.Username(), row.user) << row.name;
    EXPECT_EQ(u.Password(), row.pass) << row.name;
    EXPECT_EQ(u.RequestURI(), row.requestURI) << row.name;
  }
}

TEST(URI, ParseErrors) {
  struct {
    std::string_view name, host, uri, err;
  } rows[] = {
      {"hash ends no host", "", "http://srv#f", R"(invalid character "#" in host name)"},
      {"tab", "h", "/a\tb", "invalid uri"},
      {"del", "h", "/a\x7f", "invalid uri"},
      {"missing bracket", "[::1", "/", "missing ']' in host"},
      {"bad port", "srv:8x", "/", R"(invalid port ":8x" after host)"},
      {"bad port after literal", "[::1]x", "/", R"(invalid port "x" after host)"},
      {"escaped ascii", "%41srv", "/", R"(invalid URL escape "%41")"},
      {"short escape", "srv%4", "/", R"(invalid URL escape "%4")"},
      {"space", "a b", "/", R"(invalid character " " in host name)"},
      {"slash in zone", "[fe80::1%25en%2F0]", "/", R"(invalid URL escape "%2F")"},
  };
  for (const auto& row : rows) {
    URI u;
    lang::error err = u.Parse(row.host, row.uri);
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.Error(), row.err) << row.name;
  }
  URI u;
  EXPECT_EQ(u.Parse("h", "/\x01"), ErrorInvalidURI());
  EXPECT_EQ(u.Host(), "");
  lang::error err = u.Parse("%41", "/");
  EXPECT_NE(lang::As<EscapeError>(err), nullptr);
  err = u.Parse("a^b", "/");
  EXPECT_NE(lang::As<InvalidHostError>(err), nullptr);
}

TEST(URI, TLSFlag) {
  URI u;
  ASSERT_FALSE(u.parse({}, "http://srv/", true));
  EXPECT_EQ(u.Scheme(), "https");
  EXPECT_TRUE(u.isHttps());
  EXPECT_FALSE(u.isHttp());
}

TEST(NormalizePath, Cases) {
  struct {
    std::string_view in, want;
  } rows[] = {
      {"", "/"},
      {"a", "/a"},
      {"abc", "/abc"},
      {"C:/x", "/C:/x"},
      {"*", "*"},
      {"/", "/"},
      {"//a///b", "/a/b"},
      {"/a/./b/./c", "/a/b/c"},
      {"/a/b/../../c", "/c"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a%2Fb", "/a/b"},
      {"/a/%2e%2e/b", "/b"},
      {"/a/%2e%2e/%2e%2e/%2e%2e/etc", "/etc"},
      {"..", "/"},
      {"../x", "/x"},
      {"/a+b", "/a+b"},
      {"/%zz", "/%zz"},
      // Backslashes are ordinary bytes here.
      {"/a\\.\\b", "/a\\.\\b"},
      {"/a/b\\..\\c", "/a/b\\..\\c"},
  };
  for (const auto& row : rows) {
    std::string dst = "garbage";
    EXPECT_EQ(normalizePath(dst, row.in), row.want) << row.in;
  }
}

TEST(URI, RequestURIForms) {
  URI u;
  u.SetPath("/a b");
  EXPECT_EQ(u.RequestURI(), "/a%20b");

  ASSERT_FALSE(u.Parse("h", "/a%20b/../c"));
  EXPECT_EQ(u.Path(), "/c");
  u.DisablePathNormalizing = true;
  EXPECT_EQ(u.RequestURI(), "/a%20b/../c");

  ASSERT_FALSE(u.Parse("h", "/p?x=1"));
  u.QueryArgs().Add("k", "v w");
  EXPECT_EQ(u.RequestURI(), "/p?x=1&k=v+w");
  u.QueryArgs().Reset();
  EXPECT_EQ(u.RequestURI(), "/p?x=1");
  u.SetQueryString("y=2");
  EXPECT_EQ(u.QueryArgs().Peek("y"), "2");
}

TEST(URI, FullURI) {
  URI u;
  ASSERT_FALSE(u.Parse("", "https://user:secret@Srv/p?q=1"));
  EXPECT_EQ(u.FullURI(), "https://srv/p?q=1");
  ASSERT_FALSE(u.Parse("", "http://srv/p#frag"));
  EXPECT_EQ(u.FullURI(), "http://srv/p#frag");
  EXPECT_EQ(u.String(), "http://srv/p#frag");
}

TEST(URI, Update) {
  struct {
    std::string_view name, start, update, want;
  } rows[] = {
      {"query", "http://srv/a/b?x=1#f", "?q=2", "http://srv/a/b?q=2#f"},
      {"fragment", "http://srv/a/b?x=1", "#g", "http://srv/a/b?x=1#g"},
      {"relative", "http://srv/a/b", "c", "http://srv/a/c"},
      {"relative dots", "http://srv/a/b/c", "../d", "http://srv/a/d"},
      {"scheme relative", "https://srv/a", "//srv2/x", "https://srv2/x"},
      {"absolute", "https://srv/a", "http://other/y", "http://other/y"},
      {"rooted drops user and fragment", "http://u:p@srv/a#f", "/x", "http://srv/x"},
      {"empty", "http://srv/a", "", "http://srv/a"},
  };
  for (const auto& row : rows) {
    URI u;
    ASSERT_FALSE(u.Parse("", row.start)) << row.name;
    u.Update(row.update);
    EXPECT_EQ(u.FullURI(), row.want) << row.name;
  }
  URI u;
  ASSERT_FALSE(u.Parse("", "http://u:p@srv/a#f"));
  u.Update("/x");
  EXPECT_EQ(u.Username(), "");
  EXPECT_EQ(u.Hash(), "");
  ASSERT_FALSE(u.Parse("h", "*"));
  EXPECT_THROW(u.Update("rel"), lang::Panic);
}

TEST(URI, LastPathSegment) {
  URI u;
  u.SetPath("/a/b.txt");
  EXPECT_EQ(u.LastPathSegment(), "b.txt");
  u.SetPath("/a/");
  EXPECT_EQ(u.LastPathSegment(), "");
}

TEST(URI, HostViewSurvivesReset) {
  URI u;
  ASSERT_FALSE(u.Parse("old.example.org", "/"));
  std::string_view before = u.Host();
  u.Reset();
  EXPECT_EQ(u.Host(), "");
  ASSERT_FALSE(u.Parse("new-host.example.org", "/"));
  EXPECT_EQ(before, "old.example.org");
}

TEST(URI, CopyTo) {
  URI src, dst;
  ASSERT_FALSE(src.Parse("", "https://u:p@srv/a?x=1#h"));
  src.QueryArgs().Add("y", "2");
  src.DisablePathNormalizing = true;
  ASSERT_FALSE(dst.Parse("", "http://other/zzz?q"));
  src.CopyTo(dst);
  EXPECT_EQ(dst.FullURI(), src.FullURI());
  EXPECT_EQ(dst.Username(), "u");
  EXPECT_TRUE(dst.DisablePathNormalizing);
  src.QueryArgs().Add("z", "3");
  EXPECT_EQ(dst.QueryArgs().Has("z"), false);
}

TEST(URI, Pool) {
  URI* u = AcquireURI();
  ASSERT_FALSE(u->Parse("h", "/x"));
  ReleaseURI(u);
  URI* v = AcquireURI();
  EXPECT_EQ(v->Host(), "");
  EXPECT_EQ(v->Path(), "/");
  ReleaseURI(v);
}

}  // namespace
}  // namespace framework::lib::briskhttp
