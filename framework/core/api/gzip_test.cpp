/*
 * Drives the gzip layer with small handlers and a recorder, then checks what a client would
 * receive. Compressed bodies are unpacked and compared with the original text, so the tests do not
 * depend on exact compressed bytes. Besides the size decision they cover flushing, held status
 * codes, a handler that throws, and the accepted levels.
 */
#include "framework/core/api/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "framework/core/lang/panic.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using httpserver::ResponseWriter;

// Returns a marker text unless the stream ends properly. A body cut short makes inflate stop with
// something other than Z_STREAM_END, so a missing Close shows up as a failed comparison.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip format.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

// An empty acceptEncoding sends no such header. The recorder is returned after the layer has
// finished, so held bytes have already gone out.
ResponseRecorder Serve(const httpserver::Handler& handler, std::string_view acceptEncoding, int level = 9) {
  auto layer = GzipHandler(level);
  EXPECT_TRUE(layer.has_value());
  Request r = httpserver::NewRequest("GET", "/");
  if (!acceptEncoding.empty()) r.Header.Set("Accept-Encoding", acceptEncoding);
  ResponseRecorder w;
  (*layer)(handler)(w, r);
  return w;
}

TEST(Gzip, CompressesFromTheMinimumSizeOnly) {
  struct Case {
    std::string name;
    std::string accept;
    size_t bytes;
    std::string contentLength;    // declared by the handler
    std::string contentEncoding;  // set by the handler
    bool compressed;
  };
  // Bodies arrive in pieces of 300. For 1400 bytes the fifth piece brings the total exactly to the
  // minimum and compression starts, while 1399 stays held until the handler returns. The declared
  // rows are decided on the first piece, from the header and not from the bytes collected.
  const Case cases[] = {
      {"at the minimum", "gzip", 1400, "", "", true},
      {"one byte short", "gzip", 1399, "", "", false},
      {"client without gzip", "deflate, br", 5000, "", "", false},
      {"gzip refused with q=0", "gzip;q=0, br", 5000, "", "", false},
      {"gzip with a q-value", "br;q=1, GZIP;q=0.5", 5000, "", "", true},
      {"declared length under the minimum", "gzip", 1000, "1000", "", false},
      {"declared length over the minimum", "gzip", 2000, "2000", "", true},
      {"already encoded", "gzip", 5000, "", "br", false},
  };
  for (const Case& c : cases) {
    const std::string body(c.bytes, 'x');
    ResponseRecorder w = Serve(
        [&](ResponseWriter& rw, Request&) {
          if (!c.contentLength.empty()) rw.Header().Set("Content-Length", c.contentLength);
          if (!c.contentEncoding.empty()) rw.Header().Set("Content-Encoding", c.contentEncoding);
          // Written in pieces: the decision falls when enough has come.
          for (size_t at = 0; at < body.size(); at += 300) rw.Write(std::string_view(body).substr(at, 300));
        },
        c.accept);
    // The handlers set no status, so this is the recorder's default coming through the layer.
    EXPECT_EQ(w.Code, 200) << c.name;
    EXPECT_EQ(w.SentHeader.Get("Vary"), "Accept-Encoding") << c.name;
    if (c.compressed) {
      EXPECT_EQ(w.SentHeader.Get("Content-Encoding"), "gzip") << c.name;
      // The length declared by the handler described the plain body and must be gone.
      EXPECT_FALSE(w.SentHeader.Has("Content-Length")) << c.name;
      EXPECT_EQ(Gunzip(w.Body), body) << c.name;
    } else {
      EXPECT_EQ(w.SentHeader.Get("Content-Encoding"), c.contentEncoding) << c.name;
      EXPECT_EQ(w.Body, body) << c.name;
    }
  }
}

TEST(Gzip, HoldsTheReplyBackUntilItsFormIsDecided) {
  auto layer = GzipHandler(-1);
  ASSERT_TRUE(layer.has_value());
  Request r = httpserver::NewRequest("GET", "/");
  r.Header.Set("Accept-Encoding", "gzip");
  ResponseRecorder w;
  std::vector<std::pair<bool, size_t>> seen;  // (header sent, body bytes) after each flush
  std::string want;
  (*layer)([&](ResponseWriter& rw, Request&) {
    rw.WriteHeader(201);
    // The totals after each round are 500, 1000, 1500 and 2000, so the minimum of 1400 is crossed
    // in the third.
    for (int i = 0; i < 4; i++) {
      const std::string part(500, static_cast<char>('a' + i));
      want += part;
      rw.Write(part);
      rw.Flush();
      // Looks at the recorder behind the layer while the handler is still running, which is the
      // only way to see what was held back.
      seen.emplace_back(w.WroteHeader(), w.Body.size());
    }
  })(w, r);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(false, size_t{0}));
  EXPECT_EQ(seen[1], std::make_pair(false, size_t{0}));
  EXPECT_TRUE(seen[2].first);  // 1500 bytes: compressed from here on, flushes go through
  // The exact size is left open because it depends on zlib; what matters is that the flush
  // delivered something.
  EXPECT_GT(seen[2].second, 0u);
  // The status was set before the first write and had to survive two held rounds.
  EXPECT_EQ(w.Code, 201);
  EXPECT_EQ(Gunzip(w.Body), want);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
}

TEST(Gzip, ShortRepliesKeepTheirStatusAndType) {
  ResponseRecorder w = Serve(
      [](ResponseWriter& rw, Request&) {
        rw.Header().Set("Content-Type", "application/json");
        rw.WriteHeader(404);
        rw.Write(R"({"found":false})");
      },
      "gzip");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, R"({"found":false})");
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json");

  // Nothing is ever written here, so the status can only come from the closing step after the
  // handler.
  ResponseRecorder empty = Serve([](ResponseWriter& rw, Request&) { rw.WriteHeader(204); }, "gzip");
  EXPECT_EQ(empty.Code, 204);
  EXPECT_TRUE(empty.Body.empty());
}

TEST(Gzip, WhatWasWrittenBeforeAPanicGoesOutFirst) {
  auto layer = GzipHandler(9);
  ASSERT_TRUE(layer.has_value());
  Request r = httpserver::NewRequest("GET", "/");
  r.Header.Set("Accept-Encoding", "gzip");
  ResponseRecorder w;
  // Seven bytes are far below the minimum, so the text is still held when the exception leaves the
  // handler. It must arrive uncompressed, and the exception must still reach the caller.
  EXPECT_THROW((*layer)([](ResponseWriter& rw, Request&) {
    rw.Write("partial");
    throw lang::Panic("boom");
  })(w, r),
               lang::Panic);
  EXPECT_EQ(w.Body, "partial");
}

TEST(Gzip, LevelsOutsideTheCompressorsRangeAreRefused) {
  // Covers both ends of the accepted range plus -1; the refused list below takes the neighbours
  // -2, 0 and 10.
  for (int level : {-1, 1, 5, 9}) EXPECT_TRUE(GzipHandler(level).has_value()) << level;
  for (int level : {-2, 0, 10, 12}) {
    auto layer = GzipHandler(level);
    ASSERT_FALSE(layer.has_value()) << level;
    EXPECT_EQ(layer.error().Error(), "invalid compression level requested: " + std::to_string(level));
  }
}

}  // namespace
}  // namespace framework::core::api
