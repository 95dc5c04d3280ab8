// research_probe: how deep research reads the texts of models and engines.
//
//   research_probe plan FILE   the planner's steps from a model answer, one a
//                              line (the default limit of 10 steps)
//   research_probe ddg FILE    the results parsed from a DuckDuckGo tool
//                              answer, as JSON (redirect links unwrapped)
//
// A file that cannot be read prints its error and exits 1; a usage error
// exits 2.
#include <iostream>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/files.h"
#include "modules/assistant/deepresearch/search.h"
#include "modules/assistant/deepresearch/state.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: research_probe plan|ddg FILE\n";

namespace deepresearch = modules::assistant::deepresearch;

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "plan" && mode != "ddg") {
    std::cerr << kProbeUsage;
    return 2;
  }
  auto text = framework::core::util::FileGetContent(argv[2]);
  if (!text) {
    std::cout << text.error().Error() << "\n";
    return 1;
  }
  if (mode == "plan") {
    for (const std::string& step : deepresearch::parsePlan(*text, 10)) std::cout << step << "\n";
    return 0;
  }
  auto results = deepresearch::parseDDGResults(*text, "duckduckgo", 0.6);
  auto encoded = framework::core::lang::json::Encode(results);
  if (!encoded) {
    std::cout << encoded.error().Error() << "\n";
    return 1;
  }
  std::cout << *encoded << "\n";
  return 0;
}
