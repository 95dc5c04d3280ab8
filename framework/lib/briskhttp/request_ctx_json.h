// File: request_ctx_json.h
// The JSON path reader and writer behind the "body_json" paths of the
// request context: they work on the raw JSON text without building a tree.
// A path is a list of member names; an element written "[n]" addresses the
// n-th element of an array.
//
//   auto got = internal::jsonGet(R"({"a":{"b":5}})", {"a", "b"});  // "5", Number
//   auto set = internal::jsonSet(R"({"a":1})", R"("x")", {"b"});    // {"a":1,"b":"x"}
//
// Errors: "Key path not found", "Malformed JSON error".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp::internal {

namespace lang = framework::core::lang;

enum class jsonType { NotExist, String, Number, Object, Array, Boolean, Null, Unknown };

struct jsonFound {
  // A string's raw text between its quotes (escapes left as they are); the
  // whole value text for every other type.
  std::string_view value;
  jsonType type = jsonType::NotExist;
  lang::error err;
};

// The value at the path inside data.
jsonFound jsonGet(std::string_view data, const std::vector<std::string_view>& path);
// data with setValue (raw JSON) written at the path: an existing value is
// replaced, missing members are created (the deepest existing level must be
// an object, or is replaced by one).
lang::Result<std::string> jsonSet(std::string_view data, std::string_view setValue,
                                  const std::vector<std::string_view>& path);

const lang::error& ErrKeyPathNotFound();
const lang::error& ErrMalformedJSON();

}  // namespace framework::lib::briskhttp::internal
