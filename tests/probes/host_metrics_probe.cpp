// host_metrics_probe: the host collectors' pure parts, driven by one command.
//
//   status CPU MEM DISK [--diskio PCT DEV] [--network PCT NAME] [--yellow Y --red R]
//                      -> {"bottleneck":…,"status":…}
//   linkspeed TEXT     -> the Mbps of a Windows link speed text
//   wmic               -> {name: Mbps} of WMIC output read from stdin
//   virtual NAME       -> true or false
//   keepzero NUMBER    -> the number's JSON as the cpu collector writes it
//   connstats          -> the "all"/"tcp" object of a JSON list of
//                         {"laddr","type","status"} read from stdin
// A failure prints its text and exits 1; a usage error exits 2. Logs go to
// stderr.
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/value.h"
#include "framework/modules/metrics/host/cpu/keep_zero.h"
#include "framework/modules/metrics/host/network/network.h"
#include "framework/modules/metrics/host/overall/overall.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: host_metrics_probe status CPU MEM DISK [--diskio PCT DEV] [--network PCT NAME] "
    "[--yellow Y --red R] | linkspeed TEXT | wmic | virtual NAME | keepzero NUMBER | connstats\n";

namespace lang = framework::core::lang;
namespace host = framework::modules::metrics::host;
namespace overall = framework::modules::metrics::host::overall;

namespace {

// Thrown from any depth below Run to give up on the command line; main catches it, prints the
// usage text and returns 2. Bad data, by contrast, is reported through a return value of 1.
struct Usage {};

// Accepts a number only when std::stod consumes the whole string: "5x" stops with used = 1 of 2
// characters and gives nullopt. Empty, non-numeric and out-of-range text make std::stod throw,
// which also ends as nullopt.
std::optional<double> Number(const std::string& s) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// For numbers on the status command line, where a bad one is a usage error. keepzero and connstats
// call Number directly because they print their own text and exit 1.
double NumberOrUsage(const std::string& s) {
  auto v = Number(s);
  if (!v) throw Usage{};
  return *v;
}

// Reads up to end of input, so the caller waits until stdin is closed. The stream buffer iterator
// keeps whitespace and line breaks.
std::string ReadStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

// Serialises into a string first, so a failed write prints just the error's text and no partial
// JSON. The result is the process's exit code.
int Print(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}

// a[0] is the command itself, hence at least four entries. Options left out leave the rates at 0,
// the names empty and the thresholds at the defaults of overall::Config.
int Status(const std::vector<std::string>& a) {
  if (a.size() < 4) throw Usage{};
  overall::Config cfg;
  double cpu = NumberOrUsage(a[1]), mem = NumberOrUsage(a[2]), disk = NumberOrUsage(a[3]);
  double diskIO = 0, net = 0;
  std::string diskDev, netName;
  // An option counts only if its values are present; otherwise it falls through to the usage
  // error. For "status 10 20 30 --diskio 95 sda" the size is 7 and i is 4, so 4 + 2 < 7 holds and
  // i moves to 6, the last value used. A repeated option overwrites the earlier one.
  for (size_t i = 4; i < a.size(); ++i) {
    if (a[i] == "--diskio" && i + 2 < a.size()) {
      diskIO = NumberOrUsage(a[i + 1]), diskDev = a[i + 2], i += 2;
    } else if (a[i] == "--network" && i + 2 < a.size()) {
      net = NumberOrUsage(a[i + 1]), netName = a[i + 2], i += 2;
    } else if (a[i] == "--yellow" && i + 1 < a.size()) {
      cfg.YellowThreshold = NumberOrUsage(a[++i]);
    } else if (a[i] == "--red" && i + 1 < a.size()) {
      cfg.RedThreshold = NumberOrUsage(a[++i]);
    } else {
      throw Usage{};
    }
  }
  // The five trailing numbers share one type, so a swapped pair would still compile; keep them in
  // this order.
  overall::Status st = overall::calculateStatus(cfg, diskDev, netName, cpu, mem, disk, diskIO, net);
  lang::Map m;
  m["status"] = lang::Value(st.status);
  m["bottleneck"] = lang::Value(st.bottleneck);
  return Print(lang::Value(std::move(m)));
}

int ConnStats() {
  auto parsed = lang::json::Parse(ReadStdin());
  if (!parsed) {
    std::cout << parsed.error().Error() << "\n";
    return 1;
  }
  if (parsed->kind() != lang::Kind::List) {
    std::cout << "expected a JSON list\n";
    return 1;
  }
  std::vector<host::Connection> conns;
  // The first bad item ends the command with 1. Statistics are printed only after the whole list
  // has been converted.
  for (const lang::Value& item : parsed->AsList()) {
    if (!item.IsMapLike()) {
      std::cout << "expected a JSON object\n";
      return 1;
    }
    host::Connection c;
    const lang::Map& m = item.AsMap();
    // A missing or non-string "laddr" or "status" is skipped and leaves the field's default, while
    // a "type" that is present, not null and not numeric is an error.
    if (auto it = m.find("laddr"); it != m.end() && it->second.kind() == lang::Kind::String) c.Laddr = it->second.AsString();
    if (auto it = m.find("status"); it != m.end() && it->second.kind() == lang::Kind::String) c.Status = it->second.AsString();
    if (auto it = m.find("type"); it != m.end() && !it->second.IsNull()) {
      auto t = Number(lang::Sprint(it->second));
      if (!t) {
        std::cout << "type must be a number\n";
        return 1;
      }
      c.Type = static_cast<uint32_t>(*t);
    }
    conns.push_back(std::move(c));
  }
  return Print(host::network::calculateConnStats(conns).ToValue());
}

// Each command but status tests its argument count along with its name, so a wrong count reaches
// the final throw just like an unknown command.
int Run(const std::vector<std::string>& a) {
  if (a.empty()) throw Usage{};
  const std::string& cmd = a[0];
  if (cmd == "status") return Status(a);
  if (cmd == "linkspeed" && a.size() == 2) {
    std::cout << lang::FormatFloat(overall::parseWindowsLinkSpeed(a[1]), 'g', -1, 64) << "\n";
    return 0;
  }
  if (cmd == "wmic" && a.size() == 1) {
    lang::Map m;
    for (const auto& [name, mbps] : overall::parseWMICLinkSpeeds(ReadStdin())) m[name] = lang::Value(mbps);
    return Print(lang::Value(std::move(m)));
  }
  if (cmd == "virtual" && a.size() == 2) {
    std::cout << (overall::isVirtualInterface(a[1]) ? "true" : "false") << "\n";
    return 0;
  }
  if (cmd == "keepzero" && a.size() == 2) {
    auto v = Number(a[1]);
    if (!v) {
      std::cout << lang::Sprintf("invalid number: %q", a[1]) << "\n";
      return 1;
    }
    std::cout << host::cpu::KeepZero{*v}.MarshalJSON() << "\n";
    return 0;
  }
  if (cmd == "connstats" && a.size() == 1) return ConnStats();
  throw Usage{};
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // Set before Run so that log lines stay out of the result on stdout.
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  // Drops the program name, which makes the command a[0] in Run.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const Usage&) {
    std::cerr << kProbeUsage;
    return 2;
  }
}
