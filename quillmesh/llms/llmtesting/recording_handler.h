// File: recording_handler.h
// Test-only: a callbacks handler that notes the model events it sees as
// short texts ("start 2" with the message count, "end <first choice's
// content>", "llm error <text>"), and the agent events as "action" and
// "finish"; the other events are ignored. One test thread at a time.
#pragma once

#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"

namespace quillmesh::llms::llmtesting {

class RecordingHandler : public callbacks::Handler {
 public:
  std::vector<std::string> events;

  void HandleAgentAction(const lang::Context&, const schema::AgentAction&) override { events.push_back("action"); }
  void HandleAgentFinish(const lang::Context&, const schema::AgentFinish&) override { events.push_back("finish"); }
  void HandleChainEnd(const lang::Context&, const std::map<std::string, lang::Value>&) override {}
  void HandleChainError(const lang::Context&, const lang::error&) override {}
  void HandleChainStart(const lang::Context&, const std::map<std::string, lang::Value>&) override {}
  void HandleLLMError(const lang::Context&, const lang::error& err) override {
    events.push_back("llm error " + err.Error());
  }
  void HandleLLMGenerateContentEnd(const lang::Context&, const ContentResponse& r) override {
    events.push_back("end " + (r.Choices.empty() ? std::string() : r.Choices[0].Content));
  }
  void HandleLLMGenerateContentStart(const lang::Context&, const std::vector<MessageContent>& m) override {
    events.push_back("start " + std::to_string(m.size()));
  }
  void HandleLLMStart(const lang::Context&, const std::vector<std::string>&) override {}
  void HandleRetrieverEnd(const lang::Context&, std::string_view, const std::vector<schema::Document>&) override {}
  void HandleRetrieverStart(const lang::Context&, std::string_view) override {}
  void HandleStreamingFunc(const lang::Context&, std::string_view) override {}
  void HandleText(const lang::Context&, std::string_view) override {}
  void HandleToolEnd(const lang::Context&, std::string_view) override {}
  void HandleToolError(const lang::Context&, const lang::error&) override {}
  void HandleToolStart(const lang::Context&, std::string_view) override {}
};

}  // namespace quillmesh::llms::llmtesting
