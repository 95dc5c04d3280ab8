// File: suggest.h
// The pure steps of the suggestions: the begins-with pattern of field-value
// suggestions and the paged field-name suggestions.
//
//   TermsIncludePattern("a.b[");   // "a\.b\[.*"
//
// Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/suggest.h"
#include "modules/document/api.h"

namespace modules::document {

// The text taken literally (every character of the engine's regular
// expressions escaped), followed by ".*".
std::string TermsIncludePattern(std::string_view text);

// The fields whose key, else field name, else label contains the query, in
// key order, from `from` up to `from + size`.
std::vector<core::Suggestion> SuggestFieldNames(const std::map<std::string, FieldMetadata>* fields,
                                                const std::string& query, int from, int size);

}  // namespace modules::document
