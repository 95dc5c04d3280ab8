// File: console.h
// Console input for commands such as `keystore`: one line from standard
// input, and yes/no prompts. The stream overloads serve tests.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// One line up to its line feed, without it (a carriage return before it
// stays). The end of input before a line feed is the error "EOF".
lang::Result<std::string> ReadInput();
lang::Result<std::string> ReadInput(std::istream& in);

// Prints "<question> [Y/n]: " (or "[y/N]: " when the default is false) and
// reads answers until one is understood: empty gives the default, "y"/"yes"
// true, "n"/"no" false (trimmed, any case); anything else prints
// "Did not understand the answer '<line>'" and reads again. A read error
// throws lang::Panic "could not read from input".
bool PromptYesNo(std::string_view question, bool def);
bool PromptYesNo(std::string_view question, bool def, std::istream& in, std::ostream& out);

}  // namespace framework::core::util
