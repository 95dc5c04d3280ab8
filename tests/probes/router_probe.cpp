// router_probe: the route tree router's path cleaning and registration.
//
//   router_probe clean PATH...                 # CleanPath of each, one per line
//   router_probe register 'METHOD PATH'...     # registers in order on a new router
//
// `register` prints "ok" for each route it took; the first route the router
// refuses prints the router's text and exits 1. A usage error exits 2.
#include <iostream>
#include <string>

#include "framework/core/api/router/router.h"
#include "framework/core/lang/panic.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: router_probe clean PATH...\n"
    "       router_probe register 'METHOD PATH'...\n";

namespace router = framework::core::api::router;
namespace lang = framework::core::lang;

namespace {

int usage(const std::string& why) {
  std::cerr << "router_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  if (command == "clean") {
    for (int i = 2; i < argc; i++) std::cout << router::CleanPath(argv[i]) << "\n";
    return 0;
  }
  if (command != "register") return usage("unknown command " + command);
  auto r = router::New(nullptr);
  for (int i = 2; i < argc; i++) {
    const std::string route = argv[i];
    const size_t blank = route.find(' ');
    if (blank == std::string::npos || blank == 0) return usage("a route is 'METHOD PATH': " + route);
    try {
      r->Handle(route.substr(0, blank), route.substr(blank + 1),
                [](auto&, auto&, const router::Params&) {});
    } catch (const lang::Panic& p) {
      std::cout << p.Text() << std::endl;
      return 1;
    }
    std::cout << "ok\n";
  }
  return 0;
}
