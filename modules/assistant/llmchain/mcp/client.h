// File: client.h
// The MCP client: JSON-RPC 2.0 requests with numeric ids over one transport,
// answers matched to their requests by id, whatever order they arrive in.
// Each transport has one reader that hands every message it receives to the
// client; callers wait for their own answer under their context.
//
//   auto client = mcp::NewStdioClient("npx", {"server"}, {"TOKEN=x"});
//   if (!client) return client.error();
//   if (auto err = (*client)->Start(replyCtx)) return err;
//   auto init = (*client)->Initialize(ctx, mcp::InitializeParams{});
//   auto tools = (*client)->ListTools(ctx);
//   auto result = (*client)->CallTool(ctx, "echo", args);
//   (*client)->Close();                 // also done by the destructor
//
// Thread-safety: Initialize, ListTools, CallTool and Call may run on several
// threads at once; Close may be called from any thread and ends every wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace modules::assistant::llmchain::mcp {

namespace lang = framework::core::lang;

inline constexpr std::string_view kLatestProtocolVersion = "2025-06-18";

// The largest message a transport accepts from a server, and the longest
// line of a stream; a peer sending more ends the transport.
inline constexpr size_t kMaxMessageSize = 8 << 20;

// A JSON-RPC error answer; its text is "%d: %s" (code, message) as the
// server sent them.
class RPCError : public lang::ErrorObject {
 public:
  RPCError(int64_t code, std::string message, lang::Value data)
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}
  std::string Error() const override;
  int64_t Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const lang::Value& Data() const { return data_; }

 private:
  int64_t code_;
  std::string message_;
  lang::Value data_;
};

// "transport closed": every wait of a closed client, and calls after Close.
const lang::error& ErrTransportClosed();

// Moves JSON-RPC messages between the client and one server. Start begins
// the transport's one reader, which hands every complete message (one JSON
// text) to `onMessage` and, when the stream ends or breaks, calls `onClose`
// once with the reason. Send delivers one message text. Close ends the
// reader (joining it) and releases what the transport holds; after Close no
// callback runs. Implementations are driven by one Client.
class Transport {
 public:
  using MessageFunc = std::function<void(std::string_view message)>;
  using CloseFunc = std::function<void(lang::error reason)>;

  virtual ~Transport() = default;
  // `ctx` bounds the transport's whole life where the transport says so
  // (stdio: the child's group is ended when it ends).
  virtual lang::error Start(const lang::Context& ctx, MessageFunc onMessage, CloseFunc onClose) = 0;
  // `ctx` bounds this one send. A transport whose answers come back on the
  // send (streamable HTTP) delivers them to onMessage before returning.
  virtual lang::error Send(const lang::Context& ctx, std::string_view message) = 0;
  virtual void Close() = 0;
};

// The answers' records (decoded from the "result" member by their json
// names; members a server adds are ignored).
struct Implementation {
  std::string Name;
  std::string Version;
};
DECLARE_RECORD(Implementation);

struct InitializeParams {
  std::string ProtocolVersion = std::string(kLatestProtocolVersion);
  Implementation ClientInfo{"quillmesh-mcp-adapter", "1.0.0"};
};

struct InitializeResult {
  std::string ProtocolVersion;
  Implementation ServerInfo;
  lang::Value Capabilities;  // as the server sent it
};
DECLARE_RECORD(InitializeResult);

// One tool of a server's list.
struct ToolInfo {
  std::string Name;
  std::string Description;
  lang::Value InputSchema;  // the whole schema object as sent (null when absent)
};
DECLARE_RECORD(ToolInfo);

struct ListToolsResult {
  std::vector<ToolInfo> Tools;
  std::string NextCursor;  // empty on the last page
};
DECLARE_RECORD(ListToolsResult);

// One item of a tool's content: Type "text" carries Text; the other types
// (image, audio, resource, ...) are kept only by their type here.
struct ContentItem {
  std::string Type;
  std::string Text;
};
DECLARE_RECORD(ContentItem);

struct CallToolResult {
  std::vector<ContentItem> Content;
  bool IsError = false;
};
DECLARE_RECORD(CallToolResult);

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transport (stdio: spawns the child, bound to `ctx`; SSE: opens
  // the stream and waits for its "endpoint" event within `ctx`).
  lang::error Start(const lang::Context& ctx);

  // The "initialize" handshake, then the "notifications/initialized" notice.
  lang::Result<InitializeResult> Initialize(const lang::Context& ctx, const InitializeParams& params);
  // "tools/list" with no cursor when `cursor` is empty.
  lang::Result<ListToolsResult> ListTools(const lang::Context& ctx, std::string_view cursor = {});
  // "tools/call" with the name and the arguments (a map, or null for none).
  lang::Result<CallToolResult> CallTool(const lang::Context& ctx, std::string_view name,
                                        const lang::Value& arguments);

  // One request: `params` (null for none) under a fresh id; the answer's
  // "result", an RPCError for an error answer, the context's error when it
  // ends first, ErrTransportClosed when the transport ends first.
  lang::Result<lang::Value> Call(const lang::Context& ctx, std::string_view method, const lang::Value& params);
  // A notification (no id, no answer).
  lang::error Notify(const lang::Context& ctx, std::string_view method, const lang::Value& params);

  // Ends the transport and every wait; idempotent.
  void Close();

 private:
  struct Pending;
  void OnMessage(std::string_view message);
  void OnClose(lang::error reason);

  std::unique_ptr<Transport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t nextID_ = 1;
  lang::error closed_;  // set once the transport ended or Close ran
  std::atomic<bool> started_{false};
  std::once_flag closeOnce_;
};

// Transports. A command without a '/' is looked up on PATH.

// stdio: the command in a process group of its own with only PATH, HOME and
// LANG of this process plus `env` ("NAME=value") in its environment;
// newline-delimited messages on its standard input and output; its standard
// error goes to the debug log. The group is ended on Close and when the
// context given to Start ends.
std::unique_ptr<Transport> NewStdioTransport(std::string command, std::vector<std::string> args,
                                             std::vector<std::string> env);
// Server-sent events: a GET of `url` held open; its "endpoint" event names
// (relative to `url`) where messages are POSTed; "message" events carry the
// answers. Start waits for the endpoint within its context; the stream then
// lives until Close.
std::unique_ptr<Transport> NewSSETransport(std::string url);
// Streamable HTTP: every message is POSTed to `url` with "Accept:
// application/json, text/event-stream"; the answer is read as JSON or as an
// event stream; the "Mcp-Session-Id" the server gives and the protocol
// version its "initialize" answer names ("Mcp-Protocol-Version") are sent
// from then on.
std::unique_ptr<Transport> NewStreamableHttpTransport(std::string url);

// Clients over those transports (not started yet).
lang::Result<std::shared_ptr<Client>> NewStdioMCPClient(std::string command, std::vector<std::string> args,
                                                        std::vector<std::string> env);
lang::Result<std::shared_ptr<Client>> NewSSEMCPClient(std::string url);
lang::Result<std::shared_ptr<Client>> NewStreamableHttpClient(std::string url);

}  // namespace modules::assistant::llmchain::mcp
