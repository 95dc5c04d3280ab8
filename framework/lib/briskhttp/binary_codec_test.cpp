/*
 * Checks the record format at byte level as well as by round trip. Records are encoded from
 * filled-in messages, examined at known offsets, then decoded into fresh objects. Others are built
 * by hand with le4 so that they can be truncated or carry oversized lengths, and the exact error
 * text is compared.
 */
#include "framework/lib/briskhttp/binary_codec.h"

#include <gtest/gtest.h>

#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp {
namespace {


// Builds length fields without the codec's own helper, so an error in that helper cannot hide
// itself: le4(5) is 05 00 00 00.
std::string le4(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

TEST(BinaryCodec, RequestRoundTripLeavesCredentialsOut) {
  Request req;
  req.SetRequestURI("https://es.local:9200/_bulk?refresh=true");
  req.Header.SetMethod("POST");
  req.Header.Set("Content-Type", "application/x-ndjson");
  req.Header.Set("Content-Encoding", "gzip");
  req.Header.Set("Authorization", "Basic dXNlcjpwYXNz");
  req.Header.Set("Proxy-Authorization", "Basic cHJveHk6cHc=");
  req.Header.Set("X-Opaque-Id", "42");
  req.SetBody("{\"index\":{}}\n");
  // The body given here differs from the one set on the request, which shows below that the
  // override is what gets stored.
  const std::string rec = OverrideBodyEncode(req, "failed items\n", true);

  EXPECT_EQ(req.Header.Peek("Content-Type"), "") << "encoding removes the content type";
  EXPECT_EQ(req.Header.Peek("Content-Encoding"), "gzip") << "skipping leaves the request alone";
  // The scheme field takes 4 + 5 = 9 bytes, so the method field starts at offset 9.
  EXPECT_EQ(rec.substr(0, 9), le4(5) + "https");
  EXPECT_EQ(rec.substr(9, 8), le4(4) + "POST");
  // One search covers both headers, because "Proxy-Authorization" contains this text too.
  EXPECT_EQ(rec.find("Authorization"), std::string::npos) << "no credentials in a stored record";
  EXPECT_EQ(rec.find("dXNlcjpwYXNz"), std::string::npos);
  EXPECT_EQ(rec.find("gzip"), std::string::npos);

  Request got;
  DecodeRequest(got, rec);
  EXPECT_TRUE(got.IsTLS());
  EXPECT_EQ(got.Header.Method(), "POST");
  EXPECT_EQ(got.Header.Peek("X-Opaque-Id"), "42");
  EXPECT_EQ(got.Header.Peek("Authorization"), "");
  EXPECT_EQ(got.Body(), "failed items\n");
  // The host was given only in the URL, so it survives through the Host line written into the
  // header block.
  EXPECT_EQ(got.PhantomURI().Host(), "es.local:9200");
  EXPECT_EQ(got.RequestURI(), req.RequestURI());
}

TEST(BinaryCodec, GetMethodField) {
  Request req;
  req.SetRequestURI("http://h/x");
  const std::string rec = EncodeRequest(req);
  EXPECT_EQ(rec.substr(0, 8), le4(4) + "http");
  // The explicit length of 7 is needed because the literal holds zero bytes, which would otherwise
  // end the string early.
  EXPECT_EQ(rec.substr(8, 7), std::string("\x03\x00\x00\x00GET", 7));
}

// "EOF" means the record ended exactly before a field, "unexpected EOF" that it ended inside one.
// The oversized row declares 104857601, one above the limit, and fails on the length alone without
// any block following it.
TEST(BinaryCodec, RequestDecodeFailures) {
  struct {
    const char* name;
    std::string rec;
    std::string want;
  } rows[] = {
      {"empty record", "", "EOF"},
      {"scheme shorter than declared", le4(10) + "http", "unexpected EOF"},
      {"length field cut", std::string("\x04\x00", 2), "unexpected EOF"},
      {"header block over the limit",
       le4(4) + "http" + le4(3) + "GET" + le4(1) + "/" + le4(104857601),
       "invalid byte length(>100MB): [[1 0 64 6]] [104857601] "},
      {"body shorter than declared",
       le4(4) + "http" + le4(3) + "GET" + le4(1) + "/" + le4(0) + le4(5) + "ab", "unexpected EOF"},
  };
  for (const auto& row : rows) {
    Request req;
    try {
      DecodeRequest(req, row.rec);
      // Reached only when decoding did not throw.
      ADD_FAILURE() << row.name << ": no panic";
    } catch (const lang::Panic& p) {
      ASSERT_TRUE(p.Error()) << row.name;
      EXPECT_EQ(p.Error().Error(), row.want) << row.name;
    }
  }
}

TEST(BinaryCodec, HeaderLinesWithExtraSeparatorAreSkipped) {
  const std::string block = "X-A: 1\nX-B: a: b\nbroken\nX-C: c:d\n";
  const std::string rec = le4(4) + "http" + le4(3) + "GET" + le4(1) + "/" + le4(block.size()) + block + le4(0);
  Request req;
  // Set before decoding so that the zero-length body in the record has something to leave in
  // place.
  req.SetBody("kept");
  DecodeRequest(req, rec);
  EXPECT_EQ(req.Header.Peek("X-A"), "1");
  EXPECT_EQ(req.Header.Peek("X-B"), "");
  EXPECT_EQ(req.Header.Peek("X-C"), "c:d");
  EXPECT_EQ(req.Body(), "kept") << "an empty body in the record keeps the body";
  EXPECT_FALSE(req.IsTLS());
}

TEST(BinaryCodec, ResponseRoundTrip) {
  Response resp;
  resp.SetStatusCode(404);
  resp.Header.Set("X-Trace", "t1");
  resp.SetBody("not here");
  const std::string rec = EncodeResponse(resp);
  // 404 is 0x194, stored highest byte first.
  EXPECT_EQ(rec.substr(rec.size() - 4), std::string("\x00\x00\x01\x94", 4));

  Response got;
  // A false error value means success.
  ASSERT_FALSE(DecodeResponse(got, rec));
  EXPECT_EQ(got.StatusCode(), 404);
  EXPECT_EQ(got.Header.Peek("X-Trace"), "t1");
  EXPECT_EQ(got.Body(), "not here");

  // Cutting two bytes leaves half a status and gives "unexpected EOF"; cutting four removes it
  // whole and gives "EOF".
  struct {
    const char* name;
    std::string rec;
    std::string want;
  } rows[] = {
      {"empty", "", "EOF"},
      {"status cut", rec.substr(0, rec.size() - 2), "unexpected EOF"},
      {"no status", rec.substr(0, rec.size() - 4), "EOF"},
      {"body shorter than declared", le4(0) + le4(100) + "abc", "unexpected EOF"},
  };
  for (const auto& row : rows) {
    Response r;
    lang::error err = DecodeResponse(r, row.rec);
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.Error(), row.want) << row.name;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
