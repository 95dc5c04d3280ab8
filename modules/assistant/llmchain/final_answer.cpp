/*
 * Turns the input values of one reply into a prompt and streams the model's output to the sender.
 * Control runs from model lookup and callback choice, through context building and template
 * rendering, to one blocking GenerateContent call. During that call the callbacks collect text in
 * an AnswerStream on the stack, which also holds the shared sequence counter. A scope guard copies
 * the collected text into the reply when the function is left, by return or by throw, so it has to
 * be created before the first step that can throw.
 */
#include "modules/assistant/llmchain/final_answer.h"

#include "modules/assistant/llmchain/reference_text.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/common/text_cut.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/assistant/llmchain/prompt_args.h"
#include "modules/common/lookups.h"
#include "quillmesh/llms/options.h"

namespace modules::assistant::llmchain {

namespace util = framework::core::util;

// Uses two variables, context and query, the same two that GenerateFinalResponse names when it
// renders the prompt.
const std::string_view kDefaultAnswerTemplate =
    "\n"
    "You are a helpful AI assistant.\n"
    "You will be given a conversation below and a follow-up question.\n"
    "\n"
    "{{.context}}\n"
    "\n"
    "The user has provided the following query:\n"
    "{{.query}}\n"
    "\n"
    "Ensure your response is thoughtful, accurate, and well-structured.\n"
    "For complex answers, format your response using clear and well-organized **Markdown** to improve readability.\n";

namespace {

// A value as it goes into a context section: text unchanged, anything else
// in its %v form (records field by field).
std::string TextForm(const lang::Value& v) {
  if (v.IsString()) return v.AsString();
  return lang::Sprint(v);
}

// The record type is compared by the address of its type information, and only a match makes the
// static_cast valid. The pointer refers to the object held by the value, so it must not be used
// after that value is gone.
const core::Attachment* AsAttachment(const lang::Value& v) {
  if (!v.IsRecord() || v.record_info() != &lang::RecordOf<core::Attachment>()) return nullptr;
  return static_cast<const core::Attachment*>(v.record_object());
}

// What one reply's streaming callbacks share; lives on the reply's thread.
struct AnswerStream {
  // The first three members are references, so the stream must not outlive the
  // GenerateFinalResponse call that builds it.
  const lang::Context& replyCtx;
  const core::ChatMessage& reqMsg;
  core::MessageSender& sender;
  // The last number used. The empty opening chunk takes 0, so the first streamed delta goes out as
  // 1.
  int64_t seq = 0;
  std::string answer;
  std::string reasoning;

  lang::error OnAnswer(std::string_view delta) {
    // Checked before the send, so a delta that arrives after cancellation is neither sent nor
    // recorded.
    if (replyCtx.Done()) return replyCtx.Err();
    if (delta.empty()) return nullptr;
    LOG_TRACE(delta);
    seq++;
    if (lang::error err = sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkResponse, delta, seq)) {
      return err;
    }
    // Appended only after a successful send, so the stored answer never holds text the sender
    // refused.
    answer.append(delta);
    return nullptr;
  }

  lang::error OnReasoning(const lang::Context& ctx, std::string_view reasoningDelta, std::string_view delta) {
    LOG_TRACE(reasoningDelta, ",", delta);
    // Both contexts are read once, so the log lines and the returned error agree with each other.
    // When both have ended, the reply's own error is the one returned.
    const bool callerDone = ctx.Done();
    const bool replyDone = replyCtx.Done();
    if (callerDone || replyDone) {
      if (callerDone) LOG_WARNF("Task for message %v canceled (ctx=%v)", reqMsg.ID, ctx.Err());
      if (replyDone) LOG_WARNF("Task for message %v canceled (taskCtx=%v)", reqMsg.ID, replyCtx.Err());
      return replyDone ? replyCtx.Err() : ctx.Err();
    }
    if (!reasoningDelta.empty()) {
      seq++;
      // Recorded before the send, unlike answer text, so reasoning whose send fails still reaches
      // the details entry.
      reasoning.append(reasoningDelta);
      return sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkThink, reasoningDelta, seq);
    }
    if (!delta.empty()) {
      seq++;
      if (lang::error err =
              sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkResponse, delta, seq)) {
        return err;
      }
      answer.append(delta);
    }
    return nullptr;
  }
};

// Writes what streamed into the reply on every way out of the answer step.
class ReplyFinaliser {
 public:
  // Keeps references only; the stream must be declared before this object so that it is destroyed
  // after it.
  ReplyFinaliser(const AnswerStream& stream, core::ChatMessage& reply) : stream_(stream), reply_(reply) {}
  ReplyFinaliser(const ReplyFinaliser&) = delete;
  ReplyFinaliser& operator=(const ReplyFinaliser&) = delete;
  // Also runs while a Panic unwinds the stack, which is how the reply gets filled when
  // GenerateFinalResponse throws.
  ~ReplyFinaliser() {
    // With nothing streamed, the message the reply already had is left as it was.
    if (!stream_.answer.empty()) {
      reply_.Message = stream_.answer;
    } else {
      LOG_WARNF("seems empty reply for query: %v", reply_);
    }
    if (!stream_.reasoning.empty()) {
      // Details is optional; the list is created on first need, and entries already in it stay
      // ahead of the new one.
      if (!reply_.Details) reply_.Details.emplace();
      reply_.Details->push_back(
          core::ProcessingDetails{common::kDetailsOrderThink, std::string(common::kChunkThink), stream_.reasoning, {}});
    }
  }

 private:
  const AnswerStream& stream_;
  core::ChatMessage& reply_;
};

std::string MessagesForLog(const std::vector<llms::MessageContent>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); i++) {
    if (i > 0) out += ",";
    auto json = llms::MessageContentJSON(messages[i]);
    // A message that cannot be turned into JSON is logged as {} so that the array keeps one entry
    // per message.
    out += json ? *json : std::string("{}");
  }
  return out + "]";
}

}  // namespace

std::string FormatAttachmentsSection(const lang::Value& value) {
  if (!value.IsList() || value.Size() == 0) return {};
  const lang::List& list = value.AsList();
  // The whole list is checked first, entries past the twelfth included. A single value that is
  // neither null nor an attachment makes the section empty.
  for (const lang::Value& v : list) {
    if (!v.IsNull() && AsAttachment(v) == nullptr) return {};
  }
  std::string blocks;
  const size_t shown = std::min(list.size(), kAttachmentsShown);
  // The number shown is the position in the list, not a running count: with a null seventh entry
  // the blocks go from [6] to [8].
  for (size_t i = 0; i < shown; i++) {
    const core::Attachment* a = AsAttachment(list[i]);
    if (a == nullptr) continue;
    const std::string text = util::TrimSpaces(a->Text);
    // The text is trimmed before it is cut, so surrounding blanks do not use up its 4096 bytes.
    // Blank text gets the placeholder, and an empty name falls back to the ID.
    blocks += lang::Sprintf("[%d] Name: %s | MimeType: %s\n%s\n\n", static_cast<int>(i + 1),
                            a->Name.empty() ? a->ID : a->Name, a->MimeType.empty() ? "unknown" : a->MimeType,
                            text.empty() ? std::string("(no extractable text)")
                                         : std::string(common::CutUTF8(text, kAttachmentTextLimit)));
  }
  // Reached when the shown entries are all null; a heading with nothing under it would only add
  // noise to the prompt.
  if (blocks.empty()) return {};
  // This second limit covers heading and blocks together. Twelve texts of 4096 bytes make 49152
  // bytes, so the later ones are dropped by the cut at 16384.
  return std::string(common::CutUTF8(lang::Sprintf("\nAttachments:\n%s", blocks), kAttachmentsSectionLimit));
}

void BuildAnswerContext(std::map<std::string, lang::Value>& inputValues) {
  // A context set by the caller wins, even an empty one, and no section is added to it.
  if (inputValues.contains("context")) return;
  std::string context;
  if (auto it = inputValues.find("history"); it != inputValues.end() && it->second.IsString()) {
    context += lang::Sprintf("\nConversation:\n%v\n", it->second.AsString());
  }
  // The limit applies to the section with its heading, so the references themselves get slightly
  // less than 8192 bytes.
  if (auto it = inputValues.find("references"); it != inputValues.end()) {
    context += common::CutUTF8(lang::Sprintf("\nReferences:\n%v\n", ReferenceText(it->second)), kReferencesSectionLimit);
  }
  if (auto it = inputValues.find("attachments"); it != inputValues.end()) {
    context += FormatAttachmentsSection(it->second);
  }
  // Tool output goes in at full length; no limit is applied to it here.
  if (auto it = inputValues.find("tools_output"); it != inputValues.end()) {
    context += lang::Sprintf("\nTools Output:\n%v\n", TextForm(it->second));
  }
  // Stored even when no section was added, so the template's context variable is present in the
  // map.
  inputValues["context"] = lang::Value(std::move(context));
}

lang::error GenerateFinalResponse(const lang::Context& replyCtx, const core::ChatMessage& reqMsg,
                                  core::ChatMessage& replyMsg, const common::RAGContext& rag,
                                  std::map<std::string, lang::Value>& inputValues, core::MessageSender& sender) {
  (void)sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkResponse, "", 0);
  const std::string rolePrompt = rag.AssistantCfg ? rag.AssistantCfg->RolePrompt : std::string();
  llms::MessageContent system = SystemTextParts(rolePrompt);

  // The order of these two declarations matters: the finaliser reads the stream in its destructor.
  AnswerStream stream{replyCtx, reqMsg, sender, 0, {}, {}};
  ReplyFinaliser finaliser(stream, replyMsg);

  // Throws when the context has no assistant configuration. The finaliser already exists by now,
  // so the reply is still handled.
  const core::ModelConfig model = rag.MustGetAnsweringModel();
  auto llm = SimplyGetLLM(model.ProviderID, model.Name, "");
  if (!llm) throw lang::Panic(llm.error());

  std::vector<llms::CallOption> options = {llms::WithMaxTokens(GetMaxTokens(model, 1024)),
                                           llms::WithMaxLength(GetMaxLength(model, 0)),
                                           llms::WithTemperature(GetTemperature(model, 0.8))};
  // The local-model client never calls the reasoning callback, so with it the
  // answer always streams through the plain one.
  auto provider = modules::common::GetModelProvider(model.ProviderID);
  // When the provider lookup fails, local is false and the choice rests on the two reasoning
  // checks below.
  const bool local = provider && (*provider)->APIType == kAPITypeOllama;
  if (!local && model.Settings.Reasoning && modules::common::ModelSupportsReasoning(model.ProviderID, model.Name)) {
    options.push_back(llms::WithStreamingReasoningFunc(
        [&stream](const lang::Context& ctx, std::string_view reasoning, std::string_view delta) {
          return stream.OnReasoning(ctx, reasoning, delta);
        }));
  } else {
    options.push_back(llms::WithStreamingFunc(
        [&stream](const lang::Context&, std::string_view delta) { return stream.OnAnswer(delta); }));
  }

  // Changes the caller's map, and has to come before the template is rendered because the template
  // reads context from it.
  BuildAnswerContext(inputValues);
  std::string_view tmpl = kDefaultAnswerTemplate;
  // The view points into the local model copy, which stays alive past the rendering below.
  if (model.Prompt && !model.Prompt->PromptTemplate.empty()) tmpl = model.Prompt->PromptTemplate;
  auto prompt = GetPromptStringByTemplateArgs(&model, tmpl, {"query", "context"}, inputValues);
  if (!prompt) throw lang::Panic(prompt.error());

  std::vector<llms::MessageContent> messages = {system, llms::TextParts(llms::ChatMessageTypeHuman, {*prompt})};
  LOG_INFO(MessagesForLog(messages));

  // Only the error of the result is used. The answer text comes from what the callbacks collected,
  // so reading it from the result as well would duplicate it.
  auto res = (*llm)->GenerateContent(replyCtx, messages, options);
  if (!res) {
    LOG_ERROR(res.error());
    return res.error();
  }
  return nullptr;
}

}  // namespace modules::assistant::llmchain
