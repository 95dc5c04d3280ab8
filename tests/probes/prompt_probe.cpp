// prompt_probe: renders a prompt template from the command line.
//   prompt_probe FORMAT TEMPLATE [--sanitize] [--partial NAME=JSON]...
// The values are a JSON object on stdin (empty input: none). Without
// --sanitize the template is formatted as a PromptTemplate with the partial
// variables (a JSON text, integer, other number or boolean is that kind of
// partial value; anything else is refused by Format); with --sanitize the
// partial values and then the given ones go to RenderTemplate with
// sanitisation on. Prints the text, or the error text and exits 1; a usage
// error exits 2.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "framework/core/lang/json.h"
#include "quillmesh/prompts/prompt_template.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: prompt_probe FORMAT TEMPLATE [--sanitize] [--partial NAME=JSON]...\n";

namespace lang = framework::core::lang;
namespace json = framework::core::lang::json;
namespace prompts = quillmesh::prompts;

namespace {

int Usage() {
  std::cout << kProbeUsage;
  return 2;
}

int Failed(const lang::error& e) {
  std::cout << e.Error() << "\n";
  return 1;
}

prompts::PartialValue PartialOf(const lang::Value& v) {
  if (v.IsString()) return prompts::PartialValue(v.AsString());
  if (v.IsBool()) return prompts::PartialValue(v.AsBool());
  if (v.kind() == lang::Kind::Number) {
    int64_t i = 0;
    if (v.NumberText().find_first_of(".eE") == std::string_view::npos && v.NumberToInt64(i)) {
      return prompts::PartialValue(i);
    }
    return prompts::PartialValue(v.AsFloat());
  }
  return prompts::PartialValue::Other(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 3) return Usage();
  prompts::PromptTemplate t;
  t.TemplateFormat = argv[1];
  t.Template = argv[2];
  bool sanitize = false;
  prompts::Values partial_values;  // for --sanitize
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--sanitize") {
      sanitize = true;
    } else if (a == "--partial" && i + 1 < argc) {
      std::string_view spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string_view::npos) return Usage();
      auto v = json::Parse(spec.substr(eq + 1));
      if (!v) return Failed(v.error());
      std::string name(spec.substr(0, eq));
      t.PartialVariables[name] = PartialOf(*v);
      partial_values[name] = *v;
    } else {
      return Usage();
    }
  }
  std::string input(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
  prompts::Values values;
  if (input.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto v = json::Parse(input);
    if (!v) return Failed(v.error());
    if (!v->IsMapLike()) return Failed(lang::NewError("the values must be a JSON object"));
    for (const auto& [k, item] : v->AsMap()) values[k] = item;
  }
  lang::Result<std::string> out;
  if (sanitize) {
    for (const auto& [k, item] : values) partial_values[k] = item;
    out = prompts::RenderTemplate(t.Template, t.TemplateFormat, partial_values, {prompts::WithSanitization()});
  } else {
    out = t.Format(values);
  }
  if (!out) return Failed(out.error());
  std::cout << *out << "\n";
  return 0;
}
