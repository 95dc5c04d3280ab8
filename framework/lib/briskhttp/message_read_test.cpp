#include <gtest/gtest.h>

#include <string>

#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {
namespace {

struct ResponseRow {
  const char* name;
  std::string input;
  int64_t limit;
  int64_t wantStatus;
  std::string wantBody;
  std::string wantErr;  // "" for success
};

TEST(ReadResponse, Bodies) {
  const ResponseRow rows[] = {
      {"fixed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "hello", ""},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 200,
       "ok", ""},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", 0, 204, "", ""},
      {"304 reads no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nabc", 0, 304, "", ""},
      {"99 reads its body", "HTTP/1.1 99 Odd\r\nContent-Length: 3\r\n\r\nabc", 0, 99, "abc", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 0, 200, "abcd", ""},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=v\r\nabcd\r\n0\r\n\r\n", 0,
       200, "abcd", ""},
      {"chunk without crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdxx0\r\n\r\n", 0, 200, "abcdxx",
       "cannot find crlf at the end of chunk"},
      {"16 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000004\r\nabcd\r\n0\r\n\r\n", 0,
       200, "", "too large hex number"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabcd\r\n0\r\n\r\n", 0, 200, "",
       "empty hex number"},
      {"bad byte after size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\rxabcd\r\n0\r\n\r\n", 0, 200, "",
       "unexpected char 'x' at the end of chunk size. Expected '\\n'"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 0, 200, "until the end", ""},
      {"fixed over limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 10, 200, "",
       "body size exceeds the given limit"},
      {"short fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, 200, "hello", "unexpected EOF"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc", 0, 200, "abc",
       "unexpected EOF"},
  };
  for (const auto& row : rows) {
    byteSliceReader src(row.input);
    BufferedReader br(&src);
    Response resp;
    lang::error err = resp.ReadLimitBody(br, row.limit);
    if (row.wantErr.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.Error();
    } else {
      ASSERT_TRUE(err) << row.name;
      EXPECT_EQ(err.Error(), row.wantErr) << row.name;
    }
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.name;
    EXPECT_EQ(resp.Body(), row.wantBody) << row.name;
  }
}

TEST(ReadResponse, ErrorValuesAreShared) {
  std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
  byteSliceReader src(input);
  BufferedReader br(&src);
  Response resp;
  EXPECT_EQ(resp.ReadLimitBody(br, 10), ErrBodySizeExceeded());
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdxx";
  byteSliceReader src2(chunked);
  BufferedReader br2(&src2);
  lang::error err = resp.ReadLimitBody(br2, 0);
  EXPECT_NE(lang::As<ErrBrokenChunk>(err), nullptr);
}

TEST(ReadResponse, ChunkedLimitStopsAtTheSecondChunkSize) {
  // Nothing after the second size line: reading its data would fail with
  // "unexpected EOF", so the limit must be checked before.
  std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\n";
  byteSliceReader src(input);
  BufferedReader br(&src);
  Response resp;
  EXPECT_EQ(resp.ReadLimitBody(br, 8), ErrBodySizeExceeded());
  EXPECT_EQ(resp.Body(), "hello") << "the first chunk stays in the buffer";
}

TEST(ReadResponse, UntilCloseSetsContentLengthAndHonoursTheLimit) {
  std::string body(1000, 'x');
  std::string input = "HTTP/1.1 200 OK\r\n\r\n" + body;
  {
    byteSliceReader src(input);
    BufferedReader br(&src);
    Response resp;
    ASSERT_FALSE(resp.ReadLimitBody(br, 1000));
    EXPECT_EQ(resp.Header.ContentLength(), 1000);
    EXPECT_EQ(resp.Body().size(), 1000u);
  }
  input.push_back('y');
  byteSliceReader src(input);
  BufferedReader br(&src);
  Response resp;
  EXPECT_EQ(resp.ReadLimitBody(br, 1000), ErrBodySizeExceeded());
  EXPECT_EQ(resp.Body().size(), 1001u) << "the bytes read so far stay";
}

TEST(ReadResponse, SkipBodyAndTrailer) {
  std::string input =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "3\r\nxyz\r\n0\r\nX-Sum: 1\r\n\r\n";
  byteSliceReader src(input);
  BufferedReader br(&src);
  Response resp;
  resp.SkipBody = true;
  ASSERT_FALSE(resp.ReadLimitBody(br, 0));
  EXPECT_EQ(resp.Body(), "");
  // The skipped body's bytes are still in the reader.
  br.Discard(3);
  resp.SkipBody = false;
  ASSERT_FALSE(resp.ReadLimitBody(br, 0));
  EXPECT_EQ(resp.Body(), "xyz");
  EXPECT_EQ(resp.Header.Peek("X-Sum"), "1");
  EXPECT_EQ(resp.headerFieldsBeforeTrailer() + 1, resp.Header.Len());
}

TEST(ReadResponse, StreamBody) {
  struct {
    const char* name;
    std::string input;
    int64_t limit;
    std::string want;
  } rows[] = {
      {"fixed within limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
      {"fixed over limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 4, "hello world"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nA: b\r\n\r\n", 0,
       "hello world"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", 0, "to the end"},
  };
  for (const auto& row : rows) {
    byteSliceReader src(row.input);
    BufferedReader br(&src);
    Response resp;
    resp.StreamBody = true;
    ASSERT_FALSE(resp.ReadLimitBody(br, row.limit)) << row.name;
    ASSERT_TRUE(resp.IsBodyStream()) << row.name;
    EXPECT_EQ(resp.Body(), row.want) << row.name;
    EXPECT_FALSE(resp.IsBodyStream()) << row.name;
  }
}

TEST(ReadResponse, ConnectionResetEndsTheResponse) {
  class ResetAfter : public Reader {
   public:
    explicit ResetAfter(std::string_view b) : b_(b) {}
    IOResult Read(std::span<char> p) override {
      if (b_.empty()) return {0, lang::error(std::make_shared<SyscallError>("read", ECONNRESET))};
      const size_t n = std::min(p.size(), b_.size());
      std::copy_n(b_.data(), n, p.data());
      b_.remove_prefix(n);
      return {n, nullptr};
    }

   private:
    std::string_view b_;
  } src("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  BufferedReader br(&src);
  Response resp;
  EXPECT_FALSE(resp.ReadLimitBody(br, 0));
  EXPECT_EQ(resp.Body(), "0123456789");
}

TEST(ReadRequest, Bodies) {
  struct {
    const char* name;
    std::string input;
    int64_t limit;
    std::string wantBody;
    int64_t wantLength;
    std::string wantErr;
  } rows[] = {
      {"post fixed", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 0, "abc", 3, ""},
      {"get without length", "GET / HTTP/1.1\r\nHost: a\r\n\r\nnot a body", 0, "", 0, ""},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "abc", -1,
       ""},
      {"over limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\n\r\nabc", 10, "", 30,
       "body size exceeds the given limit"},
      {"broken body resets", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\n\r\nabc", 0, "", 0,
       "unexpected EOF"},
  };
  for (const auto& row : rows) {
    byteSliceReader src(row.input);
    BufferedReader br(&src);
    Request req;
    lang::error err = req.ReadLimitBody(br, row.limit);
    if (row.wantErr.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.Error();
    } else {
      ASSERT_TRUE(err) << row.name;
      EXPECT_EQ(err.Error(), row.wantErr) << row.name;
    }
    EXPECT_EQ(req.Body(), row.wantBody) << row.name;
    EXPECT_EQ(req.Header.ContentLength(), row.wantLength) << row.name;
  }
}

TEST(ReadRequest, ExpectContinueLeavesTheBody) {
  std::string input = "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc";
  byteSliceReader src(input);
  BufferedReader br(&src);
  Request req;
  ASSERT_FALSE(req.ReadLimitBody(br, 0));
  EXPECT_TRUE(req.MayContinue());
  EXPECT_EQ(req.Body(), "");
  ASSERT_FALSE(req.ContinueReadBody(br, 0));
  EXPECT_EQ(req.Body(), "abc");
}

TEST(ReadRequest, OnlyGet) {
  std::string input = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
  byteSliceReader src(input);
  BufferedReader br(&src);
  Request req;
  ASSERT_FALSE(req.Header.Read(br));
  EXPECT_EQ(req.readLimitBody(br, 0, true, true), ErrNonGetRequest());
}

TEST(ReadRequest, StreamedBody) {
  std::string big(20000, 'z');
  struct {
    const char* name;
    std::string input;
    int64_t limit;
    std::string want;
    size_t wantReadAhead;
  } rows[] = {
      {"small", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 4096, "hello", 5},
      {"large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 20000\r\n\r\n" + big, 1 << 20, big, 8192},
      {"over limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 20000\r\n\r\n" + big, 100, big, 100},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", 100,
       "abc", 0},
  };
  for (const auto& row : rows) {
    byteSliceReader src(row.input);
    BufferedReader br(&src);
    Request req;
    ASSERT_FALSE(req.Header.Read(br)) << row.name;
    ASSERT_FALSE(req.ContinueReadBodyStream(br, row.limit)) << row.name;
    ASSERT_TRUE(req.IsBodyStream()) << row.name;
    EXPECT_GE(req.BodyBuffer().Len(), std::min<size_t>(row.wantReadAhead, 1)) << row.name;
    EXPECT_LE(req.BodyBuffer().Len(), std::max<size_t>(row.wantReadAhead, 4096)) << row.name;
    EXPECT_EQ(req.Body(), row.want) << row.name;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
