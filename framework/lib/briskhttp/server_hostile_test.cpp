// The server against peers that frame requests ambiguously, send bytes that
// do not belong in a request, or stall in the middle of one.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server.h"
#include "framework/lib/briskhttp/server_test_peer.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;
using testpeer::client;
using testpeer::echoPathAndBody;
using testpeer::get;
using testpeer::runningServer;

TEST(ServerHostile, RequestFramingFollowsTheRFC) {
  struct {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of the first answer; empty: not checked
  } rows[] = {
      {"two differing lengths",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!GET /x HTTP/1.1\r\n\r\n",
       400, "Error when parsing request"},
      {"a coding not known", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"a known coding not ending in chunked",
       "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi", 400,
       "Error when parsing request"},
      {"chunked then gzip", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
       ""},
      {"empty coding", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\nContent-Length: 2\r\n\r\nhi", 400, ""},
      {"coding in HTTP/1.0", "POST /a HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"coding with a length: chunked wins",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       200, "/a:hello"},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 31), 400,
       "Error when parsing request"},
      {"0x01 in the target", "GET /a\x01" "b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Error when parsing request"},
      {"DEL in the target", "GET /a\x7f" "b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Error when parsing request"},
      {"ESC in the target", "GET /a\x1b" "b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Error when parsing request"},
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Error when parsing request"},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Error when parsing request"},
      {"Host with two colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", 400, "Error when parsing request"},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "Error when parsing request"},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%zzb\r\n\r\n", 400, "Error when parsing request"},
  };
  runningServer rs;
  rs.s.Handler = echoPathAndBody;
  ASSERT_TRUE(rs.start());
  for (const auto& row : rows) {
    client cl(rs.addr);
    ASSERT_TRUE(cl.ok()) << row.name;
    cl.write(row.request);
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.StatusCode(), row.status) << row.name;
    if (!row.body.empty()) {
      EXPECT_EQ(resp.Body(), row.body) << row.name;
    }
    EXPECT_TRUE(resp.Header.ConnectionClose()) << row.name;
    // Whatever followed the first message is never served.
    EXPECT_TRUE(cl.closedQuietly()) << row.name;
  }
}

TEST(ServerHostile, FramingThatIsSoundKeepsTheConnection) {
  struct {
    const char* name;
    std::string request;
    std::string body;
  } rows[] = {
      {"the same length twice", "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       "/a:hi"},
      {"chunked in capitals", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "/a:hi"},
      {"Host with a port", "GET /a HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "/a:"},
      {"Host as an IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "/a:"},
  };
  runningServer rs;
  rs.s.Handler = echoPathAndBody;
  ASSERT_TRUE(rs.start());
  for (const auto& row : rows) {
    client cl(rs.addr);
    cl.write(row.request);
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.StatusCode(), 200) << row.name;
    EXPECT_EQ(resp.Body(), row.body) << row.name;
    cl.write(get("/next"));
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.Body(), "/next:") << row.name;
  }
}

// Connections that have not sent a whole request header hold no worker:
// with far more of them than workers, a new client is still served.
TEST(ServerHostile, StalledHeadersHoldNoWorker) {
  struct {
    const char* name;
    std::string sent;  // before stalling; after one served request when keep is set
    bool keep;
  } rows[] = {
      {"connect and say nothing", "", false},
      {"one byte", "G", false},
      {"half a header", "GET /a HTTP/1.1\r\nHost: t\r\nX-Slow: ", false},
      {"half of a second request", "GET /b HTTP/1.1\r\nHo", true},
  };
  for (const auto& row : rows) {
    runningServer rs;
    rs.s.Handler = echoPathAndBody;
    rs.s.MaxWorkers = 3;
    ASSERT_TRUE(rs.start());
    std::vector<std::unique_ptr<client>> stalled;
    // One arriving while every worker is still parking the one before is
    // refused (that is the cap); it is replaced until all are in.
    for (int tries = 0; stalled.size() < 12 && tries < 200; ++tries) {
      auto c = std::make_unique<client>(rs.addr);
      ASSERT_TRUE(c->ok()) << row.name;
      if (row.keep) {
        c->write(get("/first"));
        Response r;
        if (c->read(r) || r.StatusCode() != 200) continue;
      }
      c->write(row.sent);
      pollfd p{.fd = c->c->Fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) != 0) continue;
      stalled.push_back(std::move(c));
    }
    ASSERT_EQ(stalled.size(), 12u) << row.name;
    // A newcomer may meet a worker still busy with a stalled one's bytes:
    // it is served within a few tries.
    const bool served = testpeer::eventually([&] {
      client fresh(rs.addr);
      fresh.write(get("/fresh"));
      Response r;
      return !fresh.read(r) && r.StatusCode() == 200 && r.Body() == "/fresh:";
    });
    EXPECT_TRUE(served) << row.name;
    // The stalled ones still finish their requests.
    for (auto& c : stalled) {
      c->write(row.sent.empty() ? get("/late") : std::string("x: v\r\n\r\n"));
      Response r;
      lang::error rerr = c->read(r);
      ASSERT_FALSE(rerr) << row.name << " " << rerr.Error();
      EXPECT_NE(r.StatusCode(), 503) << row.name;
    }
  }
}

// A request header that stops coming is answered once ReadTimeout from its
// first byte has passed, however it was split.
TEST(ServerHostile, StalledHeaderTimesOutFromItsFirstByte) {
  runningServer rs;
  rs.s.Handler = echoPathAndBody;
  rs.s.ReadTimeout = lang::Duration::Milliseconds(300);
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write("GET /a HTTP/1.1\r\n");
  // Trickled bytes do not push the deadline on.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    cl.write("X");
  }
  const std::string got = cl.readAll();
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
}

// Shutdown ends connections stalled in the middle of a request header as
// it ends idle ones, instead of waiting for them to finish.
TEST(ServerHostile, ShutdownClosesStalledHeaders) {
  struct {
    const char* name;
    bool servedBefore;
  } rows[] = {
      {"first request", false},
      {"later request", true},
  };
  for (const auto& row : rows) {
    runningServer rs;
    rs.s.Handler = echoPathAndBody;
    ASSERT_TRUE(rs.start());
    client cl(rs.addr);
    if (row.servedBefore) {
      cl.write(get("/first"));
      Response r;
      ASSERT_FALSE(cl.read(r)) << row.name;
    }
    cl.write("G");
    std::this_thread::sleep_for(100ms);
    std::atomic<bool> done{false};
    std::jthread stopper([&] {
      rs.stop();
      done = true;
    });
    // A fresh connection counts as idle after a grace of a few seconds; a
    // stalled one must not keep the server up until it is written.
    EXPECT_TRUE(testpeer::eventually([&] { return done.load(); }, 1500)) << row.name;
    cl.readAll();
  }
}

TEST(ServerHostile, ConnectionsPastTheWorkerCapGet503AndServingGoesOn) {
  runningServer rs;
  std::atomic<int> inHandler{0};
  std::atomic<bool> release{false};
  rs.s.Handler = [&](RequestCtx* ctx) {
    if (ctx->Path() == "/hold") {
      ++inHandler;
      while (!release) std::this_thread::sleep_for(5ms);
    }
    echoPathAndBody(ctx);
  };
  rs.s.MaxWorkers = 2;
  ASSERT_TRUE(rs.start());
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<client>(rs.addr));
    held.back()->write(get("/hold"));
  }
  ASSERT_TRUE(testpeer::eventually([&] { return inHandler.load() == 2; }));
  // Every worker is busy: a new connection is refused at once.
  bool refused = testpeer::eventually([&] {
    client extra(rs.addr);
    Response r;
    return !extra.read(r) && r.StatusCode() == 503;
  });
  EXPECT_TRUE(refused);
  release = true;
  for (auto& c : held) {
    Response r;
    ASSERT_FALSE(c->read(r));
    EXPECT_EQ(r.StatusCode(), 200);
  }
  EXPECT_TRUE(testpeer::eventually([&] {
    client later(rs.addr);
    later.write(get("/later"));
    Response r;
    return !later.read(r) && r.Body() == "/later:";
  }));
}

// A handler that answers with a timeout leaves the connection serving: the
// context it used goes back and is used again without carrying the timeout
// on.
TEST(ServerHostile, TimeoutAnswersReleaseTheirContext) {
  runningServer rs;
  rs.s.Handler = [](RequestCtx* ctx) {
    if (ctx->Path() == "/slow") {
      ctx->TimeoutError("too slow");
      return;
    }
    echoPathAndBody(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  const std::string body(256 * 1024, 'b');
  for (int i = 0; i < 20; ++i) {
    const bool slow = i % 2 == 0;
    cl.write("POST " + std::string(slow ? "/slow" : "/fast") +
             " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Response r;
    lang::error rerr = cl.read(r);
    ASSERT_FALSE(rerr) << i << " " << rerr.Error();
    if (slow) {
      EXPECT_EQ(r.StatusCode(), 408) << i;
      EXPECT_EQ(r.Body(), "too slow") << i;
    } else {
      EXPECT_EQ(r.StatusCode(), 200) << i;
      EXPECT_EQ(r.Body().size(), body.size() + 6) << i;
    }
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp

namespace framework::lib::briskhttp {
namespace {

// A keep-alive request that arrives after the last one's ReadTimeout ran
// out, but within IdleTimeout, is served: its wait is measured afresh.
TEST(ServerHostile, NextRequestAfterTheLastReadTimeoutIsServed) {
  runningServer rs;
  rs.s.Handler = echoPathAndBody;
  rs.s.ReadTimeout = lang::Duration::Milliseconds(200);
  rs.s.IdleTimeout = lang::Duration::Seconds(10);
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  for (const char* path : {"/one", "/two", "/three"}) {
    cl.write(get(path));
    Response r;
    lang::error err = cl.read(r);
    ASSERT_FALSE(err) << path << " " << err.Error();
    EXPECT_EQ(r.Body(), std::string(path) + ":") << path;
    std::this_thread::sleep_for(400ms);
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
