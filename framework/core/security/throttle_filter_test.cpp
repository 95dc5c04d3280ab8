/*
 * Drives the throttle through a wrapped echo handler under a fake clock, so the 100 ms window is
 * stepped by hand, and checks RequestFingerprint on its own. Post builds a request, runs the
 * handle and returns the status, leaving the response in last_ and the body the handler read in
 * seen_. A refused request does not reach the handler, so seen_ then keeps its earlier value.
 */
#include "framework/core/security/throttle_filter.h"

#include <gtest/gtest.h>

#include "framework/core/api/options.h"
#include "framework/core/lang/clock.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;
namespace briskhttp = framework::lib::briskhttp;

std::string ReadAllBody(briskhttp::Reader& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = body.Read(std::span<char>(buf, sizeof buf));
    // Appended before the error check, so bytes that arrive together with the end marker are kept.
    out.append(buf, got.n);
    if (got.err) return out;
  }
}

class ThrottleTest : public ::testing::Test {
 protected:
  ThrottleTest() : clock_(lang::Time(std::chrono::seconds(1'700'000'000))) {
    api::HandlerOptions options;
    options.Features["fingerprint_throttle"] = true;
    handle_ = filter_.ApplyFilter("POST", "/echo", &options,
                                  [this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                         const api::router::Params&) {
                                    seen_ = ReadAllBody(*r.Body);
                                    w.Write(seen_);
                                  });
  }

  int Post(const std::string& body, const std::string& auth = "") {
    httpserver::Request r;
    r.Method = "POST";
    r.URL.Path = "/echo";
    r.RemoteAddr = "127.0.0.1:4000";
    if (!auth.empty()) r.Header.Set("Authorization", auth);
    r.Body = httpserver::BytesBody(body);
    httpserver::ResponseRecorder w;
    handle_(w, r, api::router::Params{});
    last_ = w.Body;
    return w.Code;
  }

  // Declared before the filter, so it is constructed first and destroyed last.
  lang::FakeClock clock_;
  FingerprintThrottleFilter filter_;
  api::router::Handle handle_;
  std::string seen_;
  std::string last_;
};

TEST_F(ThrottleTest, DuplicatesWithinTheWindowAreRefused) {
  EXPECT_EQ(Post("same"), 200);
  EXPECT_EQ(seen_, "same") << "the handler reads the spooled body";
  clock_.Advance(lang::Duration::Milliseconds(50));
  EXPECT_EQ(Post("same"), 429);
  EXPECT_EQ(last_, "Too many duplicate requests\n");
  EXPECT_EQ(Post("other"), 200) << "another body is another fingerprint";
  EXPECT_EQ(Post("same", "Bearer x"), 200) << "another Authorization is another fingerprint";
  // Now 120 ms after the admitted request but only 70 ms after the refused one: the pass below
  // shows that a refusal does not restart the window.
  clock_.Advance(lang::Duration::Milliseconds(70));
  EXPECT_EQ(Post("same"), 200) << "120 ms after the first";
}

TEST_F(ThrottleTest, LargeBodySpillsAndReadsBackWhole) {
  std::string big(3 << 20, 'x');
  // At three times the memory limit most of the body goes to the file. The marks sit 4097 bytes
  // apart ('a' at 0, 'p' at 4097), out of step with the 4096-byte and 32 KiB chunks, so lost or
  // swapped chunks would change the text and not just its length.
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(Post(big), 200);
  EXPECT_EQ(seen_.size(), big.size());
  EXPECT_TRUE(seen_ == big);
}

// The three requests differ in RemoteAddr alone; the last has no port, so its whole address is
// taken as the host.
TEST(RequestFingerprintTest, HostWithoutPortAndHexForm) {
  httpserver::Request a;
  a.RemoteAddr = "10.0.0.1:1111";
  httpserver::Request b;
  b.RemoteAddr = "10.0.0.1:2222";
  httpserver::Request c;
  c.RemoteAddr = "10.0.0.1";
  auto fa = RequestFingerprint(a), fb = RequestFingerprint(b), fc = RequestFingerprint(c);
  ASSERT_TRUE(fa && fb && fc);
  EXPECT_EQ(*fa, *fb) << "the port is not part of the client";
  EXPECT_EQ(*fa, *fc);
  EXPECT_EQ(fa->size(), 64u);
  EXPECT_EQ(fa->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace framework::core::security
