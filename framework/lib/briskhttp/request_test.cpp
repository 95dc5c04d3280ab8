/*
 * Pins down how requests and responses treat their bodies, URIs, headers and status codes, using
 * objects built in memory and, for SendFile, one temporary file. Several cases run the same table
 * through both Request and Response, since the two are expected to agree. Body state depends on
 * call order: a measured length stays until a reset, and reading a stream turns it into a plain
 * buffered body. The statements inside such a test therefore cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/status.h"

namespace framework::lib::briskhttp {
namespace {

TEST(RequestBody, LengthIsCachedUntilReset) {
  Request req;
  EXPECT_EQ(req.Body(), "");
  EXPECT_EQ(req.GetBodyLength(), 0);
  req.SetBody("0123456789");
  // The 0 measured for the empty body did not stick, so the ten characters are counted here.
  EXPECT_EQ(req.GetBodyLength(), 10);
  req.SetBody("abc");
  EXPECT_EQ(req.GetBodyLength(), 10) << "a known length stays until the next reset";
  req.ResetBody();
  req.SetBody("abc");
  EXPECT_EQ(req.GetBodyLength(), 3);
}

// Only gzip is undone by GetRawBody in these rows; br bytes come back untouched, and an empty body
// is returned before its header could cause a decoding error.
TEST(RequestBody, RawBody) {
  std::string gz;
  AppendGzipBytesLevel(gz, "plain bytes", 6);
  struct {
    const char* name;
    const char* encoding;
    std::string body;
    std::string want;
  } rows[] = {
      {"gzip", "gzip", gz, "plain bytes"},
      {"br stays compressed", "br", "brotli-bytes", "brotli-bytes"},
      {"none", "", "as is", "as is"},
      {"empty body ignores the header", "gzip", "", ""},
  };
  for (const auto& row : rows) {
    Request req;
    // A row without an encoding leaves the header unset instead of setting it to an empty value.
    if (*row.encoding) req.Header.Set("Content-Encoding", row.encoding);
    req.SetBody(row.body);
    EXPECT_EQ(req.GetRawBody(), row.want) << row.name;
    Response resp;
    if (*row.encoding) resp.Header.Set("Content-Encoding", row.encoding);
    resp.SetBody(row.body);
    EXPECT_EQ(resp.GetRawBody(), row.want) << row.name;
  }
  Response damaged;
  damaged.Header.Set("Content-Encoding", "gzip");
  damaged.SetBody("not gzip at all");
  // The same damaged body is reported in two ways: GetRawBody throws, while BodyGunzip returns an
  // error the caller can inspect.
  EXPECT_THROW(damaged.GetRawBody(), lang::Panic);
  EXPECT_EQ(damaged.BodyGunzip().error().Error(), "gzip: invalid header");
}

TEST(RequestBody, Uncompressed) {
  std::string zl;
  AppendDeflateBytesLevel(zl, "inflated", 6);
  Response resp;
  resp.Header.Set("Content-Encoding", "deflate");
  resp.SetBody(zl);
  EXPECT_EQ(*resp.BodyUncompressed(), "inflated");
  // Only the header changes and the body is still valid deflate data, so the error must come from
  // the name of the coding.
  resp.Header.Set("Content-Encoding", "compress");
  EXPECT_EQ(resp.BodyUncompressed().error(), ErrUnsupportedEncoding());
}

// Both checks want gzip alone: the list "gzip, deflate" gives false although it contains gzip.
TEST(RequestBody, EncodingChecks) {
  struct {
    const char* value;
    bool want;
  } rows[] = {{"gzip", true}, {"gzip, deflate", false}, {"", false}, {"br", false}};
  for (const auto& row : rows) {
    Request req;
    if (*row.value) req.Header.Set("Accept-Encoding", row.value);
    EXPECT_EQ(req.AcceptGzippedResponse(), row.want) << row.value;
    Request enc;
    if (*row.value) enc.Header.Set("Content-Encoding", row.value);
    EXPECT_EQ(enc.IsGzipped(), row.want) << row.value;
  }
  Response resp;
  EXPECT_FALSE(resp.IsCompressed().first);
  resp.Header.SetContentEncoding("br");
  EXPECT_EQ(resp.IsCompressed().second, "br");
  resp.ClearContentEncoding();
  EXPECT_FALSE(resp.IsCompressed().first);
}

TEST(RequestBody, WriterSwapAndStreams) {
  Request req;
  req.BodyWriter().Write("ab");
  req.BodyWriter().Write("cd");
  EXPECT_EQ(req.Body(), "abcd");
  // SwapBody returns the old content and installs the new in one call.
  EXPECT_EQ(req.SwapBody("new"), "abcd");
  EXPECT_EQ(req.Body(), "new");

  req.SetBodyStreamWriter([](BufferedWriter& w) {
    w.Write("one,");
    w.Write("two,");
    w.Write("three");
  });
  EXPECT_TRUE(req.IsBodyStream());
  // A stream writer has no known size, which the header shows as -1.
  EXPECT_EQ(req.Header.ContentLength(), -1);
  // Body() reads the whole stream into the buffer, so IsBodyStream() must be true before this call
  // and false after it.
  EXPECT_EQ(req.Body(), "one,two,three");
  EXPECT_FALSE(req.IsBodyStream());

  // SetBody drops a stream without reading it.
  req.SetBodyStreamWriter([](BufferedWriter& w) { w.Write("never read"); });
  req.SetBody("replaced");
  EXPECT_FALSE(req.IsBodyStream());
  EXPECT_EQ(req.Body(), "replaced");
}

TEST(StreamReader, YieldsWhatTheFunctionWritesThenEOF) {
  auto r = NewStreamReader([](BufferedWriter& w) {
    w.Write("a");
    w.Write("bb");
    w.Write("ccc");
  });
  std::string got;
  // Two bytes are fewer than the longest write, so a write has to be split over several reads.
  char buf[2];
  for (;;) {
    IOResult res = r->Read(buf);
    // The bytes are appended before the error is looked at, so data delivered together with an
    // error would still count.
    got.append(buf, res.n);
    if (res.err) {
      EXPECT_EQ(res.err, ErrEOF());
      break;
    }
  }
  EXPECT_EQ(got, "abbccc");
  EXPECT_FALSE(r->Close());
}

// The writer would produce 100 million bytes (1000000 writes of 100) if left alone. Close has to
// make its next Write fail; the test passes by returning at all.
TEST(StreamReader, CloseBeforeTheEndStopsTheWriter) {
  auto r = NewStreamReader([](BufferedWriter& w) {
    for (int i = 0; i < 1000000; ++i) {
      if (w.Write(std::string(100, 'x')).err) return;
    }
  });
  char buf[10];
  r->Read(buf);
  r->Close();  // joins the writer, which sees the pipe's error
  SUCCEED();
}

TEST(RequestURI, PhantomAndClone) {
  Request req;
  req.SetRequestURI("http://host/a?x=1");
  // PhantomURI gives access to the request's own URI, so a new path shows up in RequestURI while
  // the query stays.
  req.PhantomURI().SetPath("/b");
  EXPECT_EQ(req.RequestURI(), "/b?x=1");

  Request other;
  other.SetRequestURI("http://host/a?x=1");
  URI* c = other.CloneURI();
  c->SetPath("/changed");
  EXPECT_EQ(other.RequestURI(), "/a?x=1") << "a clone does not change the request";
  // The clone belongs to the caller and has to be released by hand.
  ReleaseURI(c);
}

TEST(RequestURI, SetHostWritesBack) {
  Request req;
  req.SetRequestURI("/path?q=v");
  req.Header.SetHost("old.example");
  req.SetHost("new.example");
  EXPECT_EQ(req.Host(), "new.example");
  // Changing the host must not turn the request target into an absolute URL: path and query stay
  // as they were.
  EXPECT_EQ(req.RequestURI(), "/path?q=v");
  EXPECT_EQ(req.Header.RequestURI(), "/path?q=v");
  EXPECT_TRUE(req.Validate());
  EXPECT_EQ(req.GetSchema(), "http");
  req.setIsTLS(true);
  EXPECT_EQ(req.GetSchema(), "https");
}

TEST(Response, CopyMergeHeader) {
  Response src;
  src.SetStatusCode(201);
  src.Header.Set("X-From", "src");
  src.SetBody("src body");
  Response dst;
  dst.Header.Set("X-Own", "kept");
  // X-From exists on both sides and must take src's value; X-Own exists only here and must
  // survive.
  dst.Header.Set("X-From", "dst");
  dst.Header.SetContentEncoding("gzip");
  dst.CopyMergeHeader(src);
  EXPECT_EQ(dst.StatusCode(), 201);
  EXPECT_EQ(dst.Header.Peek("X-From"), "src");
  EXPECT_EQ(dst.Header.Peek("X-Own"), "kept");
  EXPECT_EQ(dst.Body(), "src body");
  EXPECT_EQ(dst.Header.Peek("Content-Encoding"), "") << "no content encoding in src removes it";
}

TEST(Response, CopyToAndReset) {
  Response a;
  a.SetStatusCode(404);
  a.SetBody("missing");
  a.SkipBody = true;
  a.Tag = "tag-a";
  Response b;
  b.Tag = "tag-b";
  a.CopyTo(b);
  EXPECT_EQ(b.StatusCode(), 404);
  EXPECT_EQ(b.Body(), "missing");
  EXPECT_TRUE(b.SkipBody);
  EXPECT_EQ(b.Tag, "tag-b") << "the tag is not copied";
  // Reset clears body and flags but leaves Tag alone, just as CopyTo does.
  b.Reset();
  EXPECT_EQ(b.Body(), "");
  EXPECT_FALSE(b.SkipBody);
  EXPECT_EQ(b.Tag, "tag-b");
}

TEST(Response, SendFile) {
  // The process id in the name keeps parallel runs of the test from sharing a file.
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/briskhttp_sendfile_" +
                           std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("file content", f);
  std::fclose(f);
  Response resp;
  resp.SetStatusCode(200);
  ASSERT_FALSE(resp.SendFile(path));
  EXPECT_TRUE(resp.IsBodyStream());
  // "file content" is 12 bytes long, the size SendFile read from the file system.
  EXPECT_EQ(resp.Header.ContentLength(), 12);
  EXPECT_FALSE(resp.Header.Peek("Last-Modified").empty());
  std::string out;
  byteSliceWriter sink(&out);
  BufferedWriter bw(&sink);
  ASSERT_FALSE(resp.Write(bw));
  // The end of the message may still sit in the buffered writer, so flush before looking at out.
  bw.Flush();
  EXPECT_TRUE(out.ends_with("\r\n\r\nfile content"));
  // Removing the file lets the same path serve for the failing open below.
  std::remove(path.c_str());
  Response missing;
  lang::error err = missing.SendFile(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("no such file or directory"), std::string::npos) << err.Error();
  EXPECT_FALSE(missing.IsBodyStream());
}

// 425 lies within the valid range but has no text, while 99 and 600 lie just outside 100 to 599;
// all three fall back to the same message.
TEST(StatusTable, KnownAndUnknownCodes) {
  struct {
    int code;
    std::string_view want;
  } rows[] = {{200, "OK"}, {413, "Request Entity Too Large"}, {425, "Unknown Status Code"}, {99, "Unknown Status Code"},
              {600, "Unknown Status Code"}, {418, "I'm a teapot"}};
  for (const auto& row : rows) EXPECT_EQ(StatusMessage(row.code), row.want) << row.code;
}

}  // namespace
}  // namespace framework::lib::briskhttp
