// File: log_handler.h
// LogHandler: the callbacks handler that logs what a tool agent's model,
// chain and tool calls do, at trace level (chain starts and ends at debug),
// with multi-line values put on one line.
//
//   auto handler = std::make_shared<LogHandler>();
//   llm->CallbacksHandler = handler;
//
// Keeps no state of its own; may be shared by the calls of one agent run.
// CustomWriteFunc, when set, must be callable from those calls' threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "quillmesh/callbacks/handler.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;
namespace callbacks = quillmesh::callbacks;
namespace llms = quillmesh::llms;
namespace schema = quillmesh::schema;

class LogHandler final : public callbacks::Handler {
 public:
  // Receives each streamed chunk when set.
  std::function<void(std::string_view)> CustomWriteFunc;

  void HandleAgentAction(const lang::Context& ctx, const schema::AgentAction& action) override;
  void HandleAgentFinish(const lang::Context& ctx, const schema::AgentFinish& finish) override;
  void HandleChainEnd(const lang::Context& ctx, const std::map<std::string, lang::Value>& outputs) override;
  void HandleChainError(const lang::Context& ctx, const lang::error& err) override;
  void HandleChainStart(const lang::Context& ctx, const std::map<std::string, lang::Value>& inputs) override;
  void HandleLLMError(const lang::Context& ctx, const lang::error& err) override;
  void HandleLLMGenerateContentEnd(const lang::Context& ctx, const llms::ContentResponse& res) override;
  void HandleLLMGenerateContentStart(const lang::Context& ctx,
                                     const std::vector<llms::MessageContent>& messages) override;
  void HandleLLMStart(const lang::Context& ctx, const std::vector<std::string>& prompts) override;
  void HandleRetrieverEnd(const lang::Context& ctx, std::string_view query,
                          const std::vector<schema::Document>& documents) override;
  void HandleRetrieverStart(const lang::Context& ctx, std::string_view query) override;
  void HandleStreamingFunc(const lang::Context& ctx, std::string_view chunk) override;
  void HandleText(const lang::Context& ctx, std::string_view text) override;
  void HandleToolEnd(const lang::Context& ctx, std::string_view output) override;
  void HandleToolError(const lang::Context& ctx, const lang::error& err) override;
  void HandleToolStart(const lang::Context& ctx, std::string_view input) override;
};

// The text with every line feed replaced by a blank.
std::string OneLine(std::string_view text);
// "\"key\" : \"value\", " per entry in map order, keys and values on one line.
std::string FormatChainValues(const std::map<std::string, lang::Value>& values);

}  // namespace modules::assistant::llmchain
