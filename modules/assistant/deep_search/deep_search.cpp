/*
 * Carries out a deep-thinking reply as a fixed sequence: source lists, intent analysis, tools,
 * document search, final answer. The steps communicate mainly through rag.InputValues: each stage
 * adds its text under a key, and the answer step receives the map as it stands at the end. The
 * analysed intent and the assistant's configuration decide whether tools and search run. Failures
 * of the intent or tool step end the sequence early, while a failed search lets the answer go
 * ahead without hits.
 */
#include "modules/assistant/deep_search/deep_search.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/assistant/llmchain/query_intent.h"
#include "modules/assistant/service/flow.h"
#include "modules/assistant/tools/document_retrieval.h"
#include "modules/datasource/datasource_lookup.h"
#include "modules/llm/mcp_lookup.h"
#include "modules/llm/model_resolution.h"

namespace modules::assistant::deep_search {

namespace {

namespace errors = framework::core::errors;

// One line per record, at most kSourceListLimit of them; a lookup failure
// leaves the text empty.
template <class Record, class LineFunc>
std::string SourceLines(const lang::Result<std::vector<Record>>& records, LineFunc line) {
  std::string out;
  if (!records) return out;
  size_t n = 0;
  for (const Record& r : *records) {
    // The count is compared before it is raised, so with a limit of 10 the records numbered 0 to 9
    // are written and the eleventh ends the loop.
    if (n++ == kSourceListLimit) break;
    out += line(r);
  }
  return out;
}

// A write failure is logged and not passed on, so it cannot end the flow; the caller gets whatever
// text was built.
std::string JSONText(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) LOG_ERROR(err);
  return out;
}

}  // namespace

DeepSearchSteps DeepSearchSteps::Default() {
  return {
      .datasources = &datasource::GetDatasourceByID,
      .mcpServers = &llm::GetMCPServersByID,
      .intent = &llmchain::ProcessQueryIntent,
      .callTools = &tools::CallLLMTools,
      .search = &tools::InitialDocumentBriefSearch,
      .pick = &tools::PickingDocuments,
      .deepRead = &tools::FetchDocumentInDepth,
      .answer = &llmchain::GenerateFinalResponse,
  };
}

lang::error RunDeepSearchTaskWith(const DeepSearchSteps& steps, const lang::Context& ctx, const std::string& userID,
                                  common::RAGContext& rag, const core::Assistant& assistant,
                                  const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                                  core::MessageSender& sender) {
  // Checked before the reference below is bound, because reading an empty optional would be
  // undefined.
  if (!assistant.DeepThinkCfg) throw lang::Panic("invalid deep think config");
  const core::DeepThinkConfig& config = *assistant.DeepThinkCfg;

  // With picking on, the key is set even when the lookup fails or finds nothing, and its text is
  // then empty. With picking off, this step adds no key.
  if (config.PickDatasource) {
    rag.InputValues["network_sources"] =
        lang::Value(SourceLines(steps.datasources(assistant.Datasource.GetIDs()), [](const core::DataSource& d) {
          return lang::Sprintf("ID: %v, Name: %v, Description: %v \n", d.ID, d.Name, d.Description);
        }));
  }
  if (config.PickTools) {
    rag.InputValues["tool_list"] =
        lang::Value(SourceLines(steps.mcpServers(assistant.MCPServers.GetIDs()), [](const core::MCPServer& s) {
          return lang::Sprintf("Name: %v, Desc: %v \n", s.Name, s.Description);
        }));
  }

  // The assistant's own choice is offered first. The resolved pair then replaces provider and name
  // in a copy of the configured model, so its other settings still apply.
  const core::ModelId chosen{config.IntentAnalysisModel.ProviderID, config.IntentAnalysisModel.Name};
  std::optional<core::ModelId> resolved = llm::ResolveAssistantModel(llm::ModelUseIntentAnalysis, &chosen);
  if (!resolved) return errors::New("no intent analysis model configured and no default in settings");
  core::ModelConfig intentModel = config.IntentAnalysisModel;
  intentModel.ProviderID = resolved->ProviderID;
  intentModel.Name = resolved->ID;

  // The assistant held by the context takes precedence over the argument for the intent step and
  // for the tool and search conditions below.
  const core::Assistant& served = rag.AssistantCfg ? *rag.AssistantCfg : assistant;
  lang::Result<common::QueryIntent> intent = steps.intent(ctx, intentModel, replyMsg, served, rag.InputValues, sender);
  if (!intent) {
    LOG_ERROR("error on processing query intent analysis: ", intent.error());
    return intent.error();
  }
  // The intent is kept twice: as a record on the context for code that reads its fields, and as
  // JSON text among the input values.
  rag.QueryIntent = *intent;
  rag.InputValues["intent"] = lang::Value(JSONText(lang::FromRecord(*intent)));

  bool skipSearch = false;
  // The intent has a say only when PickTools is on; with it off, enabled tools run whatever the
  // intent says. With PickTools on and NeedCallTools false, the last branch is taken.
  if (!tools::LLMToolsEnabled(served, rag)) {
    LOG_INFO("LLM tools not enabled, skip call LLM tools");
  } else if (!config.PickTools || intent->NeedCallTools) {
    tools::ToolAgentAnswer answer = steps.callTools(ctx, reqMsg, replyMsg, rag, sender);
    if (answer.Err) {
      LOG_ERRORF("failed to call llm tools, answer: %v, error: %v", answer.Text, answer.Err);
      return answer.Err;
    }
    // Empty tool output leaves the key unset and cannot suppress the search.
    if (!answer.Text.empty()) {
      rag.InputValues["tools_output"] = lang::Value(answer.Text);
      skipSearch = tools::ToolsOutputCoversSearch(assistant, answer.Text);
    }
  } else {
    LOG_INFO("intent analyzer decided to skip call LLM tools");
  }

  // The request's switch, the assistant's enabled and non-empty datasource list and the tool
  // result must all allow a search. As with tools, the intent counts only when the matching pick
  // setting is on.
  if (rag.SearchDB && !skipSearch && served.Datasource.Enabled && !served.Datasource.GetIDs().empty() &&
      (!config.PickDatasource || intent->NeedNetworkSearch)) {
    lang::Result<std::vector<core::Document>> found =
        steps.search(ctx, userID, reqMsg, replyMsg, rag, 0, kBriefSearchSize, sender);
    // A failed search is treated as one without hits, so "references" is still written, from an
    // empty list.
    std::vector<core::Document> docs = found ? std::move(*found) : std::vector<core::Document>{};
    lang::List references;
    for (const core::Document& doc : docs) references.push_back(lang::FromRecord(doc));
    rag.InputValues["references"] = lang::Value(JSONText(lang::Value(std::move(references))));
    // Strictly more than the threshold: 10 hits go straight to the answer, 11 go through picking
    // and deep reading. The references are already stored by then.
    if (docs.size() > kPickingThreshold) {
      // Both steps only narrow the references; their failures leave the
      // brief-search hits in place.
      (void)steps.pick(ctx, reqMsg, replyMsg, rag, docs, sender);
      (void)steps.deepRead(ctx, reqMsg, replyMsg, rag, rag.InputValues, sender);
    }
  }

  // Reached with or without tools and search; the error of this step becomes the result of the
  // flow.
  lang::error err = steps.answer(ctx, reqMsg, replyMsg, rag, rag.InputValues, sender);
  LOG_INFO("async reply task done for query:", reqMsg.Message);
  return err;
}

lang::error RunDeepSearchTask(const lang::Context& ctx, const std::string& userID, common::RAGContext& rag,
                              const core::Assistant& assistant, const core::ChatMessage& reqMsg,
                              core::ChatMessage& replyMsg, core::MessageSender& sender) {
  // Built on the first call and shared by later ones. C++ guarantees that concurrent first calls
  // initialise a local static once.
  static const DeepSearchSteps steps = DeepSearchSteps::Default();
  return RunDeepSearchTaskWith(steps, ctx, userID, rag, assistant, reqMsg, replyMsg, sender);
}

// Must run before a reply relies on either hook. The tool agent installed here is the same
// function that the default steps use.
void Register() {
  service::SetDeepThinkFlow(&RunDeepSearchTask);
  service::SetToolAgent(&tools::CallLLMTools);
}

}  // namespace modules::assistant::deep_search
