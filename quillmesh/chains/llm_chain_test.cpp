#include "quillmesh/chains/llm_chain.h"

#include <gtest/gtest.h>

#include "framework/core/lang/format.h"
#include "quillmesh/chains/test_support.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"
#include "quillmesh/llms/openai/openai.h"
#include "quillmesh/memory/memory.h"

namespace quillmesh::chains {
namespace {

using testsupport::FakeModel;
using testsupport::Recorder;

const lang::Context kLLMCtx;

// Keeps the template text and the declared variables separate, so a test can make them disagree on
// purpose.
std::shared_ptr<const prompts::PromptTemplate> Prompt(std::string text, std::vector<std::string> vars) {
  return std::make_shared<prompts::PromptTemplate>(prompts::NewPromptTemplate(std::move(text), std::move(vars)));
}

TEST(LLMChainTest, Defaults) {
  auto rec = std::make_shared<Recorder>();
  auto chain = NewLLMChain(std::make_shared<FakeModel>("x"), Prompt("{{.a}}", {"a"}),
                           {WithCallback(rec), WithMaxTokens(5)});
  EXPECT_EQ(chain->OutputKey, "text");
  EXPECT_EQ(chain->GetOutputKeys(), std::vector<std::string>{"text"});
  EXPECT_EQ(chain->GetInputKeys(), std::vector<std::string>{"a"});
  EXPECT_EQ(chain->GetCallbackHandler(), rec);
  // The cast gives null for any other memory type, so this checks the concrete type and not merely
  // that a memory exists.
  EXPECT_NE(std::dynamic_pointer_cast<memory::Simple>(chain->GetMemory()), nullptr);
  ASSERT_NE(chain->OutputParser, nullptr);
  EXPECT_EQ(chain->OutputParser->Type(), "simple_parser");
}

TEST(LLMChainTest, FormatsAsksAndParses) {
  // The spaces and newline around the answer show where trimming happens: the output is "Paris",
  // while a streamed piece keeps the raw text.
  auto model = std::make_shared<FakeModel>("  Paris \n");
  auto rec = std::make_shared<Recorder>();
  auto chain = NewLLMChain(model, Prompt("Capital of {{.country}}?", {"country"}), {WithCallback(rec)});
  CallResult r = chains::Call(kLLMCtx, *chain, {{"country", lang::Value("France")}}, {WithTemperature(0)});
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(lang::Sprint(r.outputs), "map[text:Paris]");
  ASSERT_EQ(model->prompts.size(), 1u);
  EXPECT_EQ(model->prompts[0], "Capital of France?");
  EXPECT_EQ(model->options[0].Temperature, 0);
  // The chain's handler gets the chain events; streamed pieces reach a
  // handler only when the call's options name one.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"chain start map[country:France]", "chain end map[text:Paris]"}));
  rec->events.clear();
  // Now the same recorder is both the chain's handler and the call's, so the stream event appears
  // between start and end.
  ASSERT_FALSE(chains::Call(kLLMCtx, *chain, {{"country", lang::Value("Peru")}}, {WithCallback(rec)}).err);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"chain start map[country:Peru]", "stream   Paris \n",
                                                   "chain end map[text:Paris]"}));
}

// Call reports the key that is absent, while Run fails earlier on the count: the no-op memory
// supplies neither "a" nor "b", so two inputs stay open.
TEST(LLMChainTest, MissingVariableFailsBeforeTheModel) {
  auto model = std::make_shared<FakeModel>("x");
  auto chain = NewLLMChain(model, Prompt("{{.a}} {{.b}}", {"a", "b"}));
  CallResult r = chains::Call(kLLMCtx, *chain, {{"a", lang::Value("1")}}, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "invalid input values: missing key in input values: b");
  auto run = chains::Run(kLLMCtx, *chain, lang::Value("1"), {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), ErrMultipleInputsInRun());
  // Covers both attempts above, as they share the model.
  EXPECT_TRUE(model->prompts.empty());
}

TEST(LLMChainTest, PromptAndModelErrorsPassThrough) {
  // Static because a local class cannot use an automatic variable of the enclosing function.
  static const lang::error kDown = lang::NewError("model down");
  class FailingModel : public FakeModel {
   public:
    FailingModel() : FakeModel("") {}
    lang::Result<llms::ContentResponse> GenerateContent(const lang::Context&, const std::vector<llms::MessageContent>&,
                                                        const std::vector<llms::CallOption>&) override {
      return lang::Fail(kDown);
    }
  };
  auto failing = NewLLMChain(std::make_shared<FailingModel>(), Prompt("{{.a}}", {"a"}));
  // Compared directly and not with lang::Is, so the model's error must arrive unwrapped.
  EXPECT_EQ(chains::Call(kLLMCtx, *failing, {{"a", lang::Value("x")}}, {}).err, kDown);

  // A prompt that refers to a value the input keys do not name fails in the template.
  auto bad_prompt = NewLLMChain(std::make_shared<FakeModel>("x"), Prompt("{{.other}}", {"a"}));
  CallResult r = chains::Call(kLLMCtx, *bad_prompt, {{"a", lang::Value("x")}}, {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Error().starts_with("template execution failure: ")) << r.err.Error();
}

// Run accepts this prompt with two variables because the buffer supplies "history", leaving
// "input" as the only open one.
TEST(LLMChainTest, ConversationMemoryFillsTheHistoryAndKeepsTheTurn) {
  auto model = std::make_shared<FakeModel>("fine");
  auto chain = NewLLMChain(model, Prompt("{{.history}}|{{.input}}", {"history", "input"}));
  auto buffer = memory::NewConversationBuffer();
  // Replaces the no-op memory before the first call; the local pointer is kept to read the buffer
  // at the end.
  chain->Memory = buffer;
  auto first = chains::Run(kLLMCtx, *chain, lang::Value("hi"), {});
  ASSERT_TRUE(first) << first.error().Error();
  auto second = chains::Run(kLLMCtx, *chain, lang::Value("how are you"), {});
  ASSERT_TRUE(second) << second.error().Error();
  ASSERT_EQ(model->prompts.size(), 2u);
  // Nothing has been saved yet, so the history before the bar is empty.
  EXPECT_EQ(model->prompts[0], "|hi");
  // The first turn was saved after its call, so it is part of the second prompt, while the new
  // question appears only after the bar.
  EXPECT_EQ(model->prompts[1], "Human: hi\nAI: fine|how are you");
  EXPECT_EQ(buffer->LoadMemoryVariables(kLLMCtx, {})->at("history").AsString(),
            "Human: hi\nAI: fine\nHuman: how are you\nAI: fine");
}

// The OpenAI-compatible model against the stand-in LLM server.
class LLMChainStandinTest : public llms::llmtesting::StandinSuite {
 protected:
  static std::shared_ptr<llms::Model> Model() {
    auto m = llms::openai::New({llms::openai::WithToken("sk-test"), llms::openai::WithModel("gpt-4o"),
                                llms::openai::WithBaseURL(llm_->url() + "/v1")});
    EXPECT_TRUE(m) << m.error().Error();
    // New hands back the model by value, and the chain needs shared ownership, so it is moved into
    // a shared pointer.
    return std::make_shared<llms::openai::LLM>(std::move(*m));
  }
};

TEST_F(LLMChainStandinTest, AnswersTheTrimmedText) {
  // In the raw string, \\? is JSON for the regular expression \?, a literal question mark. The
  // anchors make the rule match the whole prompt, so extra text around it would get no "Paris".
  llm_->Script(R"({"rules":[{"match":{"prompt":"^Capital of France\\?$"},"reply":{"content":"  Paris\n"}}]})");
  auto chain = NewLLMChain(Model(), Prompt("Capital of {{.country}}?", {"country"}));
  CallResult r = chains::Call(kLLMCtx, *chain, {{"country", lang::Value("France")}}, {WithTemperature(0)});
  ASSERT_FALSE(r.err) << r.err.Error();
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs.at("text").AsString(), "Paris");
  lang::Value log = llm_->Requests();
  ASSERT_EQ(log.Size(), 1u);
  const lang::Value& body = *log.AsList()[0].Find("body");
  // A temperature of 0 must be present in the request body, since the set flag and not the value
  // decides whether it is passed on.
  EXPECT_EQ(body.Find("temperature")->AsFloat(), 0);
  EXPECT_EQ(lang::Sprint(*body.Find("messages")), "[map[content:Capital of France? role:user]]");
}

TEST_F(LLMChainStandinTest, MissingVariableNeverReachesTheModel) {
  auto rec = std::make_shared<Recorder>();
  auto chain = NewLLMChain(Model(), Prompt("Capital of {{.country}}?", {"country"}), {WithCallback(rec)});
  // The value comes under the wrong key, so "country" counts as missing although the map is not
  // empty.
  CallResult r = chains::Call(kLLMCtx, *chain, {{"city", lang::Value("Lyon")}}, {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(lang::Is(r.err, ErrInvalidInputValues()));
  EXPECT_TRUE(lang::Is(r.err, ErrMissingInputValues()));
  EXPECT_TRUE(r.err.Error().ends_with(": country")) << r.err.Error();
  // The start event comes before the input check and shows the caller's map as given; the error
  // event then carries the full wrapped text.
  EXPECT_EQ(rec->events, (std::vector<std::string>{
                             "chain start map[city:Lyon]",
                             "chain error invalid input values: missing key in input values: country"}));
  EXPECT_EQ(llm_->Requests().Size(), 0u);
}

}  // namespace
}  // namespace quillmesh::chains
