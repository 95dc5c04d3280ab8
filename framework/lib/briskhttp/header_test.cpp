/*
 * Exercises the header objects through their setters and getters, mostly without parsing a stream.
 * Values go in through Set, Add or a dedicated setter and are read back with Peek, a typed getter
 * or the Visit helper, which shows that special names such as Content-Length, Connection and the
 * cookie fields update typed state as well as text. Names are normalized on the way in unless that
 * is switched off. Absent values are told from empty ones by a null data pointer.
 */
#include "framework/lib/briskhttp/header.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace framework::lib::briskhttp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lists the pairs in visiting order, so tests can check order and duplicates along with the
// values.
template <class H>
Pairs Visit(H& h) {
  Pairs out;
  h.VisitAll([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

// The first letter and the one after a dash become upper case, the others lower case; a space or
// underscore starts no new word. In "a--b" the second dash takes the place that would be
// capitalized, so "b" stays small.
TEST(NormalizeHeaderKey, Cases) {
  struct {
    std::string in, want;
  } rows[] = {{"content-type", "Content-Type"}, {"x-API-key", "X-Api-Key"}, {"WWW-AUTHENTICATE", "Www-Authenticate"},
              {"a--b", "A--b"},                 {"x y_z", "X y_z"},         {"", ""}};
  for (auto row : rows) {
    // The key is rewritten in place, so each call needs its own copy of the input. Passing true
    // leaves it untouched.
    std::string k = row.in;
    normalizeHeaderKey(k, false);
    EXPECT_EQ(k, row.want) << row.in;
    k = row.in;
    normalizeHeaderKey(k, true);
    EXPECT_EQ(k, row.in) << row.in;
  }
}

TEST(Header, ContentTypeIsDedicated) {
  RequestHeader req;
  req.Set("content-TYPE", "a/b");
  EXPECT_EQ(req.ContentType(), "a/b");
  EXPECT_EQ(req.Peek("Content-Type"), "a/b");
  ResponseHeader resp;
  resp.Set("content-TYPE", "a/b");
  EXPECT_EQ(resp.ContentType(), "a/b");
  // The visitor reports this field under a lower-case name, whatever case was used to set it.
  EXPECT_EQ(Visit(resp), (Pairs{{"content-type", "a/b"}}));

  RequestHeader raw;
  // With normalizing off the lookup is by exact case, so the same name in capitals finds nothing.
  raw.DisableNormalizing();
  raw.Set("content-type", "x/y");
  EXPECT_EQ(raw.Peek("content-type"), "x/y");
  EXPECT_EQ(raw.Peek("CONTENT-TYPE").data(), nullptr);
}

TEST(Header, ContentLength) {
  ResponseHeader h;
  // A value that does not parse is dropped: the length stays 0 and no header text is stored.
  h.Set("Content-Length", "12x");
  EXPECT_EQ(h.ContentLength(), 0);
  EXPECT_EQ(h.Peek("Content-Length").data(), nullptr);
  h.Set("Content-Length", "12");
  EXPECT_EQ(h.ContentLength(), 12);
  EXPECT_EQ(h.Peek("Content-Length"), "12");

  ResponseHeader noContent;
  // The status has to be set first: for a code without a body, such as 204, the later length is
  // ignored.
  noContent.SetStatusCode(204);
  noContent.SetContentLength(5);
  EXPECT_EQ(noContent.ContentLength(), 0);

  ResponseHeader r;
  // For a response, -2 means the body runs until the connection closes, hence the close flag and
  // "identity". A real length set later removes Transfer-Encoding again.
  r.SetContentLength(-2);
  EXPECT_TRUE(r.ConnectionClose());
  EXPECT_EQ(r.Peek("Transfer-Encoding"), "identity");
  r.SetContentLength(10);
  EXPECT_EQ(r.Peek("Transfer-Encoding").data(), nullptr);
  EXPECT_EQ(r.Peek("Content-Length"), "10");

  RequestHeader q;
  // A request cannot mark the end of its body by closing, so the same -2 selects chunked coding.
  q.SetContentLength(-2);
  EXPECT_EQ(q.Peek("Transfer-Encoding"), "chunked");
  q.SetContentLength(10);
  EXPECT_EQ(q.Peek("Transfer-Encoding").data(), nullptr);
}

// Only plain digits are accepted: no sign and no trailing space. Twenty nines exceed the largest
// int64_t, 9223372036854775807, and give an error instead of wrapping around. In the failing rows
// the want column is not compared.
TEST(Header, ParseContentLength) {
  struct {
    std::string_view in;
    int64_t want;
    std::string_view err;
  } rows[] = {{"0", 0, ""},
              {"123", 123, ""},
              {"", -1, "cannot parse Content-Length: empty integer"},
              {"-1", -1, "cannot parse Content-Length: unexpected first char found. Expecting 0-9"},
              {"12 ", -1, "cannot parse Content-Length: non-numeric chars found"},
              {"99999999999999999999", -1, "cannot parse Content-Length: too long int"}};
  for (const auto& row : rows) {
    auto got = parseContentLength(row.in);
    if (row.err.empty()) {
      ASSERT_TRUE(got.has_value()) << row.in;
      EXPECT_EQ(*got, row.want) << row.in;
    } else {
      ASSERT_FALSE(got.has_value()) << row.in;
      EXPECT_EQ(got.error().Error(), row.err) << row.in;
    }
  }
  // The sentinel stays reachable behind the prefix, so callers need not compare texts.
  EXPECT_TRUE(lang::Is(parseContentLength("1x").error(), errNonNumericChars()));
}

// Only the exact value "close" sets the flag; "Close" is kept as ordinary text.
TEST(Header, Connection) {
  RequestHeader h;
  h.Set("Connection", "Close");
  EXPECT_FALSE(h.ConnectionClose());
  EXPECT_EQ(h.Peek("Connection"), "Close");
  h.Set("Connection", "close");
  EXPECT_TRUE(h.ConnectionClose());
  EXPECT_EQ(h.Peek("Connection"), "close");
  // Resetting clears the flag and the visible value, and the "Close" stored earlier does not come
  // back.
  h.ResetConnectionClose();
  EXPECT_FALSE(h.ConnectionClose());
  EXPECT_EQ(h.Peek("Connection").data(), nullptr);
  h.Set("Connection", "Upgrade, keep-alive");
  EXPECT_TRUE(h.ConnectionUpgrade());
}

// Add appends a duplicate, Set overwrites the first match and leaves later ones, and Del removes
// them all. From 1 and 2, Set with 3 therefore gives 3 and 2.
TEST(Header, AddSetDel) {
  ResponseHeader h;
  // Without this the default content-type would appear in the list and count in Len().
  h.SetNoDefaultContentType(true);
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(Visit(h), (Pairs{{"X-A", "1"}, {"X-A", "2"}}));
  h.Set("X-A", "3");
  EXPECT_EQ(Visit(h), (Pairs{{"X-A", "3"}, {"X-A", "2"}}));
  h.Del("x-a");
  EXPECT_EQ(h.Len(), 0);

  RequestHeader r;
  // Set turns CR and LF into one space each, so the value keeps its length and cannot break into a
  // second header line.
  r.Set("X-V", "a\r\nb");
  EXPECT_EQ(r.Peek("X-V"), "a  b");
  r.SetBytesV("X-W", "a\r\nb");
  EXPECT_EQ(r.Peek("X-W"), "a\r\nb");
  // Date and Transfer-Encoding given directly are ignored.
  ResponseHeader d;
  d.Set("Date", "yesterday");
  d.Set("Transfer-Encoding", "chunked");
  d.SetNoDefaultContentType(true);
  EXPECT_EQ(d.Len(), 0);
}

// Names are split at commas, trimmed and normalized. A forbidden name is skipped and reported
// while the good ones around it are still added, so an error does not mean an empty list. An empty
// name before a comma is an error; a trailing comma is not.
TEST(Header, Trailers) {
  struct {
    std::string_view in;
    std::vector<std::string> want;
    bool err;
  } rows[] = {
      {"Foo, Content-Type ,bar", {"Foo", "Bar"}, true},
      {",x", {"X"}, true},
      {"x,", {"X"}, false},
      {"PROXY-connection", {}, true},
      {"x-sum, x-len", {"X-Sum", "X-Len"}, false},
      {"", {}, false},
  };
  for (const auto& row : rows) {
    ResponseHeader h;
    lang::error err = h.AddTrailer(row.in);
    std::vector<std::string> got;
    h.VisitAllTrailer([&](std::string_view k) { got.emplace_back(k); });
    EXPECT_EQ(got, row.want) << row.in;
    EXPECT_EQ(static_cast<bool>(err), row.err) << row.in;
    if (err) {
      EXPECT_EQ(err, ErrBadTrailer()) << row.in;
    }
  }
  // The check ignores case, as these mixed spellings show.
  for (std::string_view bad : {"authorization", "TE", "trailer", "Keep-Alive", "content-range", "Proxy-Authorization"}) {
    EXPECT_TRUE(isBadTrailer(bad)) << bad;
  }
  EXPECT_FALSE(isBadTrailer("X-Checksum"));
}

TEST(Header, RequestCookies) {
  RequestHeader h;
  h.Add("Cookie", "a=1");
  h.Add("Cookie", "b=2; a=3");
  // Add collected: later cookie fields go straight into the cookie list.
  EXPECT_EQ(h.Cookie("a"), "1");
  EXPECT_EQ(h.Peek("Cookie"), "a=1; b=2; a=3");
  // Replaces the value of the existing "b" in place; DelCookie then removes both entries named
  // "a".
  h.SetCookie("b", "9");
  h.DelCookie("a");
  EXPECT_EQ(h.Peek("Cookie"), "b=9");
  h.DelAllCookies();
  EXPECT_EQ(h.Peek("Cookie").data(), nullptr);
}

TEST(Header, ResponseCookies) {
  ResponseHeader h;
  // For Set-Cookie, Set adds an entry instead of replacing one, so two cookies with the same key
  // remain.
  h.Set("Set-Cookie", "a=1");
  h.Set("Set-Cookie", "a=1; path=/");
  int n = 0;
  h.VisitAllCookie([&](std::string_view k, std::string_view) {
    EXPECT_EQ(k, "a");
    ++n;
  });
  EXPECT_EQ(n, 2);
  Cookie c;
  c.SetKey("a");
  c.SetValue("2");
  // Setting by Cookie object replaces the first entry with that key. Peek joins entries with "; ",
  // so the attribute "path=/" belongs to the second one.
  h.SetCookie(c);
  EXPECT_EQ(h.Peek("Set-Cookie"), "a=2; a=1; path=/");
  Cookie got;
  // The key in the object selects the cookie to look up; the call fills in the rest and returns
  // false when there is none.
  got.SetKey("a");
  ASSERT_TRUE(h.Cookie(got));
  EXPECT_EQ(got.Value(), "2");
  Cookie missing;
  missing.SetKey("zz");
  EXPECT_FALSE(h.Cookie(missing));
  // Leaves an empty cookie with an expiry date in the past, which makes the client discard its own
  // copy.
  h.DelClientCookie("a");
  EXPECT_EQ(h.PeekCookie("a"), "a=; expires=Tue, 10 Nov 2009 23:00:00 GMT");
}

TEST(Header, MultipartBoundary) {
  struct {
    std::string_view ct;
    // Null and "" differ: "boundary=" is present but empty, while a missing parameter or another
    // media type gives null.
    const char* want;  // nullptr: none
  } rows[] = {
      {"multipart/form-data; charset=utf-8; boundary=\"xyz\"", "xyz"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundaryx=1; boundary=2", nullptr},
      {"multipart/form-data;boundary=", ""},
      {"multipart/form-data; boundary=abc; x=y", "abc"},
      {"text/plain; boundary=abc", nullptr},
  };
  for (const auto& row : rows) {
    RequestHeader h;
    h.SetContentType(row.ct);
    const std::string_view got = h.MultipartFormBoundary();
    if (row.want == nullptr) {
      EXPECT_EQ(got.data(), nullptr) << row.ct;
    } else {
      EXPECT_NE(got.data(), nullptr) << row.ct;
      EXPECT_EQ(got, row.want) << row.ct;
    }
  }
  RequestHeader h;
  h.SetMultipartFormBoundary("b1");
  EXPECT_EQ(h.ContentType(), "multipart/form-data; boundary=b1");
}

TEST(Header, AcceptEncoding) {
  struct {
    std::string_view ae;
    bool want;
  } rows[] = {{"gzip, br", true}, {"br, gzip", true}, {"x-gzip, gzip", false}, {"gzip;q=1", false}, {"", false}};
  for (const auto& row : rows) {
    RequestHeader h;
    // The empty row sets nothing, so it covers a request without the header.
    if (!row.ae.empty()) h.Set("Accept-Encoding", row.ae);
    EXPECT_EQ(h.HasAcceptEncoding("gzip"), row.want) << row.ae;
  }
}

// A negative end leaves the range open, and a negative start asks for the last bytes and ignores
// the end: -500 with 7 gives "bytes=-500". Both ends are inclusive, so 0 to 99 is 100 bytes.
TEST(Header, RangesAndEncodings) {
  struct {
    int64_t start, end;
    std::string_view want;
  } rows[] = {{0, 99, "bytes=0-99"}, {10, -1, "bytes=10-"}, {-500, 7, "bytes=-500"}};
  for (const auto& row : rows) {
    RequestHeader h;
    h.SetByteRange(row.start, row.end);
    EXPECT_EQ(h.Peek("Range"), row.want) << row.want;
  }
  ResponseHeader r;
  r.SetContentRange(0, 9, 100);
  EXPECT_EQ(r.Peek("Content-Range"), "bytes 0-9/100");

  RequestHeader e;
  e.SetContentEncoding("gzip");
  EXPECT_EQ(Visit(e).back(), (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  EXPECT_EQ(e.ContentEncoding(), "gzip");
  RequestHeader lower;
  lower.SetContentEncodingBytes("br");
  EXPECT_EQ(lower.ContentEncoding(), "br");
}

TEST(Header, CopyToAndLen) {
  RequestHeader src;
  src.SetNoDefaultContentType(true);
  src.SetMethod("PUT");
  src.SetHost("h");
  src.AddTrailer("X-Sum");
  src.Set("X-A", "1");
  RequestHeader dst;
  src.CopyTo(dst);
  // Changing the source after the copy shows that the two do not share a trailer list.
  src.SetTrailer("X-Other");
  std::vector<std::string> names;
  dst.VisitAllTrailer([&](std::string_view k) { names.emplace_back(k); });
  EXPECT_EQ(names, std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(dst.Method(), "PUT");
  // The copy has the no-default switch off.
  EXPECT_NE(dst.String().find("content-type: application/json"), std::string::npos);

  ResponseHeader r;
  // A new response already counts one header, the default content-type.
  EXPECT_EQ(r.Len(), 1);
  r.SetNoDefaultContentType(true);
  EXPECT_EQ(r.Len(), 0);
}

// The codes 100 to 199, 204 and 304 never have a body, so no length is written for them; 99 and
// 200 lie just outside that range.
TEST(Header, CompressibleAndSkipLength) {
  struct {
    int64_t code;
    bool skip;
  } rows[] = {{0, false}, {99, false}, {100, true}, {199, true}, {200, false}, {204, true}, {304, true}, {404, false}};
  for (const auto& row : rows) {
    ResponseHeader h;
    h.SetStatusCode(row.code);
    EXPECT_EQ(h.mustSkipContentLength(), row.skip) << row.code;
  }
  ResponseHeader h;
  // With no type set the default text type applies, which is compressible. SVG is text despite its
  // image/ prefix, PNG is not.
  EXPECT_TRUE(h.isCompressibleContentType());
  h.SetContentType("image/png");
  EXPECT_FALSE(h.isCompressibleContentType());
  h.SetContentType("image/svg+xml");
  EXPECT_TRUE(h.isCompressibleContentType());
}

}  // namespace
}  // namespace framework::lib::briskhttp
