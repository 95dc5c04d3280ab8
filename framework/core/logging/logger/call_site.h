// File: call_site.h
// Names of a log call's site as lines and filters show them.
#pragma once

#include <string_view>

namespace framework::core::logging::logger {

// The source file's base name ("task.cpp" of "/src/core/task.cpp").
inline std::string_view FileBaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part of a function's full name after its last "." ("Run" of
// "task.(*Runner).Run").
inline std::string_view ShortFuncName(std::string_view func) {
  const size_t dot = func.find_last_of('.');
  return dot == std::string_view::npos ? func : func.substr(dot + 1);
}

}  // namespace framework::core::logging::logger
