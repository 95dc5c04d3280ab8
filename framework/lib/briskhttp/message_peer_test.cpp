// Message reading against a real socket: tests/peers/http_chunked_peer.py,
// started by the test, answers with hand-made chunked responses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framework/core/util/testing/child_process.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {
namespace {

// The peer process in one mode; gives its port.
class Peer : public framework::core::util::testing::ChildProcess {
 public:
  // One process can serve every test row: mode is only what it starts with, and a request path can
  // name another.
  explicit Peer(const std::string& mode)
      : ChildProcess({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/http_chunked_peer.py", "--mode", mode}) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }
};

TEST(PeerMessages, ReadResponses) {
  // A limit of 0 means no limit. wantBody is checked for failed reads too, since the bytes read so
  // far stay in the body. In "two-chunks", 5 bytes are in when the next chunk would pass 8, so
  // that chunk is never read. In "bad-crlf", the 4 data bytes are read together with the 2 bytes
  // where CRLF belongs, and "xx" is not cut off. In "until-close", the limit is tested after each
  // read, so byte 1001 is kept. In "reset", a connection reset while reading the body counts as
  // its end.
  struct {
    const char* mode;
    int64_t limit;
    int64_t wantStatus;
    std::string wantBody;
    std::string wantErr;
  } rows[] = {
      {"continue-chunked", 0, 200, "hello world", ""},
      {"big-hex", 0, 200, "", "too large hex number"},
      {"two-chunks", 8, 200, "hello", "body size exceeds the given limit"},
      {"bad-crlf", 0, 200, "abcdxx", "cannot find crlf at the end of chunk"},
      {"until-close", 1000, 200, std::string(1001, 'x'), "body size exceeds the given limit"},
      {"until-close", 0, 200, std::string(1001, 'x'), ""},
      {"reset", 0, 200, "0123456789", ""},
  };
  Peer peer("continue-chunked");
  ASSERT_GT(peer.port(), 0) << "peer did not start";
  for (const auto& row : rows) {
    // Each row dials anew, because modes such as "until-close" and "reset" end the connection.
    auto conn = DialTCP(peer.Address(), lang::Duration::Seconds(5));
    ASSERT_TRUE(conn.has_value()) << row.mode << ": " << conn.error().Error();
    (*conn)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(20));

    Request req;
    req.SetRequestURI("http://" + peer.Address() + "/mode/" + row.mode);
    BufferedWriter bw(conn->get());
    ASSERT_FALSE(req.Write(bw)) << row.mode;
    // The request may sit in bw until flushed; without this the peer would have nothing to answer
    // and the read would wait for the deadline.
    ASSERT_FALSE(bw.Flush()) << row.mode;

    BufferedReader br(conn->get());
    Response resp;
    lang::error err = resp.ReadLimitBody(br, row.limit);
    // ReadLimitBody sees only the buffered reader, so the connection is handed over separately for
    // the RemoteAddr check below.
    resp.parseNetConn(**conn);
    if (row.wantErr.empty()) {
      EXPECT_FALSE(err) << row.mode << ": " << err.Error();
    } else {
      ASSERT_TRUE(err) << row.mode;
      EXPECT_EQ(err.Error(), row.wantErr) << row.mode;
    }
    EXPECT_EQ(resp.StatusCode(), row.wantStatus) << row.mode;
    EXPECT_EQ(resp.Body(), row.wantBody) << row.mode;
    EXPECT_EQ(resp.RemoteAddr()->String(), peer.Address()) << row.mode;
    if (std::string_view(row.mode) == "continue-chunked") {
      EXPECT_EQ(resp.Header.Peek("X-Sum"), "1");
    }
  }
}

TEST(PeerMessages, KeepAliveConnectionServesTwoExchanges) {
  Peer peer("continue-chunked");
  ASSERT_GT(peer.port(), 0);
  auto conn = DialTCP(peer.Address(), lang::Duration::Seconds(5));
  ASSERT_TRUE(conn.has_value());
  // Shared by both exchanges, since br may already hold bytes that follow the first response. The
  // second read succeeds only if the first consumed its message exactly, trailer included.
  BufferedReader br(conn->get());
  BufferedWriter bw(conn->get());
  for (int i = 0; i < 2; ++i) {
    Request req;
    req.SetRequestURI("http://" + peer.Address() + "/n");
    ASSERT_FALSE(req.Write(bw));
    ASSERT_FALSE(bw.Flush());
    Response resp;
    ASSERT_FALSE(resp.Read(br)) << i;
    EXPECT_EQ(resp.Body(), "hello world") << i;
  }
}

TEST(TCPConn, ReadDeadlineAndRefusedDial) {
  Peer peer("continue-chunked");
  ASSERT_GT(peer.port(), 0);
  auto conn = DialTCP(peer.Address(), lang::Duration::Seconds(5));
  ASSERT_TRUE(conn.has_value());
  // The peer says nothing until it gets a request.
  (*conn)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  char buf[16];
  IOResult r = (*conn)->Read(buf);
  // Compares identity as well as kind: the connection must give the library's single time-out
  // value.
  EXPECT_EQ(r.err, ErrTimeout());
  EXPECT_TRUE(lang::IsTimeout(r.err));
  EXPECT_FALSE((*conn)->Close());
  // The expired read deadline is still set here, so this also checks that being closed takes
  // precedence over the time-out.
  EXPECT_EQ((*conn)->Read(buf).err, ErrNetClosing());

  // Relies on nothing listening on local port 1.
  auto refused = DialTCP("127.0.0.1:1", lang::Duration::Seconds(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Error().find("connection refused"), std::string::npos) << refused.error().Error();
}

}  // namespace
}  // namespace framework::lib::briskhttp
