/*
 * Tests the adapter and its tools against an in-process server, with a real Client in between.
 * AnsweringTransport takes each message the client sends, records it and feeds the reply back
 * before Send returns, so no reader thread is involved. AdapterFixture ties the two together, and
 * ToolServer scripts the replies by method and tool name. The tests check both sides: what the
 * caller gets back, and which methods and arguments reached the server.
 */
#include "modules/assistant/llmchain/mcp/adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"

namespace modules::assistant::llmchain::mcp {
namespace {

// A server that answers each request on the spot through `answer` (the
// "result" JSON for the method and params; nullopt stays silent), as a
// streamable-HTTP server answers on the request's own exchange.
class AnsweringTransport : public Transport {
 public:
  using AnswerFunc = std::function<std::optional<std::string>(const std::string& method, const lang::Value& params)>;
  explicit AnsweringTransport(AnswerFunc answer) : answer_(std::move(answer)) {}

  // The close callback is dropped: this server never ends the stream by itself, so a closed
  // transport can only come from Client::Close.
  lang::error Start(const lang::Context&, MessageFunc onMessage, CloseFunc) override {
    onMessage_ = std::move(onMessage);
    return nullptr;
  }
  lang::error Send(const lang::Context&, std::string_view message) override {
    auto msg = lang::json::Parse(message);
    if (!msg) return msg.error();
    const lang::Value* method = msg->Find("method");
    const lang::Value* id = msg->Find("id");
    lang::Value params = msg->Find("params") ? *msg->Find("params") : lang::Value();
    {
      // The lock covers only the two records. The reply below runs Client::OnMessage on this
      // thread, outside the lock.
      std::lock_guard lock(mu_);
      methods.push_back(method->AsString());
      if (method->AsString() == "tools/call") calls.push_back(params);
    }
    // A message without an id is a notification: it is recorded above but gets no reply.
    if (id == nullptr) return nullptr;
    std::optional<std::string> result = answer_(method->AsString(), params);
    // Send still reports success here, so the client waits until its context ends; the timeout
    // tests rest on this.
    if (!result) return nullptr;
    std::string idText;
    (void)lang::json::Write(idText, *id);
    // A scripted text that begins with {"code" is sent as the error member, other texts as the
    // result. For rpcerror, the first request of its client, the reply is
    // {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}}.
    std::string reply = result->starts_with("{\"code\"")
                            ? R"({"jsonrpc":"2.0","id":)" + idText + R"(,"error":)" + *result + "}"
                            : R"({"jsonrpc":"2.0","id":)" + idText + R"(,"result":)" + *result + "}";
    // Delivered from inside Send, so this works only because Client::Call registers the request
    // before sending it.
    onMessage_(reply);
    return nullptr;
  }
  void Close() override {}

  // Guards the two lists while messages are recorded. The tests read them without it, after the
  // calls have returned on the same thread.
  std::mutex mu_;
  std::vector<std::string> methods;
  std::vector<lang::Value> calls;

 private:
  AnswerFunc answer_;
  MessageFunc onMessage_;
};

constexpr const char* kInitResult = R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                    R"("serverInfo":{"name":"t","version":"1"}})";

struct AdapterFixture {
  explicit AdapterFixture(AnsweringTransport::AnswerFunc answer) {
    auto t = std::make_unique<AnsweringTransport>(std::move(answer));
    // Taken before the move: the client owns the transport, and this pointer is valid only as long
    // as the client lives.
    transport = t.get();
    client = std::make_shared<Client>(std::move(t));
    EXPECT_EQ(client->Start(lang::Background()), nullptr);
  }
  AnsweringTransport* transport;
  std::shared_ptr<Client> client;
};

std::string ToJSON(const lang::Value& v) {
  std::string out;
  (void)lang::json::Write(out, v);
  return out;
}

// A server with one page of tools (a cursor for more) and tools/call
// answers picked by the tool's name.
std::optional<std::string> ToolServer(const std::string& method, const lang::Value& params) {
  if (method == "initialize") return kInitResult;
  if (method == "tools/list") {
    return R"({"tools":[)"
           R"({"name":"echo","description":"Echoes","inputSchema":{"type":"object",)"
           R"("properties":{"message":{"type":"string"}},"required":["message"]}},)"
           R"({"name":"Bare","description":"No schema properties","inputSchema":{"type":"object"}})"
           R"(],"nextCursor":"page2"})";
  }
  // Other methods stay silent. The initialized notice does not get this far, as Send returns early
  // for messages without an id.
  if (method != "tools/call") return std::nullopt;
  std::string name = params.Find("name")->AsString();
  if (name == "echo") return R"({"content":[{"type":"text","text":"Echo: hi"},{"type":"text","text":"more"}]})";
  if (name == "failing") return R"({"content":[{"type":"text","text":"it broke"}],"isError":true})";
  if (name == "empty") return R"({"content":[]})";
  if (name == "image") return R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})";
  if (name == "rpcerror") return R"({"code":-32000,"message":"boom"})";
  return std::nullopt;  // silent
}

TEST(MCPAdapter, ToolsOfTheFirstPageWithTheirSchemaProperties) {
  AdapterFixture f(ToolServer);
  auto adapter = MCPAdapter::New(f.client);
  ASSERT_TRUE(adapter.has_value()) << adapter.error().Error();
  auto tools = adapter->Tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().Error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0]->Name(), "echo");
  EXPECT_EQ((*tools)[0]->Description(), "Echoes\n The input schema is: {\"message\":{\"type\":\"string\"}}");
  EXPECT_EQ((*tools)[1]->Name(), "Bare");
  // The inputSchema of Bare has no properties member, so the null value is written as JSON null.
  EXPECT_EQ((*tools)[1]->Description(), "No schema properties\n The input schema is: null");
  // initialize, the initialized notice, one listing: the cursor is not followed.
  EXPECT_EQ(f.transport->methods,
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

// Each row runs one Call on a fresh client and server. A row sets either want or wantError, and
// sentArguments is compared with the JSON the server received.
TEST(MCPAdapter, CallAnswersTheFirstTextItem) {
  struct Row {
    const char* tool;
    const char* input;
    const char* want;       // the output, or
    const char* wantError;  // the error text
    const char* sentArguments;  // nullptr: the server is not called
  } rows[] = {
      {"echo", R"({"message":"hi"})", "Echo: hi", nullptr, R"({"message":"hi"})"},
      {"echo", "{}", "Echo: hi", nullptr, "{}"},
      {"failing", "{}", "it broke", nullptr, "{}"},  // the error flag is not looked at
      {"echo", "hi", nullptr, "unmarshal input: invalid character 'h' looking for beginning of value", nullptr},
      {"echo", "[1,2]", nullptr,
       "unmarshal input: json: cannot unmarshal array into Go value of type map[string]interface {}", nullptr},
      {"empty", "{}", nullptr, "the tool answered no content", "{}"},
      {"image", "{}", nullptr, R"(the tool answered "image" content, not text)", "{}"},
      {"rpcerror", "{}", nullptr, "call the tool: -32000: boom", "{}"},
  };
  for (const Row& row : rows) {
    AdapterFixture f(ToolServer);
    // The tool is built directly, with no handshake or listing before it, so the only request the
    // server can see is the one from Call.
    auto tool = newQuillmeshTool(row.tool, "d", nullptr, f.client);
    ASSERT_TRUE(tool.has_value());
    auto out = (*tool)->Call(lang::Background(), row.input);
    if (row.want != nullptr) {
      ASSERT_TRUE(out.has_value()) << row.tool << " " << row.input << ": " << out.error().Error();
      EXPECT_EQ(*out, row.want) << row.tool << " " << row.input;
    } else {
      ASSERT_FALSE(out.has_value()) << row.tool << " " << row.input;
      EXPECT_EQ(out.error().Error(), row.wantError) << row.tool << " " << row.input;
    }
    // Input that is not a JSON object must fail before anything is sent.
    if (row.sentArguments == nullptr) {
      EXPECT_TRUE(f.transport->calls.empty()) << row.tool << " " << row.input;
    } else {
      ASSERT_EQ(f.transport->calls.size(), 1u) << row.tool << " " << row.input;
      EXPECT_EQ(f.transport->calls[0].Find("name")->AsString(), row.tool);
      EXPECT_EQ(ToJSON(*f.transport->calls[0].Find("arguments")), row.sentArguments) << row.tool << " " << row.input;
    }
  }
}

// The 100 ms limit applies afresh to each step: first the handshake gets no reply, then only the
// listing, then only the tool call.
TEST(MCPAdapter, SilentServerHitsTheLimitOfEachStep) {
  const lang::Duration limit = lang::Duration::Milliseconds(100);
  {
    AdapterFixture f([](const std::string&, const lang::Value&) { return std::nullopt; });
    auto adapter = MCPAdapter::New(f.client, limit);
    ASSERT_FALSE(adapter.has_value());
    EXPECT_EQ(adapter.error().Error(), "initialize: context deadline exceeded");
    EXPECT_TRUE(lang::Is(adapter.error(), lang::DeadlineExceeded()));
  }
  {
    AdapterFixture f([](const std::string& m, const lang::Value&) -> std::optional<std::string> {
      if (m == "initialize") return kInitResult;
      return std::nullopt;
    });
    auto adapter = MCPAdapter::New(f.client, limit);
    ASSERT_TRUE(adapter.has_value());
    auto tools = adapter->Tools();
    ASSERT_FALSE(tools.has_value());
    EXPECT_EQ(tools.error().Error(), "list tools: context deadline exceeded");
  }
  {
    AdapterFixture f(ToolServer);
    auto tool = newQuillmeshTool("silent", "d", nullptr, f.client, limit);
    // The caller's context has no deadline, so the limit given to the tool is what ends this call.
    auto out = (*tool)->Call(lang::Background(), "{}");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Error(), "call the tool: context deadline exceeded");
    EXPECT_TRUE(lang::Is(out.error(), lang::DeadlineExceeded()));
  }
}

TEST(MCPAdapter, ToolsFailOnceTheClientIsClosed) {
  AdapterFixture f(ToolServer);
  auto tool = newQuillmeshTool("echo", "d", nullptr, f.client);
  // Close marks the client closed, so Call fails before it sends; with no reason from a transport
  // the text is just "transport closed".
  f.client->Close();
  auto out = (*tool)->Call(lang::Background(), "{}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Error(), "call the tool: transport closed");
}

}  // namespace
}  // namespace modules::assistant::llmchain::mcp
