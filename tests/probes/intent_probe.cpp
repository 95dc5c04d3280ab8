// intent_probe: how the JSON of a model's intent answer is found.
//
//   intent_probe extract FILE     what extractJSON returns for the file's text
//
// Prints the found text as it is (nothing for none). A file that cannot be
// read prints its error and exits 1; a usage error exits 2.
#include <iostream>
#include <string>

#include "framework/core/util/files.h"
#include "modules/assistant/llmchain/query_intent.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: intent_probe extract FILE\n";

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 3 || std::string(argv[1]) != "extract") {
    std::cerr << kProbeUsage;
    return 2;
  }
  auto text = framework::core::util::FileGetContent(argv[2]);
  if (!text) {
    std::cout << text.error().Error() << "\n";
    return 1;
  }
  std::cout << modules::assistant::llmchain::extractJSON(*text) << "\n";
  return 0;
}
