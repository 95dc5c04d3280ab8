// File: test_support.h
// Test-only: a callbacks handler that records the chain events it sees, and
// a model that answers a fixed text and records what it was asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "quillmesh/callbacks/handler.h"
#include "quillmesh/llms/model.h"

namespace quillmesh::chains::testsupport {

namespace lang = framework::core::lang;

// Events as "chain start map[...]", "chain error TEXT", "chain end map[...]",
// "stream CHUNK".
class Recorder : public callbacks::Handler {
 public:
  // Add appends here under the lock, but tests read the vector directly, so read it once the chain
  // has finished.
  std::vector<std::string> events;
  void HandleChainStart(const lang::Context&, const std::map<std::string, lang::Value>& in) override {
    Add("chain start " + lang::Sprintf("%v", in));
  }
  void HandleChainError(const lang::Context&, const lang::error& err) override { Add("chain error " + err.Error()); }
  void HandleChainEnd(const lang::Context&, const std::map<std::string, lang::Value>& out) override {
    Add("chain end " + lang::Sprintf("%v", out));
  }
  void HandleStreamingFunc(const lang::Context&, std::string_view chunk) override {
    // The chunk is only a view of the caller's bytes, so it is copied into a string that the event
    // list can keep.
    Add("stream " + std::string(chunk));
  }
  // The handlers from here on are empty, so agent, model, retriever, text and tool events leave no
  // trace and a test can compare `events` with the chain and stream events alone.
  void HandleAgentAction(const lang::Context&, const schema::AgentAction&) override {}
  void HandleAgentFinish(const lang::Context&, const schema::AgentFinish&) override {}
  void HandleLLMError(const lang::Context&, const lang::error&) override {}
  void HandleLLMGenerateContentEnd(const lang::Context&, const llms::ContentResponse&) override {}
  void HandleLLMGenerateContentStart(const lang::Context&, const std::vector<llms::MessageContent>&) override {}
  void HandleLLMStart(const lang::Context&, const std::vector<std::string>&) override {}
  void HandleRetrieverEnd(const lang::Context&, std::string_view, const std::vector<schema::Document>&) override {}
  void HandleRetrieverStart(const lang::Context&, std::string_view) override {}
  void HandleText(const lang::Context&, std::string_view) override {}
  void HandleToolEnd(const lang::Context&, std::string_view) override {}
  void HandleToolError(const lang::Context&, const lang::error&) override {}
  void HandleToolStart(const lang::Context&, std::string_view) override {}

 private:
  void Add(std::string e) {
    // Callbacks on several threads append one at a time; the list then shows the order in which
    // they got the lock.
    std::lock_guard l(mu_);
    events.push_back(std::move(e));
  }
  std::mutex mu_;
};

// Answers `answer` (streaming it as one chunk when asked) and keeps each
// prompt text and the options of each call.
class FakeModel : public llms::Model {
 public:
  explicit FakeModel(std::string answer) : answer_(std::move(answer)) {}
  // `prompts` and `options` grow together in GenerateContent, so the same index in both belongs to
  // the same call.
  std::vector<std::string> prompts;
  std::vector<llms::CallOptions> options;

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                 const std::vector<llms::CallOption>& opts) override {
    // Nothing is recorded here: the helper gets this model, and recording is left to
    // GenerateContent.
    return llms::GenerateFromSinglePrompt(ctx, *this, prompt, opts);
  }
  lang::Result<llms::ContentResponse> GenerateContent(const lang::Context& ctx,
                                                      const std::vector<llms::MessageContent>& messages,
                                                      const std::vector<llms::CallOption>& opts) override {
    std::string text;
    for (const auto& m : messages) {
      for (const auto& p : m.Parts) {
        // Text parts of all messages are joined with no separator, so "ab" and "cd" are kept as
        // "abcd"; parts of another kind are skipped.
        if (const auto* t = std::get_if<llms::TextContent>(&p)) text += t->Text;
      }
    }
    prompts.push_back(text);
    options.push_back(llms::ApplyCallOptions(opts));
    // The call is recorded before streaming, so one that the streaming function ends with an error
    // still shows up in `prompts` and `options`. An empty answer is streamed too, as one empty
    // chunk.
    if (options.back().StreamingFunc) {
      if (lang::error e = options.back().StreamingFunc(ctx, answer_)) return lang::Fail(e);
    }
    llms::ContentResponse r;
    // The full answer is returned as the single choice even when it has already been streamed.
    r.Choices.emplace_back().Content = answer_;
    return r;
  }

 private:
  std::string answer_;
};

}  // namespace quillmesh::chains::testsupport
