/*
 * Trims the model's answer and returns it as a text value; the form that takes a prompt ignores it
 * and calls Parse.
 */
#include "quillmesh/outputparser/output_parser.h"

#include "framework/core/util/strings.h"

namespace quillmesh::outputparser {

lang::Result<lang::Value> Simple::Parse(std::string_view text) const {
  return lang::Value(framework::core::util::TrimSpaces(text));
}

lang::Result<lang::Value> Simple::ParseWithPrompt(std::string_view text, const llms::PromptValue&) const {
  return Parse(text);
}

Simple NewSimple() { return Simple(); }

}  // namespace quillmesh::outputparser
