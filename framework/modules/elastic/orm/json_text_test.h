// File: json_text_test.h
// JSON texts for this package's tests: an expectation in the writer's form
// (keys sorted) so it can be written in any member order, and the text of a
// value.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"

namespace framework::modules::elastic::orm::testjson {

namespace lang = ::framework::core::lang;

inline std::string Canon(std::string_view json) {
  lang::Result<lang::Value> v = lang::json::Parse(json);
  if (!v) return "not JSON: " + std::string(json) + " (" + v.error().Error() + ")";
  std::string out;
  (void)lang::json::Write(out, *v);
  return out;
}

inline std::string JSON(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) return "error: " + err.Error();
  return out;
}

}  // namespace framework::modules::elastic::orm::testjson
