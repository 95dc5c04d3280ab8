/*
 * Runs a live server against raw socket clients and checks what comes back byte by byte or reply
 * by reply. A test gives TestServer a handler and, where limits matter, a function that adjusts
 * the Server's settings; a RawConn then connects to the server's port, sends literal request text
 * and reads the replies. Handlers run on other threads than the test, so the two sides coordinate
 * through promises, atomics or a mutex, and conditions without a reply to wait on are polled with
 * WaitFor. Several tests depend on the order of steps: a handler must be known to be running
 * before the test closes, shuts down or overloads the server.
 */
#include "framework/lib/httpserver/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/test_support.h"

namespace framework::lib::httpserver {
namespace {

namespace util = framework::core::util;

using testing::Get;
using testing::RawConn;
using testing::TestServer;
using namespace std::chrono_literals;

// Reads the whole body first and then reports method, decoded path and body in one line, so a
// single reply shows how the request was parsed. ContentLength goes into X-Length because it is
// not visible in the text. With no body the line ends in a space, and a failed read shows up as
// "error: ..." instead of being lost.
void Echo(ResponseWriter& w, Request& r) {
  auto body = ReadAll(*r.Body);
  w.Header().Set("X-Length", std::to_string(r.ContentLength));
  w.Write(r.Method + " " + r.URL.Path + " " + (body ? *body : "error: " + body.error().Error()));
}

TEST(Server, KeepAliveRepliesCarryLengthAndDate) {
  TestServer srv(Echo);
  RawConn c(srv.port);
  // The second round on the same connection is what proves keep-alive; one request would pass even
  // if the server closed afterwards.
  for (int i = 0; i < 2; i++) {
    c.Send(Get("/a%20b"));
    auto r = c.ReadResponse();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "GET /a b ");
    // "GET /a b " is 9 bytes: the escape %20 has become one space, and the trailing space stands
    // before the empty body.
    EXPECT_EQ(r.Header("content-length"), "9");
    EXPECT_FALSE(r.Header("date").empty());
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");  // sniffed
    // An HTTP/1.1 connection persists by default, so a reply that keeps it open carries no
    // Connection header.
    EXPECT_EQ(r.Header("connection"), "");
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The first reply is the slow one: order must not come from timing.
    if (r.URL.Path == "/slow") std::this_thread::sleep_for(150ms);
    w.Write(r.URL.Path);
  });
  RawConn c(srv.port);
  // All four requests leave in one send, so the server finds the later ones waiting while it
  // handles the first. The POST sits in the middle because its 3 body bytes must be consumed
  // exactly, or "abc" would be taken for the start of the request for /last.
  c.Send(Get("/slow") + Get("/fast") + "POST /post HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/last"));
  for (const char* want : {"/slow", "/fast", "/post", "/last"}) {
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200) << want;
    EXPECT_EQ(r.body, want);
  }
}

TEST(Server, FlushedRepliesStreamInChunks) {
  std::promise<void> seen;
  // A shared_future can be copied into the handler, which a plain future cannot, while the promise
  // stays with the test.
  auto seenFuture = seen.get_future().share();
  TestServer srv([seenFuture](ResponseWriter& w, Request&) {
    w.Write("chunk 0\n");
    // Flushing before the handler ends sends the header while the total length is still unknown,
    // which is why the reply is chunked rather than given a Content-Length.
    w.Flush();
    // The client must see the first chunk while the handler still runs.
    if (seenFuture.wait_for(10s) != std::future_status::ready) return;
    w.Write("chunk 1\n");
  });
  RawConn c(srv.port);
  c.Send(Get("/stream"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // "chunk 0" plus its newline is 8 bytes, hence the size line "8". Reading this before the
  // promise is set shows that the chunk left while the handler was still blocked.
  EXPECT_EQ(c.ReadUntil("chunk 0\n\r\n"), "8\r\nchunk 0\n\r\n");
  seen.set_value();
  // The zero-size chunk ends the body and appears once the handler has returned.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "8\r\nchunk 1\n\r\n0\r\n\r\n");
}

TEST(Server, RequestBodies) {
  TestServer srv(Echo);
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    // The expected ContentLength as the handler sees it: the declared number, -1 when chunked
    // coding leaves the length unknown, and 0 when the request has no body.
    std::string length;
  } cases[] = {
      {"content-length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "POST /p hello", "5"},
      {"chunked", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       "POST /p hello", "-1"},
      {"none", "POST /p HTTP/1.1\r\nHost: t\r\n\r\n", "POST /p ", "0"},
  };
  // The cases share one connection, so a body read one byte short or long would also spoil the
  // request after it. In the chunked case the sizes 3 and 2 give "hel" and "lo", and the extension
  // "x=y" must not reach the body.
  RawConn c(srv.port);
  for (const auto& tc : cases) {
    c.Send(tc.request);
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    EXPECT_EQ(r.Header("x-length"), tc.length) << tc.name;
  }
}

TEST(Server, FormsAndBodyLimitsOverTheWire) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/limited") {
      // Wraps the body so that reading past 8 bytes fails. The request below declares 20, so
      // ReadAll returns the error text, which becomes the reply.
      r.Body = MaxBytesReader(w, r.Body, 8);
      auto all = ReadAll(*r.Body);
      w.Write(all ? "read all" : all.error().Error());
      return;
    }
    // A urlencoded form makes ParseMultipartForm report ErrNotMultipart, which is accepted here
    // because FormValue still has to deliver its fields. Other errors end the request with their
    // text.
    if (lang::error err = r.ParseMultipartForm(1024); err && err != ErrNotMultipart()) {
      w.Write("error: " + err.Error());
      return;
    }
    std::string out = r.FormValue("a");
    if (auto f = r.FormFile("f")) out += " file " + std::to_string(f->FileHeader->Size);
    w.Write(out);
  });
  // The file part holds 3000 bytes, more than the 1024 passed to ParseMultipartForm, so the test
  // also shows that this argument does not refuse larger files. Content-Length is computed from
  // the finished string to match the parts and the closing boundary.
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmulti\r\n"
                           "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                           std::string(3000, 'x') + "\r\n--B--\r\n";
  RawConn c(srv.port);
  c.Send("POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\na=url\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "url");
  c.Send("POST /f HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
         std::to_string(part.size()) + "\r\n\r\n" + part);
  EXPECT_EQ(c.ReadResponse().body, "multi file 3000");
  c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "http: request body too large");
  // The rest of the oversized body is not worth reading, so the connection cannot be reused: the
  // reply announces the close and the server then carries it out.
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Server, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv(Echo);
  RawConn c(srv.port);
  // Only the header is sent. The client holds back its 4 bytes until the interim 100 reply
  // arrives, and that reply is prompted by Echo's ReadAll; the final 200 follows once "data" has
  // been read.
  c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PUT /up data");
}

TEST(Server, MalformedRequestsAreRefusedAndClosed) {
  TestServer srv(Echo);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad target", "GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"encoded NUL", "GET /ok.txt%00.html HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& tc : cases) {
    // A fresh connection for each case, because a refusal must end the connection: after a
    // malformed header the server cannot tell where the next request would start.
    RawConn c(srv.port);
    c.Send(tc.request);
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_TRUE(c.ClosedByPeer()) << tc.name;
  }
}

TEST(Server, HeadersOverTheLimitGet431) {
  for (int limit : {0, 2048}) {  // 0: the 1 MB default
    TestServer srv(Echo, [&](Server& s) { s.MaxHeaderBytes = limit; });
    // The sizes lie on either side of the limit. With the default of 1048576 bytes, small is
    // 921600 and big is 1048676; with 2048 they are 1024 and 4096. The accepted size leaves room
    // for the request line and the other headers, which count too.
    const size_t big = limit == 0 ? (1 << 20) + 100 : 4096;
    const size_t small = limit == 0 ? 900 * 1024 : 1024;
    RawConn ok(srv.port);
    ok.Send(Get("/", "X-Big: " + std::string(small, 'a') + "\r\n"));
    EXPECT_EQ(ok.ReadResponse().status, 200) << limit;
    RawConn c(srv.port);
    c.Send(Get("/", "X-Big: " + std::string(big, 'a') + "\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 431) << limit;
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large") << limit;
    EXPECT_EQ(r.Header("connection"), "close");
  }
}

TEST(Server, UnreadBodiesKeepSmallConnectionsAndCloseLargeOnes) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ignored"); });
  {
    RawConn c(srv.port);
    // The handler never reads these 10 bytes, so the server must discard them before it can parse
    // the request for /next that follows directly.
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + Get("/next"));
    EXPECT_EQ(c.ReadResponse().body, "ignored");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200) << "the next request was read after the dropped body";
  }
  {
    RawConn c(srv.port);
    // Declares 10000000 bytes but sends 7. Keeping the connection would mean waiting for all the
    // rest, so the server replies and closes instead.
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\npartial");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(Server, HeadAndHTTP10Framing) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("12345"); });
  {
    RawConn c(srv.port);
    // The GET is sent right behind the HEAD. Were the 5 body bytes sent after the HEAD reply
    // despite its Content-Length of 5, they would be read as the start of the GET reply.
    c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/"));
    auto head = c.ReadResponse(true);
    EXPECT_EQ(head.Header("content-length"), "5");
    EXPECT_EQ(c.ReadResponse().body, "12345") << "no body bytes followed the HEAD reply";
  }
  {
    RawConn c(srv.port);
    // HTTP/1.0 needs no Host header and closes after the reply unless the client asks otherwise.
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body, "12345");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RawConn c(srv.port);
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.ReadResponse();
    // An HTTP/1.0 client must be told explicitly that its keep-alive was granted; the second
    // request then shows that the connection really stayed open.
    EXPECT_EQ(r.Header("connection"), "keep-alive");
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "12345");
  }
}

TEST(Server, ContextIsCancelledWhenTheClientLeaves) {
  std::atomic<int> cancelled{0};
  TestServer srv([&](ResponseWriter&, Request& r) {
    // Counts only if WaitFor returns true, meaning the context ended; running out the 20 seconds
    // leaves the counter at 0.
    if (r.Context().WaitFor(lang::Duration::Seconds(20))) cancelled++;
  });
  RawConn c(srv.port);
  c.Send(Get("/wait"));
  // Gives the request time to reach the handler, so that the close happens while it is waiting on
  // the context.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  c.Close();
  ASSERT_TRUE(util::testing::WaitFor([&] { return cancelled.load() == 1; }, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Server, ContextEndsWithItsReplyWhileTheConnectionStaysOpen) {
  std::mutex mu;
  std::vector<lang::Context> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      // Keeps the context beyond its request so the test can watch it afterwards. The mutex is
      // needed because the handler and the test run on different threads.
      seen.push_back(r.Context());
    }
    w.Write("ok");
  });
  RawConn c(srv.port);
  for (int i = 0; i < 3; i++) {
    c.Send(Get("/"));
    ASSERT_EQ(c.ReadResponse().body, "ok") << i;
    lang::Context ctx;
    {
      std::lock_guard lock(mu);
      // The handler stores the context before it writes, so once reply i has been read there must
      // be exactly i + 1 entries and the last one belongs to this round.
      ASSERT_EQ(seen.size(), size_t(i + 1));
      ctx = seen.back();
    }
    // The client keeps the connection and sends nothing more for now.
    EXPECT_TRUE(ctx.WaitFor(lang::Duration::Seconds(5))) << i;
  }
}

TEST(Server, HandlersRunOnTheirOwnThreads) {
  // Twenty handlers that block at once: an I/O thread per handler would
  // never get there, the handler pool grows to take them.
  std::atomic<int> inside{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  TestServer srv([&, gate](ResponseWriter& w, Request&) {
    inside++;
    // The time limit lets the handlers finish even if the expected twenty never gather, so a
    // failure does not hang the test.
    gate.wait_for(10s);
    w.Write("done");
  });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; i++) {
    conns.push_back(std::make_unique<RawConn>(srv.port));
    conns.back()->Send(Get("/block"));
  }
  // The gate opens only after this check, so a count of 20 means that all of the handlers were
  // blocked at the same moment.
  EXPECT_TRUE(util::testing::WaitFor([&] { return inside.load() == 20; }));
  release.set_value();
  for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "done");
}

TEST(Server, SlowHeadersAndIdleConnectionsAreClosed) {
  TestServer srv(Echo, [](Server& s) {
    s.ReadHeaderTimeout = lang::Duration::Milliseconds(300);
    s.IdleTimeout = lang::Duration::Milliseconds(300);
  });
  // The client's own 3 second timeout is well above the server's 300 ms, leaving room for the
  // server to be the one that ends the wait.
  RawConn slow(srv.port, 3000ms);
  slow.Send("GET / HTTP/1.1\r\nHost: t\r\n");  // never ends its header
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  RawConn idle(srv.port, 3000ms);
  // This connection completes a request first, so what closes it is the idle limit between
  // requests rather than the header limit.
  idle.Send(Get("/"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  EXPECT_TRUE(idle.ClosedByPeer());
}

// A body must arrive whole within ReadTimeout of the request's first byte,
// however its bytes trickle: past it the client gets 408 and the handler's
// read fails.
TEST(Server, ABodyStillArrivingAtTheReadTimeoutGets408) {
  std::promise<std::string> readResult;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // At most 6 of the declared 100 bytes ever come, so ReadAll cannot finish and returns only
        // when the deadline makes it fail.
        auto body = ReadAll(*r.Body);
        readResult.set_value(body ? "read" : body.error().Error());
        w.Write("late");
      },
      [](Server& s) { s.ReadTimeout = lang::Duration::Milliseconds(400); });
  RawConn c(srv.port, 5000ms);
  const auto start = std::chrono::steady_clock::now();
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  std::this_thread::sleep_for(200ms);
  c.Send("def");  // still trickling: the deadline is absolute
  auto r = c.ReadResponse();
  // The client gets the server's 408 and not the handler's "late", which is written after the
  // failed read.
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto got = readResult.get_future();
  // The 408 may reach the client before the handler has recorded its error, so the result is
  // waited for.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "i/o timeout");
}

TEST(Server, OneAddressHoldsAtMostMaxConnsPerIP) {
  TestServer srv(Echo, [](Server& s) { s.MaxConnsPerIP = 3; });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; i++) {
    // The connections are kept in the vector after their replies: an idle connection still counts
    // against its address, so three of them fill the limit.
    held.push_back(std::make_unique<RawConn>(srv.port));
    held.back()->Send(Get("/"));
    EXPECT_EQ(held.back()->ReadResponse().status, 200) << i;
  }
  RawConn refused(srv.port);
  refused.Send(Get("/"));
  auto r = refused.ReadResponse();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("retry-after"), "1");
  EXPECT_NE(r.body.find("too many open connections from this address"), std::string::npos) << r.body;
  held.pop_back();  // a slot comes free once the server sees the close
  // Each attempt opens a new connection, because a refused one cannot be used again and the server
  // may notice the closed slot only after a delay.
  EXPECT_TRUE(util::testing::WaitFor([&] {
    RawConn again(srv.port);
    again.Send(Get("/"));
    return again.ReadResponse().status == 200;
  }));
}

TEST(Server, RequestsPastMaxHandlersGet503WithRetryAfter) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> inside{0};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        inside++;
        released.wait();
        w.Write("done");
      },
      [](Server& s) { s.MaxHandlers = 2; });
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 2; i++) {
    busy.push_back(std::make_unique<RawConn>(srv.port));
    busy.back()->Send(Get("/"));
  }
  // Both handlers must be inside before the third request goes out; otherwise it could take one of
  // the two places itself.
  ASSERT_TRUE(util::testing::WaitFor([&] { return inside.load() == 2; }));
  RawConn extra(srv.port);
  extra.Send(Get("/"));
  // The 503 arrives while both handlers are still blocked, which shows that the extra request is
  // turned away and not queued until a place is free.
  auto r = extra.ReadResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("retry-after"), "1");
  release.set_value();
  for (auto& c : busy) EXPECT_EQ(c->ReadResponse().body, "done");
}

TEST(Server, APanicEscapingTheHandlerDropsOnlyItsConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/panic") throw lang::Panic("boom");
    w.Write("fine");
  });
  RawConn c(srv.port);
  c.Send(Get("/panic"));
  // The client sees a close instead of an error reply. The second connection then shows that the
  // server itself goes on serving.
  EXPECT_TRUE(c.ClosedByPeer());
  RawConn d(srv.port);
  d.Send(Get("/"));
  EXPECT_EQ(d.ReadResponse().body, "fine");
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForReplies) {
  std::atomic<bool> started{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      started = true;
      std::this_thread::sleep_for(300ms);
    }
    w.Write("ok");
  });
  RawConn idle(srv.port);
  idle.Send(Get("/"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  RawConn busy(srv.port);
  busy.Send(Get("/slow"));
  // Shutdown has to begin while the slow handler is running, or there would be no reply for it to
  // wait for.
  ASSERT_TRUE(util::testing::WaitFor([&] { return started.load(); }));

  // The handler needs about 300 ms, well within the 5 seconds, so the shutdown finishes without an
  // error.
  EXPECT_EQ(srv.server.Shutdown(lang::Duration::Seconds(5)), nullptr);
  EXPECT_TRUE(idle.ClosedByPeer());
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.Header("connection"), "close");
  // Serve's result is polled because it may become available only after Shutdown has returned.
  EXPECT_TRUE(util::testing::WaitFor([&] { return srv.ServeResult() == ErrServerClosed(); }));
}

TEST(Server, ShutdownPastItsLimitCancelsWhatIsLeft) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  TestServer srv([&](ResponseWriter&, Request& r) {
    started = true;
    sawCancel = r.Context().WaitFor(lang::Duration::Seconds(20));
  });
  RawConn c(srv.port);
  c.Send(Get("/"));
  ASSERT_TRUE(util::testing::WaitFor([&] { return started.load(); }));
  // The handler would wait for up to 20 seconds, so the 200 ms limit runs out first. Shutdown
  // reports that, and the handler's context and connection are ended.
  EXPECT_EQ(srv.server.Shutdown(lang::Duration::Milliseconds(200)), lang::DeadlineExceeded());
  EXPECT_TRUE(util::testing::WaitFor([&] { return sawCancel.load(); }));
  EXPECT_TRUE(c.ClosedByPeer());
}

// Bytes from a hijacked socket until `n` have come (or 5 s passed).
std::string RecvN(int fd, size_t n) {
  std::string out;
  char tmp[256];
  while (out.size() < n) {
    // Polling first keeps recv from blocking without limit. The 5000 ms apply to each wait, so
    // they start again whenever some bytes arrive.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    // Asks for no more than is still missing, so bytes after the first `n` stay in the socket for
    // a later read.
    ssize_t got = ::recv(fd, tmp, std::min(sizeof(tmp), n - out.size()), 0);
    if (got <= 0) break;
    out.append(tmp, static_cast<size_t>(got));
  }
  return out;
}

TEST(Server, AHijackedConnectionIsTheHandlersUntilTheServerCloses) {
  std::atomic<bool> hijacked{false};
  std::atomic<bool> sawCancel{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto c = w.Hijack();
    if (!c) return (void)w.Write("no hijack: " + c.error().Error());
    hijacked = true;
    // Bytes sent right behind the header may already be in the server's
    // buffer or still in the socket: together they are "early".
    std::string early = c->buffered;
    // Reads only what the buffer lacks: with "ea" buffered it asks for 3 more bytes. The min keeps
    // the unsigned subtraction from wrapping around if more than 5 were buffered.
    early += RecvN(c->fd(), 5 - std::min<size_t>(5, early.size()));
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\ngot " + early;
    ::send(c->fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
    // Once hijacked, the writer refuses both further output and a second hijack; the handler talks
    // to the client through the descriptor alone.
    EXPECT_EQ(w.Write("late").err, ErrHijacked());
    EXPECT_EQ(w.Hijack().error(), ErrHijacked());
    sawCancel = r.Context().WaitFor(lang::Duration::Seconds(20));
    ::send(c->fd(), " bye", 4, MSG_NOSIGNAL);
  });
  RawConn c(srv.port);
  c.Send(Get("/") + "early");
  EXPECT_EQ(c.ReadUntil("got early"), "HTTP/1.1 101 Switching Protocols\r\n\r\ngot early");
  ASSERT_TRUE(hijacked.load());

  // A graceful shutdown neither waits for nor ends the hijacked connection.
  EXPECT_EQ(srv.server.Shutdown(lang::Duration::Seconds(5)), nullptr);
  // Still false after a successful Shutdown: the handler is waiting on its context, which only the
  // Close below brings to an end.
  EXPECT_FALSE(sawCancel.load());
  srv.server.Close();
  EXPECT_TRUE(util::testing::WaitFor([&] { return sawCancel.load(); }));
  // The handler sends this after its context has ended, so the socket must still be usable by it
  // after Close.
  EXPECT_EQ(c.ReadUntil(" bye"), " bye");
}

TEST(Server, HijackAfterTheReplyBeganFails) {
  TestServer srv([](ResponseWriter& w, Request&) {
    // Setting the status begins the reply, so the connection can no longer be handed over. The
    // failed Hijack leaves the writer working, and the error text goes out as the body of the 202.
    w.WriteHeader(202);
    auto c = w.Hijack();
    w.Write(c ? "hijacked" : c.error().Error());
  });
  RawConn c(srv.port);
  c.Send(Get("/"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, ErrHijackAfterReply().Error());
}

}  // namespace
}  // namespace framework::lib::httpserver
