/*
 * Runs the stdio, SSE and streamable HTTP transports against live peers, which are shell children
 * and loopback HTTP servers with canned answers, and checks the event reader and the refusal of
 * bad server records with tables. Transport callbacks store messages and close reasons in a
 * Received on the reader's thread, while the test thread polls it with WaitFor. A Received is
 * declared before its transport, so it outlives the callbacks that point to it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/wait_for.h"
#include "modules/assistant/llmchain/mcp/client.h"
#include "modules/assistant/llmchain/mcp/servers.h"
#include "modules/assistant/llmchain/mcp/sse_events.h"

namespace modules::assistant::llmchain::mcp {
namespace {

namespace testing = framework::core::util::testing;

// Collects what a transport's reader hands over.
struct Received {
  // Guards both lists, since the callbacks run on a transport's thread while the test reads.
  std::mutex mu;
  std::vector<std::string> messages;
  // One entry for each close callback, empty text for a null error, so the size also tells how
  // often it ran.
  std::vector<std::string> closes;
  Transport::MessageFunc OnMessage() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      // Copies the text: the stdio reader's view points into a buffer it trims after the
      // callbacks.
      messages.emplace_back(m);
    };
  }
  Transport::CloseFunc OnClose() {
    return [this](lang::error e) {
      std::lock_guard lock(mu);
      closes.push_back(e ? e.Error() : "");
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  // Throws when message `i` has not arrived, so wait on Count() first.
  std::string Message(size_t i) {
    std::lock_guard lock(mu);
    return messages.at(i);
  }
};

// Signal 0 delivers nothing and only probes; the negative id addresses the whole group. Only ESRCH
// counts as gone, so a group that exists but may not be signalled is still there.
bool GroupGone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }

// The group leader's pid is its group id; the shell prints it first, leaves
// a grandchild in the same group and echoes what it reads.
const char* kShellServer = R"(printf '{"pid":%s}\n' $$; sleep 300 & while read -r l; do printf '%s\n' "$l"; done)";

// Reads the process id from the first message, or gives -1 when none comes within 20 seconds or it
// has no "pid". Callers check for a positive id before they probe: GroupGone(-1) would ask about
// process 1 and GroupGone(0) about the test's own group.
pid_t FirstPid(Received& got) {
  if (!testing::WaitFor([&] { return got.Count() > 0; }, std::chrono::milliseconds(20000))) return -1;
  auto v = lang::json::Parse(got.Message(0));
  int64_t pid = -1;
  if (v && v->Find("pid")) v->Find("pid")->NumberToInt64(pid);
  return static_cast<pid_t>(pid);
}

TEST(MCPStdioTransport, CloseEndsTheWholeGroup) {
  Received got;
  auto t = NewStdioTransport("sh", {"-c", kShellServer}, {});
  ASSERT_EQ(t->Start(lang::Background(), got.OnMessage(), got.OnClose()), nullptr);
  pid_t pgid = FirstPid(got);
  ASSERT_GT(pgid, 0);
  // Messages go out one a line and come back through the reader.
  ASSERT_EQ(t->Send(lang::Background(), R"({"jsonrpc":"2.0","method":"x"})"), nullptr);
  ASSERT_TRUE(testing::WaitFor([&] { return got.Count() > 1; }, std::chrono::milliseconds(20000)));
  // Message 0 was the pid line, so the echo is message 1.
  EXPECT_EQ(got.Message(1), R"({"jsonrpc":"2.0","method":"x"})");
  // Shows that the probe finds the living group, without which the check after Close would prove
  // little.
  EXPECT_FALSE(GroupGone(pgid));
  t->Close();
  // The grandchild is killed too; only its reaping by init may lag.
  EXPECT_TRUE(testing::WaitFor([&] { return GroupGone(pgid); })) << "a process is left in group " << pgid;
  // A closed transport refuses the message before it touches the child, which Close has released.
  EXPECT_EQ(t->Send(lang::Background(), "{}"), ErrTransportClosed());
}

// Here the cancelled context, not Close, must end the child: the callback registered in Start
// terminates the group, the pipes close, and the reader reports the end of output. Close comes
// last and must cope with a child already gone.
TEST(MCPStdioTransport, EndOfTheStartContextEndsTheGroup) {
  Received got;
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  auto t = NewStdioTransport("sh", {"-c", kShellServer}, {});
  ASSERT_EQ(t->Start(ctx, got.OnMessage(), got.OnClose()), nullptr);
  pid_t pgid = FirstPid(got);
  ASSERT_GT(pgid, 0);
  cancel();
  EXPECT_TRUE(testing::WaitFor([&] { return GroupGone(pgid); }, std::chrono::milliseconds(20000)));
  // The reader saw the output end and said so.
  EXPECT_TRUE(testing::WaitFor([&] {
    // Size and not content is checked, under the lock because the reader thread may still be
    // writing.
    std::lock_guard lock(got.mu);
    return got.closes.size() == 1;
  }));
  t->Close();
}

// The trailing sleep keeps standard output open, so the close reason can only come from the length
// check and not from the end of output.
TEST(MCPStdioTransport, OverlongLineEndsTheTransport) {
  Received got;
  // More than kMaxMessageSize bytes without a line end, then silence.
  auto t = NewStdioTransport("sh", {"-c", "head -c 9000000 /dev/zero | tr '\\0' a; exec sleep 300"}, {});
  ASSERT_EQ(t->Start(lang::Background(), got.OnMessage(), got.OnClose()), nullptr);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lock(got.mu);
        return !got.closes.empty();
      },
      std::chrono::milliseconds(20000)));
  // Close joins the reader thread, so `closes` can be read below without the lock.
  t->Close();
  EXPECT_EQ(got.closes, std::vector<std::string>{"server sent a message that is too long"});
  EXPECT_EQ(got.Count(), 0u);
}

TEST(MCPStdioTransport, ChildSeesOnlyPathHomeLangAndItsOwnEntries) {
  // Set in this process, where an inherited environment would pass it on; the child must print
  // "unset" for it.
  testing::ScopedEnv secret("RUVO_MCP_TEST_SECRET", "s3cret");
  testing::ScopedEnv lang("LANG", "C.UTF-8");
  Received got;
  // One line per variable, each wrapped as a JSON string.
  auto t = NewStdioTransport(
      "sh", {"-c", R"(for v in PATH HOME LANG RUVO_MCP_TEST_SECRET TOKEN MODE; do eval "x=\${$v-unset}"; )"
                   R"(printf '"%s=%s"\n' "$v" "$x"; done)"},
      {"TOKEN=abc", "MODE=a=b"});
  ASSERT_EQ(t->Start(lang::Background(), got.OnMessage(), got.OnClose()), nullptr);
  // The shell loop prints six lines in the order of its names, so index 3 is the secret and index
  // 5 is MODE.
  ASSERT_TRUE(testing::WaitFor([&] { return got.Count() >= 6; }, std::chrono::milliseconds(20000)));
  t->Close();
  std::vector<std::string> lines;
  for (size_t i = 0; i < 6; i++) lines.push_back(got.Message(i));
  const char* path = std::getenv("PATH");
  EXPECT_EQ(lines[0], "\"PATH=" + std::string(path ? path : "unset") + "\"");
  EXPECT_EQ(lines[2], "\"LANG=C.UTF-8\"");
  EXPECT_EQ(lines[3], "\"RUVO_MCP_TEST_SECRET=unset\"");
  EXPECT_EQ(lines[4], "\"TOKEN=abc\"");
  // The value holds an equals sign itself, which shows that an entry reaches the child whole.
  EXPECT_EQ(lines[5], "\"MODE=a=b\"");
}

// A listening loopback socket on a free port; -1 when none could be made.
int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The tests run left to right and stop at the first failure, so no later call sees a bad
  // descriptor.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // Written only on success; on failure the caller's value stays as it was.
  port = ntohs(addr.sin_port);
  return fd;
}

// A one-request-per-connection HTTP server on loopback answering canned
// responses in order and keeping the requests it read.
class CannedHTTPServer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept has not been reached.
  explicit CannedHTTPServer(std::vector<std::string> responses) : responses_(responses.begin(), responses.end()) {
    fd_ = ListenLoopback(port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~CannedHTTPServer() {
    thread_.request_stop();
    // Wakes a blocked accept4 with an error, on which Serve returns. The stop request alone would
    // not interrupt it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time: reads a full request, records it, writes the next canned
  // answer and closes.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The full request size, unknown until the blank line after the headers is found; until then
      // the largest value keeps the loop reading.
      size_t want = std::string::npos;
      while (req.size() < want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t body = 0;
          // A match past `end` lies in the body and is not the header. The number starts 16
          // characters on, the length of "Content-Length: ".
          if (size_t cl = req.find("Content-Length: "); cl != std::string::npos && cl < end) {
            body = std::stoul(req.substr(cl + 16));
          }
          // With the blank line found at 100 and a body of 20 bytes, the request is complete at
          // 124 bytes.
          want = end + 4 + body;
        }
      }
      std::string res;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is written, so a client that has its answer will find its
        // request in Requests().
        requests_.push_back(req);
        if (!responses_.empty()) {
          res = responses_.front();
          responses_.pop_front();
        }
      }
      // Once the canned answers run out, further requests get a 500 instead of a hang.
      if (res.empty()) res = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] ssize_t w = write(c, res.data(), res.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::deque<std::string> responses_;
  std::vector<std::string> requests_;
  // Declared last so that it is destroyed, and thereby joined, before the lists and the mutex that
  // Serve uses.
  std::jthread thread_;
};

// Sends no length: the closed connection marks the end of the stream.
std::string EventStream(std::string_view events) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + std::string(events);
}

// Each extra header in `headers` must bring its own line end, as the length header follows
// directly.
std::string JSONAnswer(std::string_view body, std::string_view headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Each row ends the wait for the endpoint another way, and Start must return the cause behind a
// common prefix. In the first row a comment and an ordinary message arrive, neither of which
// counts as the endpoint.
TEST(MCPSSETransport, StreamThatEndsBeforeTheEndpointFailsTheStart) {
  struct Row {
    const char* name;
    std::string response;
    const char* want;
  } rows[] = {
      {"no endpoint event", EventStream(": hello\n\nevent: message\ndata: {}\n\n"),
       "SSE stream closed before the endpoint event: stream ended"},
      {"endpoint on another origin", EventStream("event: endpoint\ndata: http://elsewhere.example/m\n\n"),
       R"(SSE stream closed before the endpoint event: endpoint "http://elsewhere.example/m" is not on the stream's origin)"},
      {"not an event stream", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi",
       R"(SSE stream closed before the endpoint event: opening the event stream: unexpected content type "text/html")"},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       "SSE stream closed before the endpoint event: opening the event stream: unexpected status 404: gone"},
  };
  for (const Row& row : rows) {
    CannedHTTPServer server({row.response});
    Received got;
    auto t = NewSSETransport(server.URL("/sse"));
    // Bounds a hang only; the rows are expected to fail well before it.
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(30));
    lang::error err = t->Start(ctx, got.OnMessage(), got.OnClose());
    cancel();
    ASSERT_NE(err, nullptr) << row.name;
    EXPECT_EQ(err.Error(), row.want) << row.name;
  }
}

// The kernel completes the connection from the listen backlog although nobody accepts it, so the
// client waits for an answer until its 200 milliseconds are over.
TEST(MCPSSETransport, StartWaitsForTheEndpointOnlyWithinItsContext) {
  // A listening socket that never answers stalls the GET itself.
  int port = 0;
  int l = ListenLoopback(port);
  ASSERT_GE(l, 0);
  Received got;
  auto t = NewSSETransport("http://127.0.0.1:" + std::to_string(port) + "/sse");
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(200));
  lang::error err = t->Start(ctx, got.OnMessage(), got.OnClose());
  cancel();
  close(l);
  // The context's own error is expected, without the prefix used for a stream that closed.
  EXPECT_EQ(err, lang::DeadlineExceeded());
}

// The canned answers are used in order: the initialize result, a 202 for the message that follows
// it, the tool list as an event stream, and the answer to the DELETE. An extra or missing request
// would shift them.
TEST(MCPStreamableHttpTransport, CarriesTheSessionAndReadsBothAnswerForms) {
  CannedHTTPServer server({
      JSONAnswer(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", "Mcp-Session-Id: s-42\r\n"),
      "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      EventStream("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                  "data: {\"jsonrpc\":\"2.0\",\"id\":2,\n"
                  "data: \"result\":{\"tools\":[]}}\n\n"),
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",  // the DELETE
  });
  Client client(NewStreamableHttpTransport(server.URL("/mcp")));
  ASSERT_EQ(client.Start(lang::Background()), nullptr);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(30));
  auto init = client.Initialize(ctx, {});
  ASSERT_TRUE(init.has_value()) << init.error().Error();
  // The stream first brings a notification that must not be taken for the answer. The result is
  // split over two data lines, and the line feed that joins them falls between JSON tokens, so it
  // still parses.
  auto tools = client.ListTools(ctx);
  ASSERT_TRUE(tools.has_value()) << tools.error().Error();
  EXPECT_TRUE(tools->Tools.empty());
  cancel();
  // Sends the DELETE, so the requests are fetched only afterwards.
  client.Close();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find("Accept: application/json, text/event-stream\r\n"), std::string::npos) << requests[0];
  // The session id arrives with the first answer, so the first request cannot carry it.
  EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos) << requests[0];
  // Later requests, the DELETE included, carry both the session id and the protocol version from
  // the initialize answer.
  for (size_t i = 1; i < 4; i++) {
    EXPECT_NE(requests[i].find("Mcp-Session-Id: s-42\r\n"), std::string::npos) << requests[i];
    EXPECT_NE(requests[i].find("Mcp-Protocol-Version: 2025-06-18\r\n"), std::string::npos) << requests[i];
  }
  EXPECT_TRUE(requests[3].starts_with("DELETE /mcp ")) << requests[3];
}

TEST(MCPSSEEventReader, EventsAsTheFormatDefinesThem) {
  struct Row {
    const char* name;
    const char* stream;
    std::vector<std::string> want;  // "event|data" per event
    const char* wantError;
  } rows[] = {
      {"named and default events", "event: endpoint\ndata: /m?s=1\n\ndata: {}\n\n", {"endpoint|/m?s=1", "message|{}"},
       nullptr},
      {"data lines joined, CRLF, comments", ": c\r\ndata:a\r\ndata: b\r\n\r\n", {"message|a\nb"}, nullptr},
      {"blank lines without data dispatch nothing", "event: x\n\n\ndata: y\n\n", {"message|y"}, nullptr},
      {"an unfinished event is dropped", "data: y\n\ndata: z", {"message|y"}, nullptr},
      {"too much data", "data: 0123456789\ndata: 0123456789\n\n", {}, "event stream: line or event too long"},
  };
  for (const Row& row : rows) {
    // Hands over the whole stream in one piece, then an empty view, which stands for the end.
    struct OnePiece : quillmesh::httputil::Body {
      std::string text;
      bool done = false;
      lang::Result<std::string_view> Next() override {
        if (done) return std::string_view();
        done = true;
        return std::string_view(text);
      }
      void Close() override { done = true; }
    } body;
    body.text = row.stream;
    // In the last row the first value needs 0 + 10 + 1 = 11 of 16 bytes and fits; the second needs
    // 10 + 10 + 1 = 21 and fails.
    SSEEventReader reader(body, 16);
    std::vector<std::string> got;
    lang::error err;
    while (true) {
      auto ev = reader.Next();
      if (!ev) {
        err = ev.error();
        break;
      }
      // A regular end leaves `err` null, which the check below compares as empty text.
      if (!*ev) break;
      got.push_back((*ev)->Event + "|" + (*ev)->Data);
    }
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(err ? err.Error() : std::string(), row.wantError ? row.wantError : "") << row.name;
  }
}

// The rows fail at successive stages: the type, the url, decoding the config, the empty command,
// and at last starting the child. The whole error text is compared, so its wording is part of what
// is checked.
TEST(MCPServers, RecordsThatCannotMakeAClient) {
  auto config = [](const char* json) {
    auto v = lang::json::Parse(json);
    return v ? *v : lang::Value();
  };
  struct Row {
    const char* type;
    lang::Value config;
    const char* want;
  } rows[] = {
      {"websocket", config(R"({"url":"ws://x"})"), "invalid type: websocket"},
      {"streamable_http", config(R"({"url":"relative/mcp"})"), "invalid url: relative/mcp"},
      {"stdio", config(R"({"command":["not","a","text"]})"),
       "convert from json fail: json: cannot unmarshal array into Go struct field StdioConfig.command of type string"},
      {"stdio", config(R"({"args":["x"]})"), "NewStdioMCPClient fail: command is empty"},
      {"stdio", config(R"({"command":"/nonexistent/mcp"})"),
       "start client fail: failed to start /nonexistent/mcp: No such file or directory"},
  };
  for (const Row& row : rows) {
    core::MCPServer server;
    server.Type = row.type;
    server.Config = row.config;
    server.Enabled = true;
    auto client = NewClientForServer(lang::Background(), server);
    ASSERT_FALSE(client.has_value()) << row.want;
    EXPECT_EQ(client.error().Error(), row.want);
  }
}

}  // namespace
}  // namespace modules::assistant::llmchain::mcp
