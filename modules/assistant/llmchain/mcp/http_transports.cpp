// The two HTTP transports. Both go through the toolkit's libcurl client, so
// a context's end aborts a transfer at once; both bound every line, event and
// body a server sends by kMaxMessageSize.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url.h"
#include "modules/assistant/llmchain/mcp/client.h"
#include "modules/assistant/llmchain/mcp/sse_events.h"
#include "quillmesh/httputil/http.h"

namespace modules::assistant::llmchain::mcp {

namespace {

namespace httputil = quillmesh::httputil;
namespace util = framework::core::util;

// An error answer's body is shown up to this many bytes.
constexpr size_t kMaxErrorBody = 512;
// How long Close waits for the session's DELETE.
constexpr lang::Duration kCloseTimeout = lang::Duration::Seconds(2);

// Cuts off parameters and lowers the case, so "Text/Event-Stream; charset=utf-8" compares equal to
// "text/event-stream".
std::string MediaType(const httputil::Header& h) {
  std::string v = h.Get("Content-Type");
  if (size_t semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  return lang::ToLowerASCII(lang::TrimRight(v, " "));
}

// Reads the start of the body from `res`, so the caller cannot read that part again. A body that
// fails to read leaves the text after the status empty.
lang::error StatusError(std::string_view what, httputil::Response& res) {
  auto body = res.ReadAtMost(kMaxErrorBody);
  return lang::Errorf("%s: unexpected status %d: %s", what, res.StatusCode, body ? *body : std::string());
}

// A context that ends with either `a` or `b`; Release must be called.
class LinkedContext {
 public:
  // The new context is a child of `a`; the end of `b` reaches it through the registered cancel
  // function.
  LinkedContext(const lang::Context& a, const lang::Context& b) : b_(b) {
    std::tie(ctx_, cancel_) = lang::WithCancel(a);
    id_ = b.OnCancel(cancel_);
  }
  // Unregisters first, so a long-lived `b` does not gather one callback for each finished request.
  ~LinkedContext() {
    b_.RemoveOnCancel(id_);
    cancel_();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  const lang::Context& get() const { return ctx_; }

 private:
  lang::Context b_;
  lang::Context ctx_;
  lang::CancelFunc cancel_;
  uint64_t id_ = 0;
};

bool SameOrigin(const util::URL& a, const util::URL& b) { return a.Scheme == b.Scheme && a.Host == b.Host; }

// ---- server-sent events ----------------------------------------------------

class SSETransport final : public Transport {
 public:
  explicit SSETransport(std::string url) : url_(std::move(url)) {
    // life_ descends from no caller's context, so the stream goes on after the context given to
    // Start ends; cancelLife_ is what stops it.
    std::tie(life_, cancelLife_) = lang::WithCancel(lang::Background());
  }
  ~SSETransport() override { Close(); }

  lang::error Start(const lang::Context& ctx, MessageFunc onMessage, CloseFunc onClose) override {
    auto base = util::ParseURL(url_);
    if (!base) return base.error();
    // Set before the thread starts, because the reader resolves the endpoint against it without a
    // lock.
    base_ = *base;
    reader_ = std::jthread([this, onMessage = std::move(onMessage), onClose = std::move(onClose)] {
      lang::error reason = Read(onMessage);
      bool hadEndpoint;
      {
        std::lock_guard lock(mu_);
        hadEndpoint = !endpoint_.empty();
        // A stream that ends normally gives a null reason, so it gets the text "stream ended";
        // Start then still has an error to report.
        if (!hadEndpoint && !startErr_) startErr_ = reason ? reason : lang::NewError("stream ended");
        readerDone_ = true;
        cv_.notify_all();
      }
      // Called outside mu_, so the callback may use the transport. A stream that ended before
      // naming an endpoint is reported by Start's return value instead.
      if (hadEndpoint) onClose(reason);
    });
    // The caller's context bounds only the wait for the endpoint. It is
    // never asked under mu_: asking may run this very callback.
    auto cancelled = std::make_shared<bool>(false);
    uint64_t wake = ctx.OnCancel([this, cancelled] {
      std::lock_guard lock(mu_);
      *cancelled = true;
      cv_.notify_all();
    });
    std::optional<lang::Context::SteadyTime> deadline = ctx.Deadline();
    bool gotEndpoint = false;
    lang::error streamErr;
    {
      std::unique_lock lock(mu_);
      // Three things end the wait: an endpoint, the reader's end or the caller's cancellation. As
      // a predicate it also covers an event that came before the wait began.
      auto ready = [&] { return !endpoint_.empty() || readerDone_ || *cancelled; };
      if (deadline) {
        cv_.wait_until(lock, *deadline, ready);
      } else {
        cv_.wait(lock, ready);
      }
      // The endpoint counts first: if the stream named one and then ended at once, the start
      // succeeds and onClose tells of the end.
      gotEndpoint = !endpoint_.empty();
      if (readerDone_) streamErr = startErr_;
    }
    ctx.RemoveOnCancel(wake);
    if (gotEndpoint) return nullptr;
    lang::error err;
    if (streamErr) {
      err = lang::Errorf("SSE stream closed before the endpoint event: %v", streamErr);
    } else {
      // The timed wait can run out slightly before the context reports its own end, so a null Err
      // still becomes a deadline error.
      err = ctx.Err() ? ctx.Err() : lang::DeadlineExceeded();
    }
    // Cancels and joins the reader, so a failed start leaves no thread behind.
    Close();
    return err;
  }

  lang::error Send(const lang::Context& ctx, std::string_view message) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      // Copied so that the lock is not held during the POST, which would block the reader and
      // other senders.
      endpoint = endpoint_;
    }
    if (endpoint.empty() || life_.Done()) return ErrTransportClosed();
    // Either the caller's context or Close aborts the POST. It is declared before the request and
    // the response, and so outlives both.
    LinkedContext linked(ctx, life_);
    httputil::Request req;
    req.Method = "POST";
    req.URL = endpoint;
    req.Body = std::string(message);
    req.Context = linked.get();
    req.Header.Set("Content-Type", "application/json");
    auto res = httputil::DefaultClient()->Do(req);
    if (!res) return res.error();
    if (res->StatusCode < 200 || res->StatusCode > 299) return StatusError("sending message", *res);
    // The answer comes on the stream; whatever the POST's body says is dropped.
    if (auto rest = res->ReadAtMost(kMaxErrorBody); !rest) return rest.error();
    return nullptr;
  }

  void Close() override {
    cancelLife_();
    // When a callback on the reader thread calls Close, joining would make the thread wait for
    // itself, so only the cancellation takes effect there.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  // Runs on the reader thread until the stream ends: null for a normal end, an error for a failed
  // request, a broken stream or a refused endpoint. The request carries life_, so Close also
  // interrupts a read that is waiting for data.
  lang::error Read(const MessageFunc& onMessage) {
    httputil::Request req;
    req.URL = url_;
    req.Context = life_;
    req.Header.Set("Accept", "text/event-stream");
    auto res = httputil::DefaultClient()->Do(req);
    if (!res) return res.error();
    if (res->StatusCode != 200) return StatusError("opening the event stream", *res);
    if (MediaType(res->Header) != "text/event-stream") {
      return lang::Errorf("opening the event stream: unexpected content type %q", res->Header.Get("Content-Type"));
    }
    SSEEventReader events(*res->Body, kMaxMessageSize);
    while (true) {
      auto ev = events.Next();
      if (!ev) return ev.error();
      if (!*ev) return nullptr;
      if ((*ev)->Event == "endpoint") {
        if (lang::error err = SetEndpoint((*ev)->Data)) return err;
      } else if ((*ev)->Event == "message") {
        onMessage((*ev)->Data);
      }
    }
  }

  // The endpoint is resolved against the stream's URL and must stay on its
  // origin: a server must not point our posts at some other host.
  lang::error SetEndpoint(std::string_view text) {
    auto ref = util::ParseURL(text);
    if (!ref) return lang::Errorf("invalid endpoint: %v", ref.error());
    // A relative text such as "/messages?s=1" takes its scheme and host from the stream's URL; an
    // absolute one keeps its own, which the next check compares.
    util::URL resolved = base_.ResolveReference(*ref);
    if (!SameOrigin(resolved, base_)) return lang::Errorf("endpoint %q is not on the stream's origin", text);
    std::lock_guard lock(mu_);
    // The first endpoint stays; a later valid one is ignored, so posts do not change their target
    // midway.
    if (endpoint_.empty()) {
      endpoint_ = resolved.String();
      cv_.notify_all();
    }
    return nullptr;
  }

  std::string url_;
  util::URL base_;
  lang::Context life_;
  lang::CancelFunc cancelLife_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_;
  // Why the stream ended without an endpoint; stays null once one was named. Guarded by mu_, like
  // endpoint_ and readerDone_.
  lang::error startErr_;
  bool readerDone_ = false;
  // Declared last, so it is destroyed first, while the members its thread uses still exist.
  std::jthread reader_;
};

// ---- streamable HTTP --------------------------------------------------------

class StreamableHttpTransport final : public Transport {
 public:
  explicit StreamableHttpTransport(std::string url) : url_(std::move(url)) {
    std::tie(life_, cancelLife_) = lang::WithCancel(lang::Background());
  }
  ~StreamableHttpTransport() override { Close(); }

  // Does no network work, so a wrong or unreachable URL shows only at the first Send. The close
  // callback is unused, as there is no lasting stream whose end it could report.
  lang::error Start(const lang::Context&, MessageFunc onMessage, CloseFunc) override {
    onMessage_ = std::move(onMessage);
    return nullptr;
  }

  lang::error Send(const lang::Context& ctx, std::string_view message) override {
    if (life_.Done()) return ErrTransportClosed();
    // The answer to a request ends its exchange; other messages before it
    // (notifications, the server's own requests) are passed on too.
    std::optional<lang::Value> id;
    bool initialize = false;
    if (auto parsed = lang::json::Parse(message); parsed && parsed->IsPlainMap()) {
      const lang::Value* method = parsed->Find("method");
      // Only a message with both an id and a method is a request. The client's answer to a
      // server's request, such as {"id":"p1","result":{}}, has an id but no method and expects
      // nothing back.
      if (const lang::Value* v = parsed->Find("id"); v != nullptr && method != nullptr) id = *v;
      initialize = method != nullptr && method->IsString() && method->AsString() == "initialize";
    }
    // The answer to "initialize" names the protocol version every later
    // request carries in its header.
    MessageFunc deliver = [&](std::string_view m) {
      // Must come before the message is passed on: the answer may release a waiting caller whose
      // next request already needs the version header.
      if (initialize) NoteProtocolVersion(m);
      if (onMessage_) onMessage_(m);
    };
    LinkedContext linked(ctx, life_);
    httputil::Request req;
    req.Method = "POST";
    req.URL = url_;
    req.Body = std::string(message);
    req.Context = linked.get();
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      if (!session_.empty()) req.Header.Set("Mcp-Session-Id", session_);
      if (!protocol_.empty()) req.Header.Set("Mcp-Protocol-Version", protocol_);
    }
    auto res = httputil::DefaultClient()->Do(req);
    if (!res) return res.error();
    if (std::string sid = res->Header.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      // The first session id is kept; later responses do not replace it.
      if (session_.empty()) session_ = sid;
    }
    // These statuses carry no message, so there is nothing to deliver.
    if (res->StatusCode == 202 || res->StatusCode == 204) return nullptr;
    if (res->StatusCode < 200 || res->StatusCode > 299) return StatusError("sending message", *res);
    if (!id) return nullptr;  // nothing to wait for
    std::string type = MediaType(res->Header);
    if (type == "application/json") {
      bool truncated = false;
      auto body = res->ReadAtMost(kMaxMessageSize, &truncated);
      if (!body) return body.error();
      // A cut body would be incomplete JSON, so it is refused rather than delivered.
      if (truncated) return lang::NewError("server sent a message that is too long");
      deliver(*body);
      return nullptr;
    }
    if (type != "text/event-stream") {
      return lang::Errorf("sending message: unexpected content type %q", res->Header.Get("Content-Type"));
    }
    SSEEventReader events(*res->Body, kMaxMessageSize);
    while (true) {
      auto ev = events.Next();
      if (!ev) return ev.error();
      // Even a normal end is an error here, because the request's own answer has not come yet.
      if (!*ev) return lang::NewError("event stream ended before the answer");
      if ((*ev)->Event != "message") continue;
      deliver((*ev)->Data);
      // Checked after delivery, so the answer itself is passed on too. Leaving then lets Send
      // return even if the server keeps the stream open.
      if (AnswersID((*ev)->Data, *id)) return nullptr;
    }
  }

  void Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      // A repeated Close, such as the destructor's after an explicit one, must not send a second
      // DELETE.
      if (closed_) return;
      closed_ = true;
      sid = session_;
    }
    // Aborts the sends in progress before the session is ended. The DELETE therefore needs a
    // context of its own, since one tied to life_ would already be over.
    cancelLife_();
    if (sid.empty()) return;
    // Ends the session on the server; its failure changes nothing here.
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), kCloseTimeout);
    httputil::Request req;
    req.Method = "DELETE";
    req.URL = url_;
    req.Context = ctx;
    req.Header.Set("Mcp-Session-Id", sid);
    // The lock lasts only for this statement and is free again before the request goes out.
    if (std::lock_guard lock(mu_); !protocol_.empty()) req.Header.Set("Mcp-Protocol-Version", protocol_);
    if (auto res = httputil::DefaultClient()->Do(req)) (void)res->ReadAtMost(kMaxErrorBody);
    cancel();
  }

 private:
  // Sees whatever arrives during the "initialize" exchange, notifications included; anything
  // without a string at result.protocolVersion leaves the stored version as it was.
  void NoteProtocolVersion(std::string_view answer) {
    auto parsed = lang::json::Parse(answer);
    if (!parsed || !parsed->IsPlainMap()) return;
    const lang::Value* result = parsed->Find("result");
    if (result == nullptr || !result->IsPlainMap()) return;
    const lang::Value* version = result->Find("protocolVersion");
    if (version == nullptr || !version->IsString()) return;
    std::lock_guard lock(mu_);
    protocol_ = version->AsString();
  }

  static bool AnswersID(std::string_view message, const lang::Value& id) {
    auto parsed = lang::json::Parse(message);
    // A message with a method is the server's own request or notification, even if its id happens
    // to equal ours.
    if (!parsed || !parsed->IsPlainMap() || parsed->Find("method") != nullptr) return false;
    const lang::Value* got = parsed->Find("id");
    if (got == nullptr) return false;
    std::string a, b;
    // Comparing the JSON texts keeps types apart: the number 1 and the string "1" do not match.
    // Write returns null on success, hence the negations.
    return !lang::json::Write(a, *got) && !lang::json::Write(b, id) && a == b;
  }

  std::string url_;
  lang::Context life_;
  lang::CancelFunc cancelLife_;
  MessageFunc onMessage_;
  std::mutex mu_;
  std::string session_;
  std::string protocol_;  // the version the server chose
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> NewSSETransport(std::string url) { return std::make_unique<SSETransport>(std::move(url)); }

std::unique_ptr<Transport> NewStreamableHttpTransport(std::string url) {
  return std::make_unique<StreamableHttpTransport>(std::move(url));
}

}  // namespace modules::assistant::llmchain::mcp
