/*
 * Sorts a style setting into a kind by testing the text itself, with a plain name as the last
 * resort.
 */
#include "pressleaf/internal/styleinput/styleinput.h"

#include "pressleaf/internal/fileutil/fileutil.h"

namespace pressleaf::styleinput {

std::pair<Kind, std::string> Classify(std::string_view input, std::string_view fallback, bool allowCSS) {
  // The fallback passes through the same tests as a direct input; None results only when both are
  // empty.
  std::string value(input.empty() ? fallback : input);
  if (value.empty()) return {Kind::None, value};
  if (fileutil::IsFilePath(value)) return {Kind::FilePath, value};
  if (allowCSS && fileutil::IsCSS(value)) return {Kind::CSSText, value};
  return {Kind::Name, value};
}

}  // namespace pressleaf::styleinput
