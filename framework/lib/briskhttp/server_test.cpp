/*
 * Runs a server on a loopback port and checks what a client sees on the wire: status, body,
 * Connection header, order of answers and whether the connection is closed. A typical test fills
 * in the settings and the handler of rs.s, calls start(), which begins serving on another thread,
 * then writes raw request text through client and parses the answer as a Response. Settings have
 * to be in place before start(), since the serving thread uses them from then on. Handlers run on
 * server threads, so they report to the test through atomics or under a mutex, and the tests poll
 * with eventually() instead of assuming timing. One test repeats the pattern in a child process
 * under a lowered memory limit.
 */
#include "framework/lib/briskhttp/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server_test_peer.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;
using testpeer::client;
using testpeer::get;
using testpeer::runningServer;

// Answers every request with its path as the body.
void echoPath(RequestCtx* ctx) {
  std::string body(ctx->Path());
  ctx->SuccessString("text/plain", body);
}

TEST(Server, KeepAliveServesRequestsInTurnWithDefaults) {
  runningServer rs;
  rs.s.Handler = echoPath;
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  ASSERT_TRUE(cl.ok());
  for (const char* path : {"/a", "/b"}) {
    cl.write(get(path));
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << path;
    EXPECT_EQ(resp.StatusCode(), 200) << path;
    EXPECT_EQ(resp.Body(), path) << path;
    EXPECT_EQ(resp.Header.Server(), "briskhttp") << path;
    EXPECT_FALSE(resp.ConnectionClose()) << path;
  }
  // Two answered requests and still one open connection: the second request reused the first one's
  // connection.
  EXPECT_EQ(rs.s.GetOpenConnectionsCount(), 1);
  cl.c->Close();
  // The server notices the client's close on a thread of its own, so the count drops a moment
  // later and has to be polled.
  EXPECT_TRUE(testpeer::eventually([&] { return rs.s.GetOpenConnectionsCount() == 0; }));
}

TEST(Server, PipelinedRequestsGetOrderedAnswersInOneWrite) {
  // Count the writes the server makes on the connection: the two answers
  // leave together.
  std::atomic<int> served{0};
  // Declared after the counter that the handler captures by reference: locals are destroyed in
  // reverse order, so the server is stopped and joined while the counter still exists.
  runningServer rs;
  rs.s.Handler = [&](RequestCtx* ctx) {
    served++;
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  // Both requests go out in a single write, so the second can already be waiting at the server
  // while the first is being handled.
  cl.write(get("/first") + get("/second"));
  std::string raw;
  char buf[8192];
  // One read of the client gets everything when the server wrote once.
  ASSERT_TRUE(testpeer::eventually([&] { return served == 2; }));
  // served goes up at the start of the handler, before the answer is built. The pause gives the
  // server time to write after the second increment, because the test reads only once.
  std::this_thread::sleep_for(50ms);
  IOResult r = cl.c->Read(std::span<char>(buf, sizeof(buf)));
  raw.assign(buf, r.n);
  const size_t first = raw.find("/first");
  const size_t second = raw.find("/second");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << "both answers arrived in one read: " << raw;
  EXPECT_LT(first, second);
}

// The server asks ContinueHandler before the body is sent. On true the client gets an interim 100,
// sends the body and then gets the real answer; on false it gets 417 at once and the request
// handler never runs.
TEST(Server, ContinueExpectation) {
  struct {
    const char* name;
    bool accept;
    int wantStatus;
    bool wantHandler;
  } rows[] = {
      {"accepted", true, 200, true},
      {"refused", false, 417, false},
  };
  for (const auto& row : rows) {
    std::atomic<int> handled{0};
    runningServer rs;
    rs.s.Handler = [&](RequestCtx* ctx) {
      handled++;
      std::string body(ctx->PostBody());
      ctx->SuccessString("text/plain", body);
    };
    const bool accept = row.accept;
    rs.s.ContinueHandler = [accept](RequestHeader&) { return accept; };
    ASSERT_TRUE(rs.start()) << row.name;
    client cl(rs.addr);
    cl.write("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    if (row.accept) {
      char buf[64];
      const std::string want = "HTTP/1.1 100 Continue\r\n\r\n";
      std::string got;
      // Asks only for the bytes still lacking of the 25 in want: after a first read of 10 the next
      // asks for at most 15. Nothing of the final answer is consumed here, so cl.read below starts
      // at its status line. An error ends the loop and the comparison reports what came.
      while (got.size() < want.size()) {
        IOResult r = cl.br->Read(std::span<char>(buf, want.size() - got.size()));
        got.append(buf, r.n);
        if (r.err) break;
      }
      EXPECT_EQ(got, want) << row.name;
      // Exactly the 5 bytes announced by Content-Length. The refused row sends none of them, which
      // shows that 417 does not wait for the body.
      cl.write("hello");
    }
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.name;
    EXPECT_EQ(handled.load(), row.wantHandler ? 1 : 0) << row.name;
    if (row.accept) {
      EXPECT_EQ(resp.Body(), "hello") << row.name;
    }
    cl.c->Close();
  }
}

TEST(Server, BadRequestsGetTheDefaultErrorAnswers) {
  struct {
    const char* name;
    std::string request;
    bool getOnly;
    int wantStatus;
    std::string wantBody;
  } rows[] = {
      {"header over the read buffer", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       false, 431, "Too big request header"},
      {"unparsable first line", "garbage\r\n\r\n", false, 400, "Error when parsing request"},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n", false, 400,
       "Error when parsing request"},
      {"POST with GetOnly", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", true, 400,
       "Error when parsing request"},
  };
  for (const auto& row : rows) {
    runningServer rs;
    rs.s.Handler = echoPath;
    // The limit is 10, so the row announcing 100 bytes is refused from its header alone; it sends
    // no body. The GetOnly row carries 1 byte, well within the limit, so its 400 comes from the
    // method.
    rs.s.MaxRequestBodySize = 10;
    rs.s.GetOnly = row.getOnly;
    ASSERT_TRUE(rs.start()) << row.name;
    client cl(rs.addr);
    cl.write(row.request);
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.name;
    EXPECT_EQ(resp.Body(), row.wantBody) << row.name;
    EXPECT_TRUE(resp.ConnectionClose()) << row.name;
    // After an error answer nothing else may follow on the connection, not even a second error for
    // leftover bytes of the bad request.
    EXPECT_TRUE(cl.closedQuietly()) << row.name;
  }
}

TEST(Server, ConnectionHeaderRules) {
  struct {
    const char* name;
    std::string request;
    int maxRequestsPerConn;
    bool wantClose;
    std::string wantConnection;
  } rows[] = {
      {"HTTP/1.0 asking to keep alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, false, "keep-alive"},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", 0, true, "close"},
      {"HTTP/1.1 default", get("/"), 0, false, ""},
      {"client asks to close", get("/", "Connection: close\r\n"), 0, true, "close"},
      {"MaxRequestsPerConn 1", get("/"), 1, true, "close"},
  };
  for (const auto& row : rows) {
    runningServer rs;
    rs.s.Handler = echoPath;
    // With 1 the first answer is also the last one allowed, so it must already announce the close.
    // The rows with 0 show that this value sets no such limit.
    rs.s.MaxRequestsPerConn = row.maxRequestsPerConn;
    ASSERT_TRUE(rs.start()) << row.name;
    client cl(rs.addr);
    cl.write(row.request);
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.ConnectionClose(), row.wantClose) << row.name;
    // Closing rows are covered by ConnectionClose() above. The header text itself is compared only
    // where the connection stays open and a text is expected, which is the HTTP/1.0 keep-alive
    // row: that version closes by default, so the server has to say that it will not.
    if (!row.wantConnection.empty() && !row.wantClose) {
      EXPECT_EQ(resp.Header.Peek("Connection"), row.wantConnection) << row.name;
    }
    cl.c->Close();
  }
}

TEST(Server, PanicInHandlerGivesJSONErrorAndKeepsTheConnection) {
  runningServer rs;
  rs.s.Handler = [](RequestCtx* ctx) {
    if (ctx->Path() == "/panic") throw lang::Panic("boom");
    if (ctx->Path() == "/written") {
      // Output written before the panic is kept: the client gets status 200 with "partial", not
      // the JSON error that "/panic" produces.
      ctx->WriteString("partial");
      throw lang::Panic("late");
    }
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  // The rows share one connection and run in order, so "/after" proves that it survived both
  // panics. An empty wantType skips the content type check.
  struct {
    const char* path;
    int wantStatus;
    std::string wantBody;
    std::string wantType;
  } rows[] = {
      {"/panic", 500, "{\n  \"error\": {\n    \"reason\": \"boom\"\n  },\n  \"status\": 500\n}", "application/json"},
      {"/written", 200, "partial", ""},
      {"/after", 200, "/after", "text/plain"},
  };
  for (const auto& row : rows) {
    cl.write(get(row.path));
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.path;
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.path;
    EXPECT_EQ(resp.Body(), row.wantBody) << row.path;
    if (!row.wantType.empty()) {
      EXPECT_EQ(resp.Header.ContentType(), row.wantType) << row.path;
    }
  }
  cl.c->Close();
}

TEST(Server, ConcurrencyLimitRefusesWith503) {
  std::atomic<bool> release{false};
  std::atomic<int> inHandler{0};
  runningServer rs;
  rs.s.Concurrency = 1;
  rs.s.Handler = [&](RequestCtx* ctx) {
    inHandler++;
    while (!release) std::this_thread::sleep_for(5ms);
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client busy(rs.addr);
  busy.write(get("/slow"));
  // The only slot must be taken before the second client dials; otherwise that client might be the
  // one accepted and the refusal would hit the wrong connection.
  ASSERT_TRUE(testpeer::eventually([&] { return inHandler == 1; }));
  client refused(rs.addr);
  Response resp;
  // This client has sent nothing. The 503 is given to the connection as such, without waiting for
  // a request.
  ASSERT_FALSE(refused.read(resp));
  EXPECT_EQ(resp.StatusCode(), 503);
  EXPECT_EQ(resp.Body(),
            "The connection cannot be served because Server.Concurrency/MaxInflightRequestSize limit exceeded");
  EXPECT_TRUE(resp.ConnectionClose());
  // The first handler spins until this is set, so it has to come before reading the busy client's
  // answer.
  release = true;
  Response ok;
  ASSERT_FALSE(busy.read(ok));
  EXPECT_EQ(ok.StatusCode(), 200);
  busy.c->Close();
}

// A plain loopback connection to addr, as a descriptor (-1 on failure):
// the thread-limit test keeps its own memory small.
int dialRaw(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero is an orderly close and a negative value an error. Both end the reading, so after an
    // error the result holds just what had arrived.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Run in a child process: with the address space limited, 200 connections
// whose requests are held by their handler each hold a worker until no
// thread can start; the connections past that get 503 and the accept loop
// goes on.
[[maybe_unused]] int threadLimitChild() {  // unused under ThreadSanitizer
  // The return value becomes the exit status of the child: 1 with a line on stderr for a failure,
  // 0 at the end for success.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
  };
  runningServer rs;
  std::atomic<bool> release{false};
  rs.s.Handler = [&release](RequestCtx* ctx) {
    while (ctx->Path() == "/held" && !release) std::this_thread::sleep_for(5ms);
    echoPath(ctx);
  };
  if (!rs.start()) return fail("no listener");
  {
    // Serve has set up (its own threads included) before the limit is lowered.
    client warm(rs.addr);
    warm.write(get("/warm"));
    Response resp;
    if (warm.read(resp) || resp.Body() != "/warm") return fail("not serving");
    warm.c->Close();
  }
  std::vector<int> fds;
  // Reserved, like the request text below, while memory is still plentiful, so that the dialing
  // loop does not have to grow the vector under the lowered limit.
  fds.reserve(200);
  // Asking for a close makes the server end the stream after its answer, which is what readToEnd
  // waits for.
  const std::string request = get("/held", "Connection: close\r\n");
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit low = old;
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  // The first number in statm is the size of the address space in pages. The new limit is that
  // size in bytes plus 48 MiB; if a thread stack takes 8 MiB, at most six new ones fit, far fewer
  // than the 200 connections need. Only the soft limit changes, so it can be raised again below.
  low.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 48 * 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &low) != 0) return fail("setrlimit failed");
  for (int i = 0; i < 200; ++i) {
    fds.push_back(dialRaw(rs.addr));
    if (fds.back() < 0) return fail("dial failed");
    ::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  // Time for the accept loop to hand out (or refuse) all of them.
  std::this_thread::sleep_for(500ms);
  std::vector<bool> refusedConn(fds.size());
  // This must be finished before release is set. Until then a held connection has nothing to read,
  // while afterwards the served ones become readable too and could not be told from the refused.
  // The zero timeout makes poll a plain look.
  for (size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    refusedConn[i] = ::poll(&p, 1, 0) == 1;  // answered without a request: refused
  }
  // The limit goes back up before the handlers are let go, so that building and reading the
  // answers is not starved of memory.
  setrlimit(RLIMIT_AS, &old);
  release = true;
  int refused = 0, served = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (refusedConn[i]) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (readToEnd(fds[i]).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) != 0) return fail("no 503 answer");
      ++refused;
    } else {
      const std::string answer = readToEnd(fds[i]);
      if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || !answer.ends_with("/held")) return fail("not served");
      ++served;
    }
    ::close(fds[i]);
  }
  // Both kinds must occur for the run to mean anything: without a refusal the limit was never
  // felt, and without a served request it took effect before any worker could start.
  if (refused == 0) return fail("the thread limit was never reached");
  if (served == 0) return fail("nothing was served");
  client later(rs.addr);
  later.write(get("/later"));
  Response resp;
  if (later.read(resp) || resp.Body() != "/later") return fail("the accept loop ended");
  later.c->Close();
  // Stopped explicitly because serveErr is written by the serving thread and may be read only
  // after that thread is joined.
  rs.stop();
  if (rs.serveErr) return fail("Serve failed");
  return 0;
}

TEST(Server, ConnectionsPastTheThreadLimitGet503AndServingGoesOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than the limit allows";
#else
  // In this style the child runs the test binary afresh instead of continuing from a bare fork, so
  // it starts without half-copied threads. The lowered limit stays in the child, and _Exit hands
  // over its result without running destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(threadLimitChild()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Server, PerAddressLimitCountsIPv4AndIPv6) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    runningServer rs;
    rs.s.MaxConnsPerIP = 2;
    rs.s.Handler = echoPath;
    // A failed listen is recorded and the loop moves on, so the other address family is still
    // tested.
    if (!rs.start("tcp", host)) {
      ADD_FAILURE() << "cannot listen on " << host;
      continue;
    }
    // Held by pointer so that this one client can be destroyed in the middle of the test while
    // second stays connected.
    auto first = std::make_unique<client>(rs.addr);
    client second(rs.addr);
    // Both are counted once they are served.
    for (client* c : {first.get(), &second}) {
      c->write(get("/x"));
      Response r;
      ASSERT_FALSE(c->read(r)) << host;
    }
    client third(rs.addr);
    Response resp;
    ASSERT_FALSE(third.read(resp)) << host;
    EXPECT_EQ(resp.StatusCode(), 429) << host;
    EXPECT_EQ(resp.Body(), "The number of connections from your ip exceeds MaxConnsPerIP") << host;
    EXPECT_TRUE(third.closedQuietly()) << host;
    // Once one of the first two is gone, a new connection is served.
    first->c->Close();
    first.reset();
    // The server frees the slot only when it notices the close, so early attempts may still be
    // refused. Each attempt dials anew and hangs up again, so that it does not use up the slot
    // itself.
    bool served = testpeer::eventually([&] {
      client again(rs.addr);
      again.write(get("/again"));
      Response r;
      const bool ok = !again.read(r) && r.StatusCode() == 200;
      again.c->Close();
      return ok;
    }, 100);
    EXPECT_TRUE(served) << host;
    second.c->Close();
  }
}

TEST(Server, AddressListsAnswerWithTheFixed403) {
  // Compared byte for byte with all that the client receives, so header order matters and nothing
  // may follow. The length 18 is the 17 characters of the sentence plus the newline.
  const std::string want =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n"
      "Access Forbidden.\n";
  // A nullptr leaves that list unset. The lists are judged when a connection comes in: denied
  // clients send no request and still get the answer.
  struct {
    const char* name;
    const char* listen;
    const char* deny;
    const char* allow;
    bool wantDenied;
  } rows[] = {
      {"deny list holds the IPv4 peer", "127.0.0.1:0", "127.0.0.1", nullptr, true},
      {"allow list lacks the peer", "127.0.0.1:0", nullptr, "10.0.0.5", true},
      {"allow list holds the peer", "127.0.0.1:0", nullptr, "127.0.0.1", false},
      {"deny list holds the IPv6 peer", "[::1]:0", "::1", nullptr, true},
      {"deny list wins over allow list", "[::1]:0", "::1", "::1", true},
  };
  for (const auto& row : rows) {
    runningServer rs;
    rs.s.Handler = echoPath;
    if (row.deny) rs.s.AddBlackIPList(row.deny);
    if (row.allow) rs.s.AddWhiteIPList(row.allow);
    ASSERT_TRUE(rs.start("tcp", row.listen)) << row.name;
    client cl(rs.addr);
    if (row.wantDenied) {
      EXPECT_EQ(cl.readAll(), want) << row.name;
    } else {
      cl.write(get("/ok"));
      Response resp;
      ASSERT_FALSE(cl.read(resp)) << row.name;
      EXPECT_EQ(resp.StatusCode(), 200) << row.name;
      cl.c->Close();
    }
  }
}

TEST(Server, TimeoutsOfIdleAndFirstRequest) {
  runningServer rs;
  rs.s.Handler = echoPath;
  // One setting covers both cases below. What differs is whether the connection has already been
  // served a request: if so it is closed silently, if not it gets a 408.
  rs.s.ReadTimeout = lang::Duration::Milliseconds(200);
  ASSERT_TRUE(rs.start());
  {
    // The next request never comes: closed without an answer.
    client cl(rs.addr);
    cl.write(get("/one"));
    Response resp;
    ASSERT_FALSE(cl.read(resp));
    EXPECT_TRUE(cl.closedQuietly());
  }
  {
    // Not a byte of the first request: 408.
    client cl(rs.addr);
    Response resp;
    ASSERT_FALSE(cl.read(resp));
    EXPECT_EQ(resp.StatusCode(), 408);
    EXPECT_EQ(resp.Body(), "Request timeout");
  }
}

TEST(Server, HijackHandsTheConnectionOver) {
  runningServer rs;
  rs.s.Handler = [](RequestCtx* ctx) {
    // The ordinary answer still goes out first; the function given to Hijack takes over the
    // connection after it, as the order of the client's two reads shows.
    ctx->SuccessString("text/plain", "switching");
    ctx->Hijack([](Conn* c) {
      // Echo one line back, upper-cased.
      char buf[64];
      std::string line;
      // A read may return only part of the line, so pieces are gathered until a newline has
      // arrived. An error before that ends the function without an echo.
      while (line.find('\n') == std::string::npos) {
        IOResult r = c->Read(std::span<char>(buf, sizeof(buf)));
        line.append(buf, r.n);
        if (r.err) return;
      }
      // toupper is undefined for negative values other than EOF, and char may be signed, hence the
      // cast to unsigned char.
      for (char& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c->Write(line);
    });
  };
  std::atomic<int> hijackedStates{0};
  rs.s.ConnState = [&](Conn*, ConnState st) {
    if (st == ConnHijacked) hijackedStates++;
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  // The first bytes after the request are already buffered by the server:
  // the hijack handler reads them from there.
  cl.write(get("/up") + "ping\n");
  Response resp;
  ASSERT_FALSE(cl.read(resp));
  EXPECT_EQ(resp.Body(), "switching");
  EXPECT_EQ(cl.readAll(), "PING\n") << "the server closes the connection after the handler";
  EXPECT_TRUE(testpeer::eventually([&] { return hijackedStates == 1; }));
}

TEST(Server, ShutdownWaitsForTheRunningRequest) {
  std::atomic<int> inHandler{0};
  runningServer rs;
  rs.s.CloseOnShutdown = true;
  rs.s.Handler = [&](RequestCtx* ctx) {
    inHandler++;
    std::this_thread::sleep_for(300ms);
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write(get("/long"));
  ASSERT_TRUE(testpeer::eventually([&] { return inHandler == 1; }));
  // stop() blocks until the request is finished, so it runs on another thread while this one reads
  // the answer. The wait above makes sure that shutdown begins while the handler is in its 300 ms
  // sleep.
  std::jthread stopper([&] { rs.stop(); });
  Response resp;
  ASSERT_FALSE(cl.read(resp));
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_TRUE(resp.ConnectionClose()) << "CloseOnShutdown";
  stopper.join();
  EXPECT_FALSE(rs.serveErr);
  EXPECT_FALSE(DialTCP(rs.addr, lang::Duration::Seconds(1))) << "no longer listening";
}

TEST(Server, ShutdownWithTimeoutClosesWhatIsStillOpen) {
  std::atomic<bool> release{false};
  std::atomic<int> inHandler{0};
  runningServer rs;
  rs.s.Handler = [&](RequestCtx* ctx) {
    inHandler++;
    while (!release) std::this_thread::sleep_for(5ms);
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write(get("/stuck"));
  ASSERT_TRUE(testpeer::eventually([&] { return inHandler == 1; }));
  const auto start = std::chrono::steady_clock::now();
  lang::error err = rs.s.ShutdownWithTimeout(lang::Duration::Milliseconds(200));
  EXPECT_EQ(err, lang::DeadlineExceeded());
  // The shutdown is given 200 ms. The 10 seconds are a loose bound for slow machines that still
  // shows that it did not wait for the handler, which cannot end before release is set.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(cl.closedQuietly()) << "the stuck connection was closed";
  release = true;
  // Shutdown was already called directly, so the thread is only joined here. Afterwards it is no
  // longer joinable and the destructor's stop() returns at once.
  rs.t.join();
}

TEST(Server, ShutdownClosesIdleKeepAliveConnections) {
  runningServer rs;
  rs.s.Handler = echoPath;
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write(get("/x"));
  Response resp;
  ASSERT_FALSE(cl.read(resp));
  // The client keeps its side open, so this returns only because the server itself closes the idle
  // connection.
  rs.stop();
  EXPECT_TRUE(cl.closedQuietly());
}

TEST(Server, RequestContextIsCancelledByShutdown) {
  std::atomic<bool> sawCancel{false};
  std::atomic<int> inHandler{0};
  runningServer rs;
  rs.s.Handler = [&](RequestCtx* ctx) {
    EXPECT_FALSE(ctx->Err());
    inHandler++;
    // Waits at most 500 times 10 ms, about 5 seconds, so a cancellation that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && !ctx->Err(); ++i) std::this_thread::sleep_for(10ms);
    sawCancel = ctx->Err() == lang::Canceled();
    echoPath(ctx);
  };
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write(get("/wait"));
  ASSERT_TRUE(testpeer::eventually([&] { return inHandler == 1; }));
  std::jthread stopper([&] { rs.stop(); });
  Response resp;
  ASSERT_FALSE(cl.read(resp));
  stopper.join();
  EXPECT_TRUE(sawCancel);
}

TEST(Server, ConnStateTextsAndCounters) {
  struct {
    int state;
    std::string_view want;
  } rows[] = {{0, "new"}, {1, "active"}, {2, "idle"}, {3, "hijacked"}, {4, "closed"}, {7, ""}, {-1, ""}};
  for (const auto& row : rows) EXPECT_EQ(String(static_cast<ConnState>(row.state)), row.want) << row.state;

  runningServer rs;
  rs.s.Handler = echoPath;
  // The callback runs on server threads while the test reads the vector, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<ConnState> states;
  rs.s.ConnState = [&](Conn*, ConnState st) {
    std::lock_guard lock(mu);
    states.push_back(st);
  };
  ASSERT_TRUE(rs.start());
  EXPECT_TRUE(testpeer::eventually([&] { return rs.s.GetOpenConnectionsCount() == 0; }));
  {
    client cl(rs.addr);
    cl.write(get("/s", "Connection: close\r\n"));
    Response resp;
    ASSERT_FALSE(cl.read(resp));
  }
  // The lock is taken anew for each poll and released between them; holding it across the wait
  // would block the callback that adds the awaited state.
  ASSERT_TRUE(testpeer::eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back() == ConnClosed;
  }));
  std::lock_guard lock(mu);
  // There is no idle state in the list: the request asked for a close, so the connection never
  // waited for another one.
  EXPECT_EQ(states, (std::vector<ConnState>{ConnNew, ConnActive, ConnClosed}));
}

TEST(Server, ServeTLSWithoutCertificate) {
  Server s;
  // Port 0 lets the system choose a free port. Listen gives a result that holds a pointer, so the
  // first star below unwraps the result and the second the listener; the check has to come before.
  auto ln = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  EXPECT_EQ(s.ServeTLS(**ln, "", ""), errNoCertOrKeyProvided());
  lang::error err = s.AppendCert("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_TRUE(err);
  // Neither file exists, yet the reason names only the certificate, while the message gives both
  // paths.
  EXPECT_EQ(err.Error(),
            "cannot load TLS key pair from certFile=\"/nonexistent/cert.pem\" and keyFile=\"/nonexistent/key.pem\": "
            "open /nonexistent/cert.pem: no such file or directory");
}

}  // namespace
}  // namespace framework::lib::briskhttp

namespace framework::lib::briskhttp {
namespace {

TEST(ServerParking, ManyKeepAliveClientsAreAnsweredInOrder) {
  runningServer rs;
  rs.s.Concurrency = 64;
  rs.s.Handler = echoPath;
  ASSERT_TRUE(rs.start());
  constexpr int kClients = 16;
  constexpr int kRequests = 50;
  std::atomic<int> good{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop changes it while the threads run. Client 3 sends
    // "/c3/r7" as its eighth request; no two requests share a path, so an answer that reached the
    // wrong client or came out of order would not match. A client that fails just returns, and the
    // total falls short of 16 * 50 = 800.
    clients.emplace_back([&, i] {
      client cl(rs.addr);
      if (!cl.ok()) return;
      for (int j = 0; j < kRequests; ++j) {
        const std::string path = "/c" + std::to_string(i) + "/r" + std::to_string(j);
        cl.write(get(path));
        Response resp;
        if (cl.read(resp) || resp.Body() != path) return;
        good++;
      }
      cl.c->Close();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(ServerParking, WaitingConnectionsCountAgainstConcurrency) {
  // Two keep-alive connections wait between requests without holding a
  // worker; a third is still refused.
  runningServer rs;
  rs.s.Concurrency = 2;
  rs.s.Handler = echoPath;
  ASSERT_TRUE(rs.start());
  client a(rs.addr), b(rs.addr);
  // Each must have been answered once, so that both are known to be accepted and waiting before
  // the third dials.
  for (client* c : {&a, &b}) {
    c->write(get("/x"));
    Response r;
    ASSERT_FALSE(c->read(r));
  }
  client third(rs.addr);
  Response refused;
  ASSERT_FALSE(third.read(refused));
  EXPECT_EQ(refused.StatusCode(), 503);
  // The waiting ones are still served.
  a.write(get("/again"));
  Response r;
  ASSERT_FALSE(a.read(r));
  EXPECT_EQ(r.Body(), "/again");
  a.c->Close();
  b.c->Close();
}

}  // namespace
}  // namespace framework::lib::briskhttp

namespace framework::lib::briskhttp {
namespace {

TEST(ServerShutdown, ClosesAConnectionWhoseFirstRequestNeverBegins) {
  // A new connection counts as idle 5 seconds after it was accepted until
  // its first byte arrives; Shutdown then closes it.
  runningServer rs;
  rs.s.Handler = echoPath;
  rs.s.MaxConnsPerIP = 4;
  ASSERT_TRUE(rs.start());
  client silent(rs.addr);
  // Shutdown must find this connection already accepted; one still in the listen queue would not
  // exercise the rule.
  ASSERT_TRUE(testpeer::eventually([&] { return rs.s.GetOpenConnectionsCount() == 1; }));
  // stop() has to wait for the silent connection to count as idle, so it runs beside the client's
  // read, whose 20 second deadline leaves ample room for those 5 seconds.
  std::jthread stopper([&] { rs.stop(); });
  EXPECT_TRUE(silent.closedQuietly());
  stopper.join();
  EXPECT_FALSE(rs.serveErr);
}

}  // namespace
}  // namespace framework::lib::briskhttp
