// File: picked_document.h
// The picking model's answer: the documents it chose, each with its
// identifier, title and a short reason, as a JSON array inside <JSON> tags.
//
//   auto picks = PickedDocumentFromString("<JSON>[{\"id\":\"d1\"}]</JSON>");
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;

struct PickedDocument {
  std::string ID;
  std::string Title;
  std::string Explain;
};
DECLARE_RECORD(PickedDocument);

// Strips a leading "<JSON>", then a trailing "</JSON>", then white space,
// and decodes the rest as a list; empty text is an empty list. Anything
// around the tags (text before, a line feed after) is a decode error.
lang::Result<std::vector<PickedDocument>> PickedDocumentFromString(std::string_view text);

}  // namespace modules::assistant::llmchain
