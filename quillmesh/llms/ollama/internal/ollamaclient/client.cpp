/*
 * Turns each client call into one POST and feeds the reply back to the caller. Chat, generate and
 * pull encode their request and share Stream, which reads the body line by line, stops at error
 * lines and failure statuses, and passes every other line to a lambda that decodes it into its own
 * record. Embedding skips Stream and reads one whole body. Chat and generate keep their progress
 * in locals captured by reference, so a call leaves no state in the client, and both fail unless a
 * line with a true "done" was seen.
 */
#include "quillmesh/llms/ollama/internal/ollamaclient/client.h"

#include <cstdlib>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "quillmesh/httputil/lines.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {

namespace json = lang::json;
namespace util = framework::core::util;

namespace {

// What every stream line is checked for first.
struct ErrorLine {
  std::string Error;
};
DESCRIBE_RECORD(ErrorLine, NO_BASES, (Error, R"(json:"error,omitempty")"));

// Fills the status and its code but no message, so the error text is the bare status, such as "500
// Internal Server Error".
lang::error StatusLineError(const httputil::Response& res) {
  auto e = std::make_shared<StatusError>();
  e->StatusCode = res.StatusCode;
  e->Status = res.Status;
  return lang::error(std::move(e));
}

// Drops any run of brackets at either end: "[::1]" becomes "::1". JoinHostPort puts the brackets
// of an IPv6 host back, so leaving them here would double them.
std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

const lang::error& ErrStreamEndedBeforeDone() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const lang::error& err = *new lang::error(lang::NewError("ollama stream ended before done"));
  return err;
}

URL BaseURLFromEnv() {
  const char* env = std::getenv("OLLAMA_HOST");
  std::string_view value = env ? env : "";
  std::string_view scheme = "http";
  std::string_view hostport = value;
  if (size_t sep = value.find("://"); sep != std::string_view::npos) {
    scheme = value.substr(0, sep);
    hostport = value.substr(sep + 3);
  }
  std::string host, port;
  if (!util::SplitHostPort(hostport, host, port)) {
    // No port (or an unbracketed IPv6 address): the host stays, with the
    // default port; only an empty value means the local server.
    host = std::string(TrimBrackets(hostport));
    port = std::string(kDefaultPort);
    if (host.empty()) host = "127.0.0.1";
  }
  URL u;
  u.Scheme = std::string(scheme);
  u.Host = util::JoinHostPort(host, port);
  return u;
}

lang::Result<Client> Client::NewClient(const URL* base, std::shared_ptr<httputil::Doer> http) {
  return Client(base && !base->empty() ? *base : BaseURLFromEnv(), http ? std::move(http) : httputil::DefaultClient());
}

httputil::Request Client::NewRequest(const lang::Context& ctx, std::string_view path, std::string body,
                                     std::string_view accept) const {
  httputil::Request req;
  req.Method = "POST";
  // JoinPath keeps a path already in the base: "/ollama/" with "/api/chat" gives
  // "/ollama/api/chat".
  req.URL = base_.JoinPath(path).String();
  req.Body = std::move(body);
  req.Context = ctx;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", std::string(accept));
  return req;
}

lang::error Client::Stream(const lang::Context& ctx, std::string_view path, std::string body,
                           const std::function<lang::error(std::string_view line)>& fn) const {
  auto res = http_->Do(NewRequest(ctx, path, std::move(body), "application/x-ndjson"));
  if (!res) return res.error();
  // The body is closed (an unfinished transfer aborted) when `res` goes.
  httputil::LineReader lines(*res->Body, kMaxBufferSize);
  while (true) {
    // Next has three outcomes: an error, an empty optional at the end of the body, or a line,
    // which may itself be empty.
    auto line = lines.Next();
    if (!line) {
      // A stream cut short is a failure, never a complete answer.
      lang::error reason = ctx.Done() ? ctx.Err() : line.error();
      return lang::Errorf("error reading ollama stream: %w", reason);
    }
    if (!*line) break;
    ErrorLine check;
    // This first decode also rejects lines that are not JSON, an empty one included, before the
    // callback sees them.
    if (lang::error e = json::Decode(**line, check)) return e;
    // Tested before the status, so a 404 whose line is {"error":"model x not found"} reports that
    // message and not the bare status.
    if (!check.Error.empty()) return lang::NewError(check.Error);
    if (res->StatusCode >= 400) return StatusLineError(*res);
    if (lang::error e = fn(**line)) return e;
  }
  // A failure status with an empty body is still a failure.
  if (res->StatusCode >= 400) return StatusLineError(*res);
  return nullptr;
}

lang::error Client::GenerateChat(const lang::Context& ctx, const ChatRequest& req, const ChatResponseFunc& fn) const {
  auto body = json::Encode(req);
  if (!body) return body.error();
  bool done = false;
  std::string whole;
  lang::error e = Stream(ctx, "/api/chat", std::move(*body), [&](std::string_view line) -> lang::error {
    ChatResponse r;
    if (lang::error d = json::Decode(line, r)) return d;
    if (req.Stream) {
      // Once true it stays true; a later line with "done" false does not undo it.
      done = done || r.Done;
      return fn(r);
    }
    if (done) return nullptr;  // the answer was handed over already
    if (r.Message) whole += r.Message->Content;
    if (!r.Done) return nullptr;
    done = true;
    // A done line may come without a message; one is created so that the collected text has
    // somewhere to go.
    if (!r.Message) r.Message.emplace();
    r.Message->Content = std::move(whole);
    return fn(r);
  });
  if (e) return e;
  return done ? lang::error() : ErrStreamEndedBeforeDone();
}

lang::error Client::Generate(const lang::Context& ctx, const GenerateRequest* req,
                             const GenerateResponseFunc& fn) const {
  if (!req) return lang::NewError("request cannot be nil");
  auto body = json::Encode(*req);
  if (!body) return body.error();
  // An unset Stream counts as streamed, as the request then carries "stream":null and not false.
  const bool streamed = !req->Stream.has_value() || *req->Stream;
  bool done = false;
  std::string whole;
  lang::error e = Stream(ctx, "/api/generate", std::move(*body), [&](std::string_view line) -> lang::error {
    GenerateResponse r;
    if (lang::error d = json::Decode(line, r)) return d;
    if (streamed) {
      done = done || r.Done;
      return fn(r);
    }
    if (done) return nullptr;
    whole += r.Response;
    if (!r.Done) return nullptr;
    done = true;
    // The text can be moved out because later lines return at the done check and never touch it
    // again.
    r.Response = std::move(whole);
    return fn(r);
  });
  if (e) return e;
  return done ? lang::error() : ErrStreamEndedBeforeDone();
}

lang::Result<EmbeddingResponse> Client::CreateEmbedding(const lang::Context& ctx, const EmbeddingRequest& req) const {
  auto body = json::Encode(req);
  if (!body) return lang::Fail(body.error());
  auto res = http_->Do(NewRequest(ctx, "/api/embed", std::move(*body), "application/json"));
  if (!res) return lang::Fail(res.error());
  auto text = res->ReadAll();
  // Closed before the result of ReadAll is looked at, so a failed read closes the body as well.
  res->Body->Close();
  if (!text) return lang::Fail(text.error());
  if (res->StatusCode >= 400) {
    auto se = std::make_shared<StatusError>();
    se->StatusCode = res->StatusCode;
    // Decode returns an error when the body is not the expected JSON; the raw text then becomes
    // the message.
    if (json::Decode(*text, *se)) se->ErrorMessage = *text;
    return lang::Fail(lang::error(std::move(se)));
  }
  EmbeddingResponse out;
  // An empty body with a success status is not decoded; the caller gets a default response.
  if (!text->empty()) {
    if (lang::error e = json::Decode(*text, out)) return lang::Fail(e);
  }
  return out;
}

lang::error Client::Pull(const lang::Context& ctx, PullRequest req) const {
  // The request was taken by value, so forcing the flag leaves the caller's record alone. Stream
  // needs the reply as lines.
  req.Stream = true;
  auto body = json::Encode(req);
  if (!body) return lang::Errorf("error during pull: %w", body.error());
  PullResponse latest;  // progress is followed, not reported
  lang::error e = Stream(ctx, "/api/pull", std::move(*body), [&](std::string_view line) -> lang::error {
    PullResponse r;
    if (lang::error d = json::Decode(line, r)) return d;
    latest = std::move(r);
    return nullptr;
  });
  // Wrapped with %w on top of Stream's own wrapping, so a cancelled context is still found by
  // lang::Is.
  if (e) return lang::Errorf("error during pull: %w", e);
  return nullptr;
}

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
