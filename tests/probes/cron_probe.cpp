// cron_probe: the next due times of a cron expression.
//
//   cron_probe 'EXPR' START N
//
// START is an RFC 3339 time with its offset. Prints the next N times at which
// EXPR is due after START, one a line, in RFC 3339 in the process's zone;
// fewer (or none) when the expression runs out of times (none are found past
// 2262-04-11, where lang::Time ends). A parse failure of EXPR or START (a
// START outside 1677-2262 included) prints the error text and exits 1; a
// usage error exits 2.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/task/cronsched/cron_expression.h"
#include "framework/core/task/cronsched/location.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: cron_probe 'EXPR' START N\n";

namespace lang = framework::core::lang;
namespace cronsched = framework::core::task::cronsched;

namespace {

constexpr int kUsage = 2;

int Usage() {
  std::fprintf(stderr, kProbeUsage);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 4) return Usage();
  const std::string count_text = argv[3];
  if (count_text.empty() || count_text.find_first_not_of("0123456789") != std::string::npos ||
      count_text.size() > 6) {
    return Usage();
  }
  const long count = std::stol(count_text);

  lang::Result<lang::Time> start = lang::ParseTime(lang::kRFC3339, argv[2]);
  if (!start) {
    std::printf("%s\n", start.error().Error().c_str());
    return 1;
  }
  auto expr = cronsched::ParseCronExpression(argv[1]);
  if (!expr) {
    std::printf("%s\n", expr.error().Error().c_str());
    return 1;
  }

  const cronsched::Location local = cronsched::Location::Local();
  lang::Time t = *start;
  for (long i = 0; i < count; ++i) {
    std::optional<lang::Time> next = (*expr)->NextTime(t);
    if (!next) break;
    t = *next;
    std::printf("%s\n", lang::FormatTime(t, lang::kRFC3339, local.OffsetAt(t)).c_str());
  }
  return 0;
}
