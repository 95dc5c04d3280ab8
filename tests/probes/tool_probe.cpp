// tool_probe: runs one of the agent tools on an input.
//   tool_probe calculator EXPR
//   tool_probe duckduckgo --base-url URL [--max N] QUERY
//   tool_probe wikipedia --base-url URL [--top-k N] [--max-chars N] QUERY
//   tool_probe scraper [--max-depth N] [--max-pages N] [--delay S] [--sync] [--user-agent UA]
//       [--allow CIDR]... INPUT
// Prints the tool's output; a failure prints the error text and exits 1; a
// usage error exits 2.
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmesh/tools/calculator.h"
#include "quillmesh/tools/duckduckgo/duckduckgo.h"
#include "quillmesh/tools/scraper/scraper.h"
#include "quillmesh/tools/wikipedia/wikipedia.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: tool_probe calculator EXPR | duckduckgo --base-url URL [--max N] QUERY | "
    "wikipedia --base-url URL [--top-k N] [--max-chars N] QUERY | scraper [--max-depth N] "
    "[--max-pages N] [--delay S] [--sync] [--user-agent UA] [--allow CIDR]... INPUT\n";

namespace lang = framework::core::lang;
namespace tools = quillmesh::tools;

namespace {

// Returns the exit code so that callers can write "return Usage()". Usage text, errors and results
// all go to stdout, so a caller tells them apart by the exit code: 2, 1 or 0.
int Usage() {
  std::cout << kProbeUsage;
  return 2;
}

int Print(const lang::Result<std::string>& out) {
  if (!out) {
    std::cout << out.error().Error() << "\n";
    return 1;
  }
  std::cout << *out << "\n";
  return 0;
}

// The whole text must be a decimal int: "12" and "-3" pass, while "", "+5", "12x", "0.5" and a
// number too large for int give an empty optional. The range is left to the caller.
std::optional<int> Int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Flags with one value each, and the one remaining argument.
struct Parsed {
  // Kept in command-line order with repeats. Get returns the first match, so "--max 3 --max 5"
  // reads as 3.
  std::vector<std::pair<std::string, std::string>> flags;
  std::optional<std::string> input;
  bool ok = true;
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : flags) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// The names in known include their dashes. The argument after a flag is taken as its value even if
// it starts with "--", and an input can't start with "--" because it would be read as a flag.
Parsed Parse(const std::vector<std::string>& args, std::initializer_list<std::string_view> known) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      bool found = false;
      for (std::string_view k : known) found = found || k == args[i];
      if (!found || i + 1 >= args.size()) {
        p.ok = false;
        return p;
      }
      p.flags.emplace_back(args[i], args[i + 1]);
      // Steps over the value, which would otherwise be read as the input.
      ++i;
    } else if (!p.input) {
      p.input = args[i];
    } else {
      p.ok = false;
    }
  }
  // Flags without an input fail too, so once ok is true the callers may dereference input
  // unchecked.
  p.ok = p.ok && p.input.has_value();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string cmd = args[0];
  args.erase(args.begin());
  const lang::Context ctx = lang::Background();
  if (cmd == "calculator") {
    // The expression has to be a single argument: an unquoted 2 + 3 arrives as three and ends in
    // the usage text.
    if (args.size() != 1) return Usage();
    return Print(tools::Calculator{}.Call(ctx, args[0]));
  }
  if (cmd == "duckduckgo") {
    Parsed p = Parse(args, {"--base-url", "--max"});
    // Parse checks only the form of the arguments; that the address is required is checked here,
    // before Get's result is dereferenced below.
    if (!p.ok || !p.Get("--base-url")) return Usage();
    int max = 10;
    if (auto m = p.Get("--max")) {
      auto v = Int(*m);
      if (!v) return Usage();
      max = *v;
    }
    auto ddg = tools::duckduckgo::New(max, "tool_probe", {tools::duckduckgo::WithBaseURL(*p.Get("--base-url"))});
    return Print(ddg->Call(ctx, *p.input));
  }
  if (cmd == "wikipedia") {
    Parsed p = Parse(args, {"--base-url", "--top-k", "--max-chars"});
    if (!p.ok || !p.Get("--base-url")) return Usage();
    auto wiki = tools::wikipedia::New("tool_probe", {tools::wikipedia::WithURLPattern(*p.Get("--base-url"))});
    // Pairs each flag with the field it sets. A flag that is absent leaves the value New gave the
    // field, and a bad number ends the run before the tool is called. Both pointers must have the
    // same type for the list to compile.
    for (auto [flag, field] : {std::pair{"--top-k", &wiki.TopK}, std::pair{"--max-chars", &wiki.DocMaxChars}}) {
      if (auto v = p.Get(flag)) {
        auto n = Int(*v);
        if (!n) return Usage();
        *field = *n;
      }
    }
    return Print(wiki.Call(ctx, *p.input));
  }
  // Has its own loop because Parse gives every flag a value and --sync has none. Repeated --allow
  // flags are gathered here as well.
  if (cmd == "scraper") {
    namespace scraper = tools::scraper;
    std::vector<scraper::Option> options;
    std::vector<tools::internal::crawler::Network> allowed;
    std::optional<std::string> input;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--sync") {
        options.push_back(scraper::WithAsync(false));
        continue;
      }
      if (a == "--max-depth" || a == "--max-pages" || a == "--delay" || a == "--user-agent" || a == "--allow") {
        if (i + 1 >= args.size()) return Usage();
        // Moves i on to the value; a still refers to the flag, which the tests below rely on.
        const std::string& v = args[++i];
        if (a == "--user-agent") {
          options.push_back(scraper::WithUserAgent(v));
        } else if (a == "--allow") {
          auto net = tools::internal::crawler::ParseCIDR(v);
          if (!net) return Usage();
          allowed.push_back(*net);
        } else {
          // Shared by the three numeric flags, so the delay must be a whole number too: "--delay
          // 2" is accepted and "--delay 0.5" is a usage error.
          auto n = Int(v);
          if (!n) return Usage();
          if (a == "--max-depth") options.push_back(scraper::WithMaxDepth(*n));
          if (a == "--max-pages") options.push_back(scraper::WithMaxPages(*n));
          if (a == "--delay") options.push_back(scraper::WithDelay(*n));
        }
        continue;
      }
      // Known flags have already continued the loop, so a "--" argument that gets here is unknown.
      // A second input is refused as well.
      if (input || a.starts_with("--")) return Usage();
      input = a;
    }
    if (!input) return Usage();
    // Passed once, after the loop, so that it holds all the networks; without --allow the list is
    // empty.
    options.push_back(scraper::WithAllowedNetworks(allowed));
    return Print(scraper::New(options).Call(ctx, *input));
  }
  return Usage();
}
