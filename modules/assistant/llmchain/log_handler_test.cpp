/*
 * Checks at which level the handler logs and how its entries read. The fixture swaps in a sink
 * that keeps records, runs the handler's callbacks once at a chosen level and hands back what came
 * through. Level and sink are process-wide, so they are reset after each test. Streaming is tested
 * without the fixture, since its chunks go to a function and not to the log.
 */
#include "modules/assistant/llmchain/log_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "framework/core/lang/log.h"

namespace modules::assistant::llmchain {
namespace {

namespace log = framework::core::lang::log;

// The mutex covers records, so Write may run on another thread than the test that reads them.
class KeepingSink final : public log::Sink {
 public:
  void Write(const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

// Runs every operation of the handler once.
void RunAllOperations(LogHandler& h) {
  const lang::Context ctx;
  schema::AgentAction action;
  // Line feeds are planted in names, inputs and map entries so that the tests can see them
  // replaced.
  action.Tool = "calc\nulator";
  action.ToolInput = "1+\n1";
  schema::AgentFinish finish;
  finish.Log = "done";
  std::map<std::string, lang::Value> values = {{"in\nput", lang::Value("a\nb")}};
  llms::ContentResponse res;
  llms::ContentChoice choice;
  choice.Content = "hi";
  choice.StopReason = "stop";
  choice.FuncCall = llms::FunctionCall{"f", "{}"};
  res.Choices.push_back(choice);
  h.HandleAgentAction(ctx, action);
  h.HandleAgentFinish(ctx, finish);
  h.HandleChainEnd(ctx, values);
  h.HandleChainError(ctx, lang::NewError("chain failed"));
  h.HandleChainStart(ctx, values);
  h.HandleLLMError(ctx, lang::NewError("llm failed"));
  h.HandleLLMGenerateContentEnd(ctx, res);
  h.HandleLLMGenerateContentStart(ctx, {llms::TextParts(llms::ChatMessageTypeHuman, {"a", "b"})});
  h.HandleLLMStart(ctx, {"prompt"});
  h.HandleRetrieverEnd(ctx, "query", {});
  h.HandleRetrieverStart(ctx, "multi\nline");
  h.HandleStreamingFunc(ctx, "chunk");
  h.HandleText(ctx, "text");
  h.HandleToolEnd(ctx, "out\nput");
  h.HandleToolError(ctx, lang::NewError("tool failed"));
  h.HandleToolStart(ctx, "in\nput");
}

class LogHandlerLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = log::GetLevel();
    sink_ = std::make_shared<KeepingSink>();
    log::SetSink(sink_);
  }
  // Runs after a failed ASSERT as well, so a changed level cannot leak into later tests.
  void TearDown() override {
    log::SetLevel(before_);
    log::SetSink(log::ConsoleSink());
  }
  // Flush comes before the lock, because a pending Write needs that same mutex. The exchange
  // leaves the sink empty, so several runs in one test do not mix.
  std::vector<log::Record> Run(log::Level level) {
    log::SetLevel(level);
    LogHandler h;
    RunAllOperations(h);
    log::Flush();
    std::lock_guard lock(sink_->mu);
    return std::exchange(sink_->records, {});
  }
  log::Level before_ = log::Level::Info;
  std::shared_ptr<KeepingSink> sink_;
};

TEST_F(LogHandlerLevels, NothingAboveDebug) {
  EXPECT_TRUE(Run(log::Level::Info).empty());
  std::vector<log::Record> debug = Run(log::Level::Debug);
  // Just the two chain callbacks log at debug, and the end comes first because RunAllOperations
  // calls it first.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].message, "Exiting chain with outputs:\"in put\" : \"a b\", ");
  EXPECT_EQ(debug[1].message, "Entering chain with inputs:\"in put\" : \"a b\", ");
  std::vector<log::Record> trace = Run(log::Level::Trace);
  EXPECT_GT(trace.size(), debug.size());
  for (const log::Record& r : trace) EXPECT_LE(r.level, log::Level::Debug) << r.message;
}

TEST_F(LogHandlerLevels, TraceEntriesPutValuesOnOneLine) {
  std::vector<log::Record> trace = Run(log::Level::Trace);
  std::vector<std::string> messages;
  for (const log::Record& r : trace) messages.push_back(r.message);
  // Looks for a whole message at any position, so the order of entries does not matter here.
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("Agent selected action:\"calc ulator\" with input \"1+ 1\""));
  EXPECT_TRUE(has("Entering retriever with query:multi line"));
  EXPECT_TRUE(has("Exiting tool with output:out put"));
  EXPECT_TRUE(has("Entering tool with input:in put"));
  EXPECT_TRUE(has("Text:ab"));
  EXPECT_TRUE(has("Role:human"));
  EXPECT_TRUE(has("Content:hi"));
  EXPECT_TRUE(has("StopReason:stop"));
  EXPECT_TRUE(has("text"));
}

TEST(LogHandler, StreamingChunksGoToTheCustomWriter) {
  LogHandler h;
  // No writer is set yet, so this chunk must vanish without an exception and stay out of the
  // result below.
  h.HandleStreamingFunc(lang::Context(), "ignored");
  std::string got;
  h.CustomWriteFunc = [&](std::string_view s) { got += s; };
  h.HandleStreamingFunc(lang::Context(), "a");
  h.HandleStreamingFunc(lang::Context(), "b");
  EXPECT_EQ(got, "ab");
}

}  // namespace
}  // namespace modules::assistant::llmchain
