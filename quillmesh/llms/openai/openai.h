// File: openai.h
// The model client for any server that speaks the OpenAI chat-completions
// and embeddings API: turns the toolkit's messages and call options into one
// wire request, folds system prompts into the first human message for models
// that accept no system message, and turns the answer back into choices with
// token counts.
//
//   auto llm = openai::New({openai::WithToken(key), openai::WithModel("gpt-4o"),
//                           openai::WithBaseURL(url)});
//   if (!llm) return llm.error();
//   auto text = llm->Call(ctx, "Say hi", {llms::WithMaxTokens(20)});
//
// Settings come first from OPENAI_API_KEY, OPENAI_MODEL, OPENAI_BASE_URL (or,
// when that is not set at all, OPENAI_API_BASE) and OPENAI_ORGANIZATION, then
// from the options. An LLM is not changed after New (but for its
// CallbacksHandler, which a caller sets before use) and serves concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/embeddings/embedder.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/model.h"
#include "quillmesh/llms/openai/internal/openaiclient/client.h"

namespace quillmesh::llms::openai {

namespace lang = framework::core::lang;

struct Options {
  std::string token;
  std::string model;
  std::string baseURL;
  std::string organization;
  std::shared_ptr<httputil::Doer> httpClient;
  std::string embeddingModel;
  int embeddingDimensions = 0;
};
using Option = std::function<void(Options&)>;

Option WithToken(std::string token);
Option WithModel(std::string model);
Option WithBaseURL(std::string base_url);
Option WithEmbeddingModel(std::string model);
Option WithEmbeddingDimensions(int dimensions);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);

class LLM : public llms::Model, public embeddings::EmbedderClient {
 public:
  // Raised at the start of every GenerateContent and after every successful one.
  std::shared_ptr<callbacks::Handler> CallbacksHandler;

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                 const std::vector<CallOption>& options) override;
  lang::Result<ContentResponse> GenerateContent(const lang::Context& ctx, const std::vector<MessageContent>& messages,
                                                const std::vector<CallOption>& options) override;
  lang::Result<std::vector<std::vector<float>>> CreateEmbedding(const lang::Context& ctx,
                                                                const std::vector<std::string>& texts) override;
  // CreateEmbedding's answer when the server gave a vector count other than
  // the number of texts: the vectors come back with the error.
  using EmbeddingsAndError = embeddings::EmbeddingsAndError;
  EmbeddingsAndError CreateEmbeddingWithVectors(const lang::Context& ctx, const std::vector<std::string>& texts);

  const std::string& model() const { return client_.Model; }
  const std::string& base_url() const { return client_.base_url(); }

 private:
  friend lang::Result<LLM> New(const std::vector<Option>& options);
  explicit LLM(internal::openaiclient::Client client) : client_(std::move(client)) {}
  internal::openaiclient::Client client_;
};

// Fails with "missing the OpenAI API key, set it in the OPENAI_API_KEY
// environment variable" when no token is given.
lang::Result<LLM> New(const std::vector<Option>& options);

// Whether the capability table lets the model take system messages.
bool AcceptsSystemMessages(std::string_view model);

}  // namespace quillmesh::llms::openai
