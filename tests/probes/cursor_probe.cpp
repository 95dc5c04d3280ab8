// cursor_probe: the typed watermark values of incremental syncs.
//
//   cursor_probe normalise TYPE VALUE     {"kind":..,"type":..,"value":..}
//   cursor_probe compare TYPE LEFT RIGHT  -1, 0 or 1
//   cursor_probe resume TYPE TEXT         {"type":..,"value":..}, or null for a blank text
//
// A VALUE is read as JSON where it is JSON: an integer without fraction or
// exponent is an int64 (a uint64 above the signed range), other numbers are
// float64, true/false a bool, "..." a string; anything else is the text
// itself. For compare, a JSON list [property, tie] gives the watermark a
// tie-breaker value. normalise prints the stored type and text and the Go
// type of the normalised value (int64, uint64, float64, bool, time.Time,
// string); resume prints the stored form of the watermark a configured
// start value gives. A failure prints the error text
// and exits 1; a usage error exits 2.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "plugins/connectors/common/cursor.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: cursor_probe normalise|compare|resume TYPE VALUE [VALUE]\n";

namespace common = plugins::connectors::common;
namespace lang = framework::core::lang;

namespace {

int usage(const std::string& why) {
  std::cerr << "cursor_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

int fail(const lang::error& err) {
  std::cout << err.Error() << "\n";
  return 1;
}

// Decoded JSON numbers keep their digits: integral ones become integers.
lang::Value Typed(const lang::Value& v) {
  if (v.kind() == lang::Kind::Number) {
    const std::string_view digits = v.NumberText();
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      uint64_t u = 0;
      if (v.NumberToInt64(i)) return lang::Value::Int64(i);
      if (v.NumberToUint64(u)) return lang::Value::Uint64(u);
    }
    return lang::Value::Float64(v.AsFloat());
  }
  if (v.IsList()) {
    lang::List items;
    for (const lang::Value& item : v.AsList()) items.push_back(Typed(item));
    return lang::Value(std::move(items));
  }
  return v;
}

lang::Value Arg(const std::string& text) {
  auto parsed = lang::json::Parse(text);
  if (!parsed) return lang::Value(text);
  return Typed(*parsed);
}

std::string Stored(const common::StoredCursorValue& s) {
  lang::Map m{{"type", lang::Value(s.Type)}, {"value", lang::Value(s.Value)}};
  return *lang::json::Encode(lang::Value(std::move(m)));
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage("missing arguments");
  const std::string& cmd = args[0];
  const std::string& type = args[1];
  if (cmd == "normalise") {
    if (args.size() != 3) return usage("normalise takes TYPE VALUE");
    auto n = common::NormalizeCursorValue(Arg(args[2]), type);
    if (!n) return fail(n.error());
    lang::Map m{{"kind", lang::Value(n->Value.GoType())},
                {"type", lang::Value(n->Stored.Type)},
                {"value", lang::Value(n->Stored.Value)}};
    std::cout << *lang::json::Encode(lang::Value(std::move(m))) << "\n";
    return 0;
  }
  if (cmd == "compare") {
    if (args.size() != 4) return usage("compare takes TYPE LEFT RIGHT");
    common::CursorSerializer s = common::NewCursorSerializer(type);
    common::CursorWatermark marks[2];
    for (int i = 0; i < 2; ++i) {
      lang::Value v = Arg(args[2 + i]);
      lang::Value property = v, tie;
      if (v.IsList()) {
        if (v.AsList().empty() || v.AsList().size() > 2) return usage("a watermark list is [property, tie]");
        property = v.AsList()[0];
        if (v.AsList().size() == 2) tie = v.AsList()[1];
      }
      auto w = s.FromValue(property, tie);
      if (!w) return fail(w.error());
      marks[i] = *w;
    }
    std::cout << common::CompareCursors(&marks[0], &marks[1], s.PropertyType) << "\n";
    return 0;
  }
  if (cmd == "resume") {
    if (args.size() != 3) return usage("resume takes TYPE TEXT");
    auto w = common::NewCursorSerializer(type).FromResume(args[2]);
    if (!w) return fail(w.error());
    std::cout << (*w ? Stored((*w)->Stored->Property) : "null") << "\n";
    return 0;
  }
  return usage("unknown command " + cmd);
}
