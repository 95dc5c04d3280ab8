// File: fstring.h
// Brace templates: "Hello {name}!" with "{{" and "}}" for literal braces.
//
//   auto text = fstring::Format("Hello {name}!", {{"name", lang::Value("Ana")}});  // "Hello Ana!"
//
// A name is the text between "{" and the next "}" with surrounding white
// space removed (an unclosed "{name" runs to the end). Values print as:
// null "nil", booleans "true"/"false", integers in decimal, floats in plain
// decimal with the fewest digits that read back at their own width ("3",
// "0.1", never an exponent), texts and bytes as they are, anything else as
// %s prints it. Stateless; any thread may call it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace quillmesh::prompts::internal::fstring {

namespace lang = framework::core::lang;

// "empty expression not allowed", "args not defined", "single '{' is not
// allowed", "single '}' is not allowed".
const lang::error& ErrEmptyExpression();
const lang::error& ErrArgsNotDefined();
const lang::error& ErrLeftBracketNotClosed();
const lang::error& ErrRightBracketNotClosed();

// The rendered text; a missing name fails with "args not defined: NAME"
// (ErrArgsNotDefined wrapped).
lang::Result<std::string> Format(std::string_view tmpl, const std::map<std::string, lang::Value>& values);

}  // namespace quillmesh::prompts::internal::fstring
