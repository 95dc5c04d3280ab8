#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/io_test_support.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {
namespace {

using testing::ChunkReader;

// The message's wire form through a BufferedWriter, and the write's error.
template <class M, class F>
std::pair<std::string, lang::error> Wire(M& m, F&& write) {
  std::string out;
  byteSliceWriter sink(&out);
  BufferedWriter bw(&sink);
  lang::error err = write(m, bw);
  bw.Flush();
  return {out, err};
}

std::string Header(std::string_view wire) { return std::string(wire.substr(0, wire.find("\r\n\r\n") + 4)); }
std::string BodyOf(std::string_view wire) { return std::string(wire.substr(wire.find("\r\n\r\n") + 4)); }

lang::error WriteRequest(Request& r, BufferedWriter& w) { return r.Write(w); }
lang::error WriteResponse(Response& r, BufferedWriter& w) { return r.Write(w); }

TEST(WriteRequest, ContentLengthRules) {
  struct {
    const char* name;
    const char* method;
    std::string body;
    bool wantLength;
    std::string wantLengthLine;
  } rows[] = {
      {"get empty", "GET", "", true, "Content-Length: 0\r\n"},
      {"head empty", "HEAD", "", false, ""},
      {"post", "POST", "abc", true, "Content-Length: 3\r\n"},
  };
  for (const auto& row : rows) {
    Request req;
    req.Header.SetMethod(row.method);
    req.SetRequestURI("http://example.org/x?y=1");
    if (!row.body.empty()) req.SetBody(row.body);
    auto [wire, err] = Wire(req, WriteRequest);
    ASSERT_FALSE(err) << row.name;
    EXPECT_EQ(wire.find("Content-Length") != std::string::npos, row.wantLength) << row.name << "\n" << wire;
    if (row.wantLength) {
      EXPECT_NE(wire.find(row.wantLengthLine), std::string::npos) << row.name;
    }
    EXPECT_TRUE(wire.starts_with(std::string(row.method) + " /x?y=1 HTTP/1.1\r\n")) << row.name;
    EXPECT_NE(wire.find("Host: example.org\r\n"), std::string::npos) << row.name;
    EXPECT_EQ(BodyOf(wire), row.body) << row.name;
  }
}

TEST(WriteRequest, MissingHost) {
  Request req;
  req.SetRequestURI("/no/host");
  auto [wire, err] = Wire(req, WriteRequest);
  EXPECT_EQ(err, errMissingHost());
  EXPECT_EQ(err.Error(), "missing required Host header in request");
}

TEST(WriteRequest, HostAndBasicAuthFromTheURI) {
  Request req;
  req.SetRequestURI("http://user:secret@elastic:9200/_bulk");
  req.Header.SetMethod("POST");
  req.SetBody("{}");
  auto [wire, err] = Wire(req, WriteRequest);
  ASSERT_FALSE(err);
  EXPECT_NE(wire.find("Host: elastic:9200\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << wire;

  // UseHostHeader keeps an explicit Host.
  Request keep;
  keep.SetRequestURI("http://a.example/");
  keep.PhantomURI();
  keep.Header.SetHost("b.example");
  keep.UseHostHeader = true;
  auto [wire2, err2] = Wire(keep, WriteRequest);
  ASSERT_FALSE(err2);
  EXPECT_NE(wire2.find("Host: b.example\r\n"), std::string::npos) << wire2;
}

TEST(WriteRequest, BodyStreamOfUnknownLengthIsChunked) {
  Request req;
  req.Header.SetMethod("PUT");
  req.SetRequestURI("http://h/");
  req.SetBodyStream(std::make_unique<ChunkReader>(std::string(5000, 'a') + "tail", 5000), -1);
  auto [wire, err] = Wire(req, WriteRequest);
  ASSERT_FALSE(err);
  EXPECT_NE(Header(wire).find("Transfer-Encoding: chunked\r\n"), std::string::npos) << Header(wire);
  // Each read of up to 4096 bytes (the scratch buffer) is one chunk: the
  // first is 0x1000 bytes long.
  const std::string body = BodyOf(wire);
  EXPECT_TRUE(body.starts_with("1000\r\n" + std::string(4096, 'a') + "\r\n")) << body.substr(0, 20);
  EXPECT_TRUE(body.ends_with("tail\r\n0\r\n\r\n")) << body.substr(body.size() - 30);
  EXPECT_FALSE(req.IsBodyStream()) << "the writer closes the stream";
}

TEST(WriteRequest, FixedStreamLengthMismatch) {
  Request req;
  req.Header.SetMethod("POST");
  req.SetRequestURI("http://h/");
  req.SetBodyStream(std::make_unique<ChunkReader>("123456789012", 100), 10);
  auto [wire, err] = Wire(req, WriteRequest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "copied 12 bytes from body stream instead of 10 bytes");
  EXPECT_EQ(BodyOf(wire), "123456789012");
}

TEST(WriteRequest, LimitedReaderTellsTheLength) {
  Request req;
  req.Header.SetMethod("POST");
  req.SetRequestURI("http://h/");
  auto inner = std::make_shared<ChunkReader>("0123456789", 100);
  class OwningLimited : public LimitedReader {
   public:
    OwningLimited(std::shared_ptr<Reader> r, int64_t n) : LimitedReader(r.get(), n), keep_(std::move(r)) {}

   private:
    std::shared_ptr<Reader> keep_;
  };
  req.SetBodyStream(std::make_unique<OwningLimited>(inner, 4), -1);
  auto [wire, err] = Wire(req, WriteRequest);
  ASSERT_FALSE(err);
  EXPECT_NE(wire.find("Content-Length: 4\r\n"), std::string::npos) << wire;
  EXPECT_EQ(BodyOf(wire), "0123");
}

TEST(WriteResponse, GzipThreshold) {
  struct {
    const char* name;
    const char* contentType;
    size_t size;
    bool wantGzip;
  } rows[] = {
      {"html 199", "text/html", 199, false},
      {"html 200", "text/html", 200, true},
      {"json large", "application/json", 5000, true},
      {"png", "image/png", 5000, false},
  };
  for (const auto& row : rows) {
    Response resp;
    resp.SetStatusCode(200);
    resp.Header.SetContentType(row.contentType);
    const std::string body(row.size, 'q');
    resp.SetBody(body);
    auto [wire, err] = Wire(resp, [](Response& r, BufferedWriter& w) { return r.WriteGzip(w); });
    ASSERT_FALSE(err) << row.name;
    const std::string head = Header(wire);
    EXPECT_EQ(head.find("content-encoding: gzip\r\n") != std::string::npos, row.wantGzip) << row.name << "\n" << head;
    if (row.wantGzip) {
      std::string plain;
      EXPECT_FALSE(AppendGunzipBytes(plain, BodyOf(wire))) << row.name;
      EXPECT_EQ(plain, body) << row.name;
      EXPECT_NE(head.find("Content-Length: " + std::to_string(BodyOf(wire).size())), std::string::npos) << row.name;
    } else {
      EXPECT_EQ(BodyOf(wire), body) << row.name;
    }
  }
}

TEST(WriteResponse, GzipOfAStreamIsChunkedAndFlushedPerPiece) {
  Response resp;
  resp.SetStatusCode(200);
  resp.Header.SetContentType("text/plain");
  const std::string text = std::string(10000, 'x') + "end";
  resp.SetBodyStream(std::make_unique<ChunkReader>(text, 3000), -1);
  auto [wire, err] = Wire(resp, [](Response& r, BufferedWriter& w) { return r.WriteGzipLevel(w, 1); });
  ASSERT_FALSE(err);
  const std::string head = Header(wire);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("content-encoding: gzip\r\n"), std::string::npos) << head;
  // Decode the chunks.
  std::string body = BodyOf(wire), gz;
  size_t pos = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    gz += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  std::string plain;
  EXPECT_FALSE(AppendGunzipBytes(plain, gz));
  EXPECT_EQ(plain, text);
}

TEST(WriteResponse, SkippedBodiesAndText) {
  Response resp;
  resp.SetStatusCode(204);
  resp.SetBody("ignored");
  auto [wire, err] = Wire(resp, WriteResponse);
  ASSERT_FALSE(err);
  EXPECT_EQ(BodyOf(wire), "");

  Response ok;
  ok.SetStatusCode(200);
  ok.Header.SetNoDefaultDate(true);
  ok.SetBody("hi");
  EXPECT_EQ(ok.String(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi");
  std::string out;
  byteSliceWriter w(&out);
  IOResult r = ok.WriteTo(w);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, out.size());
}

TEST(WriteResponse, PanicWhileWritingAStream) {
  class Exploding : public Reader {
   public:
    IOResult Read(std::span<char>) override { throw lang::Panic("boom"); }
  };
  Response resp;
  resp.SetStatusCode(200);
  resp.SetBodyStream(std::make_unique<Exploding>(), -1);
  auto [wire, err] = Wire(resp, WriteResponse);
  ASSERT_TRUE(err);
  EXPECT_NE(lang::As<ErrBodyStreamWritePanic>(err), nullptr);
  EXPECT_EQ(err.Error(), "panic while writing body stream: boom");
}

TEST(WriteRead, RoundTrip) {
  Request req;
  req.Header.SetMethod("POST");
  req.SetRequestURI("http://h:1/path?q=1");
  req.Header.SetContentType("application/x-www-form-urlencoded");
  req.SetBody("a=1&b=two");
  std::string wire = req.String();
  byteSliceReader src(wire);
  BufferedReader br(&src);
  Request got;
  ASSERT_FALSE(got.Read(br));
  EXPECT_EQ(got.Body(), "a=1&b=two");
  EXPECT_EQ(got.PostArgs().Peek("b"), "two");
  EXPECT_EQ(got.Host(), "h:1");
  EXPECT_EQ(got.PhantomURI().QueryArgs().Peek("q"), "1");
}

}  // namespace
}  // namespace framework::lib::briskhttp
