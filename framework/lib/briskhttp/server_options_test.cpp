/*
 * Checks server options from the client's side, by sending raw HTTP text over real connections and
 * reading the parsed answers. Most tests set the options on a runningServer before start and then
 * talk to it through a client; the last two drive a Server directly, once on the test's own thread
 * and once over a UNIX socket. The echo handler answers with the path, a colon and the body, so a
 * mixed-up request shows in the answer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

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

// Content-Length matches the body exactly, so several results can be joined into one write and
// still be told apart.
std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(ServerOptions, ReducedMemoryServesKeepAliveAndPipelinedRequests) {
  runningServer rs;
  rs.s.ReduceMemoryUsage = true;
  rs.s.Handler = echoPathAndBody;
  ASSERT_TRUE(rs.start());
  client cl(rs.addr);
  cl.write(post("/a", "x"));
  Response r1;
  ASSERT_FALSE(cl.read(r1));
  EXPECT_EQ(r1.Body(), "/a:x");
  // Both requests go out in one write, so the second may already be buffered while the first is
  // served; the answers must keep the order.
  cl.write(post("/b", "yy") + post("/c", "zzz"));
  for (const char* want : {"/b:yy", "/c:zzz"}) {
    Response r;
    ASSERT_FALSE(cl.read(r)) << want;
    EXPECT_EQ(r.Body(), want);
  }
  cl.c->Close();
}

TEST(ServerOptions, HeaderReceivedOverridesTheBodyLimitPerRequest) {
  // Every body has 5 bytes: within the server's limit of 100, but above the 3 set for /big. The
  // last row shows that the lower limit does not stick.
  struct {
    const char* path;
    int wantStatus;
  } rows[] = {{"/small", 200}, {"/big", 400}, {"/small", 200}};
  runningServer rs;
  rs.s.MaxRequestBodySize = 100;
  rs.s.HeaderReceived = [](RequestHeader& h) {
    RequestConfig rc;
    if (h.RequestURI() == "/big") rc.MaxRequestBodySize = 3;
    return rc;
  };
  rs.s.Handler = echoPathAndBody;
  ASSERT_TRUE(rs.start());
  for (const auto& row : rows) {
    client cl(rs.addr);
    cl.write(post(row.path, "12345"));
    Response r;
    ASSERT_FALSE(cl.read(r)) << row.path;
    EXPECT_EQ(r.StatusCode(), row.wantStatus) << row.path;
    cl.c->Close();
  }
}

TEST(ServerOptions, CustomErrorHandlerAndTraceHandler) {
  runningServer rs;
  std::mutex mu;
  std::vector<std::string> traced;
  rs.s.ErrorHandler = [](RequestCtx* ctx, const lang::error& err) {
    ctx->Error(std::string("custom: ") + (err ? "error" : "none"), 499);
  };
  rs.s.TraceHandler = [&](RequestCtx* ctx) {
    // The handler may run on another thread than the test, which reads the list under the same
    // lock.
    std::lock_guard lock(mu);
    traced.emplace_back(ctx->Path());
  };
  rs.s.Name = "probe-server";
  rs.s.Handler = echoPathAndBody;
  ASSERT_TRUE(rs.start());
  {
    client cl(rs.addr);
    cl.write(get("/t1"));
    Response r;
    ASSERT_FALSE(cl.read(r));
    EXPECT_EQ(r.Header.Server(), "probe-server");
    cl.write(get("/t2", "Connection: close\r\n"));
    Response r2;
    ASSERT_FALSE(cl.read(r2));
  }
  {
    client cl(rs.addr);
    // This is no valid request line, so the answer must come from ErrorHandler, with its status
    // and a non-null error.
    cl.write("garbage\r\n\r\n");
    Response r;
    ASSERT_FALSE(cl.read(r));
    EXPECT_EQ(r.StatusCode(), 499);
    EXPECT_EQ(r.Body(), "custom: error");
  }
  rs.stop();
  std::lock_guard lock(mu);
  // The closing request is not traced.
  EXPECT_EQ(traced, std::vector<std::string>{"/t1"});
}

TEST(ServerOptions, ServeConnOnTheCallersThread) {
  // A connected socket pair of real TCP connections.
  auto ln = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::jthread dialer;
  client* cl = nullptr;
  std::unique_ptr<client> holder;
  // Dialing has its own thread, as Accept blocks this one. The join must come before holder is
  // read.
  dialer = std::jthread([&] { holder = std::make_unique<client>((*ln)->Addr()->address); });
  auto accepted = (*ln)->Accept();
  dialer.join();
  ASSERT_TRUE(accepted);
  cl = holder.get();
  Server s;
  s.Handler = echoPathAndBody;
  // Written before ServeConn, which occupies this thread and would otherwise wait for a request
  // nobody can send. "Connection: close" lets it return after one answer.
  cl->write(get("/one", "Connection: close\r\n"));
  EXPECT_FALSE(s.ServeConn(*accepted));
  Response r;
  ASSERT_FALSE(cl->read(r));
  EXPECT_EQ(r.Body(), "/one:");
}

TEST(ServerOptions, UnixSocketServing) {
  // The process id keeps test processes running side by side from sharing a path.
  const std::string path =
      (std::filesystem::path(::testing::TempDir()) / ("brisk_srv_" + std::to_string(getpid()) + ".sock")).string();
  Server s;
  s.Handler = echoPathAndBody;
  // ListenAndServeUNIX blocks until Shutdown and must then return no error.
  std::jthread t([&] { EXPECT_FALSE(s.ListenAndServeUNIX(path, 0600)); });
  ASSERT_TRUE(testpeer::eventually([&] { return access(path.c_str(), F_OK) == 0; }));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.Shutdown();
  t.join();
}

}  // namespace
}  // namespace framework::lib::briskhttp
