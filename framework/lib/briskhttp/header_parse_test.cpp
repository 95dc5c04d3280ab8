/*
 * Checks how request headers, response headers and trailers are parsed from a buffered stream. In
 * the table tests a row holds the input text and the expected values; a ChunkReader hands the text
 * out in pieces, a BufferedReader collects it, and Read fills the header object. Accessors and
 * VisitParsed then compare the parsed fields, and Rest drains the reader to show where parsing
 * stopped, so it has to run after Read. Error texts report how many bytes were buffered, which is
 * why the tables hold {n} and WithSize fills in the number.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/io_test_support.h"

namespace framework::lib::briskhttp {
namespace {

using testing::ChunkReader;

// Drains the reader and returns what was left. Bytes are appended before the error is looked at,
// so data delivered together with an error still counts. A read of zero bytes also ends the loop,
// which keeps a source that has nothing more to give from spinning here.
std::string Rest(BufferedReader& br) {
  std::string out;
  char buf[512];
  for (;;) {
    IOResult r = br.Read(std::span<char>(buf, sizeof(buf)));
    out.append(buf, r.n);
    if (r.err || r.n == 0) return out;
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Puts the buffer size into an expected error text.
std::string WithSize(std::string text, size_t n) {
  // Only the first placeholder is replaced; the 3 is the length of "{n}". Text without it comes
  // back unchanged.
  const size_t at = text.find("{n}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(n));
  return text;
}

// Collects the pairs in visiting order, duplicates included. The views are copied into strings, so
// the result stays valid whatever later happens to the header.
template <class H>
Pairs VisitParsed(H& h) {
  Pairs out;
  h.VisitAll([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

// Every chunk size, so each parse also runs through the need-more rounds.
constexpr size_t kChunks[] = {1, 2, 7, 4096};

// Repeated Content-Length fields follow the last one here: "abc" and then 5 gives 5, while the
// Errors table has 5 and then "abc" failing. Chunked beats a length in either order. A
// continuation line without a colon is joined to the previous value with one space, so "one" and "
// two" give "one two", but " b: c" becomes a header of its own whose name keeps the leading space.
TEST(ResponseRead, Parses) {
  struct {
    std::string name, in;
    int64_t code;
    std::string message;
    // -1 stands for a chunked body and -2 for a response that gives neither a length nor chunked
    // coding.
    int64_t length;
    // With length -2 a 200 has to close, because only the end of the connection can mark the end
    // of its body. The 204 and 101 rows also have -2 but carry no body, so they stay open.
    bool close;
    // Expected in visiting order, not wire order: in the folded rows X-A arrives first, yet
    // Content-Length and content-type are listed before it. The content-type entry is a default,
    // as no row sends one.
    Pairs headers;
    // What must still be readable after the header, starting at the first byte behind the blank
    // line.
    std::string rest;
  } rows[] = {
      {"blank lines first", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "OK", 2, false,
       {{"Content-Length", "2"}, {"content-type", "text/plain; charset=utf-8"}}, "hi"},
      {"no message", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", 0, false,
       {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}}, ""},
      {"trailing space", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, "", 0, false,
       {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}}, ""},
      {"http 1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0, true,
       {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, ""},
      {"http 1.0 keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", 200, "OK", 0,
       false, {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}, {"Connection", "keep-alive"}}, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nbody", 200, "OK", -2, true,
       {{"content-type", "text/plain; charset=utf-8"}, {"Transfer-Encoding", "identity"}, {"Connection", "close"}},
       "body"},
      {"204 stays open", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", -2, false,
       {{"content-type", "text/plain; charset=utf-8"}}, ""},
      {"upgrade stays open", "HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\n\r\n", 101, "Switching", -2, false,
       {{"content-type", "text/plain; charset=utf-8"}, {"Connection", "Upgrade"}}, ""},
      {"chunked wins", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 10\r\n\r\n", 200, "OK",
       -1, false, {{"content-type", "text/plain; charset=utf-8"}, {"Transfer-Encoding", "chunked"}}, ""},
      {"chunked after length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       "OK", -1, false, {{"content-type", "text/plain; charset=utf-8"}, {"Transfer-Encoding", "chunked"}}, ""},
      {"later length fixes", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n", 200, "OK", 5,
       false, {{"Content-Length", "5"}, {"content-type", "text/plain; charset=utf-8"}}, ""},
      {"folded with space", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 3\r\n\r\nabc", 200, "OK", 3,
       false, {{"Content-Length", "3"}, {"content-type", "text/plain; charset=utf-8"}, {"X-A", "one two"}}, "abc"},
      {"folded with tab", "HTTP/1.1 200 OK\r\nX-A: one\r\n\ttwo\r\nContent-Length: 3\r\n\r\nabc", 200, "OK", 3,
       false, {{"Content-Length", "3"}, {"content-type", "text/plain; charset=utf-8"}, {"X-A", "one two"}}, "abc"},
      {"leading-space name", "HTTP/1.1 200 OK\r\nX-A: one\r\n b: c\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0,
       false, {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}, {"X-A", "one"}, {" b", "c"}},
       ""},
      {"name with space kept", "HTTP/1.1 200 OK\r\nX Y: 1\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0, false,
       {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}, {"X y", "1"}}, ""},
      {"dedicated fields", "HTTP/1.1 200 OK\r\nserver: s1\r\ncontent-encoding: gzip\r\nset-cookie: a=1; path=/\r\nContent-Length: 0\r\n\r\n",
       200, "OK", 0, false,
       {{"Content-Length", "0"}, {"content-type", "text/plain; charset=utf-8"}, {"content-encoding", "gzip"},
        {"Server", "s1"}, {"Set-Cookie", "a=1; path=/"}},
       ""},
  };
  for (const auto& row : rows) {
    for (size_t chunk : kChunks) {
      ChunkReader src(row.in, chunk);
      // 4096 bytes is more than the longest row needs, so the small-buffer error cannot interfere
      // here.
      BufferedReader br(&src, 4096);
      // A fresh header per chunk size, so no field from an earlier parse can make a later one
      // pass.
      ResponseHeader h;
      lang::error err = h.Read(br);
      ASSERT_FALSE(err) << row.name << " chunk " << chunk << ": " << err.Error();
      EXPECT_EQ(h.StatusCode(), row.code) << row.name;
      EXPECT_EQ(h.StatusMessage(), row.message) << row.name;
      EXPECT_EQ(h.ContentLength(), row.length) << row.name;
      EXPECT_EQ(h.ConnectionClose(), row.close) << row.name;
      // Also holds for the HTTP/1.0 rows: the older version shows up only in the close flag and
      // the Connection entry, not in Protocol().
      EXPECT_EQ(h.Protocol(), "HTTP/1.1") << row.name;
      EXPECT_EQ(VisitParsed(h), row.headers) << row.name << " chunk " << chunk;
      EXPECT_EQ(Rest(br), row.rest) << row.name << " chunk " << chunk;
    }
  }
}

// Runs rows with secure messages on and off; secure text leaves out the received bytes, verbose
// text quotes them. The line "NoColon" gives two different errors: with "X: 1" after it the name
// is invalid, but with no colon anywhere later the parser keeps asking for input until it meets
// EOF.
TEST(ResponseRead, Errors) {
  struct {
    std::string name, in;
    std::string err;        // secure text
    std::string errVerbose;  // with contents; empty: same as secure
  } rows[] = {
      {"bad code char", "HTTP/1.1 2x0 OK\r\n\r\n",
       "error when reading response headers: unexpected char at the end of status code. Buffer size={n}",
       "error when reading response headers: unexpected char at the end of status code. Response \"HTTP/1.1 2x0 "
       "OK\\r\\n\\r\\n\". Buffer size={n}, contents: \"HTTP/1.1 2x0 OK\\r\\n\\r\\n\""},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n",
       "error when reading response headers: cannot parse response status code: unexpected first char found. "
       "Expecting 0-9. Buffer size={n}",
       ""},
      {"no space", "HTTP/1.1\r\n\r\n",
       "error when reading response headers: cannot find whitespace in the first line of response. Buffer size={n}", ""},
      {"length first bad", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: abc\r\n\r\n",
       "error when reading response headers: cannot parse Content-Length: unexpected first char found. Expecting "
       "0-9. Buffer size={n}",
       ""},
      {"invalid name", "HTTP/1.1 200 OK\r\nNoColon\r\nX: 1\r\n\r\n",
       "error when reading response headers: invalid header name. Buffer size={n}", ""},
      {"ends inside", "HTTP/1.1 200 OK\r\nX: 1",
       "error when reading response headers: EOF. Buffer size={n}", ""},
      {"no colon then end", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       "error when reading response headers: EOF. Buffer size={n}", ""},
  };
  for (const auto& row : rows) {
    for (bool secure : {true, false}) {
      // A chunk larger than any row delivers the whole input in one read, so the reported buffer
      // size equals row.in.size(). For "HTTP/1.1 2x0 OK" and its two line ends that is 19.
      ChunkReader src(row.in, 4096);
      BufferedReader br(&src, 4096);
      ResponseHeader h;
      h.SetSecureErrorLogMessage(secure);
      lang::error err = h.Read(br);
      ASSERT_TRUE(err) << row.name;
      // A row with an empty errVerbose has no text compared in the verbose pass; that pass then
      // checks only that Read failed and that the status code is 0.
      if (secure) {
        EXPECT_EQ(err.Error(), WithSize(row.err, row.in.size())) << row.name;
      } else if (!row.errVerbose.empty()) {
        EXPECT_EQ(err.Error(), WithSize(row.errVerbose, row.in.size())) << row.name;
      }
      // A failed read must not leave half a result. The "invalid name" row has a good 200 status
      // line before the bad header, and the code still reads 0.
      EXPECT_EQ(h.StatusCode(), 0) << row.name;
    }
  }
  // Nothing at all, and stray line ends only: a clean end of stream.
  for (std::string in : {std::string(), std::string("\r\n\r\n")}) {
    ChunkReader src(in, 4096);
    BufferedReader br(&src);
    ResponseHeader h;
    // Compared with the bare ErrEOF(), without the "error when reading response headers" prefix
    // that the "ends inside" row gets. Callers can thus tell a connection that ended between
    // messages from one cut off within a header.
    EXPECT_EQ(h.Read(br), ErrEOF()) << in.size();
  }
}

TEST(ResponseRead, SmallBuffer) {
  // The header takes 17 + 7 + 5000 + 4 = 5028 bytes, so its blank line can never come into view in
  // a 4096-byte buffer.
  const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  ChunkReader src(big, 4096);
  BufferedReader br(&src, 4096);
  ResponseHeader h;
  lang::error err = h.Read(br);
  ASSERT_TRUE(err);
  // The error is wrapped in a prefix, so it has to be found through the chain, here by type and
  // further down by sentinel.
  EXPECT_NE(lang::As<ErrSmallBuffer>(err), nullptr);
  EXPECT_EQ(err.Error(),
            "error when reading response headers: small read buffer. Increase ReadBufferSize. Buffer size=4096");
  EXPECT_TRUE(lang::Is(err, errSmallBuffer()));

  // A header whose blank line ends on the buffer's last byte fits.
  std::string exact = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
  // The text so far is 43 bytes and the final line ends take 4, which leaves 64 - 43 - 4 = 17
  // padding characters.
  exact += std::string(64 - exact.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 64u);
  // Chunks of 5 do not divide 64, so the source's pieces do not line up with the end of the
  // header. "next" can only enter the buffer once header bytes have been released.
  ChunkReader src2(exact + "next", 5);
  BufferedReader br2(&src2, 64);
  ResponseHeader h2;
  ASSERT_FALSE(h2.Read(br2));
  EXPECT_EQ(Rest(br2), "next");
}

// A timeout before any header byte is passed on as it is, so callers can compare it directly with
// ErrTimeout().
TEST(ResponseRead, TimeoutBeforeFirstByte) {
  ChunkReader src("", 1, ErrTimeout());
  BufferedReader br(&src);
  ResponseHeader h;
  EXPECT_EQ(h.Read(br), ErrTimeout());
}

// Read must not reset the normalizing switch. With it off, "x-lower" is stored as received and
// lookups need the exact case.
TEST(ResponseRead, SwitchesSurviveRead) {
  ChunkReader src("HTTP/1.1 200 OK\r\ncontent-type: x\r\nx-lower: 1\r\n\r\n", 4096);
  BufferedReader br(&src);
  ResponseHeader h;
  h.DisableNormalizing();
  ASSERT_FALSE(h.Read(br));
  EXPECT_EQ(h.Peek("x-lower"), "1");
  // A null data pointer means the header is absent; comparing with "" would also accept one that
  // is present but empty.
  EXPECT_EQ(h.Peek("X-Lower").data(), nullptr);
}

// Requests differ from responses in several ways: no default content-type is listed, and a missing
// length (-2) does not force a close. The target runs up to the last space before the protocol, so
// "GET /a b HTTP/1.1" gives "/a b". Without a protocol the request counts as HTTP/1.0 and closes.
TEST(RequestRead, Parses) {
  struct {
    std::string name, in;
    std::string method, uri, proto;
    bool http11, close;
    int64_t length;
    Pairs headers;
    // The "body" row expects "bodyNEXT" although its length is 4: Read stops at the blank line and
    // leaves the body to the caller.
    std::string rest;
  } rows[] = {
      {"simple", "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\n\r\n", "GET", "/a", "HTTP/1.1", true, false, -2,
       {{"Host", "h"}, {"User-Agent", "ua"}}, ""},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", "GET", "/a b", "HTTP/1.1", true, false, -2, {}, ""},
      {"no protocol", "GET /x\r\n\r\n", "GET", "/x", "HTTP/1.0", false, true, -2, {{"Connection", "close"}}, ""},
      {"body", "POST /p HTTP/1.1\r\nContent-Length: 4\r\ncontent-type: a/b\r\n\r\nbodyNEXT", "POST", "/p", "HTTP/1.1",
       true, false, 4, {{"Content-Length", "4"}, {"content-type", "a/b"}}, "bodyNEXT"},
      {"chunked", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "PUT", "/", "HTTP/1.1", true, false, -1,
       {{"Transfer-Encoding", "chunked"}}, ""},
      {"empty name kept", "GET / HTTP/1.1\r\n: v\r\n\r\n", "GET", "/", "HTTP/1.1", true, false, -2, {{"", "v"}}, ""},
      {"cookies lazily", "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2; a=3\r\n\r\n", "GET", "/", "HTTP/1.1", true,
       false, -2, {{"Cookie", "a=1; b=2; a=3"}}, ""},
  };
  for (const auto& row : rows) {
    for (size_t chunk : kChunks) {
      ChunkReader src(row.in, chunk);
      BufferedReader br(&src, 4096);
      RequestHeader h;
      lang::error err = h.Read(br);
      ASSERT_FALSE(err) << row.name << ": " << err.Error();
      EXPECT_EQ(h.Method(), row.method) << row.name;
      EXPECT_EQ(h.RequestURI(), row.uri) << row.name;
      EXPECT_EQ(h.Protocol(), row.proto) << row.name;
      EXPECT_EQ(h.IsHTTP11(), row.http11) << row.name;
      EXPECT_EQ(h.ConnectionClose(), row.close) << row.name;
      EXPECT_EQ(h.ContentLength(), row.length) << row.name;
      EXPECT_EQ(VisitParsed(h), row.headers) << row.name;
      EXPECT_EQ(Rest(br), row.rest) << row.name;
    }
  }
}

// The order of the checks matters. Before cookies are parsed, Peek sees just the first raw Cookie
// field; asking for one cookie parses both fields, and from then on Peek returns the joined list.
// The name "a" occurs twice and the first value, 1, is returned.
TEST(RequestRead, CookiesStayRawUntilAsked) {
  ChunkReader src("GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2; a=3\r\n\r\n", 4096);
  BufferedReader br(&src);
  RequestHeader h;
  ASSERT_FALSE(h.Read(br));
  EXPECT_EQ(h.Peek("Cookie"), "a=1");
  EXPECT_EQ(h.Cookie("a"), "1");
  EXPECT_EQ(h.Peek("Cookie"), "a=1; b=2; a=3");
}

TEST(RequestRead, RawHeadersAndInOrder) {
  ChunkReader src("GET / HTTP/1.1\r\nx-b: 2\r\nhost: h\r\nx-a: 1\r\n\r\n", 4096);
  BufferedReader br(&src);
  RequestHeader h;
  ASSERT_FALSE(h.Read(br));
  // The raw block starts after the request line and includes the final blank line, with names in
  // their received case.
  EXPECT_EQ(h.RawHeaders(), "x-b: 2\r\nhost: h\r\nx-a: 1\r\n\r\n");
  Pairs inOrder;
  h.VisitAllInOrder([&](std::string_view k, std::string_view v) { inOrder.emplace_back(k, v); });
  // The in-order visit follows the wire but hands out normalized names, so "x-b" appears as "X-B".
  EXPECT_EQ(inOrder, (Pairs{{"X-B", "2"}, {"Host", "h"}, {"X-A", "1"}}));
}

// Requests are stricter than responses. A name with a space and a line such as " b: c" are
// rejected here but kept there, and a bad Content-Length is an error even when a valid one
// follows.
TEST(RequestRead, Errors) {
  struct {
    std::string name, in, err;
  } rows[] = {
      {"leading space", " GET / HTTP/1.1\r\n\r\n",
       "error when reading request headers: cannot find http request method. Buffer size={n}"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n",
       "error when reading request headers: requestURI cannot be empty. Buffer size={n}"},
      {"key with space", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n",
       "error when reading request headers: invalid header key. Buffer size={n}"},
      {"first length error wins", "GET / HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n",
       "error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. "
       "Buffer size={n}"},
      {"leading-space line", "GET / HTTP/1.1\r\nX-A: one\r\n b: c\r\n\r\n",
       "error when reading request headers: invalid header key. Buffer size={n}"},
  };
  for (const auto& row : rows) {
    ChunkReader src(row.in, 4096);
    BufferedReader br(&src);
    // Secure messages are the default: nothing is switched on here, yet the expected texts quote
    // no input.
    RequestHeader h;
    lang::error err = h.Read(br);
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.Error(), WithSize(row.err, row.in.size())) << row.name;
    // The target reads "/" after a failure, also in the "empty target" row, where none was parsed.
    EXPECT_EQ(h.RequestURI(), "/") << row.name;
  }
  RequestHeader verbose;
  verbose.SetSecureErrorLogMessage(false);
  ChunkReader src(" GET / HTTP/1.1\r\n\r\n", 4096);
  BufferedReader br(&src);
  EXPECT_EQ(verbose.Read(br).Error(),
            "error when reading request headers: cannot find http request method in \" GET / HTTP/1.1\\r\\n\\r\\n\". "
            "Buffer size=19, contents: \" GET / HTTP/1.1\\r\\n\\r\\n\"");
}

// With no byte received, a source error other than EOF or a timeout comes wrapped in
// ErrNothingRead, and the cause stays reachable through Is. A plain end of stream is returned as
// ErrEOF() itself.
TEST(RequestRead, NothingReadAndWait) {
  lang::error reset = lang::NewError("connection reset");
  ChunkReader src("", 1, reset);
  BufferedReader br(&src);
  RequestHeader h;
  lang::error err = h.Read(br);
  ASSERT_NE(lang::As<ErrNothingRead>(err), nullptr);
  EXPECT_TRUE(lang::Is(err, reset));

  ChunkReader eof("", 1);
  BufferedReader br2(&eof);
  EXPECT_EQ(h.Read(br2), ErrEOF());

  ChunkReader partial("GET / HTTP/1.1\r\nHost: h\r\n", 4096);
  BufferedReader br3(&partial);
  // The blank line is missing. With false as the second argument the loop reports errNeedMore() to
  // its caller instead of turning the incomplete header into an EOF error.
  EXPECT_EQ(h.readLoop(br3, false), errNeedMore());
}

TEST(Trailer, Read) {
  {
    // The "0" line that ends a chunked body is skipped when present; the request case below starts
    // directly with a field. Chunks of 2 force several rounds.
    ChunkReader src("0\r\nX-Sum: 1\r\n\r\nnext", 2);
    BufferedReader br(&src);
    ResponseHeader h;
    // Otherwise the default content-type would be listed next to X-Sum.
    h.SetNoDefaultContentType(true);
    ASSERT_FALSE(h.ReadTrailer(br));
    EXPECT_EQ(VisitParsed(h), (Pairs{{"X-Sum", "1"}}));
    EXPECT_EQ(Rest(br), "next");
  }
  {
    // Content-Length describes the framing of the body, so it may not arrive after it.
    ChunkReader src("Content-Length: 1\r\n\r\n", 4096);
    BufferedReader br(&src);
    ResponseHeader h;
    // Verbose mode is on because the check looks for the offending key in the message.
    h.SetSecureErrorLogMessage(false);
    lang::error err = h.ReadTrailer(br);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("forbidden trailer key \"Content-Length\""), std::string::npos) << err.Error();
  }
  {
    ChunkReader src("X-A: 1\r\n\r\n", 4096);
    BufferedReader br(&src);
    RequestHeader h;
    ASSERT_FALSE(h.ReadTrailer(br));
    EXPECT_EQ(h.Peek("X-A"), "1");
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
