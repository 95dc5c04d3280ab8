/*
 * Checks how a reply's flow is picked and what the plain flow does with a tool answer, each test
 * looping over a table of cases. The tool agent is a process-wide hook, so the tool tests install
 * a fake before each case and take it out at the end. The fakes return a text of a chosen length,
 * to be weighed against ToolsPromisedResultSize. The outcome is read from the return value, the
 * keys left in InputValues and the chunks the recorder caught.
 */
#include "modules/assistant/service/flow.h"

#include <gtest/gtest.h>

#include "modules/assistant/service/service_test_support.h"

namespace modules::assistant::service {
namespace {

// The switch matters for "deep_think" alone: "deep_research" keeps its flow with the switch on or
// off, and "simple" stays plain even with it on.
TEST(FlowChoice, ByTypeAndSwitch) {
  const struct {
    const char* type;
    bool deepThink;
    ReplyFlow want;
  } cases[] = {
      {"deep_think", true, ReplyFlow::kDeepThink},  {"deep_think", false, ReplyFlow::kPlain},
      {"deep_research", false, ReplyFlow::kDeepResearch}, {"deep_research", true, ReplyFlow::kDeepResearch},
      {"simple", true, ReplyFlow::kPlain},
  };
  for (const auto& c : cases) {
    core::Assistant a;
    a.Type = c.type;
    common::RAGContext rag;
    rag.DeepThink = c.deepThink;
    EXPECT_EQ(ChooseReplyFlow(a, rag), c.want) << c.type << " " << c.deepThink;
  }
}

TEST(ToolStep, WhenItRunsAndWhenItSkipsTheSearch) {
  const struct {
    const char* name;
    bool mcpSwitch;
    bool mcpEnabled;
    bool namedServer;
    bool toolsEnabled;
    // A skip needs an answer longer than a promise above zero: with 100 promised, 200 bytes skip
    // the search and 100 do not, while with 0 promised even 5000 do not.
    int promised;
    size_t answerBytes;
    lang::error answerErr;
    bool wantRun;
    bool wantSkip;
  } cases[] = {
      {"switch off", false, true, true, true, 0, 10, nullptr, false, false},
      {"mcp without named server, tools off", true, true, false, false, 0, 10, nullptr, false, false},
      {"mcp with named server", true, true, true, false, 0, 10, nullptr, true, false},
      {"built-in tools", true, false, false, true, 0, 10, nullptr, true, false},
      {"long answer over the promise", true, false, false, true, 100, 200, nullptr, true, true},
      {"answer within the promise", true, false, false, true, 100, 100, nullptr, true, false},
      {"no promise never skips", true, false, false, true, 0, 5000, nullptr, true, false},
      {"failure with text keeps the text", true, false, false, true, 0, 7, lang::NewError("tool broke"), true, false},
      {"failure without text", true, false, false, true, 0, 0, lang::NewError("tool broke"), true, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    SetToolAgent([&](const lang::Context&, const core::ChatMessage&, core::ChatMessage&, common::RAGContext&,
                     core::MessageSender&) {
      ++calls;
      return ToolAgentAnswer{std::string(c.answerBytes, 't'), c.answerErr};
    });
    auto a = std::make_shared<core::Assistant>();
    a->MCPServers.Enabled = c.mcpEnabled;
    a->Tools.Enabled = c.toolsEnabled;
    a->DeepThinkCfg.emplace();
    a->DeepThinkCfg->ToolsPromisedResultSize = c.promised;
    common::RAGContext rag;
    rag.AssistantCfg = a;
    rag.MCP = c.mcpSwitch;
    if (c.namedServer) rag.MCPServers = {"m1"};
    core::ChatMessage req, reply;
    testsupport::ChunkRecorder sender;
    const bool skip = internal::RunToolStep(lang::Background(), req, reply, rag, sender);
    EXPECT_EQ(calls, c.wantRun ? 1 : 0) << c.name;
    EXPECT_EQ(skip, c.wantSkip) << c.name;
    // Text counts even when the agent also failed: the case with 7 bytes and an error must store
    // them, the one with 0 bytes and an error must leave the key absent.
    const bool stored = rag.InputValues.contains("tools_output");
    EXPECT_EQ(stored, c.wantRun && c.answerBytes > 0) << c.name;
  }
  // The last lambda refers to loop variables that are gone by now, and the hook outlives the test,
  // so it has to be removed before another test runs a tool step.
  SetToolAgent({});
}

class PlainFlow : public testsupport::ReplyStores {};

// The plain flow searches unless the tool answer outgrew the promise; the
// answer then goes on from the tool output alone.
TEST_F(PlainFlow, ToolAnswerPastThePromiseSkipsTheSearch) {
  const struct {
    const char* name;
    size_t answerBytes;
    bool wantSearch;
  } cases[] = {
      {"over the promise", 200, false},
      {"within the promise", 100, true},
  };
  for (const auto& c : cases) {
    SetToolAgent([&](const lang::Context&, const core::ChatMessage&, core::ChatMessage&, common::RAGContext&,
                     core::MessageSender&) { return ToolAgentAnswer{std::string(c.answerBytes, 't'), nullptr}; });
    auto a = Assistant("simple");
    a->Tools.Enabled = true;
    a->Datasource.Enabled = true;
    a->Datasource.IDs = {"ds1"};
    a->DeepThinkCfg.emplace();
    a->DeepThinkCfg->ToolsPromisedResultSize = 100;
    core::ChatMessage req = UserMessage("p-" + std::string(c.name), "question");
    core::ChatMessage reply;
    common::RAGContext rag = Rag(a, req.SessionID);
    rag.MCP = true;
    rag.SearchDB = true;
    // RunReply normally sets this before the flow starts; calling RunReplyFlow directly means
    // setting it by hand.
    rag.InputValues["query"] = lang::Value(req.Message);
    testsupport::ChunkRecorder sender;
    lang::error err = RunReplyFlow(lang::Background(), "u1", req, reply, rag, sender);
    EXPECT_FALSE(err) << c.name << ": " << testsupport::Text(err);
    EXPECT_EQ(rag.InputValues.at("tools_output").AsString().size(), c.answerBytes) << c.name;
    // The "references" key serves as the sign that the document search ran.
    EXPECT_EQ(rag.InputValues.contains("references"), c.wantSearch) << c.name;
    EXPECT_FALSE(sender.Joined("response").empty()) << c.name;
  }
  SetToolAgent({});
}

}  // namespace
}  // namespace modules::assistant::service
