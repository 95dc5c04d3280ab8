/*
 * Runs HostClient and Client against small Python servers started as child processes, and checks
 * both the results of calls and how many connections or host clients are left afterwards. Two
 * fixtures start one peer per suite and keep its port; their tests build requests for that port
 * and read the outcome from the response, the error and ConnsCount(). Several tests depend on
 * time: the peer's /sleep paths hold a connection for a known span while a second call competes
 * for it. The last test needs no peer, because a Transport function does the exchange.
 */
#include "framework/lib/briskhttp/host_client.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/redirect.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"

namespace framework::lib::briskhttp {

class ClientTestPeer {
 public:
  // The entries of both maps are added up under one lock, so a host client added or dropped by
  // another thread cannot be counted halfway. Tests poll this while the client's cleaner runs.
  static size_t Hosts(Client& c) {
    std::lock_guard lock(c.mLock_);
    return c.m_.size() + c.ms_.size();
  }
};

namespace {

using namespace std::chrono_literals;
namespace util = ::framework::core::util;

// Starts tests/peers/<args[0]> with the other arguments; gives the port it
// prints first, 0 when it did not start.
int startPeer(std::unique_ptr<util::testing::ChildProcess>& peer, std::vector<std::string> args) {
  // args must hold at least the script name. {"a.py", "--mode", "x"} becomes {"python3", "<source
  // dir>/tests/peers/a.py", "--mode", "x"}: the name is made a full path first, since the insert
  // below shifts it to index 1.
  args[0] = std::string(RUVO_SOURCE_DIR) + "/tests/peers/" + args[0];
  args.insert(args.begin(), "python3");
  // The caller's pointer owns the process, so it must be kept for as long as the port is in use.
  peer = std::make_unique<util::testing::ChildProcess>(std::move(args));
  return peer->port();
}

// tests/peers/http_keepalive_peer.py, started for the test suite.
class HostClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { port_ = startPeer(peer_, {"http_keepalive_peer.py"}); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    // Checked before each test, not once in SetUpTestSuite, so that no test goes on to talk to
    // port 0.
    RUVO_REQUIRE_PEER(port_ != 0) << "python3 peer did not start";
  }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(port_); }
  static void Prepare(Request& req, std::string_view path) {
    // Tests pass the same request in again and again; the reset keeps settings of the previous
    // call out of the next one.
    req.Reset();
    req.SetRequestURI("http://" + Addr() + std::string(path));
  }

  // Static because SetUpTestSuite has no fixture object: the tests of the suite share one process
  // and one port.
  static inline std::unique_ptr<util::testing::ChildProcess> peer_;
  static inline int port_ = 0;
};

TEST_F(HostClientTest, KeepAliveReusesOneConnection) {
  HostClient hc;
  hc.Addr = Addr();
  Request req;
  Response resp;
  // The peer answers /port with the client port it sees. A new connection would normally come from
  // another port, so 200 calls over one connection leave a single entry here.
  std::set<std::string> ports;
  for (int i = 0; i < 200; ++i) {
    Prepare(req, "/port");
    lang::error err = hc.DoTimeout(req, resp, lang::Duration::Seconds(5));
    ASSERT_FALSE(err) << "call " << i << ": " << err.Error();
    ASSERT_EQ(resp.StatusCode(), 200) << i;
    ports.insert(std::string(resp.Body()));
  }
  EXPECT_EQ(ports.size(), 1u) << "every call used the same client port";
  EXPECT_EQ(hc.ConnsCount(), 1);
  EXPECT_EQ(hc.PendingRequests(), 0);

  // A server that asks to close: the connection is not kept.
  Prepare(req, "/close");
  ASSERT_FALSE(hc.Do(req, resp));
  EXPECT_EQ(resp.Body(), "bye");
  EXPECT_EQ(hc.ConnsCount(), 0);
  // Called with no connection left, so it also covers closing an empty pool.
  hc.CloseIdleConnections();
}

TEST_F(HostClientTest, ReadBufferSizeHoldsWithPooledReaders) {
  // The answer's header block (about 130 bytes) does not fit a 64-byte
  // reader; a pooled default-size reader must not be used in its place.
  struct {
    const char* name;
    int readBufferSize;
    std::string wantErrPrefix;  // "" = success
  } rows[] = {
      {"default size", 0, ""},
      {"64 bytes", 64, "error when reading response headers: small read buffer. Increase ReadBufferSize."},
      {"default size again", 0, ""},
  };
  Client c;  // shares its pools between the two host clients below
  for (const auto& row : rows) {
    Client* cp = &c;
    Client small;
    // Rows with size 0 go through c, which lives for the whole loop; the 64-byte row goes through
    // a Client that exists for that row only.
    if (row.readBufferSize != 0) {
      small.ReadBufferSize = row.readBufferSize;
      cp = &small;
    }
    Request req;
    Response resp;
    Prepare(req, "/port");
    lang::error err = cp->DoTimeout(req, resp, lang::Duration::Seconds(5));
    if (row.wantErrPrefix.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.Error();
    } else {
      ASSERT_TRUE(err) << row.name;
      // rfind with position 0 can match only at the start of the text, so this is a prefix test;
      // whatever follows the prefix in the message is left unchecked.
      EXPECT_EQ(err.Error().rfind(row.wantErrPrefix, 0), 0u) << row.name << ": " << err.Error();
    }
  }
}

// The first call holds the only connection for about 400 ms, and the rows vary which limit of the
// second call ends first. With 3 s of waiting and 5 s for the request it gets the connection after
// about 400 ms. With 100 ms of waiting the pool gives up first, hence "no free connections". With
// 100 ms for the request the call's own limit comes first, hence "timeout".
TEST_F(HostClientTest, MaxConnsBusy) {
  struct {
    const char* name;
    lang::Duration maxWait;
    lang::Duration reqTimeout;  // of the second request
    std::string wantErr;        // "" = success after waiting
  } rows[] = {
      {"waits for the busy connection", lang::Duration::Seconds(3), lang::Duration::Seconds(5), ""},
      {"no waiting allowed", lang::Duration(0), lang::Duration::Seconds(5), "no free connections available to host"},
      {"wait shorter than the busy call", lang::Duration::Milliseconds(100), lang::Duration::Seconds(5),
       "no free connections available to host"},
      {"request limit shorter than the wait", lang::Duration::Seconds(3), lang::Duration::Milliseconds(100), "timeout"},
  };
  for (const auto& row : rows) {
    HostClient hc;
    hc.Addr = Addr();
    hc.MaxConns = 1;
    hc.MaxConnWaitTimeout = row.maxWait;
    // Declared after hc, so a failed ASSERT that leaves the test early still joins this thread
    // before the host client it uses is destroyed.
    std::jthread busy([&] {
      Request req;
      Response resp;
      Prepare(req, "/sleep/400");
      lang::error err = hc.DoTimeout(req, resp, lang::Duration::Seconds(5));
      EXPECT_FALSE(err) << row.name << ": " << (err ? err.Error() : "");
    });
    // The second request starts once the busy call holds the one place, not
    // after a guessed pause a loaded machine may outlast.
    for (auto until = std::chrono::steady_clock::now() + 5s; hc.ConnsCount() == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << row.name << ": the busy call never took the connection";
      std::this_thread::sleep_for(1ms);
    }
    Request req;
    Response resp;
    Prepare(req, "/port");
    lang::error err = hc.DoTimeout(req, resp, row.reqTimeout);
    // Joined before the checks, so ConnsCount() below is read when neither call is running.
    busy.join();
    if (row.wantErr.empty()) {
      ASSERT_FALSE(err) << row.name << ": " << err.Error();
      EXPECT_EQ(resp.StatusCode(), 200) << row.name;
      EXPECT_EQ(hc.ConnsCount(), 1) << row.name << ": the connection was handed over";
    } else {
      ASSERT_TRUE(err) << row.name;
      EXPECT_EQ(err.Error(), row.wantErr) << row.name;
    }
  }
}

TEST_F(HostClientTest, Timeouts) {
  HostClient hc;
  hc.Addr = Addr();
  Request req;
  Response resp;
  Prepare(req, "/sleep/1000");
  const auto t0 = std::chrono::steady_clock::now();
  lang::error err = hc.DoTimeout(req, resp, lang::Duration::Milliseconds(150));
  ASSERT_TRUE(err);
  EXPECT_EQ(err, ErrTimeout()) << err.Error();
  EXPECT_TRUE(req.WriteStarted()) << "the request went out before the time ran out";
  // The peer would answer after 1000 ms; staying under 900 ms shows that the call did not sit out
  // the answer, with room for a slow machine above the 150 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  // The answer to the abandoned request may still arrive on that connection. If it were kept, the
  // next request could read that answer as its own.
  EXPECT_EQ(hc.ConnsCount(), 0) << "the timed-out connection is closed";

  Prepare(req, "/port");
  const auto t1 = std::chrono::steady_clock::now();
  // The deadline is a wall-clock time, while the elapsed time around the call is measured on the
  // steady clock.
  err = hc.DoDeadline(req, resp, std::chrono::system_clock::now() - 1s);
  EXPECT_EQ(err, ErrTimeout()) << "a deadline already passed";
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
  EXPECT_EQ(hc.ConnsCount(), 0) << "nothing was dialled";

  // A scheme other than the host client's.
  req.Reset();
  req.SetRequestURI("https://" + Addr() + "/port");
  // IsTLS is false on this host client, so an https URI is turned down even though host and port
  // match.
  EXPECT_EQ(hc.Do(req, resp), ErrHostClientRedirectToDifferentScheme());
}

TEST_F(HostClientTest, RefusedDialIsReturned) {
  HostClient hc;
  // Relies on nothing listening on port 1 of the local machine, so that the system refuses the
  // connection at once.
  hc.Addr = "127.0.0.1:1";
  Request req;
  Response resp;
  req.SetRequestURI("http://127.0.0.1:1/");
  lang::error err = hc.DoTimeout(req, resp, lang::Duration::Seconds(2));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("connection refused"), std::string::npos) << err.Error();
  EXPECT_FALSE(req.WriteStarted()) << "nothing was written";
  // A place under MaxConns is counted before the dial has succeeded. If a failed dial kept it,
  // repeated failures would use up the limit without one open connection.
  EXPECT_EQ(hc.ConnsCount(), 0) << "the reservation was given back";
}

TEST_F(HostClientTest, ClientRoutesByHostAndDropsIdleHosts) {
  Client c;
  c.Name = "ruvo-test";
  Request req;
  Response resp;
  for (int i = 0; i < 3; ++i) {
    Prepare(req, "/port");
    lang::error err = c.DoTimeout(req, resp, lang::Duration::Seconds(5));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(resp.StatusCode(), 200);
  }
  // The client's Name is written into the caller's own request, so it can be read back after the
  // call.
  EXPECT_EQ(req.Header.UserAgent(), "ruvo-test");
  // Three calls to one address share one host client instead of adding an entry per call.
  EXPECT_EQ(ClientTestPeer::Hosts(c), 1u);

  struct {
    const char* uri;
    const char* want;
  } rows[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol \"ftp\". http and https are supported"},
  };
  for (const auto& row : rows) {
    req.Reset();
    req.SetRequestURI(row.uri);
    lang::error err = c.Do(req, resp);
    ASSERT_TRUE(err) << row.uri;
    EXPECT_EQ(err.Error(), row.want) << row.uri;
  }

  // Without connections and calls the host client is dropped within a
  // cleaner period (1 second by default).
  c.CloseIdleConnections();
  // The cleaner works in the background, so the test polls for up to 5 s, several cleaner periods,
  // rather than checking once after a fixed sleep.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ClientTestPeer::Hosts(c) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ClientTestPeer::Hosts(c), 0u);
  Prepare(req, "/port");
  ASSERT_FALSE(c.Do(req, resp)) << "a new host client is made";
  EXPECT_EQ(ClientTestPeer::Hosts(c), 1u);
}

// The dial function reports success but hands over a null connection, which the library answers
// with lang::Panic.
TEST_F(HostClientTest, ThrowingCallsGiveBackTheirCounts) {
  // A dial function that breaks its contract makes Do throw; the call's
  // counts and its connection place must not stay taken.
  DialFunc broken = [](std::string_view) -> lang::Result<std::unique_ptr<Conn>> { return std::unique_ptr<Conn>(); };
  {
    HostClient hc;
    hc.Addr = Addr();
    hc.Dial = broken;
    hc.MaxConns = 1;
    // The second round is the real check. With MaxConns 1 and no waiting allowed, a place still
    // taken by the first call would make Do return ErrNoFreeConns() instead of reaching the dial
    // and throwing again.
    for (int i = 0; i < 2; ++i) {
      Request req;
      Response resp;
      Prepare(req, "/port");
      EXPECT_THROW(hc.Do(req, resp), lang::Panic) << "call " << i << ": the place was given back";
    }
    EXPECT_EQ(hc.PendingRequests(), 0);
    EXPECT_EQ(hc.ConnsCount(), 0);
  }
  Client c;
  c.Dial = broken;
  Request req;
  Response resp;
  Prepare(req, "/port");
  // The same throw one level up: a call still counted as pending after it would keep the host
  // client in the map, and the polling below would run out.
  EXPECT_THROW(c.Do(req, resp), lang::Panic);
  // Without calls in progress the host client is dropped by the cleaner.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ClientTestPeer::Hosts(c) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ClientTestPeer::Hosts(c), 0u);
}

// Rough timeline: A takes the only place at 0 ms and closes its connection at 200 ms, B starts at
// 50 ms and gives up at 450 ms, and the dial made for B runs from 200 ms to 700 ms. The host
// client is therefore destroyed at about 450 ms, with some 250 ms of the dial left.
TEST_F(HostClientTest, DestructionWaitsForDialsOfGivenUpWaits) {
  // A closes its connection while B waits for it: a dial starts for B,
  // which gives up before the dial ends. The host client goes away with the
  // dial still running; the destructor waits for it.
  std::atomic<int> dials{0};
  // Both flags live outside the block because the dial function holds references to them and still
  // runs while hc is being destroyed.
  std::atomic<bool> slowDialDone{false};
  {
    HostClient hc;
    hc.Addr = Addr();
    hc.MaxConns = 1;
    hc.MaxConnWaitTimeout = lang::Duration::Seconds(5);
    hc.Dial = [&](std::string_view addr) -> lang::Result<std::unique_ptr<Conn>> {
      // Only the first dial, the one for A, makes a real connection; later ones sleep and then
      // fail, so B never receives one.
      if (dials++ == 0) return DialTCP(addr, lang::Duration::Seconds(5));
      std::this_thread::sleep_for(500ms);
      slowDialDone = true;
      return lang::Fail(lang::NewError("slow dial refused"));
    };
    std::jthread a([&] {
      Request req;
      Response resp;
      Prepare(req, "/sleep/200");
      // Without this A's connection would be handed to B when A finishes, and no second dial would
      // start.
      req.SetConnectionClose();
      EXPECT_FALSE(hc.DoTimeout(req, resp, lang::Duration::Seconds(5)));
    });
    // Gives A time to take the only place; if B came first, the roles of the two dials would be
    // swapped.
    std::this_thread::sleep_for(50ms);
    Request req;
    Response resp;
    Prepare(req, "/port");
    // B's 400 ms limit ends long before the 5 s wait for a connection, so the error is the timeout
    // and not ErrNoFreeConns().
    EXPECT_EQ(hc.DoTimeout(req, resp, lang::Duration::Milliseconds(400)), ErrTimeout());
    a.join();
  }
  EXPECT_EQ(dials.load(), 2);
  EXPECT_TRUE(slowDialDone) << "the dial ended before the host client did";
}

// The rows sit on both sides of the limit: 16 redirects end in the final answer, one more ends in
// an error. When following stops with an error, the status is still that of the last redirect
// answer, 302.
TEST_F(HostClientTest, FollowsRedirects) {
  Client c;
  const std::string base = "http://" + Addr();
  struct {
    const char* name;
    std::string url;
    int64_t wantStatus;
    std::string wantBody;
    std::string wantErr;
  } rows[] = {
      {"16 redirects are followed", base + "/redirect/16", 200, "done", ""},
      {"the 17th is too many", base + "/redirect/17", 302, "", "too many redirects detected when doing the request"},
      {"redirect without Location", base + "/noloc", 302, "", "missing Location header for http redirect"},
  };
  for (const auto& row : rows) {
    std::string buf;
    buf.reserve(64);
    GetResult r = Get(c, std::move(buf), row.url);
    EXPECT_EQ(r.statusCode, row.wantStatus) << row.name;
    if (row.wantErr.empty()) {
      ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
      EXPECT_EQ(r.body, row.wantBody) << row.name;
    } else {
      ASSERT_TRUE(r.err) << row.name;
      EXPECT_EQ(r.err.Error(), row.wantErr) << row.name;
    }
  }

  Args form;
  form.Set("a", "1");
  GetResult p = Post(c, "", base + "/post303", &form);
  ASSERT_FALSE(p.err) << p.err.Error();
  EXPECT_EQ(p.body, "POST:a=1") << "a 303 is followed with the same method and body";

  GetResult t = GetTimeout(c, "", base + "/port", lang::Duration(0));
  // A zero timeout is already used up, not "no limit": the call fails without an answer, so the
  // status code stays 0.
  EXPECT_EQ(t.err, ErrTimeout());
  EXPECT_EQ(t.statusCode, 0);

  // DoRedirects with limit 0 stops at the first redirect.
  Request req;
  Response resp;
  req.SetRequestURI(base + "/redirect/1");
  // The peer would need just one redirect here, so a limit of 0 is exceeded by the first one.
  EXPECT_EQ(DoRedirects(c, req, resp, 0), ErrTooManyRedirects());
}

TEST_F(HostClientTest, CredentialsStayWithTheirHost) {
  Client c;
  struct {
    const char* name;
    std::string path;
    std::string want;
  } rows[] = {
      {"same host keeps them", "/headers", "auth=Basic dTpw;cookie=sid=1"},
      {"another host drops them", "/other", "auth=;cookie="},
  };
  for (const auto& row : rows) {
    Request req;
    Response resp;
    req.SetRequestURI("http://" + Addr() + row.path);
    // Both kinds of credentials are set by the caller before the first request. The peer answers
    // with the values that reached it, so empty fields in the wanted text mean that the headers
    // were not sent on.
    req.Header.Set("Authorization", "Basic dTpw");
    req.Header.SetCookie("sid", "1");
    ASSERT_FALSE(DoRedirects(c, req, resp, 5)) << row.name;
    EXPECT_EQ(resp.Body(), row.want) << row.name;
  }
}

// tests/peers/http_chunked_peer.py: chunked and read-until-close answers.
class StreamedBodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { port_ = startPeer(peer_, {"http_chunked_peer.py", "--mode", "two-chunks"}); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    RUVO_REQUIRE_PEER(port_ != 0) << "python3 peer did not start";
    hc_.Addr = "127.0.0.1:" + std::to_string(port_);
    hc_.MaxConns = 1;
    hc_.StreamResponseBody = true;
  }
  // The request is gone when this returns, while resp may still hold an open stream; the tests go
  // on reading that stream afterwards.
  lang::error Get(std::string_view path, Response& resp) {
    Request req;
    req.SetRequestURI("http://" + hc_.Addr + std::string(path));
    return hc_.DoTimeout(req, resp, lang::Duration::Seconds(5));
  }
  static inline std::unique_ptr<util::testing::ChildProcess> peer_;
  static inline int port_ = 0;
  // A new host client for each test. As a fixture member it outlives the responses local to the
  // test bodies, which open streams require.
  HostClient hc_;
};

// What happens to the connection depends on how the stream ends. Read to its last chunk, the
// connection stands at the start of the next answer and can be kept. Dropped early, it still has
// unread body bytes in it and must be closed. A body that ends with the connection leaves nothing
// to keep, even when read in full.
TEST_F(StreamedBodyTest, ConnectionStaysWithTheStreamUntilItEnds) {
  struct {
    const char* name;
    std::string path;
    std::string wantBody;
    bool finishByBody;   // read to the end through Body(); else drop at once with ResetBody()
    int wantConnsAfter;  // connections left open afterwards (the limit is 1)
  } rows[] = {
      {"chunked body read to its end: reused", "/mode/two-chunks", "helloworld", true, 1},
      {"chunked body dropped unread: closed", "/mode/two-chunks", "", false, 0},
      {"body until close: never reused", "/mode/until-close", std::string(1001, 'x'), true, 0},
  };
  for (const auto& row : rows) {
    Response resp;
    ASSERT_FALSE(Get(row.path, resp)) << row.name;
    ASSERT_TRUE(resp.IsBodyStream()) << row.name;
    EXPECT_EQ(hc_.ConnsCount(), 1) << row.name;

    // The one connection is lent to the stream: a second request finds none.
    Response other;
    other.StreamBody = false;
    // MaxConnWaitTimeout is not set, so the call fails at once instead of waiting for a stream
    // that this same thread would have to finish.
    EXPECT_EQ(Get("/mode/two-chunks", other), ErrNoFreeConns()) << row.name;

    if (row.finishByBody) {
      EXPECT_EQ(resp.Body(), row.wantBody) << row.name;
    } else {
      resp.ResetBody();
    }
    EXPECT_FALSE(resp.IsBodyStream()) << row.name;
    EXPECT_EQ(hc_.ConnsCount(), row.wantConnsAfter) << row.name;

    // The connection (reused or new) serves the next request.
    Response next;
    ASSERT_FALSE(Get("/mode/two-chunks", next)) << row.name;
    EXPECT_EQ(next.Body(), "helloworld") << row.name;
    // Reading next.Body() to its end has made the connection idle, so it can be closed here and
    // the following row starts with an empty pool.
    hc_.CloseIdleConnections();
  }
}

TEST_F(StreamedBodyTest, DroppedWithTheResponseOrCopiedOut) {
  {
    Response resp;
    ASSERT_FALSE(Get("/mode/two-chunks", resp));
    ASSERT_TRUE(resp.IsBodyStream());
  }  // dropped unread with the response
  EXPECT_EQ(hc_.ConnsCount(), 0);
  // Copying the stream out gives the whole body and keeps the connection.
  Response resp;
  ASSERT_FALSE(Get("/mode/two-chunks", resp));
  std::string out;
  // Takes each piece whole and reports its full length with no error, so the copy runs to the end
  // of the stream.
  class sink final : public Writer {
   public:
    explicit sink(std::string* s) : s_(s) {}
    IOResult Write(std::string_view p) override {
      s_->append(p);
      return {p.size(), nullptr};
    }

   private:
    std::string* s_;
  } w(&out);
  ASSERT_FALSE(resp.BodyWriteTo(w));
  EXPECT_EQ(out, "helloworld");
  EXPECT_EQ(hc_.ConnsCount(), 1);
}

// Uses no fixture, since no peer is needed: an attempt to dial would show up as a different error
// or as a call count other than 1.
TEST(HostClientTransport, ExchangesWithoutConnections) {
  struct {
    const char* name;
    lang::error transportErr;
  } rows[] = {
      {"success", nullptr},
      {"an error is returned once, not retried", lang::NewError("transport broke")},
  };
  for (const auto& row : rows) {
    HostClient hc;
    hc.Addr = "127.0.0.1:1";  // never dialled
    hc.Name = "tester";
    int calls = 0;
    std::string seenAgent;
    hc.Transport = [&](Request& req, Response& resp) -> lang::error {
      ++calls;
      seenAgent = std::string(req.Header.UserAgent());
      resp.SetStatusCode(201);
      resp.SetBody("from transport");
      return row.transportErr;
    };
    Request req;
    Response resp;
    req.SetRequestURI("http://127.0.0.1:1/x");
    lang::error err = hc.Do(req, resp);
    // In the error row the very error given by the transport must come back, with one call made,
    // although the request is a GET, which may be retried by default.
    EXPECT_EQ(err, row.transportErr) << row.name;
    EXPECT_EQ(calls, 1) << row.name;
    EXPECT_TRUE(req.WriteStarted()) << row.name << ": a transport may have sent it";
    EXPECT_EQ(seenAgent, "tester") << row.name << ": the User-Agent is filled in first";
    // The response filled in by the transport is kept in the error row too.
    EXPECT_EQ(resp.StatusCode(), 201) << row.name;
    EXPECT_EQ(hc.ConnsCount(), 0) << row.name;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
