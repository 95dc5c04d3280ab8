// File: tool_call_report.h
// How the tool agent shows a tool call to the client: the Markdown report
// of one call (name, arguments as indented JSON when they parse, output, each
// in a fence long enough for its text), and the tool wrapper that hands every
// finished call to a callback and turns a tool's failure into an
// observation for the model.
//
//   quillmesh::tools::Tools wrapped = wrapToolCallReporters(tools, [&](auto& name, auto& in, auto& out) {
//     report += formatToolCallChunk(name, in, out);
//   });
//
// The functions keep no state. A toolCallReportingTool is as thread-safe as
// the tool and the callback it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmesh/tools/tool.h"

namespace modules::assistant::tools {

namespace lang = framework::core::lang;

// Called with the wrapped tool's name, the input and the output of a call.
using ToolCallCallback =
    std::function<void(const std::string& name, const std::string& input, const std::string& output)>;

// Wraps another tool; Name and Description are the wrapped tool's.
class toolCallReportingTool final : public quillmesh::tools::Tool {
 public:
  toolCallReportingTool(std::shared_ptr<quillmesh::tools::Tool> tool, ToolCallCallback onComplete)
      : tool_(std::move(tool)), onComplete_(std::move(onComplete)) {}

  // The wrapped tool's output. A failure while `ctx` is still live becomes
  // the output (what the tool gave, a line feed, "Error: %v") so the agent
  // sees it as an observation; once `ctx` has ended its error is returned
  // and nothing is reported. Whatever the callback throws goes on to the
  // caller.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override;
  std::string Description() const override { return tool_->Description(); }
  std::string Name() const override { return tool_->Name(); }

 private:
  std::shared_ptr<quillmesh::tools::Tool> tool_;
  ToolCallCallback onComplete_;  // may be empty
};

// Every tool wrapped with `callback`, in the same order.
quillmesh::tools::Tools wrapToolCallReporters(const quillmesh::tools::Tools& tools, const ToolCallCallback& callback);

// The language tag and text under which arguments are shown: "json" and
// indented JSON (keys sorted, "<>&" escaped) when the trimmed text is JSON,
// else no tag and the trimmed text; "(empty)" for nothing.
struct FormattedArguments {
  std::string Tag;
  std::string Text;
};
FormattedArguments formatToolArguments(std::string_view arguments);

// A fenced block; the fence starts at three backticks and grows by one
// while the text contains it.
std::string markdownCodeBlock(std::string_view tag, std::string_view text);

// Every line (empty ones too) indented by two blanks.
std::string indentMarkdownBlock(std::string_view text);

// "* NAME\n\n  Arguments:\n\n<block>\n\n  Output:\n\n<block>", name and
// output trimmed, an empty output shown as "(empty)".
std::string formatToolCallChunk(std::string_view name, std::string_view arguments, std::string_view output);

}  // namespace modules::assistant::tools
