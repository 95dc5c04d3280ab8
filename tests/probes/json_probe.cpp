// json_probe [--indent]: reads one JSON document on stdin, decodes it into a
// Value and prints its compact encoding (--indent: the indented form with a
// one-blank line prefix and one blank per level). A decode or encode error
// prints the error text and exits 1; unknown arguments exit 2.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "framework/core/lang/json.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: json_probe [--indent] < document.json\n";

namespace json = framework::core::lang::json;

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  bool indent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--indent") {
      indent = true;
    } else {
      std::cout << kProbeUsage;
      return 2;
    }
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto v = json::Parse(input);
  if (!v) {
    std::cout << v.error().Error() << "\n";
    return 1;
  }
  std::string out;
  if (indent) {
    // A null value has the empty indented form.
    if (!v->IsNull()) {
      if (auto e = json::WriteIndent(out, *v, " ", " ")) {
        std::cout << e.Error() << "\n";
        return 1;
      }
    }
  } else if (auto e = json::Write(out, *v)) {
    std::cout << e.Error() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}
