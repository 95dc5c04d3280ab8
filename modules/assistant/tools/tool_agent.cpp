/*
 * Runs a ReAct agent over the tools a reply may use and turns its tool calls into client chunks
 * and a details entry. CallLLMTools builds the model, gathers built-in tools and then MCP tools,
 * and returns early with an empty answer when there are none. Otherwise it wraps the tools so that
 * a completed call goes through the report lambda, which extends one ToolCallReports and sends the
 * chunk before the agent continues. After the run those reports are copied into the reply's
 * details; their text is returned only when the agent failed. OpenClients keeps the MCP
 * connections open until the executor using them is gone.
 */
#include "modules/assistant/tools/tool_agent.h"

#include <memory>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/assistant/llmchain/log_handler.h"
#include "modules/assistant/llmchain/mcp/adapter.h"
#include "modules/assistant/llmchain/mcp/servers.h"
#include "modules/assistant/tools/tool_call_report.h"
#include "modules/common/lookups.h"
#include "modules/llm/model_resolution.h"
#include "quillmesh/agents/executor.h"
#include "quillmesh/memory/memory.h"
#include "quillmesh/tools/calculator.h"
#include "quillmesh/tools/duckduckgo/duckduckgo.h"
#include "quillmesh/tools/scraper/scraper.h"
#include "quillmesh/tools/wikipedia/wikipedia.h"

namespace modules::assistant::tools {

// The two forms must match what the agent's parser accepts: an "Action:" line with "Action
// Input:", or text after "AI:". Changing a marker here alone would steer the model into another
// unparsable answer.
const std::string_view kToolOutputFormatReminder =
    "Your output format was incorrect. You must respond in one of the following two formats:\n"
    "1. To use a tool:\nAction: <tool_name>\nAction Input: <input>\n"
    "2. To give a final answer:\nAI: <your answer>\n"
    "Do NOT include the tool result in your output. Wait for the Observation.";

namespace {

namespace mcp = llmchain::mcp;
namespace agents = quillmesh::agents;
namespace qtools = quillmesh::tools;

constexpr std::string_view kAgentType = "conversationalReactDescription";
constexpr int kDuckDuckGoMaxResults = 50;

// Closes every MCP client opened by one call, whichever way the call ends.
class OpenClients {
 public:
  OpenClients() = default;
  // Copying is deleted because a second holder of the same list would close each client again in
  // its own destructor.
  OpenClients(const OpenClients&) = delete;
  OpenClients& operator=(const OpenClients&) = delete;
  ~OpenClients() {
    for (const auto& client : clients_) client->Close();
  }
  void Add(std::shared_ptr<mcp::Client> client) { clients_.push_back(std::move(client)); }

 private:
  std::vector<std::shared_ptr<mcp::Client>> clients_;
};

// The model the agent reasons with: the MCP settings' model resolved for
// the tool-picking use, else the assistant's answering model.
std::shared_ptr<quillmesh::llms::Model> AgentModel(const core::Assistant& assistant, const common::RAGContext& rag) {
  // Stays empty both when the MCP settings name no model and when the resolver returns nothing for
  // the named one, so either case falls through to the answering model.
  std::optional<core::ModelId> resolved;
  if (assistant.MCPServers.Enabled && assistant.MCPServers.Model) {
    core::ModelId chosen{assistant.MCPServers.Model->ProviderID, assistant.MCPServers.Model->Name};
    resolved = llm::ResolveAssistantModel(llm::ModelUsePickingTool, &chosen);
  }
  if (!resolved) {
    core::ModelConfig answering = rag.MustGetAnsweringModel();
    resolved = core::ModelId{answering.ProviderID, answering.Name};
  }
  lang::Result<std::shared_ptr<quillmesh::llms::Model>> model =
      llmchain::SimplyGetLLM(resolved->ProviderID, resolved->ID, "");
  if (!model) throw lang::Panic(model.error());
  return *model;
}

qtools::Tools BuiltinTools(const core::ToolsConfig& config) {
  qtools::Tools out;
  // The master switch wins: with Enabled off, the individual switches below are not looked at.
  if (!config.Enabled) return out;
  const core::BuiltinToolsConfig& builtin = config.BuiltinTools;
  const std::string userAgent(kToolsUserAgent);
  if (builtin.Calculator) out.push_back(std::make_shared<qtools::Calculator>());
  if (builtin.Wikipedia) out.push_back(std::make_shared<qtools::wikipedia::Tool>(qtools::wikipedia::New(userAgent)));
  if (builtin.Duckduckgo) out.push_back(qtools::duckduckgo::New(kDuckDuckGoMaxResults, userAgent));
  if (builtin.Scraper) {
    // No allowed networks: the model picks the address, so the server's own
    // networks stay out of reach.
    out.push_back(std::make_shared<qtools::scraper::Scraper>(qtools::scraper::New(
        {qtools::scraper::WithUserAgent(userAgent), qtools::scraper::WithMaxDepth(0),
         qtools::scraper::WithMaxPages(1), qtools::scraper::WithDelay(0), qtools::scraper::WithAsync(false)})));
  }
  return out;
}

// Appends the tools of every enabled MCP server named for the reply; a
// server that cannot be loaded, reached or listed is skipped.
void AppendMCPTools(const lang::Context& ctx, const common::RAGContext& rag, OpenClients& open, qtools::Tools& out) {
  const bool debug = lang::DebugMode();
  LOG_DEBUG("found total ", rag.MCPServers.size(), " mcp servers");
  for (const std::string& id : rag.MCPServers) {
    lang::Result<std::shared_ptr<const core::MCPServer>> server = ::modules::common::GetMPCServer(id);
    // A lookup can fail in two ways, with an error or with success and a null record. Both must be
    // caught before the record is dereferenced below.
    if (!server || !*server) {
      LOG_ERRORF("Failed to get MPC Server [%s]: %v", id, server ? lang::error() : server.error());
      continue;
    }
    // Checked before the client is created, so a disabled stdio server never has its command
    // started.
    if (!(*server)->Enabled) continue;
    lang::Result<std::shared_ptr<mcp::Client>> client = mcp::NewClientForServer(ctx, **server);
    if (!client) {
      if (debug) LOG_ERROR(client.error());
      continue;
    }
    // Registered before the adapter is built: if the adapter or the tool listing fails and the
    // loop moves on, the client is still closed at the end of the call.
    open.Add(*client);
    lang::Result<mcp::MCPAdapter> adapter = mcp::MCPAdapter::New(*client);
    if (!adapter) {
      if (debug) LOG_ERRORF("error on new llmchain client: %v", adapter.error());
      continue;
    }
    lang::Result<qtools::Tools> tools = adapter->Tools();
    if (!tools) {
      if (debug) LOG_ERRORF("error get %v tools from mcp server: %v", (*server)->Name, tools.error());
      continue;
    }
    // Appending keeps the built-in tools first, followed by each server's tools in the order the
    // reply names them. Names are not deduplicated.
    out.insert(out.end(), tools->begin(), tools->end());
  }
}

// The reports of one call: the text so far, the calls, the chunk counter.
struct ToolCallReports {
  std::string text;
  std::vector<core::ToolCallItem> items;
  // Goes up only after a chunk was sent, so the first call carries 0 and the second 1.
  int64_t sequence = 0;

  // Appends the tools entry to the reply's details when anything was reported.
  void AddDetails(core::ChatMessage& replyMsg) const {
    if (text.empty()) return;
    lang::List payload;
    for (const core::ToolCallItem& item : items) payload.push_back(lang::FromRecord(item));
    // Created only when absent, so entries that earlier steps put into the details are kept.
    if (!replyMsg.Details) replyMsg.Details.emplace();
    replyMsg.Details->push_back({kToolsDetailsOrder, "tools", text, lang::Value(std::move(payload))});
  }
};

}  // namespace

bool LLMToolsEnabled(const core::Assistant& assistant, const common::RAGContext& rag) {
  const bool mcp = assistant.MCPServers.Enabled && !rag.MCPServers.empty();
  // The request's switch gates both sources: with rag.MCP false even enabled built-in tools are
  // not offered.
  return rag.MCP && (mcp || assistant.Tools.Enabled);
}

bool ToolsOutputCoversSearch(const core::Assistant& assistant, std::string_view answer) {
  const int promised = assistant.DeepThinkCfg ? assistant.DeepThinkCfg->ToolsPromisedResultSize : 0;
  // The check for a positive value comes first because a negative int cast to size_t would become
  // a huge number. The comparison is strict: with 100 promised, 100 bytes do not cover the search
  // and 101 do.
  return promised > 0 && answer.size() > static_cast<size_t>(promised);
}

std::string conversationalToolPromptSuffixWithCurrentTime() {
  // The doubled-brace names are left in the text as placeholders for the prompt template; the
  // agent fills them in for each model request.
  return llmchain::PromptWithCurrentTime("") +
         "\n\nBegin!\n\nPrevious conversation history:\n{{.history}}\n\nNew input: {{.input}}\n\n"
         "Thought:{{.agent_scratchpad}}";
}

ToolAgentAnswer CallLLMTools(const lang::Context& ctx, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                             common::RAGContext& rag, core::MessageSender& sender) {
  if (!rag.AssistantCfg) throw lang::Panic("invalid assistant config, skip");
  // Declared first so the clients are closed after everything else.
  OpenClients open;
  const core::Assistant& assistant = *rag.AssistantCfg;
  // Built before any tool is gathered, so a model that cannot be built throws before an MCP server
  // is contacted, even for a reply that would have found no tools.
  std::shared_ptr<quillmesh::llms::Model> model = AgentModel(assistant, rag);

  qtools::Tools tools = BuiltinTools(assistant.Tools);
  AppendMCPTools(ctx, rag, open, tools);
  if (tools.empty()) {
    LOG_DEBUG("total get ", 0, " tools");
    return {};
  }

  // The reply's history is shared: the finished run saves its turn into it.
  std::vector<quillmesh::memory::ConversationBufferOption> memoryOptions;
  if (rag.ChatHistory) memoryOptions.push_back(quillmesh::memory::WithChatHistory(rag.ChatHistory));
  auto memory = quillmesh::memory::NewConversationBuffer(memoryOptions);

  ToolCallReports reports;
  // Runs inside the agent's loop, once per completed tool call. It captures by reference, so the
  // wrapped tools must not outlive this function's locals; the executor is declared later and is
  // therefore destroyed first.
  auto report = [&](const std::string& name, const std::string& arguments, const std::string& output) {
    std::string text = formatToolCallChunk(name, arguments, output);
    // The separator belongs to the later chunk, so joining the chunks as the client receives them
    // gives exactly reports.text.
    if (!reports.items.empty()) text = "\n\n" + text;
    reports.text += text;
    core::ToolCallItem item{name, arguments, output};
    core::MessageChunk chunk = core::NewMessageChunk(reqMsg.SessionID, replyMsg.ID, "assistant", reqMsg.ID,
                                                     reports.sequence, "tools", text);
    lang::Result<std::string> itemJSON = lang::json::Encode(item);
    if (!itemJSON) throw lang::Panic(itemJSON.error());
    chunk.ToolCallMessageChunk = std::move(*itemJSON);
    reports.items.push_back(std::move(item));
    // A failed send throws out through the agent's run, which ends the step before AddDetails is
    // reached.
    if (lang::error err = sender.SendMessage(chunk)) throw lang::Panic(err);
    reports.sequence++;
  };

  // The iteration limit is read from the MCP settings even when only built-in tools are in use.
  // The parser error handler returns the reminder as an observation, so a badly formatted answer
  // costs a turn and does not end the run.
  auto executor = agents::Initialize(
      model, wrapToolCallReporters(tools, report), kAgentType,
      {agents::WithMaxIterations(assistant.MCPServers.MaxIterations),
       agents::WithPromptSuffix(conversationalToolPromptSuffixWithCurrentTime()),
       agents::WithCallbacksHandler(std::make_shared<llmchain::LogHandler>()), agents::WithMemory(memory),
       agents::WithParserErrorHandler(
           agents::NewParserErrorHandler([](const std::string&) { return std::string(kToolOutputFormatReminder); }))});
  if (!executor) {
    reports.AddDetails(replyMsg);
    return {reports.text, lang::Errorf("error on executor: %w", executor.error())};
  }

  LOG_DEBUG("start call LLM tools");
  lang::Result<std::string> answer = quillmesh::chains::Run(ctx, **executor, lang::Value(reqMsg.Message), {});
  // Done before the error check so that a failed run also leaves its completed calls in the
  // reply's details.
  reports.AddDetails(replyMsg);
  if (!answer) return {reports.text, lang::Errorf("error running chains: %w", answer.error())};
  LOG_DEBUG("MCP call answer:", *answer);
  return {std::move(*answer), nullptr};
}

}  // namespace modules::assistant::tools
