/*
 * Builds an LLM from a list of options and runs its chat, embedding and pull exchanges. New
 * applies the options to one Options value, creates the HTTP client from it and moves both into
 * the LLM, which the calls then read. GenerateContent runs an optional pull, converts the
 * messages, sends one chat request whose lines a callback gathers, and last adds the token and
 * cache report. The embedding methods share the client and the pull step, but convert no messages
 * and raise no callbacks.
 */
#include "quillmesh/llms/ollama/ollama.h"

#include "framework/core/lang/format.h"

namespace quillmesh::llms::ollama {

namespace oc = internal::ollamaclient;

namespace {
// The error is allocated and never deleted, so the references handed out stay valid even while
// other static objects are destroyed at exit. Each caller keeps the result in a function-local
// static, which runs this once even under concurrent first calls.
const lang::error& Fixed(const char* text) {
  return *new lang::error(lang::NewError(text));
}
}  // namespace

const lang::error& ErrEmptyResponse() {
  static const lang::error& err = Fixed("no response");
  return err;
}
const lang::error& ErrIncompleteEmbedding() {
  static const lang::error& err = Fixed("not all input got embedded");
  return err;
}
const lang::error& ErrPullError() {
  static const lang::error& err = Fixed("ollama model pull error");
  return err;
}
const lang::error& ErrPullTimeout() {
  static const lang::error& err = Fixed("ollama model pull deadline exceeded");
  return err;
}

Option WithModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithKeepAlive(std::string keep_alive) {
  return [keep_alive = std::move(keep_alive)](Options& o) { o.keepAlive = keep_alive; };
}
Option WithServerURL(std::string_view raw_url) {
  return [raw = std::string(raw_url)](Options& o) {
    // Both fields are cleared first, so a later WithServerURL fully replaces an earlier one,
    // including its parse failure.
    o.ollamaServerURL.reset();
    o.ollamaServerURLError = nullptr;
    // An empty text would send every request nowhere: it counts as not set.
    if (raw.empty()) return;
    auto u = framework::core::util::ParseURL(raw);
    if (u) {
      o.ollamaServerURL = std::move(*u);
    } else {
      o.ollamaServerURLError = u.error();
    }
  };
}

lang::Result<LLM> New(const std::vector<Option>& options) {
  Options o;
  for (const Option& opt : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(o);
  }
  // Checked after the whole list has run, because a later option may have cleared the failure of
  // an earlier one.
  if (o.ollamaServerURLError) return lang::Fail(o.ollamaServerURLError);
  auto client = oc::Client::NewClient(o.ollamaServerURL ? &*o.ollamaServerURL : nullptr, o.httpClient);
  if (!client) return lang::Fail(client.error());
  return LLM(std::move(*client), std::move(o));
}

bool LLM::SupportsReasoning() const {
  std::string name = options_.model;
  // Folds ASCII letters only, independent of the locale: "QwQ:32b" becomes "qwq:32b" and then
  // matches "qwq".
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view mark : {"deepseek-r1", "qwq", "reasoning", "thinking"}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return false;
}

lang::error LLM::PullModel(const lang::Context& ctx, const std::string& model) const {
  lang::Context pull_ctx = ctx;
  lang::CancelFunc release;
  // A zero or negative limit adds no deadline; the pull then ends only with the caller's context
  // or by itself.
  if (options_.pullTimeout > lang::Duration()) {
    std::tie(pull_ctx, release) = lang::WithTimeoutCause(ctx, options_.pullTimeout, ErrPullTimeout());
  }
  lang::error err = client_.Pull(pull_ctx, oc::PullRequest{model, false});
  // Read before release(), since releasing cancels the derived context and could leave a cause
  // that had nothing to do with the failure.
  lang::error cause = err ? pull_ctx.Cause() : nullptr;
  if (release) release();
  if (!err) return nullptr;
  // A deadline error goes back as it is. Other failures get the context's cause in front, if there
  // is one: a caller that cancels with "user left" sees "user left: error during pull: ...", and
  // both errors can still be found with lang::Is.
  if (lang::Is(err, lang::DeadlineExceeded())) return err;
  if (cause) return lang::Errorf("%w: %w", cause, err);
  return err;
}

lang::Result<std::string> LLM::Call(const lang::Context& ctx, std::string_view prompt,
                                    const std::vector<CallOption>& options) {
  return GenerateFromSinglePrompt(ctx, *this, prompt, options);
}

namespace {

std::string RoleOf(std::string_view type) {
  if (type == ChatMessageTypeAI) return "assistant";
  if (type == ChatMessageTypeHuman || type == ChatMessageTypeGeneric) return "user";
  if (type == ChatMessageTypeSystem) return "system";
  if (type == ChatMessageTypeTool) return "tool";
  if (type == ChatMessageTypeFunction) return "function";
  // An unknown type is no error: the message is sent with an empty role.
  return "";
}

// Turns each message into one wire message of at most one text and any number of images. The order
// between text and images is not kept, and neither is an image's MIME type. The first unsupported
// part fails the whole list.
lang::Result<std::vector<oc::Message>> WireMessages(const std::vector<MessageContent>& messages) {
  std::vector<oc::Message> out;
  out.reserve(messages.size());
  for (const MessageContent& m : messages) {
    oc::Message w;
    w.Role = RoleOf(m.Role);
    // A flag rather than a test of Content, so that a second text is refused even when the first
    // one was empty.
    bool have_text = false;
    for (const ContentPart& p : m.Parts) {
      if (const auto* b = std::get_if<BinaryContent>(&p)) {
        w.Images.emplace_back(b->Data.begin(), b->Data.end());
      } else if (const auto* t = std::get_if<TextContent>(&p)) {
        if (have_text) return lang::Fail(lang::NewError("expecting a single Text content"));
        w.Content = t->Text;
        have_text = true;
      } else {
        return lang::Fail(lang::NewError("only support Text and BinaryContent parts right now"));
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

lang::Result<ContentResponse> LLM::GenerateContent(const lang::Context& ctx, const std::vector<MessageContent>& messages,
                                                   const std::vector<CallOption>& options) {
  // Raised before the pull and the conversion. If either of these fails, the call returns with no
  // error or end event; HandleLLMError is kept for the chat request.
  if (CallbacksHandler) CallbacksHandler->HandleLLMGenerateContentStart(ctx, messages);
  const CallOptions opts = ApplyCallOptions(options);
  ContextCache* cache = nullptr;
  bool thinking = false;
  if (auto it = opts.Metadata.find("context_cache"); it != opts.Metadata.end()) cache = ContextCacheFrom(it->second);
  if (auto it = opts.Metadata.find("thinking_config"); it != opts.Metadata.end()) {
    const ThinkingConfig* tc = NativeMetadataAs<ThinkingConfig>(it->second);
    thinking = tc && tc->Mode != ThinkingModeNone;
  }
  // The call's model wins over the configured one, for the pull as well as for the request.
  const std::string& model = opts.Model.empty() ? options_.model : opts.Model;

  if (options_.pullModel) {
    if (lang::error e = PullModel(ctx, model)) return lang::Fail(lang::Errorf("%w: %w", ErrPullError(), e));
  }
  auto wire = WireMessages(messages);
  if (!wire) return lang::Fail(wire.error());

  // Starts from a copy of the configured options. The fields assigned below take the call's values
  // even when these are zero; the others, such as NumCtx or Mirostat, keep their configured
  // values.
  oc::Options o = options_.ollamaOptions;
  o.NumPredict = opts.MaxTokens;
  o.Temperature = static_cast<float>(opts.Temperature);
  o.Stop = opts.StopWords;
  o.TopK = opts.TopK;
  o.TopP = static_cast<float>(opts.TopP);
  o.Seed = opts.Seed;
  o.RepeatPenalty = static_cast<float>(opts.RepetitionPenalty);
  o.FrequencyPenalty = static_cast<float>(opts.FrequencyPenalty);
  o.PresencePenalty = static_cast<float>(opts.PresencePenalty);
  // SupportsReasoning looks at the configured model name, so a call that switches to "qwq:32b" on
  // a "llama3" LLM does not turn thinking on.
  const bool think = thinking && SupportsReasoning();
  if (think) o.Think = true;

  oc::ChatRequest req;
  req.Model = model;
  req.Format = opts.JSONMode ? "json" : options_.format;
  req.Messages = std::move(*wire);
  req.Options = std::move(o);
  req.Stream = static_cast<bool>(opts.StreamingFunc);
  req.KeepAlive = options_.keepAlive;

  std::string answer;
  std::optional<oc::ChatResponse> final_line;
  lang::error err = client_.GenerateChat(ctx, req, [&](const oc::ChatResponse& line) -> lang::error {
    if (line.Message) {
      if (opts.StreamingFunc) {
        // An error from the caller's callback is returned to the client and ends the exchange; it
        // then reaches HandleLLMError like a failed request.
        if (lang::error e = opts.StreamingFunc(ctx, line.Message->Content)) return e;
      }
      answer += line.Message->Content;
    }
    // Without streaming every line counts as final and a later one replaces it. The stored message
    // holds the text gathered so far, not just the last line's piece, which may be empty.
    if (!req.Stream || line.Done) {
      final_line = line;
      final_line->Message = oc::Message{"assistant", answer, {}};
    }
    return nullptr;
  });
  if (err) {
    if (CallbacksHandler) CallbacksHandler->HandleLLMError(ctx, err);
    return lang::Fail(err);
  }

  ContentChoice choice;
  int prompt_tokens = 0, completion_tokens = 0;
  if (final_line) {
    choice.Content = final_line->Message->Content;
    prompt_tokens = final_line->PromptEvalCount;
    completion_tokens = final_line->EvalCount;
  }
  choice.GenerationInfo = {
      {"CompletionTokens", lang::Value(completion_tokens)},
      {"PromptTokens", lang::Value(prompt_tokens)},
      {"TotalTokens", lang::Value(prompt_tokens + completion_tokens)},
      {"ThinkingContent", lang::Value(std::string())},
      {"ThinkingTokens", lang::Value(0)},
  };
  if (cache) {
    // Looked up after the answer, so the cache affects the report and not the request. A miss
    // stores this call's prompt count, which the next call with the same messages reports as
    // CachedTokens.
    if (auto hit = cache->Get(messages)) {
      choice.GenerationInfo["CachedTokens"] = lang::Value(hit->ContextTokens);
      choice.GenerationInfo["CacheHit"] = lang::Value(true);
    } else {
      cache->Put(messages, prompt_tokens);
      choice.GenerationInfo["CachedTokens"] = lang::Value(0);
      choice.GenerationInfo["CacheHit"] = lang::Value(false);
    }
  }
  if (think) choice.GenerationInfo["ThinkingEnabled"] = lang::Value(true);

  ContentResponse resp;
  resp.Choices.push_back(std::move(choice));
  if (CallbacksHandler) CallbacksHandler->HandleLLMGenerateContentEnd(ctx, resp);
  return resp;
}

LLM::EmbeddingsAndError LLM::CreateEmbeddingWithVectors(const lang::Context& ctx,
                                                        const std::vector<std::string>& texts) {
  if (options_.pullModel) {
    if (lang::error e = PullModel(ctx, options_.model)) return {{}, e};
  }
  std::vector<std::vector<float>> vectors;
  for (const std::string& text : texts) {
    // One request per text, with default options instead of ollamaOptions. The first failure drops
    // the vectors gathered so far.
    auto res = client_.CreateEmbedding(ctx, oc::EmbeddingRequest{options_.model, text, {}, options_.keepAlive});
    if (!res) return {{}, res.error()};
    if (res->Embeddings.empty()) return {{}, ErrEmptyResponse()};
    for (std::vector<float>& v : res->Embeddings) vectors.push_back(std::move(v));
  }
  // Each answer held at least one vector, so a mismatch here means too many: two for the first
  // text and one for the second give 3 against 2. No texts give an empty result without an error.
  if (vectors.size() != texts.size()) return {std::move(vectors), ErrIncompleteEmbedding()};
  return {std::move(vectors), nullptr};
}

lang::Result<std::vector<std::vector<float>>> LLM::CreateEmbedding(const lang::Context& ctx,
                                                                   const std::vector<std::string>& texts) {
  return embeddings::VectorsOrError(CreateEmbeddingWithVectors(ctx, texts));
}

}  // namespace quillmesh::llms::ollama
