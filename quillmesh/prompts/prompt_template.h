// File: prompt_template.h
// Prompt templates: a template text in one of three syntaxes, the names of
// the values it expects, and values fixed in advance (partial variables);
// formatting merges the partial and the given values and renders the text.
//
//   prompts::PromptTemplate t = prompts::NewPromptTemplate("Hello {{.name}}!", {"name"});
//   t.PartialVariables["today"] = prompts::PartialFunc([] { return Today(); });
//   auto text = t.Format({{"name", lang::Value("Ana")}});       // "Hello Ana!"
//
//   auto r = prompts::RenderTemplate("Hi {name}", prompts::TemplateFormatFString,
//                                    values, {prompts::WithSanitization()});
//
// Syntaxes: "text-template" (the default: {{.name}}, conditions, loops,
// pipelines and a function library; a name missing from the values fails),
// "jinja2" ({{ name }}, {% if %}, {% for %}, filters; templates can never
// load other templates) and "f-string" ({name}, "{{" and "}}" for braces).
// Nothing here keeps state between calls: any number of threads may format
// at once, each with its own values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/chat_messages.h"
#include "quillmesh/outputparser/output_parser.h"

namespace quillmesh::prompts {

namespace lang = framework::core::lang;

// The values of a template: names to values of any type.
using Values = std::map<std::string, lang::Value>;

using TemplateFormat = std::string;
inline constexpr std::string_view TemplateFormatTextTemplate = "text-template";
inline constexpr std::string_view TemplateFormatJinja2 = "jinja2";
inline constexpr std::string_view TemplateFormatFString = "f-string";

// "invalid partial variable type", "invalid template format".
const lang::error& ErrInvalidPartialVariableType();
const lang::error& ErrInvalidTemplateFormat();

// What a partial variable's function returns.
using PartialScalar = std::variant<std::string, int64_t, double, bool>;
using PartialFunc = std::function<PartialScalar()>;

// A partial variable: a text, an integer, a 64-bit float, a boolean, or a
// function without arguments returning one of these (called at every
// Format). Any other value can be held (Other) but fails Format with
// "invalid partial variable type".
class PartialValue {
 public:
  // Holds null (Go's nil), which Format refuses.
  PartialValue() : v_(lang::Value()) {}
  PartialValue(std::string s) : v_(std::move(s)) {}
  PartialValue(const char* s) : v_(std::string(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  PartialValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires std::same_as<T, double> || std::same_as<T, bool>
  PartialValue(T x) : v_(x) {}
  template <class F>
    requires std::is_invocable_r_v<PartialScalar, F> && (!std::is_convertible_v<F, std::string>)
  PartialValue(F fn) : v_(PartialFunc(std::move(fn))) {}
  // A value of another type, kept so that Format can name its type.
  static PartialValue Other(lang::Value v);

  // The value to render: the scalar itself or the function's result now;
  // nothing for a value of another type.
  std::optional<lang::Value> Resolve() const;
  // The value of another type (for the type in the error text); null otherwise.
  lang::Value Refused() const;

 private:
  struct OtherTag {};
  PartialValue(OtherTag, lang::Value v) : v_(std::move(v)) {}
  std::variant<std::string, int64_t, double, bool, PartialFunc, lang::Value> v_;
};

// How chains take their prompt.
class FormatPrompter {
 public:
  virtual ~FormatPrompter() = default;
  virtual lang::Result<std::shared_ptr<const llms::PromptValue>> FormatPrompt(const Values& values) const = 0;
  virtual std::vector<std::string> GetInputVariables() const = 0;
};

struct PromptTemplate : FormatPrompter {
  std::string Template;
  // Names the template expects; returned by GetInputVariables, not checked by Format.
  std::vector<std::string> InputVariables;
  prompts::TemplateFormat TemplateFormat = std::string(TemplateFormatTextTemplate);
  // Carried for the caller; formatting does not use it.
  std::shared_ptr<const outputparser::OutputParser> OutputParser;
  std::map<std::string, PartialValue> PartialVariables;

  // The partial variables (resolved now) overlaid by `values`, rendered.
  // Partial variables of another type fail with "resolving partial values: "
  // and one "invalid partial variable type: variable \"NAME\" has type T"
  // per variable, joined by line feeds in name order.
  lang::Result<std::string> Format(const Values& values) const;
  // Format's text as a StringPromptValue.
  lang::Result<std::shared_ptr<const llms::PromptValue>> FormatPrompt(const Values& values) const override;
  std::vector<std::string> GetInputVariables() const override { return InputVariables; }
};

// A template of the text-template format without partial variables.
PromptTemplate NewPromptTemplate(std::string tmpl, std::vector<std::string> input_variables);

// A prompt value that is one text; its messages are one human message.
class StringPromptValue : public llms::PromptValue {
 public:
  explicit StringPromptValue(std::string text) : text_(std::move(text)) {}
  std::string String() const override { return text_; }
  llms::ChatMessages Messages() const override;

 private:
  std::string text_;
};

// ---- rendering ----------------------------------------------------------------------

struct renderConfig {
  bool enableSanitization = false;
};
using RenderOption = std::function<void(renderConfig&)>;

// Checks the value names and HTML-escapes the texts before rendering.
RenderOption WithSanitization();

// Renders one template text in the named syntax. An unknown format fails
// with "invalid template format, got: F, should be one of [f-string jinja2
// text-template]"; a refused value name with "template execution failure: "
// and the sanitiser's error; the template's own failures with "template parse
// failure: " or "template execution failure: " and the engine's error (which
// stays the cause).
lang::Result<std::string> RenderTemplate(std::string_view tmpl, std::string_view format, const Values& values,
                                         const std::vector<RenderOption>& options = {});

}  // namespace quillmesh::prompts
