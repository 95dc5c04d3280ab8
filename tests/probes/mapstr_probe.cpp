// mapstr_probe OP PATH [VALUE]: reads a JSON object on stdin as a MapStr and
// applies OP, one of Put, GetValue, HasKey, Delete, Flatten, Clone (PATH is
// ignored by Flatten and Clone; VALUE, JSON, is needed by Put). Put and
// Delete print the map afterwards, GetValue the value, HasKey true or false,
// Flatten and Clone the resulting map, each as compact JSON. When the
// operation also gives an error, its text follows on the next line and the
// probe exits 1; unreadable input prints the decoder's text and exits 1;
// wrong arguments exit 2.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: mapstr_probe Put|GetValue|HasKey|Delete|Flatten|Clone PATH [VALUE] < object.json\n";

namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

int Usage() {
  std::cout << kProbeUsage;
  return 2;
}

std::string Encode(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) return err.Error();
  return out;
}

// Prints the result line, then the error line when there is one.
int Report(const lang::Value& result, const lang::error& err) {
  std::cout << Encode(result) << "\n";
  if (err) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 3 || argc > 4) return Usage();
  const std::string_view op = argv[1];
  const std::string path = argv[2];
  const bool needs_value = op == "Put";
  if (op != "Put" && op != "GetValue" && op != "HasKey" && op != "Delete" && op != "Flatten" && op != "Clone") {
    return Usage();
  }
  if (needs_value != (argc == 4)) return Usage();

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  util::MapStr m;
  if (lang::error err = util::FromJson(input, m)) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  if (m.IsNil()) m = util::MapStr();  // a JSON null reads as an empty map

  try {
    if (op == "Put") {
      lang::Result<lang::Value> value = lang::json::Parse(argv[3]);
      if (!value) {
        std::cout << value.error().Error() << "\n";
        return 1;
      }
      lang::Result<lang::Value> r = m.Put(path, *value);
      return Report(m.ToValue(), r ? lang::error() : r.error());
    }
    if (op == "GetValue") {
      lang::Result<lang::Value> r = m.GetValue(path);
      return r ? Report(*r, nullptr) : Report(lang::Value(), r.error());
    }
    if (op == "HasKey") {
      lang::Result<bool> r = m.HasKey(path);
      return r ? Report(*r, nullptr) : Report(false, r.error());
    }
    if (op == "Delete") {
      lang::error err = m.Delete(path);
      return Report(m.ToValue(), err);
    }
    if (op == "Flatten") return Report(m.Flatten().ToValue(), nullptr);
    return Report(m.Clone().ToValue(), nullptr);
  } catch (const lang::Panic& p) {
    std::cout << p.Text() << "\n";
    return 1;
  }
}
