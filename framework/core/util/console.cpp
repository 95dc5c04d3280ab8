/*
 * Reads lines and yes/no answers from a stream. The overloads without streams pass std::cin and
 * std::cout to the ones that do the work, and the prompt gets its answers through ReadInput.
 */
#include "framework/core/util/console.h"

#include <cctype>
#include <iostream>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"

namespace framework::core::util {

lang::Result<std::string> ReadInput() { return ReadInput(std::cin); }

lang::Result<std::string> ReadInput(std::istream& in) {
  std::string line;
  char c;
  while (in.get(c)) {
    if (c == '\n') return line;
    line += c;
  }
  // Characters collected before the input ended are dropped: "yes" without a line feed is an
  // error, not an answer.
  return lang::Fail(lang::NewError("EOF"));
}

bool PromptYesNo(std::string_view question, bool def) { return PromptYesNo(question, def, std::cin, std::cout); }

bool PromptYesNo(std::string_view question, bool def, std::istream& in, std::ostream& out) {
  out << lang::Sprintf("%s %s: ", question, def ? "[Y/n]" : "[y/N]") << std::flush;
  for (;;) {
    lang::Result<std::string> line = ReadInput(in);
    // Ended input is not taken as the default, and throwing also leaves a loop that could
    // otherwise never finish.
    if (!line) throw lang::Panic("could not read from input");
    const std::string answer = lang::ToLowerASCII(TrimSpaces(*line));
    if (answer.empty()) return def;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    out << lang::Sprintf("Did not understand the answer '%s'\n", *line) << std::flush;
  }
}

}  // namespace framework::core::util
