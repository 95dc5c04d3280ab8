// File: template.h
// A text-template engine with Go's text/template syntax, over lang::Value
// data. Actions sit between "{{" and "}}":
//
//   {{.name}} {{.user.email}}            values by (dotted) key or record field
//   {{- .x -}}                           trim the white space before / after
//   {{/* a comment */}}
//   {{if .a}}..{{else if .b}}..{{else}}..{{end}}
//   {{range $i, $v := .list}}..{{else}}..{{end}}   lists, maps (sorted keys)
//   {{with .a}}..{{else}}..{{end}}
//   {{$x := .a}} {{$x = 2}}              variables; "$" is the data
//   {{.a | printf "%q" | upper}}         pipelines; the value goes last
//   {{(index .list 0).name}}             parenthesised calls and chains
//   "text" `raw` 'c' 12 0x1F 1.5e3 true false nil   literals
//
// Built-in functions: and or not len index slice print printf println eq ne
// lt le gt ge html js urlquery; more are added with Funcs (library.h has the
// function library). There are no functions that reach the environment,
// files or the network.
//
//   texttemplate::Template t("template");
//   t.Option(texttemplate::MissingKey::Error).Funcs(texttemplate::Library());
//   if (lang::error e = t.Parse("Hello {{.name}}!")) ...
//   std::string out;
//   if (lang::error e = t.Execute(out, data)) ...
//
// Error texts follow Go's form: "template: NAME:LINE: unclosed action" for
// parse failures, "template: NAME:LINE:COL: executing \"NAME\" at <.x>: map
// has no entry for key \"x\"" for execution failures.
//
// A parsed template is only read by Execute, so one template may be executed
// by many threads at once; Funcs, Option and Parse must not overlap it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::lib::texttemplate {

namespace lang = framework::core::lang;

// A function callable from templates with the evaluated arguments. A failure
// is reported as "error calling NAME: " and the error's text.
using Func = std::function<lang::Result<lang::Value>(std::span<const lang::Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// What a key missing from a map gives: "<no value>" when printed (Go's
// default), or an execution failure.
enum class MissingKey { Default, Error };

// How printed values are escaped: not at all, or for the place in HTML
// markup where they are written (text, attribute value, URL attribute).
enum class Escaping { None, HTML };

namespace internal {
struct Tree;
}

class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const std::string& Name() const { return name_; }
  // Adds functions (replacing those of the same name); must precede Parse,
  // which refuses calls of unknown functions.
  Template& Funcs(const FuncMap& funcs);
  Template& Option(MissingKey missing);
  Template& Option(Escaping escaping);
  // Parses `text`; on failure the template stays unparsed.
  lang::error Parse(std::string_view text);
  // Appends the output for `data` (the value of "." and "$") to `out`. On
  // failure `out` holds what was written before the failing action.
  lang::error Execute(std::string& out, const lang::Value& data) const;

 private:
  std::string name_;
  FuncMap funcs_;
  MissingKey missing_ = MissingKey::Default;
  Escaping escaping_ = Escaping::None;
  std::shared_ptr<const internal::Tree> tree_;
};

// Go's truth of a value in if, with, and, or, not: false for null, false,
// zero numbers and empty texts, lists and maps; true otherwise.
bool IsTrue(const lang::Value& v);

}  // namespace framework::lib::texttemplate
