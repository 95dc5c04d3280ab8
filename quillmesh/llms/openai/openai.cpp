#include "quillmesh/llms/openai/openai.h"

#include <re2/re2.h>

#include <cstdlib>

#include "framework/core/lang/format.h"

namespace quillmesh::llms::openai {

namespace oc = internal::openaiclient;

Option WithToken(std::string token) {
  return [token = std::move(token)](Options& o) { o.token = token; };
}
Option WithModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](Options& o) { o.baseURL = base_url; };
}
Option WithEmbeddingModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.embeddingModel = model; };
}
Option WithEmbeddingDimensions(int dimensions) {
  return [dimensions](Options& o) { o.embeddingDimensions = dimensions; };
}
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Options& o) { o.httpClient = client; };
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct Capability {
  Capability(const char* re, bool system) : pattern(re), system_messages(system) {}
  RE2 pattern;
  bool system_messages;
};

const std::vector<std::unique_ptr<Capability>>& Capabilities() {
  static const auto* table = [] {
    auto* t = new std::vector<std::unique_ptr<Capability>>();
    t->push_back(std::make_unique<Capability>("(?i)^o[13](-mini|-preview)?$", false));
    t->push_back(std::make_unique<Capability>("(?i)^gpt-4", true));
    t->push_back(std::make_unique<Capability>("(?i)^gpt-3\\.5", true));
    return t;
  }();
  return *table;
}

oc::ToolCall WireToolCall(const llms::ToolCall& tc) {
  oc::ToolCall out{tc.ID, tc.Type, {}};
  if (tc.FunctionCall) out.Function = {tc.FunctionCall->Name, tc.FunctionCall->Arguments};
  return out;
}

lang::Result<oc::Tool> WireTool(const llms::Tool& t) {
  if (t.Type != "function") {
    return lang::Fail(lang::Errorf("failed to convert llms tool to openai tool: %w",
                                   lang::Errorf("tool type %v not supported", t.Type)));
  }
  oc::Tool out{"function", {}};
  if (t.Function) {
    out.Function = {t.Function->Name, t.Function->Description, t.Function->Parameters, t.Function->Strict};
  }
  return out;
}

// Turns the messages into wire messages (steps: system folding, role mapping,
// part split).
lang::Result<std::vector<oc::ChatMessage>> WireMessages(const std::vector<MessageContent>& messages,
                                                        bool system_accepted) {
  std::string system_text;
  bool have_system = false;
  if (!system_accepted) {
    for (const MessageContent& m : messages) {
      if (m.Role != ChatMessageTypeSystem) continue;
      for (const ContentPart& p : m.Parts) {
        if (const auto* t = std::get_if<TextContent>(&p)) {
          if (have_system) system_text += "\n\n";
          system_text += t->Text;
          have_system = true;
        }
      }
    }
  }
  bool folded = false;
  std::vector<oc::ChatMessage> out;
  out.reserve(messages.size() + 1);
  for (const MessageContent& m : messages) {
    if (!system_accepted && m.Role == ChatMessageTypeSystem) continue;
    oc::ChatMessage w;
    w.ReasoningContent = m.ReasoningContent;
    std::vector<ContentPart> parts = m.Parts;
    if (m.Role == ChatMessageTypeSystem) {
      w.Role = "system";
    } else if (m.Role == ChatMessageTypeAI) {
      w.Role = "assistant";
    } else if (m.Role == ChatMessageTypeHuman) {
      w.Role = "user";
      if (have_system && !folded) {
        parts.insert(parts.begin(), TextContent{system_text + "\n\n"});
        folded = true;
      }
    } else if (m.Role == ChatMessageTypeGeneric) {
      w.Role = "user";
    } else if (m.Role == ChatMessageTypeTool) {
      w.Role = "tool";
      if (m.Parts.size() != 1) {
        return lang::Fail(lang::Errorf("expected exactly one part for role %v, got %v", m.Role,
                                       static_cast<int>(m.Parts.size())));
      }
      const auto* resp = std::get_if<ToolCallResponse>(&m.Parts[0]);
      if (!resp) {
        return lang::Fail(lang::Errorf("expected part of type ToolCallResponse for role %v, got %s", m.Role,
                                       PartTypeName(m.Parts[0])));
      }
      w.ToolCallID = resp->ToolCallID;
      w.Content = resp->Content;
    } else if (m.Role == ChatMessageTypeFunction) {
      w.Role = "function";
      if (m.Parts.size() == 1) {
        if (const auto* resp = std::get_if<ToolCallResponse>(&m.Parts[0])) {
          w.Name = resp->Name;
          w.Content = resp->Content;
        }
      }
    } else {
      return lang::Fail(lang::Errorf("role %v not supported", m.Role));
    }
    for (ContentPart& p : parts) {
      if (auto* tc = std::get_if<llms::ToolCall>(&p)) {
        w.ToolCalls.push_back(WireToolCall(*tc));
      } else if (!std::holds_alternative<ToolCallResponse>(p)) {
        w.MultiContent.push_back(std::move(p));
      }
    }
    out.push_back(std::move(w));
  }
  if (have_system && !folded) {
    // No human message takes the collected system text: it goes as a user
    // message of its own rather than being lost.
    oc::ChatMessage w;
    w.Role = "user";
    w.MultiContent.push_back(TextContent{system_text});
    out.insert(out.begin(), std::move(w));
  }
  return out;
}

std::map<std::string, lang::Value> GenerationInfo(const oc::ChatUsage& u, const std::string& reasoning) {
  const int reasoning_tokens = u.CompletionTokensDetails.ReasoningTokens;
  return {
      {"CompletionTokens", lang::Value(u.CompletionTokens)},
      {"PromptTokens", lang::Value(u.PromptTokens)},
      {"TotalTokens", lang::Value(u.TotalTokens)},
      {"ReasoningTokens", lang::Value(reasoning_tokens)},
      {"PromptAudioTokens", lang::Value(u.PromptTokensDetails.AudioTokens)},
      {"ThinkingContent", lang::Value(reasoning)},
      {"ThinkingTokens", lang::Value(reasoning_tokens)},
      {"PromptCachedTokens", lang::Value(u.PromptTokensDetails.CachedTokens)},
      {"CompletionAudioTokens", lang::Value(u.CompletionTokensDetails.AudioTokens)},
      {"CompletionReasoningTokens", lang::Value(reasoning_tokens)},
      {"CompletionAcceptedPredictionTokens", lang::Value(u.CompletionTokensDetails.AcceptedPredictionTokens)},
      {"CompletionRejectedPredictionTokens", lang::Value(u.CompletionTokensDetails.RejectedPredictionTokens)},
  };
}

}  // namespace

bool AcceptsSystemMessages(std::string_view model) {
  for (const auto& row : Capabilities()) {
    if (RE2::PartialMatch(model, row->pattern)) return row->system_messages;
  }
  return true;
}

lang::Result<LLM> New(const std::vector<Option>& options) {
  Options o;
  o.token = Env("OPENAI_API_KEY");
  o.model = Env("OPENAI_MODEL");
  // A variable that is set but empty counts as set.
  o.baseURL = std::getenv("OPENAI_BASE_URL") ? Env("OPENAI_BASE_URL") : Env("OPENAI_API_BASE");
  o.organization = Env("OPENAI_ORGANIZATION");
  o.httpClient = httputil::DefaultClient();
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  if (o.token.empty()) {
    return lang::Fail(lang::NewError("missing the OpenAI API key, set it in the OPENAI_API_KEY environment variable"));
  }
  std::vector<oc::ClientOption> client_options;
  if (o.embeddingDimensions != 0) client_options.push_back(oc::WithEmbeddingDimensions(o.embeddingDimensions));
  auto client = oc::Client::New(o.token, o.model, o.baseURL, o.organization, o.httpClient, o.embeddingModel,
                                client_options);
  if (!client) return lang::Fail(client.error());
  return LLM(std::move(*client));
}

lang::Result<std::string> LLM::Call(const lang::Context& ctx, std::string_view prompt,
                                    const std::vector<CallOption>& options) {
  return GenerateFromSinglePrompt(ctx, *this, prompt, options);
}

lang::Result<ContentResponse> LLM::GenerateContent(const lang::Context& ctx, const std::vector<MessageContent>& messages,
                                                   const std::vector<CallOption>& options) {
  if (CallbacksHandler) CallbacksHandler->HandleLLMGenerateContentStart(ctx, messages);
  CallOptions opts = ApplyCallOptions(options);
  const std::string& model = opts.Model.empty() ? client_.Model : opts.Model;
  auto wire = WireMessages(messages, AcceptsSystemMessages(model));
  if (!wire) return lang::Fail(wire.error());

  oc::ChatRequest req;
  req.Model = opts.Model;
  req.Messages = std::move(*wire);
  req.StopWords = opts.StopWords;
  req.Temperature = opts.Temperature;
  req.N = opts.N;
  req.FrequencyPenalty = opts.FrequencyPenalty;
  req.PresencePenalty = opts.PresencePenalty;
  req.Seed = opts.Seed;
  req.StreamingFunc = opts.StreamingFunc;
  req.StreamingReasoningFunc = opts.StreamingReasoningFunc;
  auto legacy = opts.Metadata.find("openai:use_legacy_max_tokens");
  if (legacy != opts.Metadata.end() && legacy->second.IsBool() && legacy->second.AsBool()) {
    req.MaxTokens = opts.MaxTokens;
  } else {
    req.MaxCompletionTokens = opts.MaxTokens;
  }
  for (const auto& [key, value] : opts.Metadata) {
    if (key != "thinking_config" && !key.starts_with("openai:")) req.Metadata.emplace(key, value);
  }
  req.ToolChoice = opts.ToolChoice;
  req.FunctionCallBehavior = opts.FunctionCallBehavior;
  req.WebSearchOptions = opts.WebSearchOptions;
  if (opts.JSONMode) req.ResponseFormat = oc::ResponseFormat{"json_object", {}};
  for (const FunctionDefinition& fn : opts.Functions) {
    req.Tools.push_back(oc::Tool{"function", {fn.Name, fn.Description, fn.Parameters, fn.Strict}});
  }
  for (const llms::Tool& t : opts.Tools) {
    auto tool = WireTool(t);
    if (!tool) return lang::Fail(tool.error());
    req.Tools.push_back(std::move(*tool));
  }

  auto result = client_.CreateChat(ctx, std::move(req));
  if (!result) return lang::Fail(result.error());

  ContentResponse resp;
  resp.Choices.reserve(result->Choices.size());
  for (const oc::ChatCompletionChoice& c : result->Choices) {
    ContentChoice choice;
    choice.Content = c.Message.Content;
    choice.ReasoningContent = c.Message.ReasoningContent;
    choice.StopReason = c.FinishReason;
    for (const oc::ToolCall& tc : c.Message.ToolCalls) {
      choice.ToolCalls.push_back(llms::ToolCall{tc.ID, tc.Type, FunctionCall{tc.Function.Name, tc.Function.Arguments}});
    }
    if (c.FinishReason == "function_call" && c.Message.FunctionCall) {
      choice.FuncCall = FunctionCall{c.Message.FunctionCall->Name, c.Message.FunctionCall->Arguments};
    }
    if (!choice.ToolCalls.empty()) choice.FuncCall = choice.ToolCalls[0].FunctionCall;
    choice.GenerationInfo = GenerationInfo(result->Usage, choice.ReasoningContent);
    resp.Choices.push_back(std::move(choice));
  }
  if (CallbacksHandler) CallbacksHandler->HandleLLMGenerateContentEnd(ctx, resp);
  return resp;
}

LLM::EmbeddingsAndError LLM::CreateEmbeddingWithVectors(const lang::Context& ctx,
                                                        const std::vector<std::string>& texts) {
  auto vectors = client_.CreateEmbedding(ctx, oc::EmbeddingRequest{client_.EmbeddingModel, texts, 0});
  if (!vectors) return {{}, lang::Errorf("failed to create openai embeddings: %w", vectors.error())};
  if (vectors->size() != texts.size()) return {std::move(*vectors), lang::NewError("unexpected length of response")};
  return {std::move(*vectors), nullptr};
}

lang::Result<std::vector<std::vector<float>>> LLM::CreateEmbedding(const lang::Context& ctx,
                                                                   const std::vector<std::string>& texts) {
  return embeddings::VectorsOrError(CreateEmbeddingWithVectors(ctx, texts));
}

}  // namespace quillmesh::llms::openai
