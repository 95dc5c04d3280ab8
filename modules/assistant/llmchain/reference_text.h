// The text a model reads for the records found for a reply: each record's
// values as "name: value" lines (nested members as "parent.child"), its
// title, URL, summary and content first, empty values and numeric vectors
// (embeddings) left out, records apart by a blank line. Texts stay as they
// are; any other value that is neither a record nor a list of records gives
// its %v form.
//
//   std::string text = ReferenceText(lang::Value(std::move(foundRecords)));
#pragma once

#include <string>

#include "framework/core/lang/value.h"

namespace modules::assistant::llmchain {

std::string ReferenceText(const framework::core::lang::Value& v);

}  // namespace modules::assistant::llmchain
