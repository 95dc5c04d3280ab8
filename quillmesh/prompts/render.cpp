// RenderTemplate and the three interpolators of the format table.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "framework/core/lang/format.h"
#include "framework/lib/texttemplate/library.h"
#include "framework/lib/texttemplate/template.h"
#include "quillmesh/prompts/internal/fstring/fstring.h"
#include "quillmesh/prompts/internal/jinja/jinja.h"
#include "quillmesh/prompts/internal/loader/nil_fs_loader.h"
#include "quillmesh/prompts/internal/sanitization/sanitization.h"
#include "quillmesh/prompts/prompt_template.h"

namespace quillmesh::prompts {

namespace {

namespace tt = framework::lib::texttemplate;
namespace jinja = internal::jinja;

using Interpolator = std::function<lang::Result<std::string>(std::string_view, const Values&)>;

// Builds a template of its own for each call, so concurrent renders share no parse state. The
// prefix of the error tells whether parsing or execution failed.
lang::Result<std::string> InterpolateTextTemplate(std::string_view text, const Values& values) {
  tt::Template t("template");
  // With MissingKey::Error a name absent from the values fails the execution instead of rendering
  // as some placeholder.
  t.Option(tt::MissingKey::Error).Funcs(tt::Library());
  if (lang::error e = t.Parse(text)) return lang::Fail(lang::Errorf("template parse failure: %w", e));
  // The engine takes a single lang::Value as its data, so the entries are copied into a lang::Map
  // first and the caller's map is left alone.
  lang::Map data;
  for (const auto& [k, v] : values) data.emplace(k, v);
  std::string out;
  // On failure, whatever was already written to out is dropped and only the error is returned.
  if (lang::error e = t.Execute(out, lang::Value(std::move(data)))) {
    return lang::Fail(lang::Errorf("template execution failure: %w", e));
  }
  return out;
}

// The one environment of Jinja-style templates, made on first use; its
// loader refuses every file.
const jinja::Environment& JinjaEnvironment() {
  // C++ initialises a function-local static once even when several threads arrive together, so
  // concurrent first renders share one environment.
  static const jinja::Environment env(std::make_shared<internal::loader::NilFSLoader>());
  return env;
}

// A template that includes, imports or extends another gets past FromString; the loader's refusal
// surfaces from Execute and so carries the execution prefix.
lang::Result<std::string> InterpolateJinja(std::string_view text, const Values& values) {
  auto t = JinjaEnvironment().FromString(text);
  if (!t) return lang::Fail(lang::Errorf("template parse failure: %w", t.error()));
  auto out = t->Execute(values);
  if (!out) return lang::Fail(lang::Errorf("template execution failure: %w", out.error()));
  return out;
}

// Filled once, read-only afterwards.
const std::map<std::string, Interpolator, std::less<>>& FormatTable() {
  // std::less<> lets RenderTemplate look up a string_view without building a std::string. The
  // f-string engine is entered directly, so its errors reach the caller without a parse or
  // execution prefix.
  static const std::map<std::string, Interpolator, std::less<>> table = {
      {std::string(TemplateFormatTextTemplate), InterpolateTextTemplate},
      {std::string(TemplateFormatJinja2), InterpolateJinja},
      {std::string(TemplateFormatFString), internal::fstring::Format},
  };
  return table;
}

}  // namespace

RenderOption WithSanitization() {
  return [](renderConfig& c) { c.enableSanitization = true; };
}

lang::Result<std::string> RenderTemplate(std::string_view tmpl, std::string_view format, const Values& values,
                                         const std::vector<RenderOption>& options) {
  const auto& table = FormatTable();
  // The format is looked up first, so an unknown format is reported even when a value name would
  // be refused as well.
  auto it = table.find(format);
  if (it == table.end()) {
    lang::List names;
    for (const auto& [name, fn] : table) names.emplace_back(name);  // the map keeps them sorted
    return lang::Fail(lang::Errorf("%w, got: %s, should be one of %s", ErrInvalidTemplateFormat(), format,
                                   lang::Value::TypedList(std::move(names), lang::Kind::String)));
  }
  renderConfig config;
  // Options run in the order given on one config, so a later option can override an earlier one.
  for (const RenderOption& o : options) o(config);
  if (config.enableSanitization) {
    auto clean = internal::sanitization::ValidateAndSanitize(values);
    if (!clean) return lang::Fail(lang::Errorf("template execution failure: %w", clean.error()));
    // Only the values are escaped, not the template's own markup: "<p>{{.v}}</p>" with v "<b>"
    // gives "<p>&lt;b&gt;</p>".
    return it->second(tmpl, *clean);
  }
  return it->second(tmpl, values);
}

}  // namespace quillmesh::prompts
