/*
 * Runs the keystore sub-commands and turns their outcome into an exit code. RunCmd handles leading
 * options and picks Add, List or Remove, which get the process's store from GetOrInitKeystore,
 * change it in memory and call Save to make the change last. They report through an Outcome, which
 * RunCmd prints and maps to a code. Input and output go through the given streams; the terminal
 * itself is touched just to hide a typed secret.
 */
#include "framework/core/keystore/command.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "framework/core/errors/errors.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/lang/format.h"
#include "framework/core/util/console.h"
#include "framework/core/util/strings.h"

namespace framework::core::keystore {

namespace util = framework::core::util;

namespace {

constexpr std::string_view kUsage =
    "usage : keystore <command> [<args>]\n"
    "These are common keystore commands used in various situations:\n"
    "add\tAdd keystore secret\n"
    "list\tList keystore keys\n"
    "remove\tremove keystore secret\n";

constexpr std::string_view kAddUsage =
    "Usage of add secret:\n"
    "  -force\n"
    "    \tOverride the existing key\n"
    "  -stdin\n"
    "    \tUse the stdin as the source of the secret\n";

// A sub-command's outcome: an error to print, or an exit code chosen by the
// option parser.
struct Outcome {
  // Null together with the default exit_code means success, which is what returning {} gives.
  lang::error err;
  int exit_code = -1;  // >= 0: end with this code, no error printing
};

bool IsHelp(std::string_view flag) { return flag == "h" || flag == "help"; }

// Strips one or two leading dashes.
std::string FlagName(std::string_view arg) {
  // Callers pass at least two characters, so there is a dash to remove. "-force" and "--force"
  // both give "force", and "--" gives "".
  arg.remove_prefix(1);
  if (!arg.empty() && arg[0] == '-') arg.remove_prefix(1);
  return std::string(arg);
}

// One line from the terminal without echo.
lang::Result<std::string> ReadSecretLine(std::istream& in) {
  // The address is compared, so a string stream passed in place of std::cin leaves the terminal
  // alone.
  bool tty = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios old {};
  if (tty && ::tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  } else {
    // Without saved settings there is nothing valid to restore, so the line is read with the
    // terminal as it is.
    tty = false;
  }
  std::string line;
  // A last line without a newline still counts. Failure means that the input ended before any
  // character; an empty line is a valid, empty secret.
  bool ok = static_cast<bool>(std::getline(in, line));
  // Echo comes back before the failure check, or an early return would leave the user's terminal
  // silent.
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!ok) return lang::Fail(lang::NewError("EOF"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Options may stand before or after the key, since all arguments are scanned first. The store is
// opened after that, so a usage mistake does not touch it.
Outcome Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  bool use_stdin = false;
  bool force = false;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    // A lone "-" is too short to be an option and counts as a plain argument.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = FlagName(a);
      // A bare option means true: "-force" turns it on, and "-force=false" splits into "force" and
      // "false".
      std::string value = "true";
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      bool on = value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True";
      bool off = value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False";
      if (IsHelp(name)) {
        out << kAddUsage;
        return {nullptr, 0};
      }
      if ((name != "stdin" && name != "force")) {
        out << "flag provided but not defined: -" << name << "\n" << kAddUsage;
        return {nullptr, 2};
      }
      if (!on && !off) {
        out << "invalid boolean value \"" << value << "\" for -" << name << ": parse error\n" << kAddUsage;
        return {nullptr, 2};
      }
      (name == "stdin" ? use_stdin : force) = on;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return {errors::New("failed to add the secret: no key provided")};
  std::string name = util::TrimSpaces(rest[0]);
  auto ks = GetOrInitKeystore();
  if (!ks) return {errors::Errorf("init keystore error: %v\n", ks.error())};
  if ((*ks)->Has(name) && !force) {
    // With -stdin the stream holds the secret, so it cannot also answer a question; the user must
    // pass -force.
    if (use_stdin) {
      return {errors::Errorf("the secret %s already exist in the keystore use `--force` to replace it\n", name)};
    }
    if (!util::PromptYesNo(lang::Sprintf("Secret %s already exists, Overwrite?", name), false, in, out)) {
      return {errors::New("Exiting without modifying keystore.")};
    }
  }
  std::string value;
  if (use_stdin) {
    // The whole input is the secret, inner line breaks included; just the trailing ones go, so
    // "a\nb\r\n" is stored as "a\nb".
    value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return {lang::Errorf("could not read input from stdin: %w", lang::NewError("read error"))};
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  } else {
    out << lang::Sprintf("Enter value for %s: ", name) << std::flush;
    auto line = ReadSecretLine(in);
    if (!line) return {errors::Errorf("could not read value from the input, error: %s\n", line.error())};
    // The Enter key was not echoed, so the line break is written here.
    out << "\n";
    value = *line;
  }
  (*ks)->Store(name, value);
  // Store changed only memory; the secret reaches the disk here.
  if (lang::error err = (*ks)->Save()) return {errors::Errorf("add secret error: %v\n", err)};
  out << "success\n";
  return {};
}

Outcome List(std::ostream& out) {
  auto ks = GetOrInitKeystore();
  if (!ks) return {errors::Errorf("init keystore error: %v\n", ks.error())};
  for (const std::string& name : (*ks)->List()) out << name << "\n";
  return {};
}

// Removing a key that is not there succeeds, because Delete does not report it.
Outcome Remove(const std::vector<std::string>& args) {
  if (args.empty()) return {errors::New("failed to remove the secret: no key provided")};
  auto ks = GetOrInitKeystore();
  if (!ks) return {errors::Errorf("init keystore error: %v\n", ks.error())};
  (*ks)->Delete(args[0]);
  if (lang::error err = (*ks)->Save()) return {errors::Errorf("save keystore error: %v\n", err)};
  return {};
}

}  // namespace

int RunCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  // The top-level parser knows no options and stops at the first non-option.
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    std::string flag = FlagName(args[0]);
    if (flag.empty()) {
      // "--" ends the options.
      std::vector<std::string> rest(args.begin() + 1, args.end());
      // The rest is parsed afresh: "-- list" runs list, and "--" alone prints the usage and
      // returns 1.
      return RunCmd(rest, in, out);
    }
    if (IsHelp(flag)) {
      out << kUsage;
      return 0;
    }
    out << "flag provided but not defined: -" << flag << "\n" << kUsage;
    return 2;
  }
  if (args.empty()) {
    out << kUsage;
    return 1;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Outcome result;
  if (args[0] == "add") {
    result = Add(rest, in, out);
  } else if (args[0] == "list") {
    result = List(out);
  } else if (args[0] == "remove") {
    result = Remove(rest);
  } else {
    out << lang::Sprintf("Unrecognized command %q. Command must be one of: add, list, remove\n", args[0]);
    // Exits non-zero: a typo must not look like success to a script.
    return 1;
  }
  // A code chosen by the option parser comes first, since its text has already been printed.
  if (result.exit_code >= 0) return result.exit_code;
  if (result.err) {
    out << result.err.Error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace framework::core::keystore
