// File: tags.h
// The options of a record member's `config` tag: `config:"key,inline"`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "framework/lib/cfgtree/options.h"

namespace framework::lib::cfgtree {

struct tagOptions {
  bool squash = false;  // "inline" or "squash": the member's keys sit at the record's level
  bool ignore = false;  // "ignore": the member takes no part
  configHandling cfgHandling = cfgDefaultHandling;  // "merge", "replace", "append", "prepend"
};

// Splits a tag text at ","; the first piece is the key, taken as written, and
// the other pieces are compared exactly with the option words (the last
// handling word wins; unknown words are ignored).
std::pair<std::string, tagOptions> parseTags(std::string_view tag);
// The tag key, or the member name in lower case when the key is empty.
std::string fieldName(std::string_view tagName, std::string_view memberName);

}  // namespace framework::lib::cfgtree
