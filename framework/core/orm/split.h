// File: split.h
// Go's strings.Split for the parsers of this package: every part between
// separators, so "" gives one empty part and "a," gives "a" and "".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace framework::core::orm::internal {

inline std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, start)) {
    parts.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

}  // namespace framework::core::orm::internal
