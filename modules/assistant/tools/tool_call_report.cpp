/*
 * Wraps tools so that each completed call is reported, and renders such a call as Markdown. The
 * wrapper turns ordinary tool failures into observations, then hands the name, input and output to
 * a callback. formatToolCallChunk builds the visible text by fencing arguments and output and
 * indenting both under a list item.
 */
#include "modules/assistant/tools/tool_call_report.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/strings.h"

namespace modules::assistant::tools {

namespace {

namespace util = framework::core::util;

constexpr std::string_view kEmptyText = "(empty)";

}  // namespace

lang::Result<std::string> toolCallReportingTool::Call(const lang::Context& ctx, std::string_view input) {
  lang::Result<std::string> got = tool_->Call(ctx, input);
  std::string output;
  if (got) {
    output = std::move(*got);
  } else {
    // A cancelled or expired context ends the run with its own error and no report. Other failures
    // become text the model can react to.
    if (ctx.Done()) return lang::Fail(ctx.Err());
    // The toolkit's tools give no output together with a failure, so the
    // observation is the error line alone.
    output = lang::Sprintf("Error: %v", got.error());
  }
  if (onComplete_) onComplete_(tool_->Name(), std::string(input), output);
  return output;
}

quillmesh::tools::Tools wrapToolCallReporters(const quillmesh::tools::Tools& tools,
                                              const ToolCallCallback& callback) {
  quillmesh::tools::Tools out;
  out.reserve(tools.size());
  // The wrappers share ownership of the original tools, so the input list may go away first.
  for (const auto& tool : tools) out.push_back(std::make_shared<toolCallReportingTool>(tool, callback));
  return out;
}

FormattedArguments formatToolArguments(std::string_view arguments) {
  std::string trimmed = util::TrimSpaces(arguments);
  if (trimmed.empty()) return {"", std::string(kEmptyText)};
  if (lang::Result<lang::Value> parsed = lang::json::Parse(trimmed)) {
    std::string indented;
    // If writing fails, the partial text is dropped and the trimmed input is shown untagged.
    if (!lang::json::WriteIndent(indented, *parsed, "", "  ")) return {"json", std::move(indented)};
  }
  return {"", std::move(trimmed)};
}

std::string markdownCodeBlock(std::string_view tag, std::string_view text) {
  // The fence grows until the text does not contain it: text with three backticks gets a fence of
  // four, so it cannot close the block early.
  std::string fence = "```";
  while (text.find(fence) != std::string_view::npos) fence += '`';
  std::string out = fence;
  out += tag;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

// Two spaces keep the block inside the "* " list item. Empty lines are indented too: "a\n" becomes
// "  a\n  ".
std::string indentMarkdownBlock(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out += "  ";
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string formatToolCallChunk(std::string_view name, std::string_view arguments, std::string_view output) {
  FormattedArguments args = formatToolArguments(arguments);
  std::string shownOutput = util::TrimSpaces(output);
  if (shownOutput.empty()) shownOutput = kEmptyText;
  return lang::Sprintf("* %s\n\n  Arguments:\n\n%s\n\n  Output:\n\n%s", util::TrimSpaces(name),
                       indentMarkdownBlock(markdownCodeBlock(args.Tag, args.Text)),
                       indentMarkdownBlock(markdownCodeBlock("", shownOutput)));
}

}  // namespace modules::assistant::tools
