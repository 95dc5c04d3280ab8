/*
 * Turns a member's tag text into its key and option flags, and picks the name under which the
 * member is looked up.
 */
#include "framework/lib/cfgtree/tags.h"

namespace framework::lib::cfgtree {

std::pair<std::string, tagOptions> parseTags(std::string_view tag) {
  tagOptions opts;
  size_t comma = tag.find(',');
  // With no comma, find gives npos, so substr takes the whole text and the loop is skipped.
  // "a,inline" gives the key "a" and squash.
  std::string key(tag.substr(0, comma));
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view word = tag.substr(0, comma);
    if (word == "squash" || word == "inline") {
      opts.squash = true;
    } else if (word == "ignore") {
      opts.ignore = true;
    } else if (word == "merge") {
      opts.cfgHandling = cfgMergeValues;
    } else if (word == "replace") {
      opts.cfgHandling = cfgReplaceValue;
    } else if (word == "append") {
      opts.cfgHandling = cfgArrAppend;
    } else if (word == "prepend") {
      opts.cfgHandling = cfgArrPrepend;
    }
  }
  return {std::move(key), opts};
}

std::string fieldName(std::string_view tagName, std::string_view memberName) {
  if (!tagName.empty()) return std::string(tagName);
  std::string out(memberName);
  for (char& c : out) {
    // Changes ASCII letters alone, whatever the locale: "MaxSize" becomes "maxsize".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace framework::lib::cfgtree
