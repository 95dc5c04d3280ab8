/*
 * Checks cookie parsing and writing against exact expected text. Most parsing cases are tables: a
 * row's input is parsed, the extracted fields are compared, and the cookie is written out again,
 * so the expected strings pin attribute order, letter case and what gets dropped. The remaining
 * tests cover setters, copying and resetting, the key/value list of a request header, and the pool
 * that recycles cookie objects.
 */
#include "framework/lib/briskhttp/cookie.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {
namespace {

TEST(Cookie, ParseAttributes) {
  Cookie c;
  ASSERT_FALSE(c.Parse("id=42; Max-Age=3600; Path=/docs; HTTPONLY; Secure; SameSite=strict"));
  EXPECT_EQ(c.Key(), "id");
  EXPECT_EQ(c.Value(), "42");
  EXPECT_EQ(c.MaxAge(), 3600);
  EXPECT_EQ(c.Path(), "/docs");
  EXPECT_TRUE(c.HTTPOnly());
  EXPECT_TRUE(c.Secure());
  EXPECT_EQ(c.SameSite(), CookieSameSiteStrictMode);
  // Attribute names match in any case on input, and the output has its own fixed spelling:
  // HTTPONLY comes back as HttpOnly and strict as Strict.
  EXPECT_EQ(c.Bytes(), "id=42; max-age=3600; path=/docs; HttpOnly; secure; SameSite=Strict");
}

TEST(Cookie, ParseRoundTrip) {
  struct {
    // The written column differs from in wherever parsing normalizes: a="q" loses its quotes,
    // while the lone quote in a=" is kept as the value.
    std::string_view in, key, value, written;
  } rows[] = {
      {"foo", "", "foo", "foo"},
      {"a=\"q\"", "a", "q", "a=q"},
      {"a=\"", "a", "\"", "a=\""},
      {"a=\"x\"y\"", "a", "x\"y", "a=x\"y"},
      {"a=b; domain=x.org; domain=y.org", "a", "b", "a=b; domain=y.org"},
      {"a=b; SameSite", "a", "b", "a=b; SameSite"},
      {"a=b; SameSite=None", "a", "b", "a=b; SameSite=None"},
      {"a=b; SameSite=weird", "a", "b", "a=b"},
      {"a=b; HttpOnly=yes; Secure=1; unknown; x=y", "a", "b", "a=b"},
      {"a = b c ; Path = /p", "a", "b c", "a=b c; path=/p"},
      {"a=b; path=/x/../y", "a", "b", "a=b; path=/x/../y"},
      {"a=b; expires=Tue, 10-Nov-2009 23:00:00 GMT", "a", "b", "a=b; expires=Tue, 10 Nov 2009 23:00:00 GMT"},
      {"a=b; expires=Thu, 01 Jan 1970 00:00:00 GMT", "a", "b", "a=b; expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {"a=b; expires=Tue, 10 Nov 2009 23:00:00 GMT; max-age=5", "a", "b", "a=b; max-age=5"},
      {"a=b; max-age=0; expires=Tue, 10 Nov 2009 23:00:00 GMT", "a", "b", "a=b; expires=Tue, 10 Nov 2009 23:00:00 GMT"},
  };
  // Several rows pin precedence: the last domain wins, unknown attributes vanish, and a positive
  // max-age suppresses expires, so max-age=5 is written alone while max-age=0 lets expires
  // through.
  for (const auto& row : rows) {
    Cookie c;
    lang::error err = c.Parse(row.in);
    ASSERT_FALSE(err) << row.in << ": " << err.Error();
    EXPECT_EQ(c.Key(), row.key) << row.in;
    EXPECT_EQ(c.Value(), row.value) << row.in;
    EXPECT_EQ(c.Bytes(), row.written) << row.in;
  }
  Cookie c;
  ASSERT_FALSE(c.Parse("a=b; SameSite=None"));
  EXPECT_EQ(c.SameSite(), CookieSameSiteNoneMode);
  // Parsing SameSite=None leaves the secure flag as the header gave it; only the setter, tested
  // below, turns it on.
  EXPECT_FALSE(c.Secure());
}

TEST(Cookie, ParseErrors) {
  struct {
    std::string_view in, err;
  } rows[] = {
      {"", "no cookies found"},
      {"a=b; max-age=-1", "unexpected trailing char found. Expecting 0-9"},
      {"a=b; max-age=", "empty integer"},
      {"a=b; expires=tomorrow",
       R"(parsing time "tomorrow" as "Mon, 02-Jan-2006 15:04:05 MST": cannot parse "tomorrow" as "Mon")"},
  };
  for (const auto& row : rows) {
    Cookie c;
    // A fresh cookie for each row keeps fields of an earlier failed parse out of the next one.
    lang::error err = c.Parse(row.in);
    ASSERT_TRUE(err) << row.in;
    EXPECT_EQ(err.Error(), row.err) << row.in;
  }
  Cookie c;
  EXPECT_EQ(c.Parse(""), errNoCookies());
  // Attributes before the failing one stay.
  ASSERT_TRUE(c.Parse("a=b; domain=d.org; max-age=x"));
  EXPECT_EQ(c.Domain(), "d.org");
}

TEST(Cookie, Setters) {
  Cookie c;
  c.SetKey("id");
  c.SetValue("42");
  c.SetMaxAge(3600);
  c.SetPath("/");
  c.SetHTTPOnly(true);
  c.SetSameSite(CookieSameSiteLaxMode);
  EXPECT_EQ(c.Bytes(), "id=42; max-age=3600; path=/; HttpOnly; SameSite=Lax");
  c.SetSameSite(CookieSameSiteNoneMode);
  EXPECT_TRUE(c.Secure());
  // The setter normalizes: the dot segment goes, b/.. cancels out and a leading slash is added,
  // giving /a/c. Parse, in contrast, keeps /x/../y as written.
  c.SetPath("a/./b/../c");
  EXPECT_EQ(c.Path(), "/a/c");
  // The max-age of 3600 has to be cleared first, or the expiry date would not be written.
  c.SetMaxAge(0);
  c.SetExpire(CookieExpireDelete);
  std::string s;
  c.AppendBytes(s);
  EXPECT_NE(s.find("expires=Tue, 10 Nov 2009 23:00:00 GMT"), std::string::npos) << s;
  EXPECT_EQ(c.String(), s);
}

TEST(Cookie, CopyToAndReset) {
  Cookie src, dst;
  // The destination starts with fields the source lacks, so the checks fail if copying merges
  // instead of replacing. The receiver of CopyTo is the destination.
  dst.SetDomain("old.example");
  dst.SetHTTPOnly(true);
  src.SetKey("k");
  src.SetValue("v");
  src.SetExpire(CookieExpireDelete);
  dst.CopyTo(src);
  EXPECT_EQ(dst.Domain(), "");
  EXPECT_FALSE(dst.HTTPOnly());
  EXPECT_EQ(dst.Bytes(), src.Bytes());
  dst.Reset();
  EXPECT_EQ(dst.Bytes(), "");
  EXPECT_EQ(dst.Expire(), CookieExpireUnlimited);
}

TEST(RequestCookies, ParseAndWrite) {
  struct {
    std::string_view in;
    // Pairs stay in header order with duplicates kept. A piece without an equals sign becomes a
    // value with an empty key, and blank pieces are skipped.
    std::vector<std::pair<std::string, std::string>> want;
    std::string_view written;
  } rows[] = {
      {"a=1; b=\"q\"; ; c", {{"a", "1"}, {"b", "q"}, {"", "c"}}, "a=1; b=q; c"},
      {"  a = 1 ;b=2;;", {{"a", "1"}, {"b", "2"}}, "a=1; b=2"},
      {"a=1; a=2", {{"a", "1"}, {"a", "2"}}, "a=1; a=2"},
      {"", {}, ""},
  };
  for (const auto& row : rows) {
    argsList list;
    parseRequestCookies(list, row.in);
    std::vector<std::pair<std::string, std::string>> got;
    for (const argsKV& kv : list) got.emplace_back(kv.key, kv.value);
    EXPECT_EQ(got, row.want) << row.in;
    std::string out;
    EXPECT_EQ(appendRequestCookieBytes(out, list), row.written) << row.in;
  }
}

TEST(CookieHelpers, Key) {
  std::string k;
  EXPECT_EQ(getCookieKey(k, " name =v; path=/"), "name");
  // The same string is passed again, so the second result must replace "name" rather than extend
  // it.
  EXPECT_EQ(getCookieKey(k, "bare"), "bare");
}

TEST(CookiePool, ReleasedCookieComesBackEmpty) {
  Cookie* c = AcquireCookie();
  c->SetKey("x");
  ReleaseCookie(c);
  // Whether or not the pool hands back the same object, its key must be empty. The first pointer
  // is not used after its release.
  Cookie* d = AcquireCookie();
  EXPECT_EQ(d->Key(), "");
  ReleaseCookie(d);
}

}  // namespace
}  // namespace framework::lib::briskhttp
