// File: output_parser.h
// Output parsers turn a model's answer text into a value, and the simple
// parser that LLM chains use unless told otherwise.
//
//   outputparser::Simple parser = outputparser::NewSimple();
//   auto v = parser.Parse("  hello \n");   // the text "hello"
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/chat_messages.h"

namespace quillmesh::outputparser {

namespace lang = framework::core::lang;

// Implementations keep no state between calls and may be shared by threads.
class OutputParser {
 public:
  virtual ~OutputParser() = default;
  // Text to put in a prompt so the model answers in the parsed form.
  virtual std::string GetFormatInstructions() const = 0;
  virtual lang::Result<lang::Value> Parse(std::string_view text) const = 0;
  // Parse with the prompt that produced the text at hand.
  virtual lang::Result<lang::Value> ParseWithPrompt(std::string_view text, const llms::PromptValue& prompt) const = 0;
  virtual std::string Type() const = 0;
};

// The answer with leading and trailing white space removed, as a text value;
// never fails. Type "simple_parser"; no format instructions.
class Simple : public OutputParser {
 public:
  std::string GetFormatInstructions() const override { return ""; }
  lang::Result<lang::Value> Parse(std::string_view text) const override;
  lang::Result<lang::Value> ParseWithPrompt(std::string_view text, const llms::PromptValue& prompt) const override;
  std::string Type() const override { return "simple_parser"; }
};

Simple NewSimple();

}  // namespace quillmesh::outputparser
