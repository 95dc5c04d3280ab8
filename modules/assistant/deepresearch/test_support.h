// File: test_support.h
// Test-only: a model that answers by prompt prefix and keeps the prompts,
// and a sender that keeps the chunks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/chat.h"
#include "quillmesh/llms/model.h"

namespace modules::assistant::deepresearch::testsupport {

namespace lang = framework::core::lang;
namespace llms = quillmesh::llms;

// Test doubles that stand in for the model and the message sender, so a run can be checked without
// a real provider. Both entry points of the model end in GenerateContent, which joins the text
// parts of its messages into one prompt, records it and answers from the rule list. The sender
// keeps type and text as pairs in arrival order, for a test to compare afterwards.
class ScriptedModel : public llms::Model {
 public:
  // First rule whose prefix starts the prompt wins; an error text fails.
  struct Rule {
    // An empty prefix matches any prompt, so such a rule works as a catch-all and belongs last.
    std::string prefix;
    std::string answer;
    bool fail = false;
  };
  explicit ScriptedModel(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                 const std::vector<llms::CallOption>& options) override {
    return llms::GenerateFromSinglePrompt(ctx, *this, prompt, options);
  }
  lang::Result<llms::ContentResponse> GenerateContent(const lang::Context&,
                                                      const std::vector<llms::MessageContent>& messages,
                                                      const std::vector<llms::CallOption>&) override {
    std::string prompt;
    for (const auto& m : messages) {
      for (const auto& part : m.Parts) {
        if (const auto* t = std::get_if<llms::TextContent>(&part)) prompt += t->Text;
      }
    }
    // Recorded before the rules are tried, so a prompt that fails or matches nothing is kept too.
    prompts.push_back(prompt);
    for (const Rule& r : rules_) {
      if (!prompt.starts_with(r.prefix)) continue;
      if (r.fail) return lang::Fail(lang::NewError(r.answer));
      llms::ContentResponse res;
      res.Choices.push_back(llms::ContentChoice{r.answer, "stop", {}, std::nullopt, {}, ""});
      return res;
    }
    return lang::Fail(lang::NewError("no rule for prompt"));
  }
  std::vector<std::string> prompts;

 private:
  std::vector<Rule> rules_;
};

class RecordingSender : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view, std::string_view chunkType, std::string_view text,
                               int64_t) override {
    chunks.emplace_back(std::string(chunkType), std::string(text));
    return nullptr;
  }
  // Whole messages are accepted but not recorded; only SendChunkMessage adds to chunks.
  lang::error SendMessage(const core::MessageChunk&) override { return nullptr; }
  std::vector<std::pair<std::string, std::string>> chunks;
};

}  // namespace modules::assistant::deepresearch::testsupport
