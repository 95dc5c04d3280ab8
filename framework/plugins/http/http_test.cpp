/*
 * Checks the HTTP processor against a real peer process that records the requests it gets. The
 * fixture starts the peer once for the suite and clears its record before each test; a test builds
 * a processor from YAML, runs Process on a context holding a batch, and compares what the peer
 * recorded. Failures are checked through the text of the raised panic. The last two tests need no
 * peer and cover the masking of logged requests and the escaping of path segments.
 */
#include "framework/plugins/http/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/core/lang/json.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/url_escape.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/plugins/queue/consumer/consumer.h"

namespace framework::plugins::http {
namespace {

namespace util = framework::core::util;
namespace queue = framework::core::queue;
namespace brisk = framework::lib::briskhttp;
using util::testing::PanicText;

// Wraps the messages with the consumer's own function, because the processor only accepts a value
// carrying that type mark; a plain list would be refused as a wrong type.
lang::Value BatchValue(std::vector<queue::Message> messages) {
  return framework::plugins::queue::consumer::MessagesValue(
      std::make_shared<const std::vector<queue::Message>>(std::move(messages)));
}

struct Recorded {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
};

// tests/peers/http_recording_peer.py, started for the test suite.
class HTTPProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<util::testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/http_recording_peer.py"});
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    // Without a running peer the tests have nothing to talk to, so this requirement comes before
    // the first call.
    RUVO_REQUIRE_PEER(peer_->port() != 0) << "python3 peer did not start";
    // The peer outlives the single test, so requests of an earlier test would otherwise be counted
    // in this one.
    Call("DELETE", "/_recorded");
  }
  static std::string Peer() { return "127.0.0.1:" + std::to_string(peer_->port()); }
  // A port that was just found free, so a connection to it is expected to be refused.
  static std::string Closed() { return "127.0.0.1:" + std::to_string(util::testing::FreePort()); }

  static std::string Call(const std::string& method, const std::string& path) {
    static brisk::Client client;
    brisk::Request req;
    brisk::Response resp;
    req.SetRequestURI("http://" + Peer() + path);
    req.Header.SetMethod(method);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(client.DoTimeout(req, resp, lang::Duration::Seconds(10)), nullptr);
    return std::string(resp.Body());
  }
  static std::vector<Recorded> Requests() {
    std::vector<Recorded> out;
    auto list = lang::json::Parse(Call("GET", "/_recorded"));
    EXPECT_TRUE(list.has_value());
    for (const lang::Value& r : list->AsList()) {
      Recorded rec{r.Find("method")->AsString(), r.Find("path")->AsString(), r.Find("body")->AsString(), {}};
      for (const auto& [k, v] : r.Find("headers")->AsMap()) rec.headers[k] = v.AsString();
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Goes through New, not the constructor, so the defaults and the checks for absent sections are
  // tested as well.
  static pipeline::ProcessorPtr Make(const std::string& yaml) {
    auto tree = config::NewConfigWithYAML(yaml, "http.yml");
    EXPECT_TRUE(tree.has_value()) << yaml;
    auto p = New(*tree);
    EXPECT_TRUE(p.has_value()) << yaml;
    return *p;
  }
  static lang::Value Batch(const std::vector<std::string>& bodies) {
    std::vector<queue::Message> messages;
    for (const auto& b : bodies) {
      queue::Message m;
      m.Data = b;
      messages.push_back(std::move(m));
    }
    return BatchValue(std::move(messages));
  }

  // Static because the suite-wide setup and teardown are static and one peer serves all tests of
  // the fixture.
  static inline std::unique_ptr<util::testing::ChildProcess> peer_;
};

TEST_F(HTTPProcessorTest, RefusingHostIsSkippedAndEachBodyArrivesOnce) {
  const std::string closed = Closed();
  // The dead host comes first, so each of the three messages fails there once and then reaches the
  // peer. Three recorded requests show that moving on neither loses nor doubles a message.
  auto p = Make("method: POST\npath: /in\nhosts: [\"" + closed + "\", \"" + Peer() + "\"]");
  auto log = util::testing::LogCapture::Install();
  pipeline::Context ctx;
  ctx.Set("messages", Batch({"one", "two", "three"}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  std::vector<Recorded> got = Requests();
  ASSERT_EQ(got.size(), 3u);
  const char* want[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].body, want[i]) << i;
    EXPECT_EQ(got[i].method, "POST") << i;
    EXPECT_EQ(got[i].path, "/in") << i;
    EXPECT_EQ(got[i].headers["user-agent"], "reverse_proxy") << i;
    EXPECT_EQ(got[i].headers.count("authorization"), 0u) << i;
  }
  // Each failed host leaves an error line that starts with its address.
  EXPECT_TRUE(log->HasPrefix(lang::log::Level::Error, closed + ","));
}

TEST_F(HTTPProcessorTest, BodiesFromTheThresholdOnAreGzipped) {
  auto p = Make("method: POST\ncompress: true\nhosts: [\"" + Peer() + "\"]");
  pipeline::Context ctx;
  // One body just below the default threshold of 1024 and one exactly on it. The small one goes
  // first and must arrive without a content encoding.
  ctx.Set("messages", Batch({std::string(1023, 'a'), std::string(1024, 'b')}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  std::vector<Recorded> got = Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, std::string(1023, 'a'));
  EXPECT_EQ(got[0].headers.count("content-encoding"), 0u);
  // The recorded body is the plain text although the header says gzip, so the peer unpacks before
  // recording. The content length below is what shows that fewer bytes travelled.
  EXPECT_EQ(got[1].body, std::string(1024, 'b'));
  EXPECT_EQ(got[1].headers["content-encoding"], "gzip");
  EXPECT_LT(std::stoi(got[1].headers["content-length"]), 1024);
}

TEST_F(HTTPProcessorTest, PathVariablesComeFromTheContextAsOneSegment) {
  auto p = Make("method: PUT\npath: /q/$[[queue_name]]/x\nhosts: [\"" + Peer() + "\"]");
  struct Row {
    // In the second row the slashes and the question mark are escaped while the dots inside the
    // value stay. In the third the whole value is "..", which is escaped so that it cannot climb a
    // level in the path.
    std::string value, want;
  } rows[] = {{"events", "/q/events/x"}, {"a/../b?c", "/q/a%2F..%2Fb%3Fc/x"}, {"..", "/q/%2E%2E/x"}};
  for (const Row& row : rows) {
    Call("DELETE", "/_recorded");
    pipeline::Context ctx;
    ctx.Set("queue_name", row.value);
    ctx.Set("messages", Batch({"m"}));
    EXPECT_EQ(p->Process(&ctx), nullptr) << row.value;
    std::vector<Recorded> got = Requests();
    ASSERT_EQ(got.size(), 1u) << row.value;
    EXPECT_EQ(got[0].path, row.want) << row.value;
  }
  pipeline::Context missing;
  missing.Set("messages", Batch({"m"}));
  // No queue_name is set here, so the lookup error of the template surfaces as a panic; only the
  // start of its text is compared.
  EXPECT_EQ(PanicText([&] { p->Process(&missing); }).rfind("unexpected error: ", 0), 0u);
}

TEST_F(HTTPProcessorTest, RefusedStatusRaisesWithoutTryingTheNextHost) {
  struct Row {
    std::string settings;
    std::string want;
  } rows[] = {
      {"path: /status/404\nhosts: [\"" + Peer() + "\", \"" + Peer() + "\"]",
       "http request validated failed, status code: 404, req content length 1, resp content length 2"},
      {"path: /status/201\nvalid_status_code: [200]\nhosts: [\"" + Peer() + "\"]",
       "http request validated failed, status code: 201, req content length 1, resp content length 2"},
      {"hosts: []", "http request failed, status code: 0, req content length 0, resp content length 0"},
  };
  for (const Row& row : rows) {
    Call("DELETE", "/_recorded");
    auto p = Make("method: POST\n" + row.settings);
    pipeline::Context ctx;
    ctx.Set("messages", Batch({"a", "b"}));
    EXPECT_EQ(PanicText([&] { p->Process(&ctx); }), row.want) << row.settings;
    // With two messages, and two hosts in the first row, one request at most shows that neither
    // the next host nor the next message was tried after the refusal.
    EXPECT_LE(Requests().size(), 1u) << row.settings;
  }
}

TEST_F(HTTPProcessorTest, BasicAuthAndConfiguredUserAgent) {
  auto p = Make("method: POST\nhosts: [\"" + Peer() + "\"]\nheaders: {User-Agent: mine}\n"
                "basic_auth: {username: u, password: p}");
  pipeline::Context ctx;
  ctx.Set("messages", Batch({"x"}));
  EXPECT_EQ(p->Process(&ctx), nullptr);
  std::vector<Recorded> got = Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["authorization"], "Basic dTpw");
  // The configured header wins over the client's name, which the first test sees as the default.
  EXPECT_EQ(got[0].headers["user-agent"], "mine");
}

TEST_F(HTTPProcessorTest, NothingToSend) {
  auto p = Make("hosts: [\"" + Peer() + "\"]");
  // Three cases that look alike: no key at all and an empty batch both succeed without a request,
  // while a value of another type under the key raises.
  pipeline::Context missing;
  EXPECT_EQ(p->Process(&missing), nullptr);
  pipeline::Context empty;
  empty.Set("messages", Batch({}));
  EXPECT_EQ(p->Process(&empty), nullptr);
  EXPECT_TRUE(Requests().empty());
  pipeline::Context wrong;
  wrong.Set("messages", 3);
  EXPECT_EQ(PanicText([&] { p->Process(&wrong); }), "interface conversion: interface {} is int, not []queue.Message");
}

TEST_F(HTTPProcessorTest, SendingRateIsBounded) {
  auto p = Make("method: POST\nmax_sending_qps: 5\nhosts: [\"" + Peer() + "\"]");
  // After the first five, 15 messages at 5 per second take 3 seconds; the limit checked below
  // leaves 100 ms of slack.
  std::vector<std::string> bodies(20, "r");
  pipeline::Context ctx;
  ctx.Set("messages", Batch(bodies));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Process(&ctx), nullptr);
  // 5 right away from the full bucket, then 15 at 5 per second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(Requests().size(), 20u);
}

TEST(HTTPProcessorTextTest, CredentialHeadersAreMaskedInLogs) {
  // Covers the fixed names as well as the partial matches, such as api_key through "key". The last
  // line sits after the blank line and must survive, since it belongs to the body.
  const std::string text =
      "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nProxy-Authorization: Basic x\r\n"
      "Cookie: s=1\r\nX-Api-Token: t\r\nX-Secret-Value: s\r\napi_key: k\r\nContent-Type: text/plain\r\n\r\n"
      "Authorization: in the body";
  EXPECT_EQ(internal::MaskedRequestText(text),
            "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: *****\r\nProxy-Authorization: *****\r\n"
            "Cookie: *****\r\nX-Api-Token: *****\r\nX-Secret-Value: *****\r\napi_key: *****\r\n"
            "Content-Type: text/plain\r\n\r\nAuthorization: in the body");
}

TEST(HTTPProcessorTextTest, PathSegmentEscaping) {
  struct Row {
    // A value of one or two dots is escaped because it would be read as a path step, while three
    // dots have no such meaning. The characters = & : @ may stand in a segment and stay.
    std::string in, want;
  } rows[] = {{"plain-1_a.b~c", "plain-1_a.b~c"}, {"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25"},
              {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"k=v&x:y@z", "k=v&x:y@z"}};
  for (const Row& row : rows) EXPECT_EQ(util::EscapeSegment(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace framework::plugins::http
