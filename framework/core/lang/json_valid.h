// File: json_valid.h
// Validate: whether a text is one JSON value, checked as Parse reads it but
// without building anything, for code that passes a text on as bytes and
// must still refuse what decoding it would refuse as no JSON.
//
//   if (lang::error err = json::Validate(reply.Body)) return err;  // Go's syntax error text
//
// Any thread.
#pragma once

#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::lang::json {

// Null when `text` is one JSON value with optional white space around it;
// otherwise the syntax error that Parse and Decode report for it ("unexpected
// end of JSON input", "invalid character 'x' looking for beginning of
// value", ...). Whether the value fits a record is not checked.
error Validate(std::string_view text);

}  // namespace framework::core::lang::json
