/*
 * Runs real transfers against a small HTTP server inside the test process. A test gives the server
 * a function that turns a request head into raw response bytes, builds a request whose callback
 * gathers the body in a local string, performs it and compares the outcome, the bytes and at times
 * what the server saw. That function runs on the server's connection threads, so what it captures
 * is declared before the server. The hosts named are loopback ones, so the tests need no network.
 */
#include "framework/lib/curlcore/curlcore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/util/testing/scoped_env.h"

namespace curlcore = framework::lib::curlcore;
namespace lang = framework::core::lang;

namespace {

// A loopback HTTP/1.1 server answering each request with what `answer`
// gives for its head ("GET /path ...\r\nHeaders"); one thread per
// connection, keep-alive honoured. Counts the connections it accepted.
class CoreTestServer {
 public:
  using Answer = std::function<std::string(const std::string& head, int port)>;
  explicit CoreTestServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left zero, so the kernel picks a free one and tests can run side by side;
    // getsockname below reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started once the socket listens and port_ is set, since the threads read both. A client that
    // connects earlier simply waits in the listen queue.
    accept_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~CoreTestServer() {
    // The accept thread is joined first, so that it can add no connection while the list is being
    // cleared.
    accept_.request_stop();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c.request_stop();
    conns_.clear();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }
  // Recorded before the answer is made, so after a transfer has ended this is its own request
  // (without the blank line).
  std::string LastHead() {
    std::lock_guard lock(mu_);
    return last_head_;
  }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at a time, because a plain accept would block and never notice the stop
      // request.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c](std::stop_token s) { Serve(s, c); });
    }
  }
  // Gathers bytes until a whole request is in, answers it and goes on with the same connection.
  // Bytes beyond that request stay in the buffer as the start of the next one.
  void Serve(std::stop_token stop, int c) {
    std::string in;
    char buf[4096];
    while (!stop.stop_requested()) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end);
        size_t body = 0;
        if (size_t at = head.find("Content-Length: "); at != std::string::npos) body = std::stoul(head.substr(at + 16));
        // With the head ending at 60 and a body of 3, the request takes 60 + 4 + 3 = 67 bytes;
        // with fewer in hand it reads on.
        if (in.size() < end + 4 + body) goto more;
        in.erase(0, end + 4 + body);
        {
          std::lock_guard lock(mu_);
          last_head_ = head;
        }
        std::string out = answer_(head, port_);
        // Promises 100 bytes but sends 2 and keeps the connection open, so the client waits for
        // the rest until something on its side ends the transfer.
        if (out == "STALL") {
          const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab";
          (void)!::write(c, part.data(), part.size());
          while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        }
        (void)!::write(c, out.data(), out.size());
        continue;
      }
    more:
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  // Guards last_head_ and conns_, which several threads touch.
  std::mutex mu_;
  std::string last_head_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// The extra text must be whole header lines, each with its own line end, because the blank line
// follows it directly.
std::string Reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// For "GET /a HTTP/1.1" the spaces are at 3 and 6, so it takes 2 characters from 4: "/a".
std::string PathOf(const std::string& head) {
  size_t a = head.find(' ');
  size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

// The callback holds a reference to the string, which must outlive the transfer. It only appends,
// so a test that reuses one string for several requests clears it in between when it compares the
// content.
curlcore::Request Collecting(const std::string& url, std::string& body) {
  curlcore::Request req;
  req.url = url;
  req.on_body = [&body](int, std::string_view piece) {
    body.append(piece);
    return curlcore::BodyAction::kTake;
  };
  return req;
}

TEST(CurlCore, BodyCapDeclaredAndUndeclared) {
  CoreTestServer server([](const std::string& head, int) {
    const std::string big(5000, 'x');
    if (PathOf(head) == "/declared") return Reply(big);
    // Chunked: no length to refuse up front, so the cap is counted.
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n") + big + "\r\n0\r\n\r\n";
  });
  struct Case {
    const char* path;
    int64_t cap;
    curlcore::Code want;
  } cases[] = {
      {"/declared", 4096, curlcore::Code::kTooLarge},
      {"/chunked", 4096, curlcore::Code::kTooLarge},
      {"/declared", 5000, curlcore::Code::kOK},
      {"/chunked", curlcore::kNoBodyCap, curlcore::Code::kOK},
  };
  for (const Case& c : cases) {
    std::string body;
    curlcore::Request req = Collecting(server.url(c.path), body);
    req.max_body = c.cap;
    curlcore::Outcome out = curlcore::Perform(req);
    EXPECT_EQ(out.code, c.want) << c.path << " cap " << c.cap << ": " << out.message;
    // A lifted cap is -1, so the body's own 5000 bytes are the bound there. A refused transfer may
    // have delivered some pieces, but not beyond its cap.
    EXPECT_LE(static_cast<int64_t>(body.size()), c.cap < 0 ? 5000 : c.cap) << c.path;
  }
}

TEST(CurlCore, AddressRuleOfTheRequestOrItsContext) {
  CoreTestServer server([](const std::string&, int) { return Reply("reached"); });
  const curlcore::AddressRule refuse = [](std::string_view) { return false; };
  const curlcore::AddressRule admit = [](std::string_view ip) { return ip == "127.0.0.1"; };
  const lang::Context carrying = lang::WithValue(lang::Background(), curlcore::kAddressRule, refuse);
  struct Case {
    const char* name;
    curlcore::AddressRule own;
    lang::Context context;
    bool reached;
  } cases[] = {
      {"no rule", nullptr, lang::Background(), true},
      {"own rule refuses", refuse, lang::Background(), false},
      {"own rule admits", admit, lang::Background(), true},
      {"context rule refuses", nullptr, carrying, false},
      {"own rule over the context's", admit, carrying, true},
      {"empty rule lifts the outer one", nullptr, lang::WithValue(carrying, curlcore::kAddressRule, curlcore::AddressRule()),
       true},
  };
  for (const Case& c : cases) {
    std::string body;
    curlcore::Request req = Collecting(server.url("/"), body);
    // A null rule in the table becomes an empty function here, which counts as having none, so the
    // context's rule decides.
    req.allow_address = c.own;
    req.context = &c.context;
    curlcore::Outcome out = curlcore::Perform(req);
    // Success and the body are checked as one value: a refused address must not yield both,
    // whatever code the failure has.
    EXPECT_EQ(out.code == curlcore::Code::kOK && body == "reached", c.reached) << c.name << ": " << out.message;
  }
}

TEST(CurlCore, ContextEndsAStalledTransfer) {
  CoreTestServer server([](const std::string&, int) { return std::string("STALL"); });
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  std::string body;
  curlcore::Request req = Collecting(server.url("/"), body);
  req.context = &ctx;
  const auto start = std::chrono::steady_clock::now();
  curlcore::Outcome out = curlcore::Perform(req);
  EXPECT_EQ(out.code, curlcore::Code::kCanceled) << out.message;
  // The margin is wide for slow machines; the server itself would hold the transfer until it is
  // destroyed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The context's deadline bounds a Perform too and reads as the context's
  // end; the request's own limit reads as a time-out.
  auto [timed, release] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(100));
  // One deadline serves all five rounds: the first runs into it after about 100 ms, the others
  // start when it has already passed and must give the same code.
  for (int i = 0; i < 5; ++i) {
    curlcore::Request late = Collecting(server.url("/"), body);
    late.context = &timed;
    EXPECT_EQ(curlcore::Perform(late).code, curlcore::Code::kCanceled);
  }
  release();
  curlcore::Request own = Collecting(server.url("/"), body);
  own.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(curlcore::Perform(own).code, curlcore::Code::kTimeout);
}

TEST(CurlCore, OnlyHttpAndNoCredentialsToAnotherHost) {
  CoreTestServer server([](const std::string& head, int port) {
    const std::string path = PathOf(head);
    if (path == "/to-file") return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
    if (path == "/to-other-host") {
      return "HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(port) +
             "/landed\r\nContent-Length: 0\r\n\r\n";
    }
    // The answer tells the client whether its credentials arrived at the last hop.
    return Reply(head.find("Authorization:") != std::string::npos ? "with credentials" : "without credentials");
  });
  std::string body;
  curlcore::Request file = Collecting("file:///etc/passwd", body);
  EXPECT_EQ(curlcore::Perform(file).code, curlcore::Code::kFailed);
  EXPECT_EQ(body, "");

  curlcore::Request redirect = Collecting(server.url("/to-file"), body);
  // Following must be on for this to test the scheme: at zero the 302 itself would be the answer
  // and the transfer would succeed.
  redirect.max_redirects = 5;
  EXPECT_EQ(curlcore::Perform(redirect).code, curlcore::Code::kFailed);
  EXPECT_EQ(body, "");

  curlcore::Request other = Collecting(server.url("/to-other-host"), body);
  other.max_redirects = 5;
  other.headers = {"Authorization: Bearer secret"};
  curlcore::Outcome out = curlcore::Perform(other);
  ASSERT_EQ(out.code, curlcore::Code::kOK) << out.message;
  EXPECT_EQ(body, "without credentials");

  // Not followed: the redirect is the answer, its target told.
  body.clear();
  curlcore::Request kept = Collecting(server.url("/to-other-host"), body);
  out = curlcore::Perform(kept);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.redirect_url, "http://localhost:" + std::to_string(server.port()) + "/landed");
}

TEST(CurlCore, ProxySettings) {
  CoreTestServer server([](const std::string&, int) { return Reply("direct"); });
  // A proxy in the environment that refuses every connection.
  framework::core::util::testing::ScopedEnv env("http_proxy", "http://127.0.0.1:1");
  framework::core::util::testing::ScopedEnv no("no_proxy", nullptr);
  framework::core::util::testing::ScopedEnv noUpper("NO_PROXY", nullptr);
  std::string body;
  curlcore::Request fromEnv = Collecting(server.url("/"), body);
  EXPECT_EQ(curlcore::Perform(fromEnv).code, curlcore::Code::kFailed);
  curlcore::Request none = Collecting(server.url("/"), body);
  none.proxy = "";
  EXPECT_EQ(curlcore::Perform(none).code, curlcore::Code::kOK);
  EXPECT_EQ(body, "direct");
  body.clear();
  curlcore::Request bypass = Collecting(server.url("/"), body);
  bypass.proxy = "http://127.0.0.1:1";
  // The proxy is the refusing port again, so success shows that the host was reached directly.
  bypass.no_proxy = "127.0.0.1";
  EXPECT_EQ(curlcore::Perform(bypass).code, curlcore::Code::kOK);
  EXPECT_EQ(body, "direct");
}

TEST(CurlCore, MethodsBodiesAndSharedConnections) {
  CoreTestServer server([](const std::string& head, int) {
    return Reply(head.substr(0, head.find(' ')) + " " + (head.find("Expect:") == std::string::npos ? "" : "expect"));
  });
  curlcore::Share share;
  struct Case {
    const char* method;
    bool send;
    bool stream;
    const char* want;
  } cases[] = {
      {"GET", false, false, "GET "},       {"DELETE", false, false, "DELETE "}, {"POST", true, false, "POST "},
      {"PATCH", true, false, "PATCH "},    {"PUT", false, true, "PUT "},        {"POST", false, true, "POST "},
  };
  for (const Case& c : cases) {
    std::string body;
    curlcore::Request req = Collecting(server.url("/"), body);
    req.method = c.method;
    req.share = &share;
    req.send_body = c.send;
    req.body = "abc";
    std::string left = "streamed";
    if (c.stream) {
      // Hands out at most n bytes and removes them from the string; once that is empty it returns
      // 0, which ends the body.
      req.read_body = [&left](char* buf, size_t n) {
        const size_t k = std::min(n, left.size());
        left.copy(buf, k);
        left.erase(0, k);
        return static_cast<int64_t>(k);
      };
      // The length of "streamed". A known size is what lets the upload carry the Content-Length
      // checked below.
      req.body_size = 8;
    }
    curlcore::Outcome out = curlcore::Perform(req);
    ASSERT_EQ(out.code, curlcore::Code::kOK) << c.method << ": " << out.message;
    EXPECT_EQ(body, c.want) << c.method;
    if (c.send || c.stream) {
      EXPECT_NE(server.LastHead().find("Content-Length: "), std::string::npos) << c.method;
    }
  }
  // Six transfers over one connection also need each request body to be read to its last byte, or
  // the next head would be misread.
  EXPECT_EQ(server.accepted(), 1) << "transfers of one share reuse its connection";
}

TEST(CurlCore, StreamPausesAndResumes) {
  const std::string big(200000, 'y');
  CoreTestServer server([&big](const std::string&, int) { return Reply(big); });
  curlcore::Request req;
  req.url = server.url("/");
  req.max_body = curlcore::kNoBodyCap;
  std::string got;
  bool hold = true;
  int pauses = 0;
  req.on_body = [&](int status, std::string_view piece) {
    EXPECT_EQ(status, 200);
    if (hold) {
      hold = false;
      ++pauses;
      return curlcore::BodyAction::kPause;
    }
    got.append(piece);
    // Set after each piece taken, so the next one is held back once as long as fewer than 100000
    // bytes are in. With pieces of 16000 bytes, the first and the six after it are paused, and
    // none once 112000 are in.
    hold = got.size() < 100000;  // pause once more midway
    return curlcore::BodyAction::kTake;
  };
  curlcore::Stream stream(req);
  ASSERT_TRUE(stream.Start());
  // The bound turns a transfer that never finishes into a failed check instead of a hanging test.
  for (int rounds = 0; !stream.Done() && rounds < 10000; ++rounds) {
    stream.Perform();
    stream.Resume();
    if (!stream.Done()) stream.Wait(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stream.Done());
  EXPECT_EQ(stream.Result().code, curlcore::Code::kOK) << stream.Result().message;
  EXPECT_GE(pauses, 2);
  EXPECT_EQ(got, big) << "paused bytes come again, none lost or doubled";
  stream.Waker()();  // harmless after the end, and after the stream is gone
}

}  // namespace
