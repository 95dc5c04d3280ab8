/*
 * Exercises Call, Run, Predict and GetLLMCallOptions against in-process fakes. FakeChain and
 * FakeMemory log the values they are handed and give back what a test sets, and Recorder logs
 * handler events as text, so a test can compare what the chain, the memory and the handler each
 * saw. The table tests build fresh fakes for each case and let the case's setup function change
 * them before the runner is called. Whether the chain's log is empty tells a check made before the
 * chain ran from one made after it.
 */
#include "quillmesh/chains/chains.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/core/lang/format.h"
#include "quillmesh/chains/llm_chain.h"
#include "quillmesh/chains/test_support.h"
#include "quillmesh/memory/memory.h"

namespace quillmesh::chains {
namespace {

using testsupport::Recorder;

const lang::Context kCtx;

// A memory with fixed variables that records what it is asked to save.
class FakeMemory : public schema::Memory {
 public:
  // Doubles as the list of names that MemoryVariables reports, so the names and the loaded values
  // cannot drift apart.
  Values vars;
  lang::error load_error;
  lang::error save_error;
  std::vector<std::pair<Values, Values>> saved;

  lang::error Clear(const lang::Context&) override { return nullptr; }
  std::string GetMemoryKey(const lang::Context&) const override { return ""; }
  // A set load_error takes precedence over vars, so a case can make loading fail without clearing
  // them.
  lang::Result<Values> LoadMemoryVariables(const lang::Context&, const Values&) override {
    if (load_error) return lang::Fail(load_error);
    return vars;
  }
  std::vector<std::string> MemoryVariables(const lang::Context&) const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : vars) keys.push_back(k);
    return keys;
  }
  // The turn is recorded before save_error is returned, so a failing save still shows up in saved;
  // the save error case in Failures counts on this.
  lang::error SaveContext(const lang::Context&, const Values& in, const Values& out) override {
    saved.emplace_back(in, out);
    return save_error;
  }
};

// A chain whose keys, memory, handler and answer a test sets.
class FakeChain : public Chain, public callbacks::HandlerHaver {
 public:
  std::vector<std::string> inputs{"in"};
  std::vector<std::string> outputs{"out"};
  std::shared_ptr<schema::Memory> memory = memory::NewSimple();
  std::shared_ptr<callbacks::Handler> handler;
  // Answers with the first value in key order, not with the value of "in". With {history: h, in:
  // x} the text is "got h", because "history" sorts before "in". The map must not be empty when
  // this default runs, as begin() is dereferenced.
  std::function<CallResult(const Values&)> answer = [](const Values& v) {
    return CallResult{{{"out", lang::Value("got " + lang::Sprint(v.begin()->second))}}, nullptr};
  };
  std::vector<Values> calls;

  // Logs the values before answering, so a run that ends in an error is counted too, and an empty
  // calls means the chain was never reached.
  CallResult Call(const lang::Context&, const Values& values, const std::vector<ChainCallOption>&) override {
    calls.push_back(values);
    return answer(values);
  }
  std::vector<std::string> GetInputKeys() const override { return inputs; }
  std::shared_ptr<schema::Memory> GetMemory() const override { return memory; }
  std::vector<std::string> GetOutputKeys() const override { return outputs; }
  std::shared_ptr<callbacks::Handler> GetCallbackHandler() const override { return handler; }
};

// The memory holds "in" as well, so the key collides with the caller's. The chain must get the
// memory's value, while the start event and the saved turn must show the caller's.
TEST(CallTest, MemoryValuesWinButTheCallerSeesItsOwn) {
  FakeChain chain;
  auto mem = std::make_shared<FakeMemory>();
  mem->vars = {{"in", lang::Value("from memory")}, {"history", lang::Value("h")}};
  chain.memory = mem;
  auto rec = std::make_shared<Recorder>();
  chain.handler = rec;
  CallResult r = chains::Call(kCtx, chain, {{"in", lang::Value("from caller")}}, {});
  ASSERT_FALSE(r.err);
  ASSERT_EQ(chain.calls.size(), 1u);
  // Sprint writes map keys in sorted order, which makes the text comparable.
  EXPECT_EQ(lang::Sprint(chain.calls[0]), "map[history:h in:from memory]");
  // The output is "got h" and not "got from memory" because FakeChain answers with the first key,
  // here "history".
  EXPECT_EQ(rec->events, (std::vector<std::string>{"chain start map[in:from caller]", "chain end map[out:got h]"}));
  ASSERT_EQ(mem->saved.size(), 1u);
  EXPECT_EQ(lang::Sprint(mem->saved[0].first), "map[in:from caller]");
  EXPECT_EQ(lang::Sprint(mem->saved[0].second), "map[out:got h]");
}

TEST(CallTest, Failures) {
  // These are static so that the captureless lambdas in the table can name them, and so that each
  // is one object that lang::Is can recognise by identity.
  static const lang::error kChainFailed = lang::NewError("chain failed");
  static const lang::error kLoadFailed = lang::NewError("load failed");
  static const lang::error kSaveFailed = lang::NewError("save failed");
  struct Case {
    const char* name;
    std::function<void(FakeChain&, FakeMemory&)> setup;
    Values inputs;
    std::string error;
    // Errors that r.err must match through any wrapping; a missing input key must match two of
    // them at once.
    std::vector<const lang::error*> is;
    std::vector<std::string> events;
    // called says whether the chain itself ran, saved whether the memory was asked to keep the
    // turn. They differ when the chain ran and the call then failed.
    bool called, saved;
    // Checked for failing cases too, because outputs can come with an error: a missing output key
    // still returns "map[out:got x]".
    const char* outputs;
  };
  // The cases follow the order of the steps in Call. A load error comes before the start event and
  // so leaves no events, a missing input gives start and error without running the chain, and a
  // save error comes after the end event, so no error event follows it. A null input value passes
  // because only the presence of the key is checked.
  const Case cases[] = {
      {"missing input key", [](FakeChain& c, FakeMemory&) { c.inputs = {"in", "q"}; }, {{"in", lang::Value(1)}},
       "invalid input values: missing key in input values: q", {&ErrInvalidInputValues(), &ErrMissingInputValues()},
       {"chain start map[in:1]", "chain error invalid input values: missing key in input values: q"}, false, false,
       "map[]"},
      {"input of any type counts", [](FakeChain&, FakeMemory&) {}, {{"in", lang::Value()}}, "", {},
       {"chain start map[in:<nil>]", "chain end map[out:got <nil>]"}, true, true, "map[out:got <nil>]"},
      {"missing output key", [](FakeChain& c, FakeMemory&) { c.outputs = {"out", "extra"}; },
       {{"in", lang::Value("x")}}, "missing key in output values: extra", {&ErrMissingOutputValues()},
       {"chain start map[in:x]", "chain error missing key in output values: extra"}, true, false, "map[out:got x]"},
      {"the chain's error passes with its outputs",
       [](FakeChain& c, FakeMemory&) {
         c.answer = [](const Values&) { return CallResult{{{"partial", lang::Value(1)}}, kChainFailed}; };
       },
       {{"in", lang::Value("x")}}, "chain failed", {&kChainFailed},
       {"chain start map[in:x]", "chain error chain failed"}, true, false, "map[partial:1]"},
      {"memory load error raises nothing", [](FakeChain&, FakeMemory& m) { m.load_error = kLoadFailed; },
       {{"in", lang::Value("x")}}, "load failed", {&kLoadFailed}, {}, false, false, "map[]"},
      {"save error comes with the outputs", [](FakeChain&, FakeMemory& m) { m.save_error = kSaveFailed; },
       {{"in", lang::Value("x")}}, "save failed", {&kSaveFailed}, {"chain start map[in:x]", "chain end map[out:got x]"},
       true, true, "map[out:got x]"},
  };
  for (const Case& c : cases) {
    FakeChain chain;
    auto mem = std::make_shared<FakeMemory>();
    chain.memory = mem;
    auto rec = std::make_shared<Recorder>();
    chain.handler = rec;
    // Runs after the memory and handler are attached and gets the same memory object the chain
    // holds, so its changes take effect in the call below.
    c.setup(chain, *mem);
    CallResult r = chains::Call(kCtx, chain, c.inputs, {});
    EXPECT_EQ(r.err ? r.err.Error() : "", c.error) << c.name;
    for (const lang::error* e : c.is) EXPECT_TRUE(lang::Is(r.err, *e)) << c.name;
    EXPECT_EQ(rec->events, c.events) << c.name;
    EXPECT_EQ(!chain.calls.empty(), c.called) << c.name;
    EXPECT_EQ(!mem->saved.empty(), c.saved) << c.name;
    EXPECT_EQ(lang::Sprint(r.outputs), c.outputs) << c.name;
  }
}

// Plain does not derive from HandlerHaver, so Call has no handler to send events to and must still
// succeed. It also covers a chain without input keys that is called with no inputs.
TEST(CallTest, ChainWithoutHandlerRaisesNothing) {
  class Plain : public Chain {
   public:
    CallResult Call(const lang::Context&, const Values&, const std::vector<ChainCallOption>&) override {
      return {{{"out", lang::Value("ok")}}, nullptr};
    }
    std::vector<std::string> GetInputKeys() const override { return {}; }
    std::shared_ptr<schema::Memory> GetMemory() const override { return memory::NewSimple(); }
    std::vector<std::string> GetOutputKeys() const override { return {"out"}; }
  } plain;
  CallResult r = chains::Call(kCtx, plain, {}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(lang::Sprint(r.outputs), "map[out:ok]");
}

TEST(RunTest, Table) {
  struct Case {
    const char* name;
    std::function<void(FakeChain&)> setup;
    std::string want;  // the text or the error text
    // False for the cases that Run must turn down from the key counts alone, true where the
    // failure shows only in the outputs.
    bool called;
  };
  const Case cases[] = {
      {"one input one output", [](FakeChain&) {}, "got hi", true},
      {"memory supplies the other input",
       [](FakeChain& c) {
         // Two keys are needed, but the memory supplies "history", which leaves "in" as the one
         // place for Run's input: "hi" goes there and the answer is "h+hi".
         c.inputs = {"history", "in"};
         auto m = std::make_shared<FakeMemory>();
         m->vars = {{"history", lang::Value("h")}};
         c.memory = m;
         // Reads both values by name, since the default answer would show only the first one.
         c.answer = [](const Values& v) {
           return CallResult{{{"out", lang::Value(lang::Sprint(v.at("history")) + "+" + lang::Sprint(v.at("in")))}},
                             nullptr};
         };
       },
       "h+hi", true},
      {"only input supplied by memory",
       [](FakeChain& c) {
         // Here the memory covers the only key, so no input is left for the caller's value. Zero
         // open inputs give the same error as two, as the "no input" case shows as well.
         auto m = std::make_shared<FakeMemory>();
         m->vars = {{"in", lang::Value("h")}};
         c.memory = m;
       },
       "run not supported in chain with more then one expected input", false},
      {"two inputs", [](FakeChain& c) { c.inputs = {"a", "b"}; },
       "run not supported in chain with more then one expected input", false},
      {"no input", [](FakeChain& c) { c.inputs = {}; }, "run not supported in chain with more then one expected input",
       false},
      {"two outputs", [](FakeChain& c) { c.outputs = {"a", "b"}; },
       "run not supported in chain with more then one expected output", false},
      {"output not a text",
       [](FakeChain& c) { c.answer = [](const Values&) { return CallResult{{{"out", lang::Value(5)}}, nullptr}; }; },
       "run not supported in chain that returns value that is not string", true},
      {"a failed call returns its error", [](FakeChain& c) { c.outputs = {"missing"}; },
       "missing key in output values: missing", true},
  };
  for (const Case& c : cases) {
    FakeChain chain;
    c.setup(chain);
    auto r = chains::Run(kCtx, chain, lang::Value("hi"), {});
    // One column serves both outcomes: the text on success, the error's text otherwise.
    EXPECT_EQ(r ? *r : r.error().Error(), c.want) << c.name;
    EXPECT_EQ(!chain.calls.empty(), c.called) << c.name;
  }
}

// Unlike Run, Predict looks at the outputs only after the call, so the chain must have run exactly
// once in the failing cases too.
TEST(PredictTest, ChecksAfterTheChainRan) {
  struct Case {
    const char* name;
    std::function<void(FakeChain&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"text", [](FakeChain&) {}, "got x"},
      {"two outputs",
       [](FakeChain& c) {
         // Both declared keys must really be returned; otherwise Call would fail with a missing
         // output key before Predict gets to count the outputs.
         c.outputs = {"out", "more"};
         c.answer = [](const Values&) {
           return CallResult{{{"out", lang::Value("a")}, {"more", lang::Value("b")}}, nullptr};
         };
       },
       "predict is not supported with a chain that returns multiple values"},
      {"not a text",
       [](FakeChain& c) { c.answer = [](const Values&) { return CallResult{{{"out", lang::Value(true)}}, nullptr}; }; },
       "predict is not supported with a chain that does not return a string"},
  };
  for (const Case& c : cases) {
    FakeChain chain;
    c.setup(chain);
    auto r = chains::Predict(kCtx, chain, {{"in", lang::Value("x")}}, {});
    EXPECT_EQ(r ? *r : r.error().Error(), c.want) << c.name;
    EXPECT_EQ(chain.calls.size(), 1u) << c.name;
  }
}

TEST(GetLLMCallOptionsTest, FlagsDecide) {
  struct Case {
    const char* name;
    std::vector<ChainCallOption> options;
    // Includes the streaming callback that is always added, so no options give 1 and a single set
    // field gives 2.
    size_t count;
    std::function<void(const llms::CallOptions&)> check;
  };
  // Giving WithMaxTokens twice still counts 2 and not 3: both write the same field of one record,
  // and the record is translated once at the end.
  const Case cases[] = {
      {"none: only the (empty) streaming callback", {}, 1,
       [](const llms::CallOptions& o) { EXPECT_FALSE(o.StreamingFunc); }},
      {"temperature 0 is still passed", {WithTemperature(0)}, 2,
       [](const llms::CallOptions& o) { EXPECT_EQ(o.Temperature, 0); }},
      {"later option wins", {WithMaxTokens(1), WithMaxTokens(2)}, 2,
       [](const llms::CallOptions& o) { EXPECT_EQ(o.MaxTokens, 2); }},
      {"stop words and max tokens", {WithStopWords({"\nObservation:"}), WithMaxTokens(0)}, 3,
       [](const llms::CallOptions& o) {
         EXPECT_EQ(o.StopWords, std::vector<std::string>{"\nObservation:"});
         EXPECT_EQ(o.MaxTokens, 0);
       }},
  };
  for (const Case& c : cases) {
    std::vector<llms::CallOption> got = GetLLMCallOptions(c.options);
    EXPECT_EQ(got.size(), c.count) << c.name;
    // Applied over other settings, so a flag-set zero visibly overrides them.
    llms::CallOptions o;
    o.Temperature = 0.7;
    o.MaxTokens = 99;
    for (const auto& opt : got) opt(o);
    // With the streaming callback alone, nothing may touch the temperature, so the 0.7 set above
    // has to survive.
    if (c.count == 1) {
      EXPECT_EQ(o.Temperature, 0.7) << c.name;
    }
    c.check(o);
  }
}

TEST(GetLLMCallOptionsTest, StreamingGoesToTheHandlerOrTheCallback) {
  auto rec = std::make_shared<Recorder>();
  std::vector<llms::CallOption> only_handler = GetLLMCallOptions({WithCallback(rec)});
  ASSERT_EQ(only_handler.size(), 1u);
  llms::CallOptions o = llms::ApplyCallOptions(only_handler);
  ASSERT_TRUE(o.StreamingFunc);
  // No error comes back from the handler's callback, which is how a streaming function lets the
  // stream go on.
  EXPECT_FALSE(o.StreamingFunc(kCtx, "chunk"));
  EXPECT_EQ(rec->events, std::vector<std::string>{"stream chunk"});

  std::vector<std::string> seen;
  // The chunk is copied into a string because the view need not outlive the call; seen is captured
  // by reference and outlives the callbacks that use it.
  llms::StreamingFunc mine = [&seen](const lang::Context&, std::string_view c) -> lang::error {
    seen.emplace_back(c);
    return nullptr;
  };
  // Both orders are tried, since an explicit streaming function must win over the handler
  // whichever option comes first.
  for (auto opts : {std::vector<ChainCallOption>{WithStreamingFunc(mine), WithCallback(rec)},
                    std::vector<ChainCallOption>{WithCallback(rec), WithStreamingFunc(mine)}}) {
    llms::CallOptions both = llms::ApplyCallOptions(GetLLMCallOptions(opts));
    EXPECT_FALSE(both.StreamingFunc(kCtx, "x"));
  }
  // One "x" from each order went to the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "x"}));
  // Still only the "stream chunk" event from the first half, so the handler got nothing while a
  // callback was given.
  EXPECT_EQ(rec->events.size(), 1u);
}

}  // namespace
}  // namespace quillmesh::chains
