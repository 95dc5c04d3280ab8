// File: command.h
// The `keystore` command line: add, list and remove secrets.
//
//   int code = keystore::RunCmd({"add", "--stdin", "db_pass"}, std::cin, std::cout);
//   std::exit(code);
//
// RunCmd returns the exit code instead of ending the process, so the entry
// point (and tests) decide when to exit.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace framework::core::keystore {

// Runs the command with the arguments after "keystore". Exit codes: 0 on
// success and for help; 1 for a sub-command's error, for no argument, and
// for an unknown sub-command; 2 for an option the parser does not know.
// `in` is the secret's source with --stdin; a prompt reads the terminal
// when `in` is std::cin and it is a terminal.
int RunCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

}  // namespace framework::core::keystore
