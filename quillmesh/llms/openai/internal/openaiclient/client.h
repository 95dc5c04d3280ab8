// File: client.h
// The OpenAI-compatible wire client: one chat call (whole, or streamed as
// server-sent events that are split, decoded and combined on the caller's
// thread while they arrive) and one embeddings call, with the API's error
// bodies and transport failures turned into short messages.
//
//   auto c = Client::New(token, "gpt-4o", base_url, "", nullptr, "", {});
//   ChatRequest req;
//   req.Messages.emplace_back();
//   req.Messages.back().Role = "user";
//   req.Messages.back().Content = "hi";
//   auto res = c->CreateChat(ctx, req);
//
// A Client is immutable after New and serves concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/openai/internal/openaiclient/chat.h"

namespace quillmesh::llms::openai::internal::openaiclient {

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultChatModel = "gpt-3.5-turbo";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-ada-002";
// The longest stream line accepted.
inline constexpr size_t kMaxStreamLine = 64 * 1024;

struct EmbeddingRequest {
  std::string Model;
  std::vector<std::string> Input;
  int Dimensions = 0;
};

class Client;
// Changes a client under construction; may fail.
using ClientOption = std::function<lang::error(Client&)>;
ClientOption WithEmbeddingDimensions(int n);

class Client {
 public:
  // The base URL loses one trailing "/"; empty becomes kDefaultBaseURL. A
  // null `http` is the toolkit's default client. Options run in order; the
  // first failure is returned.
  static lang::Result<Client> New(std::string token, std::string model, std::string base_url,
                                  std::string organization, std::shared_ptr<httputil::Doer> http,
                                  std::string embedding_model, const std::vector<ClientOption>& options);

  // One chat call. A request with a streaming callback streams; the
  // callbacks run on this thread, in order, and an error from one ends the
  // call at once (as does the context's end).
  lang::Result<ChatCompletionResponse> CreateChat(const lang::Context& ctx, ChatRequest req) const;
  // One vector per entry of the answer's "data", in list order.
  lang::Result<std::vector<std::vector<float>>> CreateEmbedding(const lang::Context& ctx,
                                                                const EmbeddingRequest& req) const;

  std::string Model;
  std::string EmbeddingModel;
  int EmbeddingDimensions = 0;
  const std::string& base_url() const { return base_url_; }

 private:
  Client() = default;
  lang::Result<httputil::Response> Send(const lang::Context& ctx, std::string path, std::string body) const;

  std::string token_;
  std::string base_url_;
  std::string organization_;
  std::shared_ptr<httputil::Doer> http_;
};

// A transport failure as the caller sees it: the context's deadline or
// cancellation, a network timeout or a network error each become one short
// text (keeping its kind for lang::Is), a network error naming the base URL
// that could not be reached; any other error is returned as it is.
lang::error MapTransportError(const lang::Context& ctx, const lang::error& err, std::string_view base_url);

// Folds server-sent-event lines into one response, calling the request's
// callbacks per event. Fed by CreateChat; exposed so the combining rules can
// be tested line by line.
class StreamCombiner {
 public:
  StreamCombiner(const lang::Context& ctx, const ChatRequest& req);
  // Handles one line (without its line end); an error ends the stream.
  lang::error Line(std::string_view line);
  // True once "data: [DONE]" was seen.
  bool done() const { return done_; }
  ChatCompletionResponse& result() { return result_; }

 private:
  lang::error Payload(const StreamedChatResponsePayload& p);
  const lang::Context& ctx_;
  const ChatRequest& req_;
  ChatCompletionResponse result_;
  bool done_ = false;
};

}  // namespace quillmesh::llms::openai::internal::openaiclient
