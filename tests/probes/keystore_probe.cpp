// keystore_probe <command> [<args>]: the `keystore` command line. The key
// store is found as the program finds it: $KEYSTORE_PATH, else the data
// directory of the process environment.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/keystore/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = framework::core::keystore::RunCmd(args, std::cin, std::cout);
  std::cout.flush();
  return code;
}
