/*
 * Drives the deep-thinking flow with scripted steps and checks which of them run, in what order
 * and with what inputs. A Recorder supplies the step functions, logs a name for each call and
 * answers from its own fields; the fixture prepares an assistant and runs the flow with them.
 * Tests set the switches and scripted answers first, then compare the log and the input values
 * that reached the answer step. The settings store starts out empty, so no default model can stand
 * in for a missing one.
 */
#include "modules/assistant/deep_search/deep_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "modules/common/app_config.h"

namespace modules::assistant::deep_search {
namespace {

namespace kv = framework::core::kv;

// Accepts chunks and reports success, so that sending cannot influence the flow; these tests look
// at steps, not at streamed output.
class NullSender final : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view, std::string_view, std::string_view, int64_t) override {
    return nullptr;
  }
  lang::error SendMessage(const core::MessageChunk&) override { return nullptr; }
};

// The identifiers run from d0 upwards, which lets a test recognise single hits in the references.
// Zero gives an empty list.
std::vector<core::Document> Docs(int n) {
  std::vector<core::Document> out(n);
  for (int i = 0; i < n; i++) out[i].ID = "d" + std::to_string(i);
  return out;
}

// Records which steps ran and with what; each step answers from the fields.
struct Recorder {
  // Step names in call order. The intent entry also holds the provider and model it was given, so
  // comparing this list checks the model resolution too.
  std::vector<std::string> ran;
  common::QueryIntent intent;
  // When set, the intent step fails with this error and ignores the scripted intent.
  lang::error intentErr;
  tools::ToolAgentAnswer tools;
  int hits = 0;
  int searchSize = 0;
  // A copy of the input values as the answer step saw them; it stays empty when the flow ends
  // before that step.
  std::map<std::string, lang::Value> answerInputs;

  // The returned functions hold a pointer to this recorder, so it must outlive them and must not
  // be moved while they are in use.
  DeepSearchSteps Steps() {
    DeepSearchSteps s;
    s.datasources = [this](const std::vector<std::string>& ids) -> lang::Result<std::vector<core::DataSource>> {
      ran.push_back("datasources");
      std::vector<core::DataSource> out;
      for (const std::string& id : ids) {
        // Plays an identifier whose datasource no longer exists: it is left out of the result
        // without an error.
        if (id == "gone") continue;
        core::DataSource d;
        d.ID = id;
        d.Name = "name-" + id;
        d.Description = "about " + id;
        out.push_back(d);
      }
      return out;
    };
    s.mcpServers = [this](const std::vector<std::string>& ids) -> lang::Result<std::vector<core::MCPServer>> {
      ran.push_back("mcp servers");
      std::vector<core::MCPServer> out;
      for (const std::string& id : ids) {
        core::MCPServer m;
        m.Name = "srv-" + id;
        m.Description = "does " + id;
        out.push_back(m);
      }
      return out;
    };
    s.intent = [this](const lang::Context&, const core::ModelConfig& model, core::ChatMessage&,
                      const core::Assistant&, const std::map<std::string, lang::Value>&,
                      core::MessageSender&) -> lang::Result<common::QueryIntent> {
      // For the fixture's assistant this logs "intent p/intent-model".
      ran.push_back("intent " + model.ProviderID + "/" + model.Name);
      if (intentErr) return lang::Fail(intentErr);
      return intent;
    };
    s.callTools = [this](const lang::Context&, const core::ChatMessage&, core::ChatMessage&, common::RAGContext&,
                         core::MessageSender&) {
      ran.push_back("tools");
      return tools;
    };
    s.search = [this](const lang::Context&, const std::string&, const core::ChatMessage&, core::ChatMessage&,
                      common::RAGContext&, int, int size, core::MessageSender&)
        -> lang::Result<std::vector<core::Document>> {
      ran.push_back("search");
      searchSize = size;
      return Docs(hits);
    };
    s.pick = [this](const lang::Context&, const core::ChatMessage&, core::ChatMessage&, common::RAGContext&,
                    const std::vector<core::Document>&, core::MessageSender&)
        -> lang::Result<std::vector<core::Document>> {
      ran.push_back("pick");
      // Picking is refused on purpose. The case with eleven hits thereby also proves that the deep
      // read and the answer still follow a failed pick.
      return lang::Fail(lang::NewError("picking model refused"));
    };
    s.deepRead = [this](const lang::Context&, const core::ChatMessage&, core::ChatMessage&,
                        const common::RAGContext&, std::map<std::string, lang::Value>&, core::MessageSender&) {
      // Logs the call and leaves the input values alone, so the references checked later are those
      // written from the search.
      ran.push_back("deep read");
      return lang::error();
    };
    s.answer = [this](const lang::Context&, const core::ChatMessage&, core::ChatMessage&, const common::RAGContext&,
                      std::map<std::string, lang::Value>& inputs, core::MessageSender&) {
      ran.push_back("answer");
      answerInputs = inputs;
      return lang::error();
    };
    return s;
  }
};

class DeepSearch : public ::testing::Test {
 protected:
  // The store is replaced before the app config is reset, so the next settings lookup reads the
  // empty store.
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    ::modules::common::internal::ResetAppConfigForTest();
  }
  // Leaves neither cached settings nor this store behind for the next test.
  void TearDown() override {
    ::modules::common::internal::ResetAppConfigForTest();
    kv::internal::ResetForTest();
  }

  // A complete starting point: the intent model is named, one datasource is enabled and tools are
  // on. Tests change just the settings they are about; a request's own switches live on the
  // context, not here.
  static std::shared_ptr<core::Assistant> Assistant() {
    auto a = std::make_shared<core::Assistant>();
    a->Type = "deep_think";
    a->DeepThinkCfg.emplace();
    a->DeepThinkCfg->IntentAnalysisModel.ProviderID = "p";
    a->DeepThinkCfg->IntentAnalysisModel.Name = "intent-model";
    a->Datasource.Enabled = true;
    a->Datasource.IDs = {"ds1"};
    a->Tools.Enabled = true;
    return a;
  }

  // The same assistant goes in both through the context and as the argument, so the two cannot
  // disagree. The context belongs to the caller, which can inspect it after the run.
  lang::error Run(Recorder& rec, const std::shared_ptr<core::Assistant>& a, common::RAGContext& rag) {
    rag.AssistantCfg = a;
    core::ChatMessage req, reply;
    req.Message = "question";
    NullSender sender;
    return RunDeepSearchTaskWith(rec.Steps(), lang::Background(), "u1", rag, *a, req, reply, sender);
  }
};

// Each row changes a few switches and lists the exact sequence of steps expected. Together the
// rows cover the assistant's pick settings, the intent's wishes, the request's switches, the size
// of the tool output and the number of hits.
TEST_F(DeepSearch, GatesToolsSearchAndPicking) {
  const struct {
    const char* name;
    // With this on, the server list is looked up and needTools decides about the tools; with it
    // off, needTools has no effect. pickDatasource and needSearch form the same kind of pair for
    // the search.
    bool pickTools;
    bool needTools;
    bool pickDatasource;
    bool needSearch;
    // This and searchSwitch stand for the request's own choice. Either one off blocks its step,
    // even where the assistant allows it and the intent would not matter.
    bool mcpSwitch;
    bool searchSwitch;
    // The size of tool output that makes a search needless. Against a promise of 100, an output of
    // 200 bytes skips the search and one of exactly 100 does not; a promise of 0 never skips, even
    // with 5000 bytes.
    int promised;
    size_t toolBytes;
    // Rows with 10 and 11 hits sit on either side of the picking threshold.
    int hits;
    std::vector<std::string> want;
  } cases[] = {
      {"tools when the intent asks", true, true, false, false, true, true, 0, 5, 3,
       {"mcp servers", "intent p/intent-model", "tools", "search", "answer"}},
      {"no tools when the intent declines", true, false, false, false, true, true, 0, 5, 3,
       {"mcp servers", "intent p/intent-model", "search", "answer"}},
      {"tools always without tool picking", false, false, false, false, true, true, 0, 5, 3,
       {"intent p/intent-model", "tools", "search", "answer"}},
      {"no tools without the request's switch", false, true, false, false, false, true, 0, 5, 3,
       {"intent p/intent-model", "search", "answer"}},
      {"no search when the intent declines", false, false, true, false, true, true, 0, 5, 3,
       {"datasources", "intent p/intent-model", "tools", "answer"}},
      {"search when the intent asks", false, false, true, true, true, true, 0, 5, 3,
       {"datasources", "intent p/intent-model", "tools", "search", "answer"}},
      {"no search without the request's switch", false, false, false, false, true, false, 0, 5, 3,
       {"intent p/intent-model", "tools", "answer"}},
      {"tool output past the promise skips the search", false, false, false, false, true, true, 100, 200, 3,
       {"intent p/intent-model", "tools", "answer"}},
      {"tool output within the promise", false, false, false, false, true, true, 100, 100, 3,
       {"intent p/intent-model", "tools", "search", "answer"}},
      {"no promise never skips", false, false, false, false, true, true, 0, 5000, 3,
       {"intent p/intent-model", "tools", "search", "answer"}},
      {"ten hits: no picking", false, false, false, false, true, true, 0, 5, 10,
       {"intent p/intent-model", "tools", "search", "answer"}},
      {"eleven hits: picking and deep read", false, false, false, false, true, true, 0, 5, 11,
       {"intent p/intent-model", "tools", "search", "pick", "deep read", "answer"}},
  };
  // Recorder, assistant and context are built anew for each row, so neither logged steps nor input
  // values leak from one into the next.
  for (const auto& c : cases) {
    Recorder rec;
    rec.intent.NeedCallTools = c.needTools;
    rec.intent.NeedNetworkSearch = c.needSearch;
    rec.tools.Text = std::string(c.toolBytes, 't');
    rec.hits = c.hits;
    auto a = Assistant();
    a->DeepThinkCfg->PickTools = c.pickTools;
    a->DeepThinkCfg->PickDatasource = c.pickDatasource;
    a->DeepThinkCfg->ToolsPromisedResultSize = c.promised;
    common::RAGContext rag;
    rag.MCP = c.mcpSwitch;
    rag.SearchDB = c.searchSwitch;
    lang::error err = Run(rec, a, rag);
    EXPECT_FALSE(err) << c.name << ": " << err.Error();
    EXPECT_EQ(rec.ran, c.want) << c.name;
    const bool toolsRan = std::find(c.want.begin(), c.want.end(), "tools") != c.want.end();
    // The rows all script non-empty tool output, so the key must be present exactly when the tools
    // ran.
    EXPECT_EQ(rec.answerInputs.contains("tools_output"), toolsRan) << c.name;
    const bool searched = std::find(c.want.begin(), c.want.end(), "search") != c.want.end();
    if (searched) {
      // The search must be asked for the full brief-search size, however few hits it is scripted
      // to return.
      EXPECT_EQ(rec.searchSize, kBriefSearchSize) << c.name;
    }
    // The key appears exactly when a search ran, so a skipped search leaves no empty list behind.
    EXPECT_EQ(rec.answerInputs.contains("references"), searched) << c.name;
    ASSERT_TRUE(rag.QueryIntent) << c.name;
    const std::string intentJSON = rec.answerInputs.at("intent").AsString();
    // The searched text has no space after the colon, so this also relies on the compact form of
    // the JSON.
    const std::string wantFlag = std::string("\"need_call_tools\":") + (c.needTools ? "true" : "false");
    EXPECT_NE(intentJSON.find(wantFlag), std::string::npos) << c.name << " " << intentJSON;
  }
}

// The mcp switch stays off, so no tool output can suppress the search, and two hits are too few
// for picking. The references are then exactly what the search returned, as an array of objects.
TEST_F(DeepSearch, ReferencesHoldTheBriefSearchHitsAsJSON) {
  Recorder rec;
  rec.hits = 2;
  auto a = Assistant();
  common::RAGContext rag;
  rag.SearchDB = true;
  ASSERT_FALSE(Run(rec, a, rag));
  const std::string refs = rec.answerInputs.at("references").AsString();
  EXPECT_TRUE(refs.starts_with("[{")) << refs;
  EXPECT_NE(refs.find("\"id\":\"d0\""), std::string::npos) << refs;
  EXPECT_NE(refs.find("\"id\":\"d1\""), std::string::npos) << refs;
}

// Neither search nor mcp is switched on, so the flow is reduced to the two lookups, the intent and
// the answer. The missing datasource "gone" drops out without leaving a blank line.
TEST_F(DeepSearch, SourceAndToolListsForTheIntentPrompt) {
  Recorder rec;
  auto a = Assistant();
  a->DeepThinkCfg->PickDatasource = true;
  a->DeepThinkCfg->PickTools = true;
  a->Datasource.IDs = {"a", "gone", "b"};
  a->MCPServers.IDs = {"m1"};
  common::RAGContext rag;
  ASSERT_FALSE(Run(rec, a, rag));
  EXPECT_EQ(rec.answerInputs.at("network_sources").AsString(),
            "ID: a, Name: name-a, Description: about a \nID: b, Name: name-b, Description: about b \n");
  EXPECT_EQ(rec.answerInputs.at("tool_list").AsString(), "Name: srv-m1, Desc: does m1 \n");

  // No identifiers: the texts are there and empty; more than ten: ten lines.
  Recorder none;
  a->Datasource.IDs.clear();
  a->MCPServers.IDs.clear();
  // Twelve servers, two more than the list may offer.
  for (int i = 0; i < 12; i++) a->MCPServers.IDs.push_back(std::to_string(i));
  // A new context is needed because the first run left its lists among the input values of the old
  // one.
  common::RAGContext rag2;
  ASSERT_FALSE(Run(none, a, rag2));
  EXPECT_EQ(none.answerInputs.at("network_sources").AsString(), "");
  const std::string tools = none.answerInputs.at("tool_list").AsString();
  // A line ends in one newline, so counting newlines counts the servers offered.
  EXPECT_EQ(std::count(tools.begin(), tools.end(), '\n'), 10) << tools;
}

// Covers the ways the flow stops early, and checks through the step log that nothing ran after the
// point of failure.
TEST_F(DeepSearch, FailuresThatEndTheFlow) {
  {
    Recorder rec;
    auto a = Assistant();
    a->DeepThinkCfg.reset();
    common::RAGContext rag;
    // The inner handler checks the message and throws again, so the outer check still sees the
    // panic and confirms its type.
    EXPECT_THROW(
        {
          try {
            (void)Run(rec, a, rag);
          } catch (const lang::Panic& p) {
            EXPECT_EQ(p.Text(), "invalid deep think config");
            throw;
          }
        },
        lang::Panic);
  }
  {
    // No intent model and no default in the settings: nothing is called.
    Recorder rec;
    auto a = Assistant();
    // Clears provider and name together; with the empty store there is no default to take their
    // place.
    a->DeepThinkCfg->IntentAnalysisModel = {};
    common::RAGContext rag;
    lang::error err = Run(rec, a, rag);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "no intent analysis model configured and no default in settings");
    // This assistant has no picking switched on. With it on, the source lookups would come before
    // the model is resolved and show up here.
    EXPECT_TRUE(rec.ran.empty());
  }
  {
    Recorder rec;
    rec.intentErr = lang::NewError("intent model down");
    auto a = Assistant();
    common::RAGContext rag;
    // Search is switched on so that its absence from the log is due to the failed intent and not
    // to the request.
    rag.SearchDB = true;
    lang::error err = Run(rec, a, rag);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "intent model down");
    EXPECT_EQ(rec.ran, (std::vector<std::string>{"intent p/intent-model"}));
  }
  {
    // A failing tool agent ends the flow before the search and the answer.
    Recorder rec;
    // The error decides even though some text came back with it: the flow returns the error and
    // the partial text is not used for an answer.
    rec.tools = {"partial", lang::NewError("error running chains: boom")};
    auto a = Assistant();
    common::RAGContext rag;
    rag.MCP = true;
    // Without the failure the search would run next, so the two-step log below shows that the
    // error stopped it.
    rag.SearchDB = true;
    lang::error err = Run(rec, a, rag);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "error running chains: boom");
    EXPECT_EQ(rec.ran, (std::vector<std::string>{"intent p/intent-model", "tools"}));
  }
}

}  // namespace
}  // namespace modules::assistant::deep_search
