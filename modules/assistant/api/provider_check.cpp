// The provider test route: one short completion, its answer or its failure.
#include "modules/assistant/api/provider_check.h"

#include <string>

#include "core/model_provider.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/facade.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/common/record_routes.h"
#include "quillmesh/llms/options.h"

namespace modules::assistant::api {

namespace internal {

// The decoded body of the test request. A field left empty counts as not given, which is what the
// merge with the stored record and the required-field checks go by.
struct ProviderCheckRequest {
  std::string ID;
  std::string APIType;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
};
DECLARE_RECORD(ProviderCheckRequest);
DESCRIBE_RECORD(ProviderCheckRequest, NO_BASES,
  (ID,      R"(json:"id")"),
  (APIType, R"(json:"api_type")"),
  (BaseURL, R"(json:"base_url")"),
  (APIKey,  R"(json:"api_key")"),
  (Model,   R"(json:"model")"));

}  // namespace internal

namespace {

namespace api = framework::core::api;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace llms = quillmesh::llms;

constexpr std::string_view kProviderSharing = "model_provider";
// Enough of the answer to show that the model spoke.
constexpr size_t kShownReply = 200;

}  // namespace

// Works in the order decode, merge, check, call, so that a request which cannot succeed is
// answered before a model client is built. With {"id": "p1", "model": "m"} the type, address and
// key come from record p1; the model is never read from the record, so it must be sent even with
// an id.
void CheckModelProvider(httpserver::ResponseWriter& w, httpserver::Request& r,
                        const framework::core::api::router::Params&) {
  internal::ProviderCheckRequest body;
  if (lang::error err = api::DecodeJSON(r, body)) return api::WriteError(w, err.Error(), 400);
  if (!body.ID.empty()) {
    // Read as the caller may: a provider it may not see is no provider.
    core::ModelProvider stored;
    // The id set here is what GetV2 looks the record up by; the other fields are filled by the
    // read.
    stored.ID = body.ID;
    auto found = orm::GetV2(modules::common::SharingContext(r, kProviderSharing), &stored);
    // A failed read and an absent record get the same 404.
    if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(body.ID));
    if (body.APIType.empty()) body.APIType = stored.APIType;
    if (body.BaseURL.empty()) body.BaseURL = stored.BaseURL;
    if (body.APIKey.empty()) body.APIKey = stored.APIKey.Get();
  }
  // These checks follow the merge, so a base_url held by the stored record satisfies them.
  if (body.BaseURL.empty()) return api::WriteError(w, "base_url is required", 400);
  if (body.Model.empty()) return api::WriteError(w, "model is required", 400);
  // The OpenAI-compatible client refuses to start without a key; say so as an answer.
  if (body.APIType != llmchain::kAPITypeOllama && body.APIKey.empty()) {
    return api::WriteError(w, "api_key is required", 400);
  }

  auto llm = llmchain::GetLLM(body.BaseURL, body.APIType, body.Model, body.APIKey, "");
  // The timeout hangs on the request's context, so the call also ends when that context is
  // cancelled.
  auto [ctx, cancel] = lang::WithTimeout(r.Context(), kProviderCheckTimeout);
  lang::Result<std::string> answer = llm->Call(ctx, "Reply with one word: ready", {llms::WithMaxTokens(1)});
  // Releases the timeout as soon as the call is back, on the failure path as well as on success.
  cancel();
  // 502 marks a failure on the provider's side, apart from the 400s for an incomplete request.
  if (!answer) return api::WriteError(w, answer.error().Error(), 502);
  const std::string shown = answer->size() > kShownReply ? answer->substr(0, kShownReply) : *answer;
  api::WriteJSON(w,
                 lang::Value(lang::Map{{"ok", lang::Value(true)},
                                       {"model", lang::Value(body.Model)},
                                       {"reply", lang::Value(shown)}}),
                 200);
}

}  // namespace modules::assistant::api
