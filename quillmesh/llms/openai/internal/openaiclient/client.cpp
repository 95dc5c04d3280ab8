/*
 * Sends chat and embedding calls over HTTP and turns answers, streams and failures into results.
 * CreateChat and CreateEmbedding encode a body and post it through Send; a status other than 200
 * goes to StatusError, and transport failures go to MapTransportError, which hides their details
 * from the caller. For a streamed chat, ReadStream feeds lines to a StreamCombiner, which runs the
 * callbacks and gathers the pieces into one response. Calls leave the client itself unchanged.
 */
#include "quillmesh/llms/openai/internal/openaiclient/client.h"

#include <algorithm>
#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "quillmesh/httputil/lines.h"

namespace quillmesh::llms::openai::internal::openaiclient {

namespace json = lang::json;

namespace {

struct ErrorDetail {
  std::string Message;
  std::string Type;
};
DESCRIBE_RECORD(ErrorDetail, NO_BASES, (Message, R"(json:"message")"), (Type, R"(json:"type")"));
struct ErrorMessage {
  ErrorDetail Error;
};
DESCRIBE_RECORD(ErrorMessage, NO_BASES, (Error, R"(json:"error")"));

struct EmbeddingPayload {
  std::string Model;
  std::vector<std::string> Input;
  int Dimensions = 0;
};
DESCRIBE_RECORD(EmbeddingPayload, NO_BASES, (Model, R"(json:"model")"), (Input, R"(json:"input")"),
                (Dimensions, R"(json:"dimensions,omitempty")"));
struct EmbeddingData {
  std::string Object;
  std::vector<float> Embedding;
  int Index = 0;
};
DESCRIBE_RECORD(EmbeddingData, NO_BASES, (Object, R"(json:"object")"), (Embedding, R"(json:"embedding")"),
                (Index, R"(json:"index")"));
struct EmbeddingUsage {
  int PromptTokens = 0;
  int TotalTokens = 0;
};
DESCRIBE_RECORD(EmbeddingUsage, NO_BASES, (PromptTokens, R"(json:"prompt_tokens")"),
                (TotalTokens, R"(json:"total_tokens")"));
struct EmbeddingResponsePayload {
  std::string Object;
  std::vector<EmbeddingData> Data;
  std::string Model;
  EmbeddingUsage Usage;
};
DESCRIBE_RECORD(EmbeddingResponsePayload, NO_BASES, (Object, R"(json:"object")"), (Data, R"(json:"data")"),
                (Model, R"(json:"model")"), (Usage, R"(json:"usage")"));

// A mapped transport failure: a short text that keeps its kind.
class TransportError : public lang::ErrorObject {
 public:
  TransportError(std::string text, lang::error kind) : text_(std::move(text)), kind_(std::move(kind)) {}
  std::string Error() const override { return text_; }
  // The span points at the member kind_, so it is valid only while this error object lives.
  std::span<const lang::error> Unwrap() const override { return std::span<const lang::error>(&kind_, 1); }
  bool Timeout() const override { return lang::IsTimeout(kind_); }

 private:
  std::string text_;
  lang::error kind_;
};

lang::error Mapped(std::string text, const lang::error& kind) {
  return lang::error(std::make_shared<TransportError>(std::move(text), kind));
}

// Built on first use and shared afterwards, so each call returns the same error object.
const lang::error& ErrEmptyResponse() {
  static const lang::error err = lang::NewError("empty response");
  return err;
}

lang::error StatusError(httputil::Response& res) {
  auto body = res.ReadAll();
  ErrorMessage em;
  // Decode returns an error, so the negation means success. A 429 with {"error":{"message":"slow
  // down"}} gives "API returned unexpected status code: 429: slow down"; a body that can't be read
  // or decoded leaves just the status.
  if (body && !json::Decode(*body, em)) {
    return lang::Errorf("%s: %s", lang::Sprintf("API returned unexpected status code: %d", res.StatusCode),
                        em.Error.Message);
  }
  return lang::Errorf("API returned unexpected status code: %d", res.StatusCode);
}

// The URL fit for the log: user information and query (keys travel in
// both) replaced by "***".
std::string MaskedURL(std::string_view url) {
  std::string out(url.substr(0, url.find('#')));
  if (const size_t query = out.find('?'); query != std::string::npos) out.replace(query + 1, std::string::npos, "***");
  const size_t scheme = out.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The host part ends at the first slash or question mark, or at the end of the text. Searching
  // back from there finds the last '@' before the path, so a password containing '@' is masked
  // whole and an '@' in the path is ignored.
  const size_t end = std::min(out.find_first_of("/?", start), out.size());
  const size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start && at < end) out.replace(start, at - start, "***");
  return out;
}

}  // namespace

// The context is asked before the error is examined, because a call cut off by its deadline can
// also surface as a network failure. The caller then sees a timeout or a cancellation, with a kind
// it can test for. A null error passes through.
lang::error MapTransportError(const lang::Context& ctx, const lang::error& err, std::string_view base_url) {
  if (!err) return err;
  lang::error ended = ctx.Err();
  if (ended == lang::DeadlineExceeded()) {
    return Mapped("request timeout: API call exceeded deadline", lang::DeadlineExceeded());
  }
  if (ended) return Mapped("request cancelled", lang::Canceled());
  const httputil::NetError* net = lang::As<httputil::NetError>(err);
  if (net && net->Timeout()) {
    return Mapped("request timeout: network operation exceeded timeout", httputil::ErrNetworkTimeout());
  }
  // This looks at the outermost error only, unlike the timeout test above; whatever doesn't match
  // is returned unchanged.
  if (dynamic_cast<const httputil::NetError*>(err.get())) {
    // The caller may be a chat user or a widget's visitor: where the server
    // is and what the transport said stay in the log.
    LOG_WARNF("failed to reach API server at %s: %v", MaskedURL(base_url), err);
    return Mapped("network error: failed to reach API server", httputil::ErrNetwork());
  }
  return err;
}

// The option runs inside New; its value applies to embedding requests that give no positive
// dimension count of their own.
ClientOption WithEmbeddingDimensions(int n) {
  return [n](Client& c) -> lang::error {
    c.EmbeddingDimensions = n;
    return nullptr;
  };
}

lang::Result<Client> Client::New(std::string token, std::string model, std::string base_url,
                                 std::string organization, std::shared_ptr<httputil::Doer> http,
                                 std::string embedding_model, const std::vector<ClientOption>& options) {
  Client c;
  c.token_ = std::move(token);
  c.Model = std::move(model);
  // Paths passed to Send begin with a slash, so one trailing slash is dropped to avoid a double
  // one. A base URL of just "/" becomes empty and gets the default.
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c.base_url_ = base_url.empty() ? std::string(kDefaultBaseURL) : std::move(base_url);
  c.organization_ = std::move(organization);
  c.http_ = http ? std::move(http) : httputil::DefaultClient();
  c.EmbeddingModel = std::move(embedding_model);
  // Options run last and so can override the public fields set above. The first one that fails
  // ends the construction.
  for (const ClientOption& opt : options) {
    if (lang::error e = opt(c)) return lang::Fail(e);
  }
  return c;
}

// Success means only that a response arrived, whatever its status; callers must check StatusCode
// themselves.
lang::Result<httputil::Response> Client::Send(const lang::Context& ctx, std::string path, std::string body) const {
  httputil::Request req;
  req.Method = "POST";
  req.URL = base_url_ + path;
  req.Body = std::move(body);
  req.Context = ctx;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", "Bearer " + token_);
  if (!organization_.empty()) req.Header.Set("OpenAI-Organization", organization_);
  auto res = http_->Do(req);
  if (!res) return lang::Fail(MapTransportError(ctx, res.error(), base_url_));
  return res;
}

// --- streaming ----------------------------------------------------------------------

StreamCombiner::StreamCombiner(const lang::Context& ctx, const ChatRequest& req) : ctx_(ctx), req_(req) {
  // Payload writes to Choices[0] without a check, so this entry must exist from the start. A
  // stream without events therefore still yields one empty choice.
  result_.Choices.emplace_back();
}

lang::error StreamCombiner::Line(std::string_view line) {
  // Blank lines, comments and other event-stream fields such as "event:" carry no payload and are
  // skipped.
  if (line.empty() || line.front() == ':' || !line.starts_with("data:")) return nullptr;
  std::string_view data = lang::TrimSpaceASCII(line.substr(5));
  if (data == "[DONE]") {
    done_ = true;
    return nullptr;
  }
  StreamedChatResponsePayload p;
  if (json::Decode(data, p)) return nullptr;  // not an event: skipped
  return Payload(p);
}

lang::error StreamCombiner::Payload(const StreamedChatResponsePayload& p) {
  if (p.Error) return p.Error;
  // Usage is taken before the test for choices, since the event that reports it can have an empty
  // choice list.
  if (p.Usage) result_.Usage = *p.Usage;
  if (p.Choices.empty()) return nullptr;
  const StreamedChoice& choice = p.Choices[0];
  ChatCompletionChoice& out = result_.Choices[0];
  out.Message.Content += choice.Delta.Content;
  out.Message.ReasoningContent += choice.Delta.ReasoningContent;
  out.FinishReason = choice.FinishReason;
  // The view chunk may point into this string, so it is declared outside the branches to stay
  // alive until the callbacks run.
  std::string tool_chunk;
  std::string_view chunk = choice.Delta.Content;
  if (choice.Delta.FunctionCall) {
    // The first piece brings the name; later ones only extend the arguments, so {"a" followed by
    // :1} becomes {"a":1}.
    if (!out.Message.FunctionCall) {
      out.Message.FunctionCall = *choice.Delta.FunctionCall;
    } else {
      out.Message.FunctionCall->Arguments += choice.Delta.FunctionCall->Arguments;
    }
    // The callback gets the whole function call so far, whereas for tool calls below it gets only
    // this event's pieces.
    tool_chunk = json::Encode(*out.Message.FunctionCall).value_or("");
    chunk = tool_chunk;
  }
  if (!choice.Delta.ToolCalls.empty()) {
    std::vector<ToolCall>& calls = out.Message.ToolCalls;
    for (const ToolCall& tc : choice.Delta.ToolCalls) {
      // A piece with no type but some arguments continues the last call, and is dropped if there
      // is none yet. Anything else opens a new call.
      if (tc.Type.empty() && !tc.Function.Arguments.empty()) {
        // An argument piece of the tool call being assembled.
        if (!calls.empty()) calls.back().Function.Arguments += tc.Function.Arguments;
      } else {
        calls.push_back(tc);
      }
    }
    tool_chunk = json::Encode(choice.Delta.ToolCalls).value_or("");
    chunk = tool_chunk;
  }
  // Runs for each event that has a choice, even when chunk is empty. An error stops the stream and
  // stays wrapped as the cause.
  if (req_.StreamingFunc) {
    if (lang::error e = req_.StreamingFunc(ctx_, chunk)) {
      return lang::Errorf("streaming func returned an error: %w", e);
    }
  }
  if (req_.StreamingReasoningFunc) {
    if (lang::error e = req_.StreamingReasoningFunc(ctx_, choice.Delta.ReasoningContent, chunk)) {
      return lang::Errorf("streaming reasoning func returned an error: %w", e);
    }
  }
  return nullptr;
}

namespace {

// Splits the body into lines as bytes arrive and hands each to the combiner.
lang::error ReadStream(const lang::Context& ctx, httputil::Body& body, StreamCombiner& combiner,
                       std::string_view base_url) {
  httputil::LineReader lines(body, kMaxStreamLine);
  while (!combiner.done()) {
    auto line = lines.Next();
    if (!line) {
      if (line.error() == httputil::ErrLineTooLong()) {
        return lang::Errorf("error reading streaming response: %w", line.error());
      }
      if (ctx.Done()) return MapTransportError(ctx, line.error(), base_url);
      const httputil::NetError* net = lang::As<httputil::NetError>(line.error());
      // Network failures are reduced to a general kind, so the transport's own text doesn't reach
      // the caller; other errors keep theirs.
      lang::error reason = !net ? line.error() : net->Timeout() ? httputil::ErrNetworkTimeout() : httputil::ErrNetwork();
      return lang::Errorf("error reading streaming response: %w", reason);
    }
    // The body may end without "[DONE]"; that counts as a normal end.
    if (!*line) return nullptr;
    // Checked after each read, so an ended context stops the loop even while lines keep coming.
    if (ctx.Done()) return MapTransportError(ctx, ctx.Err(), base_url);
    if (lang::error e = combiner.Line(**line)) return e;
  }
  return nullptr;
}

}  // namespace

lang::Result<ChatCompletionResponse> Client::CreateChat(const lang::Context& ctx, ChatRequest req) const {
  if (req.Model.empty()) req.Model = Model.empty() ? std::string(kDefaultChatModel) : Model;
  const bool stream = req.StreamingFunc || req.StreamingReasoningFunc;
  if (stream) {
    req.Stream = true;
    // Asks the server to report usage in the stream, unless the caller chose its own stream
    // options.
    if (!req.StreamOptions) req.StreamOptions = StreamOptions{true};
  }
  // Keys with this prefix are removed before encoding and never reach the server; other metadata
  // is sent as given.
  std::erase_if(req.Metadata, [](const auto& kv) { return kv.first.starts_with("openai:"); });
  auto body = MarshalChatRequest(req);
  if (!body) return lang::Fail(body.error());
  auto res = Send(ctx, "/chat/completions", std::move(*body));
  if (!res) return lang::Fail(res.error());
  if (res->StatusCode != 200) return lang::Fail(StatusError(*res));
  // Tests the request's flag rather than the callbacks, so a caller that sets Stream without a
  // callback also gets the combined answer.
  if (!req.Stream) {
    auto text = res->ReadAll();
    if (!text) return lang::Fail(MapTransportError(ctx, text.error(), base_url_));
    ChatCompletionResponse out;
    if (lang::error e = json::Decode(*text, out)) return lang::Fail(e);
    if (out.Choices.empty()) return lang::Fail(ErrEmptyResponse());
    return out;
  }
  StreamCombiner combiner(ctx, req);
  lang::error e = ReadStream(ctx, *res->Body, combiner, base_url_);
  res->Body->Close();  // aborts a transfer still running (after a callback error)
  if (e) return lang::Fail(e);
  return std::move(combiner.result());
}

lang::Result<std::vector<std::vector<float>>> Client::CreateEmbedding(const lang::Context& ctx,
                                                                      const EmbeddingRequest& req) const {
  // A positive count in the request wins over the client's setting; if both are 0, the dimensions
  // key is left out.
  EmbeddingPayload payload{req.Model.empty() ? std::string(kDefaultEmbeddingModel) : req.Model, req.Input,
                           req.Dimensions > 0 ? req.Dimensions : EmbeddingDimensions};
  auto body = json::Encode(payload);
  if (!body) return lang::Fail(lang::Errorf("marshal payload: %w", body.error()));
  auto res = Send(ctx, "/embeddings", std::move(*body));
  if (!res) return lang::Fail(res.error());
  if (res->StatusCode != 200) return lang::Fail(StatusError(*res));
  auto text = res->ReadAll();
  if (!text) return lang::Fail(MapTransportError(ctx, text.error(), base_url_));
  EmbeddingResponsePayload out;
  if (lang::error e = json::Decode(*text, out)) return lang::Fail(lang::Errorf("decode response: %w", e));
  if (out.Data.empty()) return lang::Fail(ErrEmptyResponse());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(out.Data.size());
  // Vectors are moved, not copied, and keep the order of the data list.
  for (EmbeddingData& d : out.Data) vectors.push_back(std::move(d.Embedding));
  return vectors;
}

}  // namespace quillmesh::llms::openai::internal::openaiclient
