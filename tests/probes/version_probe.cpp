// version_probe A B: parses both texts as semantic versions and compares A
// with B. Prints one JSON object:
//   {"a":{parts},"at_least":bool,"b":{parts},"compare":-1|0|1,"less_than":bool}
// where parts are {"build_metadata","components","major","minor","patch",
// "pre_release","version"}. A parse failure prints the error text and exits
// 1; a wrong number of arguments exits 2.
#include <cstdio>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/version.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: version_probe A B\n";

namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

lang::Value Parts(const util::Version& v) {
  lang::Map m;
  lang::List components;
  for (uint64_t c : v.Components()) components.push_back(lang::Value::Uint64(c));
  m["version"] = v.String();
  m["major"] = lang::Value::Uint64(v.Major());
  m["minor"] = lang::Value::Uint64(v.Minor());
  m["patch"] = lang::Value::Uint64(v.Patch());
  m["components"] = lang::Value::TypedList(std::move(components), lang::Kind::Uint64);
  m["pre_release"] = v.PreRelease();
  m["build_metadata"] = v.BuildMetadata();
  return lang::Value(std::move(m));
}

int PrintFailure(const lang::error& err) {
  std::printf("%s\n", err.Error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 3) {
    std::fprintf(stderr, kProbeUsage);
    return 2;
  }
  lang::Result<util::Version> a = util::ParseSemantic(argv[1]);
  if (!a) return PrintFailure(a.error());
  lang::Result<util::Version> b = util::ParseSemantic(argv[2]);
  if (!b) return PrintFailure(b.error());
  // Compare parses its argument itself (without the "_SNAPSHOT" rule).
  lang::Result<int> cmp = a->Compare(argv[2]);
  if (!cmp) return PrintFailure(cmp.error());

  lang::Map out;
  out["a"] = Parts(*a);
  out["b"] = Parts(*b);
  out["compare"] = *cmp;
  out["at_least"] = a->AtLeast(*b);
  out["less_than"] = a->LessThan(*b);
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(std::move(out)))) return PrintFailure(err);
  std::printf("%s\n", text.c_str());
  return 0;
}
