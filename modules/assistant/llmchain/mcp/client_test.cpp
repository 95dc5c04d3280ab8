/*
 * Checks the MCP client's side of the JSON-RPC exchange without a network or child process.
 * ScriptedTransport records what the client sends and lets the test play the server: WaitSent
 * shows a request, Deliver answers it and End breaks the connection. Client calls block until
 * answered, so tests that must answer a call run it through std::async and keep the test thread
 * for the server's part. ClientFixture joins a started client to such a transport, and answers
 * reuse the id read from the recorded request.
 */
#include "modules/assistant/llmchain/mcp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/json.h"

namespace modules::assistant::llmchain::mcp {
namespace {

// A transport driven by the test: it keeps what the client sends and hands
// the test's messages to the client, as a transport's reader would.
class ScriptedTransport : public Transport {
 public:
  // Keeps the callbacks that Deliver and End call later, so both may be used only after the client
  // has started.
  lang::error Start(const lang::Context&, MessageFunc onMessage, CloseFunc onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    return nullptr;
  }
  // May run on a std::async thread while the test waits in WaitSent, hence the lock and the
  // wake-up. The text is copied, since a view need not outlive the call.
  lang::error Send(const lang::Context&, std::string_view message) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(message);
    cv_.notify_all();
    return nullptr;
  }
  void Close() override { closed = true; }

  // The n-th message sent (0-based), parsed; waits for it.
  lang::Value WaitSent(size_t n) {
    // The 30-second limit turns a message that never comes into an empty Value, so the test goes
    // on to fail instead of hanging.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() > n; });
    if (sent_.size() <= n) return {};
    auto v = lang::json::Parse(sent_[n]);
    return v ? *v : lang::Value();
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Runs the client's handler on the calling thread, so the client has processed the message when
  // this returns.
  void Deliver(std::string_view message) { onMessage_(message); }
  void End(lang::error reason) { onClose_(std::move(reason)); }

  std::atomic<bool> closed{false};

 private:
  MessageFunc onMessage_;
  CloseFunc onClose_;
  // Guards sent_, which the client's calling threads fill and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

struct ClientFixture {
  // The client takes ownership of the transport; the raw pointer is kept for the test's use and is
  // valid only while the client holds it.
  ClientFixture() {
    auto t = std::make_unique<ScriptedTransport>();
    transport = t.get();
    client = std::make_unique<Client>(std::move(t));
    EXPECT_EQ(client->Start(lang::Background()), nullptr);
  }
  ScriptedTransport* transport;
  std::unique_ptr<Client> client;
};

int64_t IDOf(const lang::Value& msg) {
  const lang::Value* id = msg.Find("id");
  // -1 stands for a message without an id.
  int64_t n = -1;
  if (id != nullptr) id->NumberToInt64(n);
  return n;
}

// Turns a value into JSON text so that whole messages compare in one check; the expected texts
// list their keys in alphabetical order.
std::string Text(const lang::Value& v) {
  std::string out;
  (void)lang::json::Write(out, v);
  return out;
}

TEST(MCPClient, AnswersAreMatchedByIdWhateverTheirOrder) {
  ClientFixture f;
  auto first = std::async(std::launch::async, [&] { return f.client->Call(lang::Background(), "a", nullptr); });
  // Waiting here before starting the second call fixes the order: "a" is message 0 and "b" is
  // message 1.
  lang::Value sentA = f.transport->WaitSent(0);
  auto second = std::async(std::launch::async, [&] { return f.client->Call(lang::Background(), "b", nullptr); });
  lang::Value sentB = f.transport->WaitSent(1);
  ASSERT_EQ(sentA.Find("method")->AsString(), "a");
  ASSERT_EQ(sentB.Find("method")->AsString(), "b");
  ASSERT_NE(IDOf(sentA), IDOf(sentB));
  EXPECT_EQ(sentA.Find("jsonrpc")->AsString(), "2.0");
  // Null params are left out of the request, not sent as null.
  EXPECT_EQ(sentA.Find("params"), nullptr);

  // The second request is answered first; a notification and an answer to
  // an id nobody waits for come in between and change nothing.
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(IDOf(sentB)) + R"(,"result":{"who":"b"}})");
  f.transport->Deliver(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":999,"result":{"who":"stray"}})");
  f.transport->Deliver("not json");
  auto b = second.get();
  ASSERT_TRUE(b.has_value()) << b.error().Error();
  EXPECT_EQ(Text(*b), R"({"who":"b"})");

  // The first call is still waiting after the other answer and the stray messages, and ends only
  // with its own id.
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(IDOf(sentA)) + R"(,"result":{"who":"a"}})");
  auto a = first.get();
  ASSERT_TRUE(a.has_value()) << a.error().Error();
  EXPECT_EQ(Text(*a), R"({"who":"a"})");
}

TEST(MCPClient, ErrorAnswerBecomesRPCError) {
  ClientFixture f;
  auto call = std::async(std::launch::async, [&] { return f.client->ListTools(lang::Background()); });
  lang::Value sent = f.transport->WaitSent(0);
  EXPECT_EQ(Text(*sent.Find("params")), "{}");  // no cursor
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(IDOf(sent)) +
                       R"(,"error":{"code":-32602,"message":"Invalid params","data":{"x":1}}})");
  auto res = call.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Error(), "-32602: Invalid params");
  // The typed error gives access to the code and the data, which the text "-32602: Invalid params"
  // does not carry in full.
  const RPCError* rpc = lang::As<RPCError>(res.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code(), -32602);
  EXPECT_EQ(Text(rpc->Data()), R"({"x":1})");
}

TEST(MCPClient, SilentServerEndsWithTheContextsDeadline) {
  ClientFixture f;
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(100));
  // Runs on the test thread, as nobody answers: only the 100 ms deadline can bring the call back.
  auto res = f.client->CallTool(ctx, "slow", nullptr);
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), lang::DeadlineExceeded());
  // A late answer to the abandoned id is dropped.
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(MCPClient, EndOfTransportAndCloseEndEveryWait) {
  {
    ClientFixture f;
    auto call = std::async(std::launch::async, [&] { return f.client->Call(lang::Background(), "x", nullptr); });
    // Ending the transport before the request is out would test a call on a closed client instead
    // of a waiting one.
    f.transport->WaitSent(0);
    f.transport->End(lang::NewError("server closed its output"));
    auto res = call.get();
    ASSERT_FALSE(res.has_value());
    // The end's reason is wrapped, so the error is matched with Is; after a plain Close, below, it
    // equals ErrTransportClosed itself.
    EXPECT_TRUE(lang::Is(res.error(), ErrTransportClosed()));
    EXPECT_EQ(res.error().Error(), "transport closed: server closed its output");
  }
  {
    ClientFixture f;
    auto call = std::async(std::launch::async, [&] { return f.client->Call(lang::Background(), "x", nullptr); });
    f.transport->WaitSent(0);
    f.client->Close();
    auto res = call.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), ErrTransportClosed());
    EXPECT_TRUE(f.transport->closed);
    // Nothing is sent once closed.
    auto after = f.client->Call(lang::Background(), "y", nullptr);
    ASSERT_FALSE(after.has_value());
    // Still only "x": the call after Close failed without reaching the transport.
    EXPECT_EQ(f.transport->SentCount(), 1u);
  }
}

TEST(MCPClient, InitializeSendsTheHandshakeThenTheInitializedNotice) {
  ClientFixture f;
  auto call = std::async(std::launch::async, [&] { return f.client->Initialize(lang::Background(), {}); });
  lang::Value sent = f.transport->WaitSent(0);
  EXPECT_EQ(sent.Find("method")->AsString(), "initialize");
  EXPECT_EQ(Text(*sent.Find("params")),
            R"({"capabilities":{},"clientInfo":{"name":"quillmesh-mcp-adapter","version":"1.0.0"},)"
            R"("protocolVersion":"2025-06-18"})");
  EXPECT_EQ(f.transport->SentCount(), 1u);  // the notice waits for the answer
  f.transport->Deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(IDOf(sent)) +
                       R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                       R"("serverInfo":{"name":"srv","version":"2.1"},"instructions":"extra"}})");
  auto res = call.get();
  ASSERT_TRUE(res.has_value()) << res.error().Error();
  EXPECT_EQ(res->ServerInfo.Name, "srv");
  EXPECT_EQ(res->ServerInfo.Version, "2.1");
  EXPECT_EQ(res->ProtocolVersion, "2025-06-18");
  // The notice has no id, as no answer to it is expected.
  lang::Value notice = f.transport->WaitSent(1);
  EXPECT_EQ(Text(notice), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// The server may send requests too. Each answer must echo the id in its own JSON type, the string
// "p1" or the number 7, and a method the client does not know gets error -32601 rather than
// silence.
TEST(MCPClient, ServerRequestsAreAnswered) {
  struct Row {
    const char* name;
    const char* request;
    const char* want;
  } rows[] = {
      {"ping", R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", R"({"id":"p1","jsonrpc":"2.0","result":{}})"},
      {"unknown", R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const Row& row : rows) {
    // A fresh client for each row makes its answer message 0.
    ClientFixture f;
    f.transport->Deliver(row.request);
    EXPECT_EQ(Text(f.transport->WaitSent(0)), row.want) << row.name;
  }
}

}  // namespace
}  // namespace modules::assistant::llmchain::mcp
