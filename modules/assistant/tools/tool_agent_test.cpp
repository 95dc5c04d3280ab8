#include "modules/assistant/tools/tool_agent.h"

#include <gtest/gtest.h>

#include <any>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/orm/memory_backend_test.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/common/lookups.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"
#include "quillmesh/memory/memory.h"

namespace modules::assistant::tools {
namespace {

namespace orm = framework::core::orm;
namespace shared = ::modules::common;

// Keeps every chunk; fails every send once `refuse` is set.
class Chunks final : public core::MessageSender {
 public:
  // Routes the short form through SendMessage so that recording and refusal behave the same for
  // both ways of sending.
  lang::error SendChunkMessage(std::string_view messageType, std::string_view type, std::string_view text,
                               int64_t seq) override {
    return SendMessage(core::NewMessageChunk("", "", std::string(messageType), "", seq, std::string(type),
                                             std::string(text)));
  }
  lang::error SendMessage(const core::MessageChunk& c) override {
    // A refused chunk is not recorded, so `sent` holds only what a client would have received.
    if (refuse) return lang::NewError("client disconnected");
    sent.push_back(c);
    return nullptr;
  }
  std::vector<core::MessageChunk> sent;
  bool refuse = false;
};

class ToolAgent : public quillmesh::llms::llmtesting::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    // The registries are global to the process, so they are cleared before registering and again
    // in TearDown to keep one test's store out of the next.
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", std::make_shared<orm::testing::MemoryORM>());
    llmchain::testsupport::PutProvider("standin", "openai", llm_->url(), "m", false);
    assistant_ = std::make_shared<core::Assistant>();
    assistant_->AnsweringModel.ProviderID = "standin";
    assistant_->AnsweringModel.Name = "m";
    assistant_->Tools.Enabled = true;
    assistant_->Tools.BuiltinTools.Calculator = true;
    // The limit applies to built-in tools too, so it is set although no MCP server is enabled
    // here. Five leaves room for the longest successful script, which takes three model turns.
    assistant_->MCPServers.MaxIterations = 5;
    rag_.AssistantCfg = assistant_;
    rag_.MCP = true;
    req_.ID = "q1";
    req_.SessionID = "s1";
    req_.Message = "what is 2 + 3?";
    reply_.ID = "r1";
  }
  void TearDown() override { orm::internal::ResetRegistriesForTest(); }

  // Model answers in order, each used once.
  void Answers(const std::vector<std::string>& contents) {
    // Each content becomes a rule usable once. With two contents, the first request uses up the
    // first rule and the second request gets the second, which gives the agent a fixed
    // conversation.
    lang::List rules;
    for (const std::string& c : contents) {
      lang::Map rule;
      rule["reply"] = lang::Value(lang::Map{{"content", lang::Value(c)}});
      rule["times"] = lang::Value(int64_t{1});
      rules.push_back(lang::Value(std::move(rule)));
    }
    llm_->Script(quillmesh::llms::llmtesting::Compact(lang::Value(lang::Map{{"rules", lang::Value(rules)}})));
  }

  ToolAgentAnswer Call() { return CallLLMTools(lang::Background(), req_, reply_, rag_, sender_); }

  std::shared_ptr<core::Assistant> assistant_;
  common::RAGContext rag_;
  core::ChatMessage req_, reply_;
  Chunks sender_;
};

// Covers the early return for an empty tool list. The cases run in one fixture and share one
// sender and reply, so a leak from an earlier case would also show up in a later one.
TEST_F(ToolAgent, NothingToOfferSendsNothing) {
  const struct {
    const char* name;
    bool toolsEnabled;
    bool calculator;
    std::vector<std::string> servers;
  } cases[] = {
      {"tools disabled", false, true, {}},
      {"no switch on", true, false, {}},
      {"unknown and disabled MCP servers", false, false, {"missing", "off"}},
  };
  // A disabled stdio server would leave its marker if it were started.
  const std::string marker =
      (std::filesystem::temp_directory_path() / ("tool-agent-marker-" + std::to_string(getpid()))).string();
  auto off = std::make_shared<core::MCPServer>();
  off->ID = "off";
  off->Type = "stdio";
  off->Enabled = false;
  // The command would create the marker file as soon as the server was started, which turns "was
  // it started" into a file check.
  off->Config = *lang::json::Parse(R"({"command":"/bin/sh","args":["-c","touch )" + marker + R"("]})");
  // The any must hold exactly a shared_ptr to a const MCPServer, since any_cast matches the stored
  // type exactly; hence the explicit conversion.
  shared::SharedCache().Set(shared::kMCPServerItem, "off", std::any(std::shared_ptr<const core::MCPServer>(off)),
                            shared::kRecordCacheLifetime);
  for (const auto& c : cases) {
    assistant_->Tools.Enabled = c.toolsEnabled;
    assistant_->Tools.BuiltinTools.Calculator = c.calculator;
    assistant_->MCPServers.Enabled = !c.servers.empty();
    rag_.MCPServers = c.servers;
    ToolAgentAnswer got = Call();
    EXPECT_EQ(got.Text, "") << c.name;
    EXPECT_FALSE(got.Err) << c.name;
    EXPECT_TRUE(sender_.sent.empty()) << c.name;
    EXPECT_FALSE(reply_.Details) << c.name;
  }
  // The model client is built in each case, but with no tools the agent never runs, so no request
  // may arrive.
  EXPECT_EQ(llm_->Requests().Size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Follows two tool calls and a final answer through every output: the chunks, their sequence
// numbers, the structured items and the details entry.
TEST_F(ToolAgent, ReportsEachCallAsAToolsChunk) {
  // Three model turns: the first runs 2 + 3 and reports 5 as chunk 0, the second runs 5 * 2 and
  // reports 10 as chunk 1, and the third ends the run without a tool call.
  Answers({"Thought: add them\nAction: calculator\nAction Input: 2 + 3", "Action: calculator\nAction Input: 5 * 2",
           "AI: ten"});
  ToolAgentAnswer got = Call();
  ASSERT_FALSE(got.Err) << got.Err.Error();
  // The answer is everything after "AI:", so the space before the word is kept. On success the
  // text is the answer alone, without the reports.
  EXPECT_EQ(got.Text, " ten");

  ASSERT_EQ(sender_.sent.size(), 2u);
  const std::string first = "* calculator\n\n  Arguments:\n\n  ```\n  2 + 3\n  ```\n\n  Output:\n\n  ```\n  5\n  ```";
  // Starts with the blank line that separates it from the first report; the first has none.
  const std::string second = "\n\n* calculator\n\n  Arguments:\n\n  ```\n  5 * 2\n  ```\n\n  Output:\n\n  ```\n  10\n  ```";
  const struct {
    int64_t seq;
    std::string text;
    std::string item;
  } want[] = {
      {0, first, R"({"name":"calculator","arguments":"2 + 3","result":"5"})"},
      {1, second, R"({"name":"calculator","arguments":"5 * 2","result":"10"})"},
  };
  for (size_t i = 0; i < 2; i++) {
    const core::MessageChunk& c = sender_.sent[i];
    EXPECT_EQ(c.ChunkType, "tools") << i;
    EXPECT_EQ(c.ChunkSequence, want[i].seq) << i;
    EXPECT_EQ(c.Chunk, want[i].text) << i;
    EXPECT_EQ(c.ToolCallMessageChunk, want[i].item) << i;
    EXPECT_EQ(c.SessionID, "s1") << i;
    EXPECT_EQ(c.MessageID, "r1") << i;
    EXPECT_EQ(c.ReplyToMessage, "q1") << i;
    EXPECT_EQ(c.MessageType, "assistant") << i;
  }
  ASSERT_TRUE(reply_.Details);
  ASSERT_EQ(reply_.Details->size(), 1u);
  const core::ProcessingDetails& d = reply_.Details->front();
  EXPECT_EQ(d.Order, 15);
  EXPECT_EQ(d.Type, "tools");
  // The description equals the two chunks joined, so a reply loaded later shows the same text the
  // client saw while streaming.
  EXPECT_EQ(d.Description, first + second);
  EXPECT_EQ(quillmesh::llms::llmtesting::Compact(d.Payload),
            R"([{"name":"calculator","arguments":"2 + 3","result":"5"},)"
            R"({"name":"calculator","arguments":"5 * 2","result":"10"}])");
}

TEST_F(ToolAgent, UnparsableOutputGetsTheFormatReminder) {
  // The first answer has neither an action nor the final-answer marker, so the parser rejects it
  // and the second turn must follow the reminder.
  Answers({"I think I should calculate", "AI: five"});
  ToolAgentAnswer got = Call();
  ASSERT_FALSE(got.Err) << got.Err.Error();
  EXPECT_EQ(got.Text, " five");
  const std::string prompt = quillmesh::llms::llmtesting::Compact(LastBody());
  EXPECT_NE(prompt.find("Observation: Your output format was incorrect. You must respond in one of the following two "
                        "formats:\\n1. To use a tool:\\nAction: \\u003ctool_name\\u003e"),
            std::string::npos)
      << prompt;
  // A parser error is not a tool call: it produces no report and therefore no details entry.
  EXPECT_FALSE(reply_.Details);
}

// Checks both directions of the shared history: its old messages go into the prompt, and the new
// turn is written back.
TEST_F(ToolAgent, PromptCarriesHistoryInputAndCurrentTime) {
  auto history = quillmesh::memory::NewChatMessageHistory();
  ASSERT_FALSE(history->AddUserMessage(lang::Background(), "earlier question"));
  ASSERT_FALSE(history->AddAIMessage(lang::Background(), "earlier answer"));
  rag_.ChatHistory = history;
  Answers({"AI: fine"});
  ToolAgentAnswer got = Call();
  ASSERT_FALSE(got.Err) << got.Err.Error();
  const std::string prompt = quillmesh::llms::llmtesting::Compact(LastBody());
  for (const char* want : {"Previous conversation history:\\nHuman: earlier question\\nAI: earlier answer",
                           "New input: what is 2 + 3?", "Begin!"}) {
    EXPECT_NE(prompt.find(want), std::string::npos) << want << "\n" << prompt;
  }
  // The finished run is saved into the shared history.
  auto messages = history->Messages(lang::Background());
  ASSERT_TRUE(messages);
  // Two messages were there before, and the run adds the user's question and the agent's answer,
  // which makes four.
  EXPECT_EQ((*messages)->size(), 4u);
}

// The model picks the address, so the scraper still refuses the server's own
// networks: the refusal is the observation and nothing is fetched.
TEST_F(ToolAgent, ScraperRefusesLoopbackAddressesTheModelPicks) {
  // Resets every built-in switch, including the fixture's calculator, so that the scraper is the
  // only tool offered.
  assistant_->Tools.BuiltinTools = {};
  assistant_->Tools.BuiltinTools.Scraper = true;
  const std::string target = llm_->url() + "/internal-page";
  Answers({"Action: Web Scraper\nAction Input: " + target, "AI: could not read it"});
  ToolAgentAnswer got = Call();
  ASSERT_FALSE(got.Err) << got.Err.Error();
  ASSERT_EQ(sender_.sent.size(), 1u);
  // The refusal comes back as an ordinary observation with the "Error: " prefix, so the run goes
  // on to its final answer.
  EXPECT_NE(sender_.sent[0].Chunk.find("Error: "), std::string::npos) << sender_.sent[0].Chunk;
  const lang::Value requests = llm_->Requests();
  // Exactly the two model turns; a page fetch would have made a third request.
  ASSERT_EQ(requests.Size(), 2u);
  for (const lang::Value& r : requests.AsList()) {
    EXPECT_EQ(r.Find("path")->AsString().find("internal-page"), std::string::npos) << "the scraper fetched it";
  }
}

TEST_F(ToolAgent, UnfinishedAgentReturnsTheReportsAndTheError) {
  assistant_->MCPServers.MaxIterations = 2;
  // One more answer than the limit of two allows. The spare one shows that the run ends because of
  // the limit and not because the script ran out.
  Answers({"Action: calculator\nAction Input: 1 + 1", "Action: calculator\nAction Input: 1 + 1",
           "Action: calculator\nAction Input: 1 + 1"});
  ToolAgentAnswer got = Call();
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Error(), "error running chains: agent not finished before max iterations");
  EXPECT_EQ(sender_.sent.size(), 2u);
  // On failure Text holds the reports of the two completed calls, the same string that was stored
  // in the details.
  EXPECT_TRUE(got.Text.starts_with("* calculator")) << got.Text;
  ASSERT_TRUE(reply_.Details);
  EXPECT_EQ(reply_.Details->front().Description, got.Text);
}

// The calculator call itself succeeds; the throw comes from reporting it. The exception leaves
// CallLLMTools before the details are added.
TEST_F(ToolAgent, RefusedChunkEndsTheStepWithoutDetails) {
  sender_.refuse = true;
  Answers({"Action: calculator\nAction Input: 1 + 1", "AI: two"});
  EXPECT_THROW((void)Call(), lang::Panic);
  EXPECT_FALSE(reply_.Details);
}

TEST_F(ToolAgent, MissingAssistantIsRaised) {
  // The assistant is checked before anything else happens, so this needs no scripted answers.
  rag_.AssistantCfg = nullptr;
  try {
    (void)Call();
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid assistant config, skip");
  }
}

// Whether any process carries `mark` in its environment.
bool MarkedProcessLeft(const std::string& mark) {
  // Process directories in /proc have numeric names; other entries are skipped. Children inherit
  // the environment, so the mark also finds processes started by the server's command. An environ
  // file that cannot be opened reads as empty and does not match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (all.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Puts an enabled server record directly into the cache that the lookup reads, so no stored record
// is needed.
void PutServer(const std::string& id, const std::string& type, const std::string& configJSON) {
  auto server = std::make_shared<core::MCPServer>();
  server->ID = id;
  server->Name = id;
  server->Type = type;
  server->Enabled = true;
  server->Config = *lang::json::Parse(configJSON);
  shared::SharedCache().Set(shared::kMCPServerItem, id, std::any(std::shared_ptr<const core::MCPServer>(server)),
                            shared::kRecordCacheLifetime);
}

// The real MCP server over stdio, after the built-in tools; servers that
// cannot be used are skipped; the child is gone when the step returns.
TEST_F(ToolAgent, StdioServerToolsFollowTheBuiltinOnes) {
  // Needs the npm package installed in the build directory; the requirement below guards the test
  // for machines without it.
  const std::string peerDir = std::string(RUVO_BINARY_DIR) + "/npm/mcp";
  RUVO_REQUIRE_PEER(std::filesystem::exists(peerDir + "/node_modules/@modelcontextprotocol/server-everything"))
      << "the MCP server is not installed under " << peerDir;
  const std::string mark = "tool-agent-test-" + std::to_string(getpid());
  // With sh -c, the argument after the script becomes $0, which passes the directory without
  // quoting it into the script. The exec replaces the shell with npx, and the env entry marks the
  // child for MarkedProcessLeft.
  PutServer("everything", "stdio",
            R"({"command":"sh","args":["-c","cd \"$0\" && exec npx --no-install @modelcontextprotocol/server-everything",")" +
                peerDir + R"("],"env":{"TOOL_AGENT_MARK":")" + mark + R"("}})");
  // The URL has no scheme or host, so the server is enabled and found but cannot be used.
  PutServer("relative", "streamable_http", R"({"url":"mcp/relative"})");
  assistant_->MCPServers.Enabled = true;
  // The two unusable servers come before the working one, so the test fails if either of them ends
  // the loop instead of being skipped.
  rag_.MCPServers = {"missing", "relative", "everything"};
  Answers({"Action: echo\nAction Input: {\"message\":\"hi\"}", "AI: done"});
  ToolAgentAnswer got = Call();
  ASSERT_FALSE(got.Err) << got.Err.Error();
  EXPECT_EQ(got.Text, " done");
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_TRUE(sender_.sent[0].Chunk.starts_with(
      "* echo\n\n  Arguments:\n\n  ```json\n  {\n    \"message\": \"hi\"\n  }\n  ```\n\n  Output:\n\n  ```\n  Echo: hi"))
      << sender_.sent[0].Chunk;
  // The item keeps the arguments as the string the model wrote, escaped inside the JSON, while the
  // chunk's text shows them indented.
  EXPECT_EQ(sender_.sent[0].ToolCallMessageChunk, R"({"name":"echo","arguments":"{\"message\":\"hi\"}","result":"Echo: hi"})");
  // The model was offered the calculator first, then the server's tools.
  const lang::Value requests = llm_->Requests();
  ASSERT_GT(requests.Size(), 0u);
  // The first request is used because later ones also contain the echo call and its observation.
  const lang::Value& first = requests.AsList().front();
  const std::string prompt = quillmesh::llms::llmtesting::Compact(*first.Find("body"));
  const size_t calculator = prompt.find("calculator");
  const size_t echo = prompt.find("echo");
  ASSERT_NE(calculator, std::string::npos) << prompt;
  ASSERT_NE(echo, std::string::npos) << prompt;
  EXPECT_LT(calculator, echo) << prompt;
  // Closing ends the child's group; allow the grace period of its end.
  for (int i = 0; i < 100 && MarkedProcessLeft(mark); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The wait above polls up to 100 times with 100 ms between checks, about ten seconds, so a mark
  // still found here means the child outlived its client.
  EXPECT_FALSE(MarkedProcessLeft(mark));
}

TEST(ToolAgentSuffix, TimeSentenceThenPlaceholders) {
  const std::string suffix = conversationalToolPromptSuffixWithCurrentTime();
  EXPECT_TRUE(suffix.ends_with("\n\nBegin!\n\nPrevious conversation history:\n{{.history}}\n\nNew input: "
                               "{{.input}}\n\nThought:{{.agent_scratchpad}}"))
      << suffix;
  // The suffix must open with the time sentence itself, not with the blank line that follows it.
  EXPECT_FALSE(suffix.starts_with("\n")) << suffix;
}

// The table changes one condition at a time: the request's switch, the MCP setting, a named server
// and the built-in tools.
TEST(ToolGating, EnabledAndCoveringTheSearch) {
  const struct {
    const char* name;
    bool mcpSwitch, mcpEnabled, namedServer, toolsEnabled;
    bool want;
  } cases[] = {
      {"switch off", false, true, true, true, false},
      {"servers enabled, none named", true, true, false, false, false},
      {"servers named but not enabled", true, false, true, false, false},
      {"servers enabled and named", true, true, true, false, true},
      {"built-in tools", true, false, false, true, true},
  };
  for (const auto& c : cases) {
    core::Assistant a;
    a.MCPServers.Enabled = c.mcpEnabled;
    a.Tools.Enabled = c.toolsEnabled;
    common::RAGContext rag;
    rag.MCP = c.mcpSwitch;
    if (c.namedServer) rag.MCPServers = {"m1"};
    EXPECT_EQ(LLMToolsEnabled(a, rag), c.want) << c.name;
  }
  core::Assistant a;
  EXPECT_FALSE(ToolsOutputCoversSearch(a, std::string(500, 'x'))) << "no deep-think settings";
  a.DeepThinkCfg.emplace();
  a.DeepThinkCfg->ToolsPromisedResultSize = 100;
  EXPECT_TRUE(ToolsOutputCoversSearch(a, std::string(200, 'x')));
  // Exactly the promised size is not enough, because the comparison is strict.
  EXPECT_FALSE(ToolsOutputCoversSearch(a, std::string(100, 'x')));
  a.DeepThinkCfg->ToolsPromisedResultSize = 0;
  // Zero turns the rule off, so even a long answer does not replace the search.
  EXPECT_FALSE(ToolsOutputCoversSearch(a, std::string(5000, 'x')));
}

}  // namespace
}  // namespace modules::assistant::tools
