/*
 * Runs the calculator on good and bad expressions and compares both the output text and the events
 * raised. ToolEvents writes each event as one string, so a single vector comparison covers their
 * kind, order and content.
 */
#include "quillmesh/tools/calculator.h"

#include <gtest/gtest.h>

#include "quillmesh/llms/llmtesting/recording_handler.h"

namespace quillmesh::tools {
namespace {

// Notes the tool events, the only ones a tool raises.
class ToolEvents : public llms::llmtesting::RecordingHandler {
 public:
  void HandleToolStart(const lang::Context&, std::string_view in) override { events.push_back("start " + std::string(in)); }
  void HandleToolEnd(const lang::Context&, std::string_view out) override { events.push_back("end " + std::string(out)); }
  // Recorded although no case expects it, so that an unexpected error event would break the
  // comparison.
  void HandleToolError(const lang::Context&, const lang::error& e) override { events.push_back("error " + e.Error()); }
};

TEST(CalculatorTest, OutputsAndEvents) {
  struct {
    const char* input;
    const char* want;
    std::vector<std::string> events;
  } cases[] = {
      {"2 + 2", "4", {"start 2 + 2", "end 4"}},
      {"sqrt(16) * 3", "12.0", {"start sqrt(16) * 3", "end 12.0"}},
      // A failed evaluation is the output, and raises no end event.
      {"math.sqrt(16)", "error from evaluator: input:1:1: undefined: math", {"start math.sqrt(16)"}},
  };
  for (const auto& c : cases) {
    // A new calculator and handler for each case keep events from carrying over.
    Calculator calc;
    auto handler = std::make_shared<ToolEvents>();
    calc.CallbacksHandler = handler;
    auto out = calc.Call(lang::Background(), c.input);
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(*out, c.want);
    EXPECT_EQ(handler->events, c.events) << c.input;
  }
  // No handler is set here, so Call must also work with a null one; a comparison gives Starlark's
  // "True", not a number.
  EXPECT_EQ(*Calculator{}.Call(lang::Background(), "pi > 3"), "True");
}

}  // namespace
}  // namespace quillmesh::tools
