/*
 * Turns the callbacks of an agent run into log entries. Each callback formats what it is handed
 * and returns, so starts and ends are not paired up. Chain values, agent actions, tool texts and
 * the query at retriever start go through OneLine, while model messages, replies and free text
 * keep their line feeds. The agent's finish and the generation details are written with
 * WriteConsole instead of a log macro, and streamed chunks go to CustomWriteFunc.
 */
#include "modules/assistant/llmchain/log_handler.h"

#include <cstdio>

#include "framework/core/lang/console.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace modules::assistant::llmchain {

// Changes a copy byte by byte, so the length stays the same. Multi-byte UTF-8 characters are not
// harmed, as none of them contains the line feed byte. Carriage returns stay.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// The last entry also ends in a comma and a blank, and an empty map gives an empty string. Quotes
// inside keys or values are not escaped.
std::string FormatChainValues(const std::map<std::string, lang::Value>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    out += lang::Sprintf("\"%s\" : \"%s\", ", OneLine(key), OneLine(lang::Sprint(value)));
  }
  return out;
}

void LogHandler::HandleAgentAction(const lang::Context&, const schema::AgentAction& action) {
  LOG_TRACE("Agent selected action:",
            lang::Sprintf("\"%s\" with input \"%s\"", OneLine(action.Tool), OneLine(action.ToolInput)));
}

void LogHandler::HandleAgentFinish(const lang::Context&, const schema::AgentFinish& finish) {
  lang::WriteConsole(lang::Sprintf("Agent finish: %v \n", finish));
}

void LogHandler::HandleChainEnd(const lang::Context&, const std::map<std::string, lang::Value>& outputs) {
  LOG_DEBUG("Exiting chain with outputs:", FormatChainValues(outputs));
}

// Failures are logged at trace too, so they do not show at debug level.
void LogHandler::HandleChainError(const lang::Context&, const lang::error& err) {
  LOG_TRACE("Exiting chain with error:", err);
}

void LogHandler::HandleChainStart(const lang::Context&, const std::map<std::string, lang::Value>& inputs) {
  LOG_DEBUG("Entering chain with inputs:", FormatChainValues(inputs));
}

void LogHandler::HandleLLMError(const lang::Context&, const lang::error& err) {
  LOG_TRACE("Exiting LLM with error:", err);
}

void LogHandler::HandleLLMGenerateContentEnd(const lang::Context&, const llms::ContentResponse& res) {
  LOG_TRACE("Exiting LLM with response:");
  // Empty fields are skipped: a choice that holds just a function call logs only its FuncCall
  // entry.
  for (const llms::ContentChoice& c : res.Choices) {
    if (!c.Content.empty()) LOG_TRACE("Content:", c.Content);
    if (!c.StopReason.empty()) LOG_TRACE("StopReason:", c.StopReason);
    if (!c.GenerationInfo.empty()) {
      LOG_TRACE("GenerationInfo:");
      std::string lines;
      // Keys are right-aligned to 20 columns, so values line up unless a key is longer.
      for (const auto& [key, value] : c.GenerationInfo) lines += lang::Sprintf("%20s: %v\n", key, value);
      lang::WriteConsole(lines);
    }
    if (c.FuncCall) LOG_TRACE("FuncCall: ", c.FuncCall->Name, " ", c.FuncCall->Arguments);
  }
}

void LogHandler::HandleLLMGenerateContentStart(const lang::Context&, const std::vector<llms::MessageContent>& messages) {
  LOG_TRACE("Entering LLM with messages:");
  for (const llms::MessageContent& m : messages) {
    LOG_TRACE("Role:", m.Role);
    std::string text;
    for (const llms::ContentPart& part : m.Parts) {
      // Text parts are joined with nothing between them, so "a" and "b" log as "ab". Parts of
      // other kinds are passed over.
      if (const auto* t = std::get_if<llms::TextContent>(&part)) text += t->Text;
    }
    LOG_TRACE("Text:", text);
  }
}

void LogHandler::HandleLLMStart(const lang::Context&, const std::vector<std::string>& prompts) {
  LOG_TRACE("Entering LLM with prompts:", prompts);
}

void LogHandler::HandleRetrieverEnd(const lang::Context&, std::string_view query,
                                    const std::vector<schema::Document>& documents) {
  LOG_TRACE("Exiting retriever with documents for query:", documents, query);
}

void LogHandler::HandleRetrieverStart(const lang::Context&, std::string_view query) {
  LOG_TRACE("Entering retriever with query:", OneLine(query));
}

void LogHandler::HandleStreamingFunc(const lang::Context&, std::string_view chunk) {
  // Calling an empty std::function would throw, so chunks are dropped while none is set.
  if (CustomWriteFunc) CustomWriteFunc(chunk);
}

void LogHandler::HandleText(const lang::Context&, std::string_view text) { LOG_TRACE(text); }

void LogHandler::HandleToolEnd(const lang::Context&, std::string_view output) {
  LOG_TRACE("Exiting tool with output:", OneLine(output));
}

void LogHandler::HandleToolError(const lang::Context&, const lang::error& err) {
  LOG_TRACE("Exiting tool with error:", err);
}

void LogHandler::HandleToolStart(const lang::Context&, std::string_view input) {
  LOG_TRACE("Entering tool with input:", OneLine(input));
}

}  // namespace modules::assistant::llmchain
