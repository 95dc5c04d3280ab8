// File: client.h
// The Ollama wire client: posts to "/api/chat", "/api/generate", "/api/pull"
// (newline-delimited JSON streams read on the caller's thread, one callback
// per line, in order) and "/api/embed" (one JSON answer) below one base URL.
//
//   auto c = Client::NewClient(nullptr, nullptr);     // OLLAMA_HOST, default client
//   ChatRequest req;
//   req.Model = "llama3";
//   req.Messages.push_back({"user", "hi", {}});
//   lang::error e = c->GenerateChat(ctx, req, [](const ChatResponse& r) { ...; return lang::error(); });
//
// The context bounds every call, the reading of the stream included. A
// Client is immutable after NewClient and serves concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/ollama/internal/ollamaclient/types.h"
#include "framework/core/util/url.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {

using framework::core::util::URL;

// The longest stream line accepted (its line end not counted), and the
// line buffer's size.
inline constexpr size_t kMaxBufferSize = 512000;
inline constexpr std::string_view kDefaultPort = "11434";

// "ollama stream ended before done": a chat or generate stream that ended
// without a line whose "done" is true (the answer may be cut short).
const lang::error& ErrStreamEndedBeforeDone();

using ChatResponseFunc = std::function<lang::error(const ChatResponse&)>;
using GenerateResponseFunc = std::function<lang::error(const GenerateResponse&)>;

// The base URL that OLLAMA_HOST names: "[scheme://]host[:port]", the scheme
// "http" and the port "11434" when left out; unset or empty is
// "http://127.0.0.1:11434".
URL BaseURLFromEnv();

class Client {
 public:
  // A null or empty `base` is BaseURLFromEnv(); a null `http` is the
  // toolkit's default client. Never fails.
  static lang::Result<Client> NewClient(const URL* base, std::shared_ptr<httputil::Doer> http);

  // With req.Stream, `fn` gets every line; without, it gets the line whose
  // "done" is true once, its message holding the whole answer. An error
  // from `fn` ends the call with that error.
  lang::error GenerateChat(const lang::Context& ctx, const ChatRequest& req, const ChatResponseFunc& fn) const;
  // A null request fails with "request cannot be nil". Streamed unless
  // req->Stream is false; then `fn` gets the done line with the whole text.
  lang::error Generate(const lang::Context& ctx, const GenerateRequest* req, const GenerateResponseFunc& fn) const;
  lang::Result<EmbeddingResponse> CreateEmbedding(const lang::Context& ctx, const EmbeddingRequest& req) const;
  // Follows the progress stream to its end; failures read "error during
  // pull: <reason>" and keep the reason recognisable.
  lang::error Pull(const lang::Context& ctx, PullRequest req) const;

  const URL& base() const { return base_; }

 private:
  Client(URL base, std::shared_ptr<httputil::Doer> http) : base_(std::move(base)), http_(std::move(http)) {}
  httputil::Request NewRequest(const lang::Context& ctx, std::string_view path, std::string body,
                               std::string_view accept) const;
  lang::error Stream(const lang::Context& ctx, std::string_view path, std::string body,
                     const std::function<lang::error(std::string_view line)>& fn) const;

  URL base_;
  std::shared_ptr<httputil::Doer> http_;
};

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
