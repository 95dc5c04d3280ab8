/*
 * Pins the exact text of a tool-call report and the behaviour of the wrapper that hands calls to a
 * callback. The table tests go from the inside out: fence, indentation, argument formatting, then
 * the whole chunk built from them, so a failure in the last one alone points at how the parts are
 * joined. The wrapper tests put a tool with a fixed result behind wrapToolCallReporters and
 * compare what the caller gets with what the callback was given.
 */
#include "modules/assistant/tools/tool_call_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace modules::assistant::tools {
namespace {

// The fence must be longer than any run of backticks in the text, or the text would close its own
// block. For "````" the fence of three is contained, so is the one of four, and five is the first
// that is not. Two backticks do not contain the starting fence, so it stays at three.
TEST(ToolCallReport, FenceGrowsWhileTheTextHoldsIt) {
  const struct {
    const char* name;
    std::string tag;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "", "12:00", "```\n12:00\n```"},
      {"tagged", "json", "{}", "```json\n{}\n```"},
      {"two backticks stay", "", "a `` b", "```\na `` b\n```"},
      {"three backticks", "", "x ``` y", "````\nx ``` y\n````"},
      {"four backticks", "", "````", "`````\n````\n`````"},
      {"fence of a nested block", "", "```go\nf()\n```", "````\n```go\nf()\n```\n````"},
      {"empty text", "", "", "```\n\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownCodeBlock(c.tag, c.text), c.want) << c.name;
}

// A trailing line feed opens one more, empty line, which is indented too: "end\n" becomes "  end\n
// ".
TEST(ToolCallReport, IndentsEveryLine) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"one", "  one"},
      {"a\nb", "  a\n  b"},
      {"a\n\nb", "  a\n  \n  b"},
      {"", "  "},
      {"end\n", "  end\n  "},
  };
  for (const auto& c : cases) EXPECT_EQ(indentMarkdownBlock(c.text), c.want) << c.text;
}

TEST(ToolCallReport, ArgumentsAsIndentedJSONOrText) {
  const struct {
    const char* name;
    std::string in;
    std::string wantTag;
    std::string wantText;
  } cases[] = {
      {"object, keys sorted", R"({"zone":"UTC","a":1})", "json", "{\n  \"a\": 1,\n  \"zone\": \"UTC\"\n}"},
      {"nested", R"( {"q":{"b":[1,2]}} )", "json", "{\n  \"q\": {\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}"},
      {"html characters escaped", R"({"t":"<a>&"})", "json", "{\n  \"t\": \"\\u003ca\\u003e\\u0026\"\n}"},
      {"a plain JSON value", "42", "json", "42"},
      {"empty object", "{}", "json", "{}"},
      {"not JSON", "  what time is it  ", "", "what time is it"},
      {"broken JSON", R"({"a":)", "", R"({"a":)"},
      {"empty", "", "", "(empty)"},
      {"blank", " \n\t ", "", "(empty)"},
  };
  for (const auto& c : cases) {
    FormattedArguments got = formatToolArguments(c.in);
    EXPECT_EQ(got.Tag, c.wantTag) << c.name;
    EXPECT_EQ(got.Text, c.wantText) << c.name;
  }
}

// The two blanks keep both blocks inside the "* " list item; without them Markdown would end the
// item before the fence.
TEST(ToolCallReport, WholeReport) {
  EXPECT_EQ(formatToolCallChunk("get_time", R"({"zone":"UTC"})", "12:00"),
            "* get_time\n\n"
            "  Arguments:\n\n"
            "  ```json\n  {\n    \"zone\": \"UTC\"\n  }\n  ```\n\n"
            "  Output:\n\n"
            "  ```\n  12:00\n  ```");
  EXPECT_EQ(formatToolCallChunk("  calc \n", "", " \n"),
            "* calc\n\n  Arguments:\n\n  ```\n  (empty)\n  ```\n\n  Output:\n\n  ```\n  (empty)\n  ```");
  // Each block picks its own fence: the arguments keep three backticks while the output, which
  // holds three, gets four.
  EXPECT_EQ(formatToolCallChunk("shell", "ls", "a ``` b\n"),
            "* shell\n\n  Arguments:\n\n  ```\n  ls\n  ```\n\n  Output:\n\n  ````\n  a ``` b\n  ````");
}

// A tool answering from a fixed result.
class FixedTool final : public quillmesh::tools::Tool {
 public:
  explicit FixedTool(lang::Result<std::string> result) : result_(std::move(result)) {}
  // Ignores the context, so an error about cancellation can only come from the wrapper.
  lang::Result<std::string> Call(const lang::Context&, std::string_view) override { return result_; }
  std::string Description() const override { return "fixed answers"; }
  std::string Name() const override { return "Fixed"; }

 private:
  lang::Result<std::string> result_;
};

TEST(ToolCallReport, ReportingToolTurnsFailuresIntoObservations) {
  struct Reported {
    std::string name, input, output;
  };
  // Cancelled before the table runs, so a case using this context starts with it already ended.
  auto [ended, cancel] = lang::WithCancel(lang::Background());
  cancel();
  const struct {
    const char* name;
    lang::Result<std::string> result;
    bool endedContext;
    // Compared untrimmed: " 12:00\n" must come through as it is. A tool that failed without output
    // gives just the error line, with no line feed before it.
    std::string wantOutput;  // the call's output, also reported
    // Empty means the call is expected to succeed. Otherwise it is the context's error, "context
    // canceled", and not the tool's own "no route".
    std::string wantErr;     // the call fails, nothing reported
  } cases[] = {
      {"success", std::string(" 12:00\n"), false, " 12:00\n", ""},
      {"failure", lang::Fail(lang::NewError("no route")), false, "Error: no route", ""},
      {"failure after the reply ended", lang::Fail(lang::NewError("no route")), true, "", "context canceled"},
      {"success after the reply ended", std::string("late"), true, "late", ""},
  };
  for (const auto& c : cases) {
    std::vector<Reported> reported;
    quillmesh::tools::Tools wrapped =
        wrapToolCallReporters({std::make_shared<FixedTool>(c.result)},
                              [&](const std::string& n, const std::string& in, const std::string& out) {
                                reported.push_back({n, in, out});
                              });
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0]->Name(), "Fixed") << c.name;
    EXPECT_EQ(wrapped[0]->Description(), "fixed answers") << c.name;
    lang::Result<std::string> got = wrapped[0]->Call(c.endedContext ? ended : lang::Background(), " {\"q\":1} ");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Error(), c.wantErr) << c.name;
      EXPECT_TRUE(reported.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.wantOutput) << c.name;
    ASSERT_EQ(reported.size(), 1u) << c.name;
    EXPECT_EQ(reported[0].name, "Fixed") << c.name;
    EXPECT_EQ(reported[0].input, " {\"q\":1} ") << c.name;
    EXPECT_EQ(reported[0].output, c.wantOutput) << c.name;
  }
}

TEST(ToolCallReport, WrapperWithoutCallbackOnlyPassesThrough) {
  // The null callback becomes an empty std::function, which throws std::bad_function_call when
  // invoked, so the wrapper has to test it before reporting.
  quillmesh::tools::Tools wrapped = wrapToolCallReporters({std::make_shared<FixedTool>(std::string("x"))}, nullptr);
  lang::Result<std::string> got = wrapped[0]->Call(lang::Background(), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
}

}  // namespace
}  // namespace modules::assistant::tools
