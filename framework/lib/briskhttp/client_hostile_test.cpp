// The client against peers that lie about lengths, never answer, never stop
// sending or send odd redirects (tests/peers/http_hostile_peer.py), and the
// connection's deadlines with bytes waiting.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/redirect.h"
#include "framework/lib/briskhttp/server_test_peer.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;
namespace util = ::framework::core::util;

// Drops what it is given.
class discardWriter final : public Writer {
 public:
  // Reports every byte as written, so a copy into it ends only when the source does or fails.
  IOResult Write(std::string_view p) override { return {p.size(), nullptr}; }
};

// One peer process serves the whole suite, and what it has counted carries over from test to test.
// port_ is 0 until the peer has reported one, which SetUp checks before each test.
class HostilePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<util::testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/http_hostile_peer.py"});
    port_ = peer_->port();
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    RUVO_REQUIRE_PEER(port_ != 0) << "python3 peer did not start";
  }
  static std::string URL(std::string_view target) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  // How many requests for path reached the peer.
  static int Hits(std::string_view path) {
    // Asks over a client of its own, so the client under test keeps its connections and settings
    // to itself. Returns -1 if the question fails.
    Client c;
    Request req;
    Response resp;
    req.SetRequestURI(URL("/hits?path=" + std::string(path)));
    if (c.DoTimeout(req, resp, lang::Duration::Seconds(5))) return -1;
    return std::stoi(std::string(resp.Body()));
  }

  static inline std::unique_ptr<util::testing::ChildProcess> peer_;
  static inline int port_ = 0;
};

TEST_F(HostilePeerTest, ClaimedBodySizesNeverAbort) {
  struct {
    const char* name;
    std::string target;
    // The claimed sizes are chosen to be believable numbers: 9000000000000000000 still fits a
    // signed 64-bit integer, whose maximum is 9223372036854775807, and 30000000000 no longer fits
    // 32 bits. Without a limit the client must find the body short; with 1 << 20, which is 1048576
    // bytes, it must report the limit instead.
    int64_t maxBody;  // 0: no limit
    lang::error want;
  } rows[] = {
      {"length 9000000000000000000", "/length/9000000000000000000", 0, ErrUnexpectedEOF()},
      {"length 30000000000", "/length/30000000000", 0, ErrUnexpectedEOF()},
      {"chunk fffffffffffffff", "/chunk/fffffffffffffff", 0, ErrUnexpectedEOF()},
      {"length 9000000000000000000 over the limit", "/length/9000000000000000000", 1 << 20, ErrBodySizeExceeded()},
      {"length 30000000000 over the limit", "/length/30000000000", 1 << 20, ErrBodySizeExceeded()},
      {"chunk fffffffffffffff over the limit", "/chunk/fffffffffffffff", 1 << 20, ErrBodySizeExceeded()},
      {"endless chunks over the limit", "/endless-chunked", 1 << 20, ErrBodySizeExceeded()},
      {"endless body without length over the limit", "/endless-close", 1 << 20, ErrBodySizeExceeded()},
  };
  for (const auto& row : rows) {
    // A new client for each row, so no connection from an earlier row is reused.
    Client c;
    c.MaxResponseBodySize = row.maxBody;
    Request req;
    Response resp;
    req.SetRequestURI(URL(row.target));
    // The 20 s are a backstop: a call that hangs ends in a timeout error, which matches none of
    // the wanted errors and so fails the row.
    lang::error err = c.DoTimeout(req, resp, lang::Duration::Seconds(20));
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err, row.want) << row.name << ": " << err.Error();
  }
}

TEST_F(HostilePeerTest, DeadlineHoldsWhileThePeerKeepsSending) {
  struct {
    const char* name;
    std::string target;
    // A streamed response can come back from DoTimeout before its body has been read, so these
    // rows check that the same time limit also covers the later reading.
    bool stream;  // read the body through the response's stream
  } rows[] = {
      {"endless chunked body", "/endless-chunked", false},
      {"endless body without length", "/endless-close", false},
      {"claimed length, sent without end", "/length/30000000000?endless", false},
      {"endless chunked body, streamed", "/endless-chunked", true},
  };
  for (const auto& row : rows) {
    Client c;
    c.StreamResponseBody = row.stream;
    Request req;
    Response resp;
    req.SetRequestURI(URL(row.target));
    const auto t0 = std::chrono::steady_clock::now();
    // Short: the body grows in memory at the peer's pace until the deadline.
    lang::error err = c.DoTimeout(req, resp, lang::Duration::Milliseconds(100));
    // No error so far only means that the call returned in time. Draining the body must then run
    // into the deadline, because this peer would go on sending.
    if (row.stream && !err) {
      discardWriter discard;
      err = resp.BodyWriteTo(discard);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(err) << row.name;
    // Asks for any error of the timeout kind, not for ErrTimeout() itself, as the failure may
    // surface through the body stream.
    EXPECT_TRUE(lang::IsTimeout(err)) << row.name << ": " << err.Error();
    // The peer sends for 30 s; a deadline that data could outrun ends later.
    EXPECT_LT(took, 10s) << row.name;
  }
}

TEST_F(HostilePeerTest, TimeoutBoundsTheWholeCall) {
  struct {
    const char* name;
    std::string path;
    lang::Duration timeout;
    lang::error want;
    int wantHits;
  } rows[] = {
      // Five fresh attempts would take five times the limit.
      {"silent peer: one attempt, then the time is up", "/silent", lang::Duration::Milliseconds(400), ErrTimeout(), 1},
      // Retries stay when there is time for them.
      {"dropping peer: every attempt inside the limit", "/drop", lang::Duration::Seconds(20), ErrConnectionClosed(),
       HostClient::kDefaultMaxIdemponentCallAttempts},
  };
  for (const auto& row : rows) {
    // The peer's count also holds requests from before this row, so only the difference between
    // two readings is checked.
    const int before = Hits(row.path);
    Client c;
    Request req;
    Response resp;
    req.SetRequestURI(URL(row.path));
    const auto t0 = std::chrono::steady_clock::now();
    lang::error err = c.DoTimeout(req, resp, row.timeout);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err, row.want) << row.name << ": " << err.Error();
    // For the silent peer this is the check that catches retries: five attempts of 400 ms take 2
    // s, which would still pass the time check below with its bound of 5.4 s.
    EXPECT_EQ(Hits(row.path) - before, row.wantHits) << row.name;
    EXPECT_LT(took, std::chrono::nanoseconds(row.timeout.Nanoseconds()) + 5s) << row.name;
  }
}

// Ten hops take about 1000 ms against a limit of 500 ms. If each hop started the limit afresh,
// every one would fit and the call would succeed.
TEST_F(HostilePeerTest, TimeoutBoundsAllRedirectHops) {
  // Ten hops of 100 ms each: every hop fits the limit, all of them do not.
  Client c;
  struct {
    const char* name;
    std::function<lang::error()> call;
  } rows[] = {
      {"DoRedirects", [&] {
         Request req;
         Response resp;
         req.SetRequestURI(URL("/slow-redirect/10"));
         req.setTimeout(lang::Duration::Milliseconds(500));
         // Allows 16 redirects for a chain of 10, so the call cannot end by running out of
         // redirects and only the time limit can stop it.
         return DoRedirects(c, req, resp, 16);
       }},
      {"GetTimeout", [&] { return GetTimeout(c, "", URL("/slow-redirect/10"), lang::Duration::Milliseconds(500)).err; }},
  };
  for (const auto& row : rows) {
    const auto t0 = std::chrono::steady_clock::now();
    lang::error err = row.call();
    EXPECT_EQ(err, ErrTimeout()) << row.name << ": " << (err ? err.Error() : "no error");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << row.name;
  }
}

TEST_F(HostilePeerTest, DifferingContentLengthsAreAnError) {
  // "Content-Length: 2" then "Content-Length: 3": neither value may frame
  // the body.
  Client c;
  Request req;
  Response resp;
  req.SetRequestURI(URL("/dup-length"));
  lang::error err = c.DoTimeout(req, resp, lang::Duration::Seconds(5));
  ASSERT_TRUE(err) << "body " << resp.Body();
  // The response must not keep a part of the body that was framed by either of the two lengths.
  EXPECT_EQ(resp.Body(), "");
}

TEST_F(HostilePeerTest, RelativeLocationsWithDoubleSlashes) {
  // The port is known only at run time, so the rows with a full or scheme-relative address are put
  // together from it.
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct {
    const char* name;
    std::string location;
    // The peer answers with the target it was asked for, so the body shows how the client resolved
    // the Location. Double slashes collapse in the path, "/a//b" becoming "/a/b", but stay as they
    // are in a query.
    std::string wantTarget;  // as the peer received it
  } rows[] = {
      {"query holding a URL", "/ok?next=http://x/y", "/ok?next=http://x/y"},
      {"double slash in the path", "/a//b", "/a/b"},
      {"relative path with a double slash", "rel//x?u=https://y", "/rel/x?u=https://y"},
      {"query only, then a path whose query holds a double slash", "?to=/done?v=//x", "/done?v=//x"},
      {"scheme-relative", "//" + self + "/abs", "/abs"},
      {"absolute", "http://" + self + "/full?x=1", "/full?x=1"},
  };
  for (const auto& row : rows) {
    Client c;
    Request req;
    Response resp;
    std::string escaped;
    for (char ch : row.location) {
      // The location travels as the value of "to", so characters that would split the URI or the
      // query are percent-encoded. For '/', which is 0x2F, the high half gives '2' and the low
      // half 'F', hence "%2F".
      if (ch == '?' || ch == '&' || ch == '=' || ch == '#' || ch == '/' || ch == ':') {
        static const char kHex[] = "0123456789ABCDEF";
        escaped += '%';
        escaped += kHex[static_cast<unsigned char>(ch) >> 4];
        escaped += kHex[ch & 0xF];
      } else {
        escaped += ch;
      }
    }
    req.SetRequestURI(URL("/redirect?to=" + escaped));
    req.setTimeout(lang::Duration::Seconds(10));
    // Three redirects are enough for the longest row: "?to=/done?v=//x" first leads back to
    // /redirect with a new query, and from there to /done.
    lang::error err = DoRedirects(c, req, resp, 3);
    ASSERT_FALSE(err) << row.name << ": " << err.Error();
    EXPECT_EQ(resp.StatusCode(), 200) << row.name;
    EXPECT_EQ(resp.Body(), row.wantTarget) << row.name;
  }
}

TEST(TCPConnDeadline, PassedDeadlineFailsWithBytesWaiting) {
  auto ln = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Set by the acceptor thread; it may be read only after the join below, which also makes the
  // write visible here.
  std::shared_ptr<Conn> server;
  std::jthread acceptor([&] {
    auto c = (*ln)->Accept();
    if (c) server = std::move(*c);
  });
  auto d = DialTCP((*ln)->Addr()->address, lang::Duration::Seconds(5));
  ASSERT_TRUE(d) << d.error().Error();
  acceptor.join();
  ASSERT_TRUE(server);
  TCPConn& conn = **d;
  // Fills the receiving side, so that reads never have to wait for data. A read that looked for
  // bytes before looking at its deadline would succeed in the second row, as the first takes at
  // most 16 of the 4096.
  ASSERT_FALSE(server->Write(std::string(4096, 'x')).err);

  struct {
    const char* name;
    bool read;
    lang::Time deadline;
    bool wantTimeout;
  } rows[] = {
      {"read before the deadline", true, std::chrono::system_clock::now() + 60s, false},
      {"read past the deadline", true, std::chrono::system_clock::now() - 1ms, true},
      {"write before the deadline", false, std::chrono::system_clock::now() + 60s, false},
      {"write past the deadline", false, std::chrono::system_clock::now() - 1ms, true},
  };
  // All rows share one connection. The read deadline that has passed is still set when the write
  // rows run, so they also show that the two deadlines are independent.
  for (const auto& row : rows) {
    char buf[16];
    IOResult r;
    if (row.read) {
      conn.SetReadDeadline(row.deadline);
      r = conn.Read(std::span<char>(buf, sizeof(buf)));
    } else {
      conn.SetWriteDeadline(row.deadline);
      r = conn.Write("y");
    }
    if (row.wantTimeout) {
      EXPECT_EQ(r.err, ErrTimeout()) << row.name;
      // A timed-out call must not have moved any bytes, or the caller would lose track of the
      // stream.
      EXPECT_EQ(r.n, 0u) << row.name;
    } else {
      EXPECT_FALSE(r.err) << row.name << ": " << r.err.Error();
      EXPECT_GT(r.n, 0u) << row.name;
    }
  }
}

// A chunked request whose chunk extension never ends: answered 400 and
// closed once the extension passes the header limit, while the client is
// still sending it.
TEST(ServerChunkExtensions, CountAgainstTheHeaderLimit) {
  struct {
    const char* name;
    // 200u << 20 is 209715200 bytes, sent as 3200 pieces of 64 KiB; the short row goes out in a
    // single write of 16 bytes.
    size_t extension;  // bytes of "a" after "1;"
    bool endless;      // keep sending until the server closes
    int wantStatus;
  } rows[] = {
      {"short extension", 16, false, 200},
      {"200 MB of extension", 200u << 20, true, 400},
  };
  for (const auto& row : rows) {
    testpeer::runningServer rs;
    // Echoes the decoded body, so "z" in the answer shows that no byte of the extension leaked
    // into the data.
    rs.s.Handler = [](RequestCtx* ctx) { ctx->SetBodyString(ctx->Request.Body()); };
    ASSERT_TRUE(rs.start()) << row.name;
    testpeer::client cl(rs.addr);
    ASSERT_TRUE(cl.ok()) << row.name;
    // Ends inside a chunk-size line: "1" announces one byte of data and ";" opens the extension
    // that the writer then fills.
    const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;";
    std::atomic<bool> writeFailed{false};
    // Sending needs its own thread because the answer has to be read while the request is still
    // going out. The thread is declared after the data it uses, so its destructor joins before
    // that data goes away.
    std::jthread writer([&] {
      if (cl.c->Write(head).err) return;
      const std::string piece(64 * 1024, 'a');
      size_t sent = 0;
      while (sent < row.extension) {
        const size_t n = std::min(piece.size(), row.extension - sent);
        if (cl.c->Write(std::string_view(piece).substr(0, n)).err) {
          writeFailed = true;
          return;
        }
        sent += n;
      }
      // The first line break closes the extension, "z" is the one byte announced, and the chunk of
      // size 0 ends the body.
      if (!row.endless) cl.c->Write("\r\nz\r\n0\r\n\r\n");
    });
    Response resp;
    ASSERT_FALSE(cl.read(resp)) << row.name;
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.name;
    if (row.wantStatus == 200) {
      EXPECT_EQ(resp.Body(), "z") << row.name;
    } else {
      EXPECT_TRUE(resp.ConnectionClose()) << row.name;
      // Joined before the flag is read: the 400 can arrive before the writer has noticed the
      // closed connection.
      writer.join();
      EXPECT_TRUE(writeFailed) << row.name << ": the server closed before the extension ended";
    }
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
