// File: styleinput.h
// What a style input names: nothing, a CSS file, CSS text or a style name.
//
//   auto [kind, value] = Classify("./my.css", "", true);   // Kind::FilePath
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pressleaf::styleinput {

enum class Kind { None, FilePath, CSSText, Name };

// The input, or `fallback` when it is empty: a path when it holds "/" or a
// backslash, CSS text when allowed and it holds "{", a name otherwise.
std::pair<Kind, std::string> Classify(std::string_view input, std::string_view fallback, bool allowCSS);

}  // namespace pressleaf::styleinput
