/*
 * Checks the exact bytes that request and response headers turn into, along with status texts and
 * the shared server date. Most tests fill a fresh header through its setters, or read one through
 * BufferedReader, and compare the whole text with a literal, so line order, letter case and
 * spacing all count. Response texts pass through MaskDate first when they carry the current time.
 * The last test runs several threads against the shared date.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/io_test_support.h"
#include "framework/lib/briskhttp/server_date.h"
#include "framework/lib/briskhttp/status.h"

namespace framework::lib::briskhttp {
namespace {

using testing::ChunkReader;
using testing::StringWriter;

// Replaces the "Date: ..." line by "Date: <now>" so expectations stay fixed.
std::string MaskDate(std::string s) {
  // The pattern takes in the closing CRLF and fixed field widths, so "Date: Tue, 10 Nov 2009
  // 23:00:00 GMT" is masked, while a malformed date stays in the text and fails the comparison.
  static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(s, kDate, "Date: <now>\r\n");
}

// Captureless lambdas convert to the plain function pointer in setup, which keeps each row a
// simple aggregate. A row states the full header, closing blank line included.
TEST(ResponseWrite, Forms) {
  struct {
    std::string name;
    void (*setup)(ResponseHeader&);
    std::string want;
  } rows[] = {
      {"bare 200", [](ResponseHeader& h) { h.SetStatusCode(200); }, "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n"},
      {"never set", [](ResponseHeader&) {}, "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n"},
      {"negative", [](ResponseHeader& h) { h.SetStatusCode(-1); }, "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n"},
      {"length",
       [](ResponseHeader& h) {
         h.SetStatusCode(200);
         // A nonzero length is enough to bring out the default content type; the bare 200 row has
         // neither a length nor a type and so gets no such line.
         h.SetContentLength(5);
       },
       "HTTP/1.1 200 OK\r\nDate: <now>\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
      {"length without default type",
       [](ResponseHeader& h) {
         h.SetStatusCode(200);
         h.SetContentLength(5);
         h.SetNoDefaultContentType(true);
       },
       "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 5\r\n\r\n"},
      {"full order",
       [](ResponseHeader& h) {
         h.SetStatusCode(404);
         h.SetServer("srv");
         h.SetContentType("a/b");
         h.SetContentEncoding("gzip");
         h.SetContentLength(3);
         h.Set("X-A", "1");
         // Set-Cookie values are kept apart from the other fields: setting the name twice yields
         // two lines, both after X-A, instead of the second replacing the first.
         h.Set("Set-Cookie", "k=v");
         h.Set("Set-Cookie", "k2=v2");
         h.SetConnectionClose();
       },
       "HTTP/1.1 404 Not Found\r\nServer: srv\r\nDate: <now>\r\ncontent-type: a/b\r\ncontent-encoding: gzip\r\n"
       "Content-Length: 3\r\nX-A: 1\r\nSet-Cookie: k=v\r\nSet-Cookie: k2=v2\r\nConnection: close\r\n\r\n"},
      {"custom status text and protocol",
       [](ResponseHeader& h) {
         // 299 has no standard text, so this row shows the given message being used, and the
         // "unknown code" row shows the fallback for the same number.
         h.SetStatusCode(299);
         h.SetStatusMessage("Fine");
         h.SetProtocol("HTTP/1.0");
         h.SetNoDefaultDate(true);
       },
       "HTTP/1.0 299 Fine\r\n\r\n"},
      {"unknown code", [](ResponseHeader& h) { h.SetStatusCode(299); }, "HTTP/1.1 299 Unknown Status Code\r\nDate: <now>\r\n\r\n"},
      {"trailers",
       [](ResponseHeader& h) {
         h.SetStatusCode(200);
         h.SetTrailer("X-Sum, X-Len");
         // X-Sum is announced as a trailer, so its value is held back from the header block and
         // only its name appears, in the Trailer line. X-Other is unaffected.
         h.Set("X-Sum", "1");
         h.Set("X-Other", "o");
       },
       "HTTP/1.1 200 OK\r\nDate: <now>\r\nX-Other: o\r\nTrailer: X-Sum, X-Len\r\n\r\n"},
      {"newlines replaced",
       [](ResponseHeader& h) {
         h.SetStatusCode(200);
         // CR and LF are replaced one by one, hence the two spaces in "OK  X-Evil".
         h.SetStatusMessage("OK\r\nX-Evil: 1");
         h.SetBytesV("X-A", "a\r\nSet-Cookie: evil=1");
         // The name is normalized as well, which is why the wanted text has a small x in "x-C":
         // only the first letter and those after a hyphen are capitals.
         h.SetBytesKV("X-B\r\nX-C", "1");
         h.SetNoDefaultDate(true);
       },
       "HTTP/1.1 200 OK  X-Evil: 1\r\nX-A: a  Set-Cookie: evil=1\r\nX-B  x-C: 1\r\n\r\n"},
  };
  for (const auto& row : rows) {
    ResponseHeader h;
    row.setup(h);
    EXPECT_EQ(MaskDate(h.String()), row.want) << row.name;
    EXPECT_EQ(MaskDate(std::string(h.Header())), row.want) << row.name;
  }
}

// A Date read from the peer is stored like an ordinary field. It is skipped while the header
// writes its own date, and comes back, after Content-Length, once that is turned off.
TEST(ResponseWrite, ReceivedDateReplaced) {
  ChunkReader src("HTTP/1.1 200 OK\r\nDate: Tue, 10 Nov 2009 23:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  BufferedReader br(&src);
  ResponseHeader h;
  ASSERT_FALSE(h.Read(br));
  const std::string once = h.String();
  EXPECT_EQ(once.find("2009"), std::string::npos) << once;
  // Equal first and last positions mean the line is not written twice.
  EXPECT_EQ(MaskDate(once).find("Date: <now>"), MaskDate(once).rfind("Date: <now>"));
  h.SetNoDefaultDate(true);
  EXPECT_EQ(h.String(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                        "Date: Tue, 10 Nov 2009 23:00:00 GMT\r\n\r\n");
}

// X-Len is announced but never set, so it goes out with an empty value. The block ends with a
// blank line of its own.
TEST(ResponseWrite, TrailerBlock) {
  ResponseHeader h;
  h.SetTrailer("X-Sum, X-Len");
  h.Set("X-Sum", "1");
  EXPECT_EQ(h.TrailerHeader(), "X-Sum: 1\r\nX-Len: \r\n\r\n");
  StringWriter sink;
  BufferedWriter bw(&sink);
  ASSERT_FALSE(h.writeTrailer(bw));
  // The writer buffers, so the sink is compared only after the flush.
  ASSERT_FALSE(bw.Flush());
  EXPECT_EQ(sink.out, "X-Sum: 1\r\nX-Len: \r\n\r\n");
}

// A request without a type gets application/json unless the method is HEAD or the default is
// turned off; method, URI and protocol fall back to "GET / HTTP/1.1".
TEST(RequestWrite, Forms) {
  struct {
    std::string name;
    void (*setup)(RequestHeader&);
    std::string want;
  } rows[] = {
      {"nothing set", [](RequestHeader&) {}, "GET / HTTP/1.1\r\ncontent-type: application/json\r\n\r\n"},
      {"head", [](RequestHeader& h) { h.SetMethod("HEAD"); }, "HEAD / HTTP/1.1\r\n\r\n"},
      {"no default type", [](RequestHeader& h) { h.SetNoDefaultContentType(true); }, "GET / HTTP/1.1\r\n\r\n"},
      {"cookies",
       [](RequestHeader& h) {
         h.SetNoDefaultContentType(true);
         h.Set("X-A", "1");
         // Request cookies share one line joined by "; ", unlike the separate Set-Cookie lines of
         // a response.
         h.SetCookie("a", "1");
         h.SetCookie("b", "2");
       },
       "GET / HTTP/1.1\r\nX-A: 1\r\nCookie: a=1; b=2\r\n\r\n"},
      {"full order",
       [](RequestHeader& h) {
         h.SetMethod("POST");
         h.SetRequestURI("/_bulk?refresh=true");
         h.SetUserAgent("ua");
         h.SetHost("es:9200");
         h.SetContentType("application/x-ndjson");
         h.SetContentLength(12);
         h.Set("Authorization", "Basic eA==");
         h.SetTrailer("X-Sum");
         h.SetConnectionClose();
       },
       "POST /_bulk?refresh=true HTTP/1.1\r\nUser-Agent: ua\r\nHost: es:9200\r\ncontent-type: application/x-ndjson\r\n"
       "Content-Length: 12\r\nAuthorization: Basic eA==\r\nTrailer: X-Sum\r\nConnection: close\r\n\r\n"},
      {"splitting refused",
       [](RequestHeader& h) {
         h.SetMethod("GET\r\nX");
         h.SetRequestURI("/a\r\nHost: evil");
         // A lone LF becomes a single space, which leaves "HTTP/1.1 " with one trailing blank
         // before the real CRLF.
         h.SetProtocol("HTTP/1.1\n");
         h.SetNoDefaultContentType(true);
         h.SetCookie("a", "1\r\nX-Evil: 1");
       },
       "GET  X /a  Host: evil HTTP/1.1 \r\nCookie: a=1  X-Evil: 1\r\n\r\n"},
  };
  for (const auto& row : rows) {
    RequestHeader h;
    row.setup(h);
    EXPECT_EQ(h.String(), row.want) << row.name;
  }
}

// Known fields come back in the writer's fixed order, not the order received: content-type moves
// ahead of Content-Length here.
TEST(RequestWrite, RoundTrip) {
  const std::string in =
      "PUT /idx/_doc/1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\ncontent-type: application/json\r\nX-Opaque-Id: 7\r\n\r\n";
  ChunkReader src(in);
  BufferedReader br(&src);
  RequestHeader h;
  ASSERT_FALSE(h.Read(br));
  EXPECT_EQ(h.String(),
            "PUT /idx/_doc/1 HTTP/1.1\r\nHost: h\r\ncontent-type: application/json\r\nContent-Length: 2\r\n"
            "X-Opaque-Id: 7\r\n\r\n");
  StringWriter sink;
  IOResult r = h.WriteTo(sink);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, sink.out.size());
}

TEST(Status, Messages) {
  struct {
    int64_t code;
    std::string_view want;
  } rows[] = {{200, "OK"}, {413, "Request Entity Too Large"}, {418, "I'm a teapot"}, {425, "Unknown Status Code"},
              {99, "Unknown Status Code"}, {600, "Unknown Status Code"}, {511, "Network Authentication Required"}};
  // 425 lies between known codes, while 99 and 600 lie outside the usual range; each falls back to
  // the same text.
  for (const auto& row : rows) EXPECT_EQ(StatusMessage(row.code), row.want) << row.code;
  std::string line;
  EXPECT_EQ(formatStatusLine(line, "HTTP/1.1", 404, ""), "HTTP/1.1 404 Not Found\r\n");
}

TEST(ServerDate, SharedAcrossThreads) {
  refreshServerDate();
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string d;
      for (int i = 0; i < 2000; ++i) {
        d.clear();
        appendServerDate(d);
        // "Tue, 10 Nov 2009 23:00:00 GMT" has 29 characters, so a torn or partly written date
        // would show up as a wrong length or ending.
        if (d.size() != 29 || !d.ends_with(" GMT")) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace framework::lib::briskhttp
