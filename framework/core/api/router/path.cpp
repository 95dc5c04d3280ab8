/*
 * Roots the path, lets PathClean resolve its elements and then puts back the trailing slash where
 * the input calls for one.
 */
#include "framework/core/api/router/path.h"

#include "framework/core/util/url.h"

namespace framework::core::api::router {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const size_t n = p.size();
  const bool endsInDotElement = p == "." || p.ends_with("/.");
  // Decided on the input, since cleaning drops the slash: "a/" has two bytes and gives "/a", while
  // "ab/" gives "/ab/".
  const bool trailing = (n > 2 && p.back() == '/') || endsInDotElement;
  std::string out = framework::core::util::PathClean(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  if (trailing && out != "/") out.push_back('/');
  return out;
}

}  // namespace framework::core::api::router
