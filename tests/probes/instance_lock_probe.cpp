// instance_lock_probe DATA_DIR [HOLD_SECONDS]
// Takes the instance lock of DATA_DIR as a starting node does, prints
// {"pid":<own pid>,"lock":<content of the lock file or null>} on one line,
// holds the lock for HOLD_SECONDS (default 0; negative: until killed), then
// releases it as shutdown does and exits 0. Another live holder ends the
// process with exit code 1 and the lock's error text; a failure to place the
// lock prints its error text and exits 1. Usage errors exit 2.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/instance_lock.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: instance_lock_probe DATA_DIR [HOLD_SECONDS]\n";

namespace lang = framework::core::lang;
namespace util = framework::core::util;

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, kProbeUsage);
    return 2;
  }
  const std::string dir = argv[1];
  long hold = 0;
  if (argc == 3) {
    std::string_view arg = argv[2];
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), hold);
    if (ec != std::errc() || end != arg.data() + arg.size()) {
      std::fprintf(stderr, "usage: HOLD_SECONDS must be an integer\n");
      return 2;
    }
  }

  if (lang::error err = util::CheckInstanceLock(dir)) {
    lang::log::Flush();
    std::printf("%s\n", err.Error().c_str());
    return 1;
  }
  lang::log::Flush();
  std::ifstream in(dir + "/.lock");
  std::string lock = "null";
  if (in) {
    std::stringstream content;
    content << in.rdbuf();
    lock = lang::Quote(content.str());
  }
  std::printf("{\"pid\":%d,\"lock\":%s}\n", static_cast<int>(::getpid()), lock.c_str());
  std::fflush(stdout);

  if (hold < 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  util::ClearInstanceLock();
  lang::log::Flush();
  return 0;
}
