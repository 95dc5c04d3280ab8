/*
 * Asks a model to analyse the user's query and turns its answer into a QueryIntent.
 * ProcessQueryIntent resolves the model and the prompt once and then calls the chain in a loop;
 * each text answer goes through QueryAnalysisFromString, which cuts out the JSON with extractJSON
 * and decodes it. Only a decoding failure leads to another attempt, while a lookup, template or
 * chain failure returns at once. The reply message is changed only after an answer was parsed.
 */
#include "modules/assistant/llmchain/query_intent.h"

#include <re2/re2.h>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/assistant/llmchain/prompt_args.h"
#include "quillmesh/chains/chains.h"
#include "quillmesh/chains/llm_chain.h"

namespace modules::assistant::llmchain {

namespace chains = quillmesh::chains;
namespace util = framework::core::util;

// The code depends on the format asked for here: extractJSON searches for the literal <JSON> tags,
// and the decoder needs flat arrays. ProcessQueryIntent requires only history and query, so the
// tool and network source lists render empty when the caller gives none.
const std::string_view kQueryIntentPrompt =
    "You are an AI assistant trained to understand and analyze user queries. "
    "If needed, rephrase the follow-up question into a standalone question that can be used to search the "
    "knowledge base.\n"
    "\n"
    "Conversation:\n"
    "{{.history}}\n"
    "\n"
    "Tool List:\n"
    "{{.tool_list}}\n"
    "\n"
    "Network search sources List:\n"
    "{{.network_sources}}\n"
    "\n"
    "The user has provided the following query:\n"
    "{{.query}}\n"
    "\n"
    "Your task:\n"
    "1. Identify the primary intent of the query and give it in brief in the field 'intent'.\n"
    "2. Categorize the intent in the field 'category' and rephrase the query in several forms.\n"
    "3. Give the query variations in 'query' and the relevant keywords in 'keyword', both as JSON arrays of "
    "strings.\n"
    "4. Give related queries the user may ask next as 'suggestion', a JSON array of strings.\n"
    "5. Decide from the tool list whether external tools need to be called to answer the query "
    "('need_call_tools').\n"
    "6. Decide from the network search sources list whether a network search is needed "
    "('need_network_search').\n"
    "7. Decide whether the query consists of complex sub-tasks that need to be planned first "
    "('need_plan_tasks').\n"
    "\n"
    "Output rules:\n"
    "- Keep the output concise and easy to process.\n"
    "- Give every item of 'query' and 'keyword' both in English and in Chinese: keep an English item and add "
    "its Chinese translation as a separate item (and the other way round).\n"
    "- 'query', 'keyword' and 'suggestion' are flat arrays of strings.\n"
    "\n"
    "Wrap the valid JSON result in <JSON></JSON> tags.\n"
    "For example:\n"
    "<JSON>\n"
    "{\n"
    "  \"category\": \"<category of the intent>\",\n"
    "  \"intent\": \"<the primary intent in brief>\",\n"
    "  \"query\": [\"<rephrased query 1>\", \"<rephrased query 2>\", \"<rephrased query 3>\"],\n"
    "  \"keyword\": [\"<keyword 1>\", \"<keyword 2>\", \"<keyword 3>\"],\n"
    "  \"suggestion\": [\"<suggestion 1>\", \"<suggestion 2>\", \"<suggestion 3>\"],\n"
    "  \"need_plan_tasks\": <true or false>,\n"
    "  \"need_call_tools\": <true or false>,\n"
    "  \"need_network_search\": <true or false>\n"
    "}\n"
    "</JSON>\n";

namespace {

// Both defaults apply only where the model configuration sets no value of its own.
constexpr double kDefaultTemperature = 0.9;
constexpr int kDefaultMaxTokens = 1024;

}  // namespace

// The fence is tried first, so an answer with both kinds of marker gives the fence's content. The
// body match is greedy: "<JSON>{}</JSON> or <JSON>[]</JSON>" gives "{}</JSON> or <JSON>[]", which
// then fails in the decoder. A body needs at least one character, so "<JSON></JSON>" gives an
// empty text, just like an answer without markers.
std::string extractJSON(std::string_view text) {
  // \x60 is the backtick, and [\w\W] also matches line breaks, which a plain dot does not. The
  // patterns are static so that they are compiled once, on the first call.
  static const re2::RE2 kFence(R"((?m)(.*?[\x60]{3,})json([\w\W]+)([\x60]{3,})(.*?))");
  static const re2::RE2 kTags(R"((?m)(.*?)\<JSON\>([\w\W]+)\<\/JSON\>(.*?))");
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece body;
  auto trimmed = [&] { return util::TrimSpaces(std::string_view(body.data(), body.size())); };
  if (re2::RE2::PartialMatch(input, kFence, nullptr, &body)) return trimmed();
  if (re2::RE2::PartialMatch(input, kTags, nullptr, &body)) return trimmed();
  return {};
}

lang::Result<common::QueryIntent> QueryAnalysisFromString(std::string_view text) {
  LOG_TRACE("input:", text);
  std::string json = extractJSON(text);
  common::QueryIntent intent;
  // An answer without markers counts as one without findings and not as a failure, so
  // ProcessQueryIntent accepts the default intent and does not retry.
  if (json.empty()) return intent;
  if (lang::error err = lang::json::Decode(json, intent)) return lang::Fail(err);
  return intent;
}

lang::Result<common::QueryIntent> ProcessQueryIntent(const lang::Context& replyCtx, const core::ModelConfig& config,
                                                     core::ChatMessage& replyMsg, const core::Assistant& assistant,
                                                     const std::map<std::string, lang::Value>& inputValues,
                                                     core::MessageSender& sender) {
  auto llm = SimplyGetLLM(config.ProviderID, config.Name, assistant.Keepalive);
  if (!llm) return lang::Fail(llm.error());
  auto tmpl = GetPromptTemplate(&config, kQueryIntentPrompt, {"history", "query"}, inputValues);
  if (!tmpl) return lang::Fail(tmpl.error());
  auto chain = chains::NewLLMChain(*llm, std::make_shared<const quillmesh::prompts::PromptTemplate>(std::move(*tmpl)));

  // The retries overwrite "query" in this copy, while the pointer below keeps referring to the
  // caller's original value. Each correction is thus built from the original text, and notes of
  // earlier attempts do not pile up.
  std::map<std::string, lang::Value> values = inputValues;
  const lang::Value* query = nullptr;
  // The pointer can stay null: a configured template that does not use the query passes the check
  // above without a value for it.
  if (auto it = inputValues.find("query"); it != inputValues.end()) query = &it->second;

  lang::error last;
  // With three attempts the counter runs 0, 1, 2: one first call and up to two retries.
  for (int attempt = 0; attempt < kQueryIntentAttempts; attempt++) {
    if (attempt > 0) {
      LOG_WARNF("query intent parse failed (attempt %d/%d): %v, retrying", attempt, kQueryIntentAttempts, last);
      values["query"] = lang::Value(lang::Sprintf(
          "%v\n\n[Your previous output had a formatting error: %s]\nPlease fix the JSON format and try again. "
          "Make sure keyword, query, and suggestion are flat arrays of strings (e.g. [\"a\", \"b\"]), not nested "
          "arrays.",
          query ? *query : lang::Value(), last.Error()));
    }
    std::vector<chains::ChainCallOption> options = {
        chains::WithTemperature(GetTemperature(config, kDefaultTemperature)),
        chains::WithMaxTokens(GetMaxTokens(config, kDefaultMaxTokens)),
    };
    // Declared outside the block below because the callback holds it by reference and runs later,
    // during the chain call.
    int64_t seq = 0;
    // Chunks that were sent cannot be taken back. A streamed retry would follow them under the
    // same chunk type, with numbers starting at 1 again.
    if (attempt == 0) {
      options.push_back(chains::WithStreamingFunc([&](const lang::Context&, std::string_view delta) -> lang::error {
        // Empty deltas take no number, so the chunks sent are numbered 1, 2, 3 without gaps.
        if (delta.empty()) return nullptr;
        seq++;
        if (lang::error err =
                sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkQueryIntent, delta, seq)) {
          LOG_ERROR(err);
          return err;
        }
        return nullptr;
      }));
    }
    chains::CallResult out = chains::Call(replyCtx, *chain, values, options);
    if (out.err) return lang::Fail(lang::Errorf("error executing LLM chain: %w", out.err));
    auto text = out.outputs.find("text");
    // A missing or non-text output ends the analysis without a retry, since the correction note
    // only helps against malformed JSON.
    if (text == out.outputs.end() || !text->second.IsString()) {
      return lang::Fail(lang::Errorf("unexpected output type: %T",
                                     text == out.outputs.end() ? lang::Value() : text->second));
    }
    auto intent = QueryAnalysisFromString(text->second.AsString());
    if (intent) {
      // The details are optional and may already hold entries of other steps, so they are created
      // only when absent and then appended to.
      if (!replyMsg.Details) replyMsg.Details.emplace();
      replyMsg.Details->push_back(core::ProcessingDetails{common::kDetailsOrderQueryIntent,
                                                          std::string(common::kChunkQueryIntent), "",
                                                          lang::FromRecord(*intent)});
      return intent;
    }
    // Serves twice: as the error shown to the model in the next attempt and, after the last one,
    // as the result.
    last = lang::Errorf("error parsing query intent: %w", intent.error());
  }
  return lang::Fail(last);
}

}  // namespace modules::assistant::llmchain
