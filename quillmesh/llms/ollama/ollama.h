// File: ollama.h
// The model client for a local-model server that speaks the Ollama API:
// turns the toolkit's messages and call options into one chat request,
// streams the answer line by line to the caller's streaming callback, reports
// token counts (and, with a context cache, whether the conversation was sent
// before), and embeds texts one request per text.
//
//   auto llm = ollama::New({ollama::WithModel("llama3"), ollama::WithServerURL("http://127.0.0.1:11434")});
//   if (!llm) return llm.error();
//   auto text = llm->Call(ctx, "Say hi", {llms::WithTemperature(0.2)});
//
// Without WithServerURL (or with an empty one) the server is OLLAMA_HOST's.
// An LLM is not changed after New (but for its CallbacksHandler, which a
// caller sets before use) and serves concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "quillmesh/callbacks/handler.h"
#include "quillmesh/embeddings/embedder.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/model.h"
#include "quillmesh/llms/ollama/context_cache.h"
#include "quillmesh/llms/ollama/internal/ollamaclient/client.h"

namespace quillmesh::llms::ollama {

namespace lang = framework::core::lang;

// The package's fixed errors: "no response", "not all input got embedded",
// "ollama model pull error", "ollama model pull deadline exceeded".
const lang::error& ErrEmptyResponse();
const lang::error& ErrIncompleteEmbedding();
const lang::error& ErrPullError();
const lang::error& ErrPullTimeout();

// The settings of one model, built by the options in order.
struct Options {
  std::optional<framework::core::util::URL> ollamaServerURL;
  lang::error ollamaServerURLError;  // WithServerURL's parse failure, returned by New
  std::shared_ptr<httputil::Doer> httpClient;  // null: the toolkit's default client
  std::string model;
  internal::ollamaclient::Options ollamaOptions;  // the base of every call's options
  std::string format;                            // sent when the call asks for no JSON
  std::string keepAlive;                         // "keep_alive"; empty: not sent
  // Pull the model before each use, under pullTimeout when above zero. No
  // option sets these; a caller that wants the pull sets them in an Option.
  bool pullModel = false;
  lang::Duration pullTimeout;
};
using Option = std::function<void(Options&)>;

Option WithModel(std::string model);
Option WithKeepAlive(std::string keep_alive);
// The server's URL; a text that does not parse makes New fail with the
// parser's error. The empty text sets nothing.
Option WithServerURL(std::string_view raw_url);

class LLM : public llms::Model, public embeddings::EmbedderClient {
 public:
  // Raised at the start of every GenerateContent, on a failed request and
  // after every successful call.
  std::shared_ptr<callbacks::Handler> CallbacksHandler;

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                 const std::vector<CallOption>& options) override;
  // Exactly one choice. Reads the call options' "context_cache" (a
  // ContextCacheValue) and "thinking_config" (its Mode only) metadata.
  lang::Result<ContentResponse> GenerateContent(const lang::Context& ctx, const std::vector<MessageContent>& messages,
                                                const std::vector<CallOption>& options) override;
  lang::Result<std::vector<std::vector<float>>> CreateEmbedding(const lang::Context& ctx,
                                                                const std::vector<std::string>& texts) override;
  // CreateEmbedding's answer with the vectors that came before a failure:
  // all of them together with ErrIncompleteEmbedding() when the server gave
  // another count than the texts; none after a failed request.
  using EmbeddingsAndError = embeddings::EmbeddingsAndError;
  EmbeddingsAndError CreateEmbeddingWithVectors(const lang::Context& ctx, const std::vector<std::string>& texts);

  // Whether the configured model name marks a reasoning model ("deepseek-r1",
  // "qwq", "reasoning" or "thinking", in any case).
  bool SupportsReasoning() const;
  // The pull that a pullModel model runs before use: `model` under
  // pullTimeout (a deadline whose cause is ErrPullTimeout()).
  lang::error PullModel(const lang::Context& ctx, const std::string& model) const;

  const Options& options() const { return options_; }
  const internal::ollamaclient::Client& client() const { return client_; }

 private:
  friend lang::Result<LLM> New(const std::vector<Option>& options);
  LLM(internal::ollamaclient::Client client, Options options)
      : client_(std::move(client)), options_(std::move(options)) {}
  internal::ollamaclient::Client client_;
  Options options_;
};

lang::Result<LLM> New(const std::vector<Option>& options);

}  // namespace quillmesh::llms::ollama
