// File: jinja.h
// A Jinja-style template engine (a subset of Jinja's syntax with Python's
// value rules), for prompt templates:
//
//   {{ expr }}      literals ('a', "b", 1, 2.5, true, none, [..], {..}),
//                   names, a.b, a['b'], a[0], + - * / // % **, ~ (text
//                   join), == != < <= > >= (chained), in, not in, and, or,
//                   not, parentheses; filters upper lower title trim length
//                   count join default d replace first last escape e
//   {% if %}{% elif %}{% else %}{% endif %}
//   {% for x in xs %}..{{ loop.index }}..{% else %}{% endfor %}  (also loop.index0,
//                   revindex, revindex0, first, last, length; "for k, v in pairs")
//   {% set x = expr %}   {# comment #}   {{- / -}} {%- / -%} {#- / -#} trim white space
//   {% include %} {% import %} {% from %} {% extends %}   load through the Loader
//
// As in Jinja's default environment: an undefined name prints as nothing
// (using it further fails), newlines are normalised to "\n" and one trailing
// newline of the template is dropped; nothing is autoescaped.
//
//   jinja::Environment env(loader);
//   auto t = env.FromString("Hi {{ name|title }}");
//   auto text = t->Execute({{"name", lang::Value("ana")}});   // "Hi Ana"
//
// An Environment and its Templates are immutable and may be shared by any
// number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace quillmesh::prompts::internal::jinja {

namespace lang = framework::core::lang;

namespace ast {
struct Program;
}

// Where include, import, from and extends find other templates. Both
// operations may be called from several threads at once.
class Loader {
 public:
  virtual ~Loader() = default;
  // The source text of the template at `path`.
  virtual lang::Result<std::string> Get(std::string_view path) const = 0;
  // The path of the template named `name`.
  virtual lang::Result<std::string> Path(std::string_view name) const = 0;
};

class Environment;

class Template {
 public:
  // The rendered text. Errors read "line N: " and the failure; a loader's
  // error stays the cause.
  lang::Result<std::string> Execute(const std::map<std::string, lang::Value>& values) const;

 private:
  friend class Environment;
  Template(std::shared_ptr<const Loader> loader, std::shared_ptr<const ast::Program> program)
      : loader_(std::move(loader)), program_(std::move(program)) {}
  std::shared_ptr<const Loader> loader_;
  std::shared_ptr<const ast::Program> program_;
};

class Environment {
 public:
  explicit Environment(std::shared_ptr<const Loader> loader) : loader_(std::move(loader)) {}
  // Parses `source`; a syntax error reads "line N: " and the failure.
  lang::Result<Template> FromString(std::string_view source) const;

 private:
  std::shared_ptr<const Loader> loader_;
};

}  // namespace quillmesh::prompts::internal::jinja
