/*
 * Matches requests and answers over a transport that carries plain messages. Call files a Pending
 * entry under a new id, sends the request and sleeps on cv_; OnMessage, run by the transport,
 * finds the entry by id, fills it and wakes the sleepers. Initialize, ListTools and CallTool are
 * Call plus a decoding step. The mutex mu_ guards the entries, the id counter and closed_, and is
 * not held during calls into the transport or the context, since those may call back into this
 * client.
 */
#include "modules/assistant/llmchain/mcp/client.h"

#include <optional>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"

namespace modules::assistant::llmchain::mcp {

DESCRIBE_RECORD(Implementation, NO_BASES,
  (Name,    R"(json:"name")"),
  (Version, R"(json:"version")"));

DESCRIBE_RECORD(InitializeResult, NO_BASES,
  (ProtocolVersion, R"(json:"protocolVersion")"),
  (ServerInfo,      R"(json:"serverInfo")"),
  (Capabilities,    R"(json:"capabilities")"));

DESCRIBE_RECORD(ToolInfo, NO_BASES,
  (Name,        R"(json:"name")"),
  (Description, R"(json:"description,omitempty")"),
  (InputSchema, R"(json:"inputSchema")"));

DESCRIBE_RECORD(ListToolsResult, NO_BASES,
  (Tools,      R"(json:"tools")"),
  (NextCursor, R"(json:"nextCursor,omitempty")"));

DESCRIBE_RECORD(ContentItem, NO_BASES,
  (Type, R"(json:"type")"),
  (Text, R"(json:"text,omitempty")"));

DESCRIBE_RECORD(CallToolResult, NO_BASES,
  (Content, R"(json:"content")"),
  (IsError, R"(json:"isError,omitempty")"));

namespace {

// JSON-RPC's code for a method the receiver does not offer.
constexpr int64_t kMethodNotFound = -32601;

std::string Encode(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) return {};
  return out;
}

lang::Value Envelope() {
  lang::Value msg = lang::Value::NewMap();
  msg.MutableMap()["jsonrpc"] = "2.0";
  return msg;
}

// The id of a message as sent by us (a JSON integer); nullopt otherwise.
std::optional<int64_t> NumericID(const lang::Value* id) {
  if (id == nullptr) return std::nullopt;
  int64_t n = 0;
  if (id->kind() == lang::Kind::Number && id->NumberToInt64(n)) return n;
  if (id->IsSignedInt()) return id->AsInt();
  // A string id such as "1" fits neither form and gives nullopt, so it never matches request 1.
  return std::nullopt;
}

// Decodes an answer's "result" into its record.
template <class T>
lang::Result<T> DecodeResult(const lang::Value& result) {
  T out;
  std::string text;
  if (lang::error err = lang::json::Write(text, result)) return lang::Fail(err);
  if (lang::error err = lang::json::Decode(text, out)) return lang::Fail(err);
  return out;
}

}  // namespace

std::string RPCError::Error() const { return lang::Sprintf("%d: %s", code_, message_); }

const lang::error& ErrTransportClosed() {
  static const lang::error err = lang::NewError("transport closed");
  return err;
}

// Shared by the waiting caller, the message handler and the cancel callback, and written under
// mu_. The result and err fields count only once done is true.
struct Client::Pending {
  bool done = false;
  bool cancelled = false;
  lang::Value result;
  lang::error err;
};

Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

// The transport's callbacks hold this, so the transport has to be closed before the members go
// away.
Client::~Client() { Close(); }

lang::error Client::Start(const lang::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_;
  }
  // Only the first caller gets past this flag. It is not reset when the transport fails to start,
  // so a client gets one attempt.
  if (started_.exchange(true)) return lang::NewError("client already started");
  return transport_->Start(
      ctx, [this](std::string_view message) { OnMessage(message); },
      [this](lang::error reason) { OnClose(std::move(reason)); });
}

lang::Result<lang::Value> Client::Call(const lang::Context& ctx, std::string_view method, const lang::Value& params) {
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    // Filed before sending: a transport may deliver the answer inside Send, and an answer with no
    // entry is dropped. Ids start at 1 and count requests only, so after a handshake the first
    // listing has id 2.
    std::lock_guard lock(mu_);
    if (closed_) return lang::Fail(closed_);
    id = nextID_++;
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };

  lang::Value msg = Envelope();
  msg.MutableMap()["id"] = lang::Value::Int64(id);
  msg.MutableMap()["method"] = std::string(method);
  if (!params.IsNull()) msg.MutableMap()["params"] = params;
  std::string text;
  if (lang::error err = lang::json::Write(text, msg)) {
    forget();
    return lang::Fail(err);
  }
  if (lang::error err = transport_->Send(ctx, text)) {
    forget();
    return lang::Fail(err);
  }

  // Woken by the answer, the end of the transport or the end of the context.
  // The context is never asked under mu_: asking may run its cancel
  // callbacks, this one included, on this thread.
  uint64_t wake = ctx.OnCancel([this, pending] {
    // Taking mu_ keeps the flag from changing between the waiter's test and its sleep, which would
    // lose the wake-up.
    std::lock_guard lock(mu_);
    pending->cancelled = true;
    cv_.notify_all();
  });
  std::optional<lang::Context::SteadyTime> deadline = ctx.Deadline();
  {
    std::unique_lock lock(mu_);
    // The condition is tested again after each wake-up, as cv_ is shared and another caller's
    // answer wakes this one too. Without a deadline the wait has no time limit of its own.
    while (!pending->done && !closed_ && !pending->cancelled) {
      if (!deadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    pending_.erase(id);
  }
  ctx.RemoveOnCancel(wake);

  // Read without the lock: once the entry is erased, OnMessage can no longer reach it. Because
  // done is tested first, an answer that lands just as the deadline passes still counts.
  if (pending->done) {
    if (pending->err) return lang::Fail(pending->err);
    return pending->result;
  }
  // If the context and the transport have both ended, the context's error is the one reported.
  if (lang::error err = ctx.Err()) return lang::Fail(err);
  std::lock_guard lock(mu_);
  if (closed_) return lang::Fail(closed_);
  return lang::Fail(lang::DeadlineExceeded());  // the deadline passed before its timer told the context
}

lang::error Client::Notify(const lang::Context& ctx, std::string_view method, const lang::Value& params) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_;
  }
  lang::Value msg = Envelope();
  msg.MutableMap()["method"] = std::string(method);
  if (!params.IsNull()) msg.MutableMap()["params"] = params;
  std::string text;
  if (lang::error err = lang::json::Write(text, msg)) return err;
  return transport_->Send(ctx, text);
}

lang::Result<InitializeResult> Client::Initialize(const lang::Context& ctx, const InitializeParams& params) {
  lang::Value info = lang::Value::NewMap();
  info.MutableMap()["name"] = params.ClientInfo.Name;
  info.MutableMap()["version"] = params.ClientInfo.Version;
  lang::Value p = lang::Value::NewMap();
  p.MutableMap()["protocolVersion"] = params.ProtocolVersion;
  p.MutableMap()["capabilities"] = lang::Value::NewMap();
  p.MutableMap()["clientInfo"] = info;
  auto res = Call(ctx, "initialize", p);
  if (!res) return lang::Fail(res.error());
  auto out = DecodeResult<InitializeResult>(*res);
  if (!out) return out;
  // Sent only once the answer is in: a server may read both in one piece and
  // must not see the notice before the request it follows.
  if (lang::error err = Notify(ctx, "notifications/initialized", nullptr)) return lang::Fail(err);
  return out;
}

lang::Result<ListToolsResult> Client::ListTools(const lang::Context& ctx, std::string_view cursor) {
  lang::Value p = lang::Value::NewMap();
  if (!cursor.empty()) p.MutableMap()["cursor"] = std::string(cursor);
  auto res = Call(ctx, "tools/list", p);
  if (!res) return lang::Fail(res.error());
  return DecodeResult<ListToolsResult>(*res);
}

// A failure the tool reports through isError is still a success here, returned with IsError set;
// only a failed request or an unreadable answer gives an error.
lang::Result<CallToolResult> Client::CallTool(const lang::Context& ctx, std::string_view name,
                                              const lang::Value& arguments) {
  lang::Value p = lang::Value::NewMap();
  p.MutableMap()["name"] = std::string(name);
  p.MutableMap()["arguments"] = arguments.IsNull() ? lang::Value::NewMap() : arguments;
  auto res = Call(ctx, "tools/call", p);
  if (!res) return lang::Fail(res.error());
  return DecodeResult<CallToolResult>(*res);
}

void Client::OnMessage(std::string_view message) {
  auto parsed = lang::json::Parse(message);
  if (!parsed) {
    LOG_DEBUGF("mcp: dropped a message that is not JSON: %v", parsed.error());
    return;
  }
  // Items that are maps are handled one by one as messages of their own. A list inside a batch is
  // skipped, so this recurses one level only.
  if (parsed->IsList()) {  // a batch
    for (const lang::Value& item : parsed->AsList()) {
      if (item.IsPlainMap()) OnMessage(Encode(item));
    }
    return;
  }
  if (!parsed->IsPlainMap()) return;
  const lang::Value* method = parsed->Find("method");
  const lang::Value* id = parsed->Find("id");
  // Tested before the pending lookup because a server numbers its own requests: its ping with id 1
  // must not be taken for the answer to our request 1.
  if (method != nullptr) {
    if (id == nullptr) return;  // a notification: nothing to do with it
    // A request of the server. "ping" is answered; we offer nothing else.
    lang::Value answer = Envelope();
    answer.MutableMap()["id"] = *id;
    if (method->IsString() && method->AsString() == "ping") {
      answer.MutableMap()["result"] = lang::Value::NewMap();
    } else {
      lang::Value err = lang::Value::NewMap();
      err.MutableMap()["code"] = lang::Value::Int64(kMethodNotFound);
      err.MutableMap()["message"] = "Method not found";
      answer.MutableMap()["error"] = err;
    }
    // No caller stands behind this answer, so it gets a limit of its own; until Send returns, the
    // thread that delivered the message is held here.
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(5));
    if (lang::error err = transport_->Send(ctx, Encode(answer))) {
      LOG_DEBUGF("mcp: answering the server's request failed: %v", err);
    }
    cancel();
    return;
  }
  std::optional<int64_t> n = NumericID(id);
  if (!n) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*n);
  if (it == pending_.end()) return;  // late or unknown: its caller is gone
  Pending& p = *it->second;
  // An error member that is null counts as absent. If error is not an object, the code stays 0 and
  // the message empty, which reads "0: ".
  if (const lang::Value* e = parsed->Find("error"); e != nullptr && !e->IsNull()) {
    int64_t code = 0;
    std::string text;
    lang::Value data;
    if (e->IsPlainMap()) {
      if (const lang::Value* c = e->Find("code")) {
        if (!c->NumberToInt64(code) && c->IsSignedInt()) code = c->AsInt();
      }
      if (const lang::Value* m = e->Find("message"); m != nullptr && m->IsString()) text = m->AsString();
      if (const lang::Value* d = e->Find("data")) data = *d;
    }
    p.err = lang::error(std::make_shared<RPCError>(code, std::move(text), std::move(data)));
  } else if (const lang::Value* r = parsed->Find("result")) {
    p.result = *r;
  } else {
    // Still completes the request, so its caller fails at once instead of waiting for its
    // deadline.
    p.err = lang::NewError("invalid answer: neither result nor error");
  }
  p.done = true;
  cv_.notify_all();
}

void Client::OnClose(lang::error reason) {
  std::lock_guard lock(mu_);
  // The first cause is kept. A reason reading EOF gives "transport closed: EOF", which still wraps
  // ErrTransportClosed.
  if (!closed_) closed_ = reason ? lang::Errorf("%w: %v", ErrTransportClosed(), reason) : ErrTransportClosed();
  cv_.notify_all();
}

void Client::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      if (!closed_) closed_ = ErrTransportClosed();
      cv_.notify_all();
    }
    // Called without mu_: it joins the reader, which may be waiting for mu_ in a callback, and
    // holding the lock would deadlock. Because of that join, Close must not run on the reader's
    // own thread.
    transport_->Close();
  });
}

lang::Result<std::shared_ptr<Client>> NewStdioMCPClient(std::string command, std::vector<std::string> args,
                                                        std::vector<std::string> env) {
  if (command.empty()) return lang::Fail(lang::NewError("command is empty"));
  return std::make_shared<Client>(NewStdioTransport(std::move(command), std::move(args), std::move(env)));
}

lang::Result<std::shared_ptr<Client>> NewSSEMCPClient(std::string url) {
  if (url.empty()) return lang::Fail(lang::NewError("url is empty"));
  return std::make_shared<Client>(NewSSETransport(std::move(url)));
}

// Only an empty url is refused here; the transport is not started.
lang::Result<std::shared_ptr<Client>> NewStreamableHttpClient(std::string url) {
  if (url.empty()) return lang::Fail(lang::NewError("url is empty"));
  return std::make_shared<Client>(NewStreamableHttpTransport(std::move(url)));
}

}  // namespace modules::assistant::llmchain::mcp
