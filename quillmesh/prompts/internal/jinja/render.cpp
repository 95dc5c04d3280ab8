// Rendering of a parsed Jinja-style template, and its filters.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/utf8.h"
#include "framework/lib/texttemplate/text.h"
#include "quillmesh/prompts/internal/jinja/ast.h"
#include "quillmesh/prompts/internal/jinja/jinja.h"
#include "quillmesh/prompts/internal/jinja/value.h"

namespace quillmesh::prompts::internal::jinja {

namespace {

using ast::Body;
using ast::Expr;
using ast::Stmt;
using Type = JValue::Type;
namespace tt = framework::lib::texttemplate;

// Ends a rendering; caught by Template::Execute.
struct RenderFailure {
  int line;
  lang::error err;
  bool wrap;  // keep err as the cause (a loader's error)
};

// ---- filters --------------------------------------------------------------------

struct Param {
  const char* name;
  std::optional<JValue> fallback;  // absent: required
};

// The position in params is the index under which ApplyFilter reads the argument, so reordering a
// filter's parameters means changing its args[...] uses as well.
struct FilterSpec {
  std::vector<Param> params;  // after the filtered value
};

// Both KnownFilter and EvalFilter read this table. A name added here also needs a branch in
// ApplyFilter, because names not tested there end in the escape code. std::less<> lets contains()
// take a string_view without building a string.
const std::map<std::string, FilterSpec, std::less<>>& Specs() {
  static const std::map<std::string, FilterSpec, std::less<>> specs = [] {
    std::map<std::string, FilterSpec, std::less<>> m;
    for (const char* plain : {"upper", "lower", "title", "length", "count", "first", "last", "escape", "e"}) {
      m[plain] = {};
    }
    // None as a fallback stands for "not given": trim then strips white space, join uses the items
    // themselves.
    m["trim"] = {{{"chars", JValue::None()}}};
    m["join"] = {{{"d", JValue::Str("")}, {"attribute", JValue::None()}}};
    m["default"] = {{{"default_value", JValue::Str("")}, {"boolean", JValue::Bool(false)}}};
    // Copies the finished entry, so this has to follow the assignment to "default".
    m["d"] = m["default"];
    m["replace"] = {{{"old", std::nullopt}, {"new", std::nullopt}, {"count", JValue::None()}}};
    return m;
  }();
  return specs;
}

// Builds only the error. lang::Fail turns an error into a failed Result, hence the nested
// lang::Fail(Fail(...)) in ApplyFilter.
lang::error Fail(std::string text) { return lang::NewError(std::move(text)); }

bool IsSpaceChar(std::string_view ch) {
  size_t w = 1;
  return lang::IsSpace(lang::DecodeRune(ch, w));
}

// Jinja's title: each word starts upper-case, the rest lower-case; words
// begin after "-", white space, "(", "{", "[" or "<".
std::string Title(std::string_view s) {
  std::string out;
  bool word_start = true;
  for (std::string_view ch : tt::Runes(s)) {
    // The separator test takes effect on the next character, through word_start. "foo-BAR (baz"
    // becomes "Foo-Bar (Baz", while an apostrophe starts no word: "it's" gives "It's".
    bool sep = ch == "-" || ch == "(" || ch == "{" || ch == "[" || ch == "<" || IsSpaceChar(ch);
    out += word_start ? lang::ToUpper(ch) : lang::ToLower(ch);
    word_start = sep;
  }
  return out;
}

// Python's str.strip(chars).
std::string Strip(std::string_view s, const std::optional<std::string>& chars) {
  // Works on whole characters rather than bytes, so a multi-byte character in chars never matches
  // just a part of another one.
  std::vector<std::string_view> cs = tt::Runes(s);
  std::vector<std::string_view> set;
  if (chars) set = tt::Runes(*chars);
  auto strip = [&](std::string_view ch) {
    if (!chars) return IsSpaceChar(ch);
    return std::find(set.begin(), set.end(), ch) != set.end();
  };
  // b and e close in on the part to keep. With chars "xy", "xyaxbyx" ends at b = 2 and e = 5,
  // giving "axb"; the inner x stays. The second loop stops at b, so text made only of stripped
  // characters yields an empty string.
  size_t b = 0, e = cs.size();
  while (b < e && strip(cs[b])) ++b;
  while (e > b && strip(cs[e - 1])) --e;
  std::string out;
  for (size_t k = b; k < e; ++k) out += cs[k];
  return out;
}

// join's attribute: "a.b.0" reads a, then b, then item 0.
JValue Attribute(const JValue& item, const std::string& path) {
  JValue v = item;
  size_t at = 0;
  for (;;) {
    size_t dot = path.find('.', at);
    std::string part = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // The test for an empty part is needed because find_first_not_of also returns npos on an empty
    // string, and stoll throws when it gets no digits.
    bool numeric = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    v = numeric ? GetItem(v, JValue::Int(std::stoll(part))) : GetItem(v, JValue::Str(part));
    if (dot == std::string::npos) return v;
    at = dot + 1;
  }
}

// Expects args to hold one value per parameter in Specs(), fallbacks filled in, as EvalFilter
// builds it; the indexing below relies on that. Failures are returned without a line number, which
// EvalFilter adds through Check.
lang::Result<JValue> ApplyFilter(const std::string& name, const JValue& value, const std::vector<JValue>& args) {
  auto text_of = [](const JValue& v) { return Str(v); };
  if (name == "upper" || name == "lower") {
    std::string s = text_of(value);
    // Carrying value.safe over keeps text that is already escaped from being escaped again by a
    // later escape filter.
    return JValue::Str(name == "upper" ? lang::ToUpper(s) : lang::ToLower(s), value.safe);
  }
  if (name == "title") return JValue::Str(Title(text_of(value)));
  if (name == "trim") {
    std::optional<std::string> chars;
    if (args[0].type != Type::None) chars = Str(args[0]);
    return JValue::Str(Strip(text_of(value), chars), value.safe);
  }
  if (name == "length" || name == "count") {
    auto n = Length(value);
    if (!n) return lang::Fail(n.error());
    return JValue::Int(*n);
  }
  if (name == "join") {
    auto items = Iterate(value);
    if (!items) return lang::Fail(items.error());
    std::string out;
    std::string sep = Str(args[0]);
    for (size_t k = 0; k < items->size(); ++k) {
      if (k) out += sep;
      const JValue& item = (*items)[k];
      out += Str(args[1].type == Type::None ? item : Attribute(item, Str(args[1])));
    }
    return JValue::Str(std::move(out));
  }
  if (name == "default" || name == "d") {
    // An undefined value is always replaced, other false values only when the second argument is
    // true: 0 with default(5) stays 0, with default(5, true) it becomes 5.
    if (value.IsUndefined() || (Truth(args[1]) && !Truth(value))) return args[0];
    return value;
  }
  if (name == "replace") {
    int64_t count = -1;
    // A Bool counts as an integer, as in Python, so true means a count of 1. None leaves count at
    // -1, and other types fail.
    if (args[2].type == Type::Int || args[2].type == Type::Bool) {
      count = args[2].type == Type::Bool ? args[2].b : args[2].i;
    } else if (args[2].type != Type::None) {
      return lang::Fail(Fail(lang::Sprintf("'%s' object cannot be interpreted as an integer", TypeName(args[2]))));
    }
    return JValue::Str(tt::Replace(text_of(value), Str(args[0]), Str(args[1]), count));
  }
  if (name == "first" || name == "last") {
    // Gives an undefined value instead of an error, so a following default filter can still
    // replace it. An empty sequence gets the same treatment below.
    if (value.IsUndefined()) return JValue::Undefined(lang::Sprintf("No %s item, sequence was empty.", name));
    auto items = Iterate(value);
    if (!items) {
      if (name == "last") return lang::Fail(Fail(lang::Sprintf("'%s' object is not reversible", TypeName(value))));
      return lang::Fail(items.error());
    }
    if (items->empty()) return JValue::Undefined(lang::Sprintf("No %s item, sequence was empty.", name));
    return name == "first" ? items->front() : items->back();
  }
  // escape, e
  if (value.type == Type::Str && value.safe) return value;
  // The result is marked safe, so a second escape returns it unchanged: "<" becomes "&lt;" once
  // and stays that way.
  return JValue::Str(tt::EscapeHTML(text_of(value)), true);
}

// ---- rendering --------------------------------------------------------------------

class Renderer {
 public:
  // Keeps a reference to out, which must outlive the renderer. loader may be null; RenderLoad then
  // raises an error.
  Renderer(const Loader* loader, std::string& out) : loader_(loader), out_(out) {}

  void Run(const ast::Program& program, const std::map<std::string, lang::Value>& values) {
    // This outermost scope is never popped, so scopes_.back() is valid wherever a Set statement
    // runs.
    scopes_.emplace_back();
    for (const auto& [k, v] : values) scopes_.back()[k] = FromValue(v);
    RenderBody(program.body);
  }

 private:
  // The exception leaves all nested bodies at once without popping scopes_ or lowering
  // include_depth_, so a renderer must not be used again after a failure.
  [[noreturn]] void Raise(int line, lang::error err, bool wrap = false) { throw RenderFailure{line, std::move(err), wrap}; }

  // Bridges the two error styles: helpers return a Result, and here a failed one becomes a
  // RenderFailure carrying the statement's or expression's line.
  template <class T>
  T Check(int line, lang::Result<T> r) {
    if (!r) Raise(line, r.error());
    return std::move(*r);
  }

  void RenderBody(const Body& body) {
    for (const auto& s : body) RenderStmt(*s);
  }

  void RenderStmt(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Kind::Data: out_ += s.text; return;
      case Stmt::Kind::Print: out_ += Str(Eval(*s.expr)); return;
      case Stmt::Kind::If:
        // The first true test wins. Later tests are not evaluated, so an error in them doesn't
        // show up.
        for (const auto& [test, body] : s.branches) {
          if (Truth(Eval(*test))) {
            RenderBody(body);
            return;
          }
        }
        RenderBody(s.else_body);
        return;
      case Stmt::Kind::For: RenderFor(s); return;
      // Writes to the innermost scope only. Loop items and includes open a scope, If does not: x =
      // x + 1 in a loop over three items, with an outer x of 0, gives 1 each time and leaves the
      // outer x at 0.
      case Stmt::Kind::Set: scopes_.back()[s.text] = Eval(*s.expr); return;
      case Stmt::Kind::Load: RenderLoad(s); return;
    }
  }

  void RenderFor(const Stmt& s) {
    // Evaluated before a scope is opened, so the expression sees the surrounding variables and not
    // the loop's own targets.
    JValue iterated = Eval(*s.expr);
    JList items = Check(s.line, Iterate(iterated));
    // The else body runs in the surrounding scope, so what it sets remains after the loop.
    if (items.empty()) {
      RenderBody(s.else_body);
      return;
    }
    int64_t n = static_cast<int64_t>(items.size());
    for (int64_t k = 0; k < n; ++k) {
      scopes_.emplace_back();
      // This reference must not be used once RenderBody has started: a nested loop or include adds
      // to scopes_, which may move its elements.
      auto& scope = scopes_.back();
      const JValue& item = items[static_cast<size_t>(k)];
      if (s.targets.size() == 1) {
        scope[s.targets[0]] = item;
      } else {
        JList parts = Check(s.line, Iterate(item));
        // The counts must match exactly. Two targets and an item of three parts fail with "too
        // many values to unpack (expected 2)".
        if (parts.size() != s.targets.size()) {
          Raise(s.line, Fail(parts.size() < s.targets.size()
                                 ? lang::Sprintf("not enough values to unpack (expected %d, got %d)",
                                                 s.targets.size(), parts.size())
                                 : lang::Sprintf("too many values to unpack (expected %d)", s.targets.size())));
        }
        for (size_t t = 0; t < parts.size(); ++t) scope[s.targets[t]] = parts[t];
      }
      // Stored after the targets, so it replaces a target that is itself called "loop". For the
      // second of three items (k = 1, n = 3) index is 2, index0 is 1, revindex is 2, revindex0 is
      // 1, and first and last are both false.
      scope["loop"] = JValue::Dict({
          {JValue::Str("index"), JValue::Int(k + 1)},
          {JValue::Str("index0"), JValue::Int(k)},
          {JValue::Str("revindex"), JValue::Int(n - k)},
          {JValue::Str("revindex0"), JValue::Int(n - k - 1)},
          {JValue::Str("first"), JValue::Bool(k == 0)},
          {JValue::Str("last"), JValue::Bool(k == n - 1)},
          {JValue::Str("length"), JValue::Int(n)},
      });
      RenderBody(s.body);
      scopes_.pop_back();
    }
  }

  // The named template comes from the loader; an included one renders here
  // with the current values.
  void RenderLoad(const Stmt& s) {
    std::string name = Str(Eval(*s.expr));
    if (!loader_) Raise(s.line, Fail("no loader for " + s.text));
    auto path = loader_->Path(name);
    // wrap is true for errors from the loader and the parser, so Execute keeps them as the cause
    // of the error it returns.
    if (!path) Raise(s.line, path.error(), true);
    auto source = loader_->Get(*path);
    if (!source) Raise(s.line, source.error(), true);
    // Tested after the loader was asked, so a template that can't be found is reported as such
    // even for an unsupported statement.
    if (s.text != "include") Raise(s.line, Fail(lang::Sprintf("%s is not supported", s.text)));
    auto program = ast::Parse(*source);
    if (!program) Raise(s.line, program.error(), true);
    // Stops a template that includes itself before it exhausts the stack. 50 nested includes pass
    // and the 51st fails; the decrement below means includes that follow one another don't add up.
    if (++include_depth_ > 50) Raise(s.line, Fail("includes nested too deep"));
    // The included body can read all current variables through Lookup, but what it sets is dropped
    // with this scope.
    scopes_.emplace_back();
    RenderBody((*program)->body);
    scopes_.pop_back();
    --include_depth_;
  }

  JValue Lookup(const std::string& name) const {
    // Searches from the innermost scope outwards, so loop variables hide outer ones of the same
    // name. The test comes before the decrement because k is unsigned and would wrap below zero.
    for (size_t k = scopes_.size(); k-- > 0;) {
      if (auto it = scopes_[k].find(name); it != scopes_[k].end()) return it->second;
    }
    // An unknown name is not an error yet. The undefined value carries the message, and the
    // default filter can still replace it.
    return JValue::Undefined(lang::Sprintf("'%s' is undefined", name));
  }

  JValue Eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const: return e.value;
      case Expr::Kind::Name: return Lookup(e.name);
      case Expr::Kind::List: {
        JList items;
        for (const auto& item : e.items) items.push_back(Eval(*item));
        return JValue::List(std::move(items));
      }
      case Expr::Kind::Dict: {
        JDict entries;
        // items alternates keys and values: key at k, its value at k + 1.
        for (size_t k = 0; k + 1 < e.items.size(); k += 2) {
          JValue key = Eval(*e.items[k]);
          JValue value = Eval(*e.items[k + 1]);
          bool replaced = false;
          // A repeated key keeps its first position but takes the later value: {"a": 1, "b": 2,
          // "a": 3} gives a = 3, then b = 2.
          for (auto& [ek, ev] : entries) {
            if (Equal(ek, key)) {
              ev = value;
              replaced = true;
            }
          }
          if (!replaced) entries.emplace_back(std::move(key), std::move(value));
        }
        return JValue::Dict(std::move(entries));
      }
      case Expr::Kind::GetAttr: {
        JValue obj = Eval(*e.left);
        // An undefined x may be evaluated by itself, but x.y ends the rendering here; GetItem
        // applies the same rule before its index is evaluated.
        if (obj.IsUndefined()) Raise(e.line, UndefinedError(obj));
        return GetAttr(obj, e.name);
      }
      case Expr::Kind::GetItem: {
        JValue obj = Eval(*e.left);
        if (obj.IsUndefined()) Raise(e.line, UndefinedError(obj));
        return GetItem(obj, Eval(*e.right));
      }
      case Expr::Kind::Neg:
      case Expr::Kind::Pos: return Check(e.line, Negate(Eval(*e.left), e.kind == Expr::Kind::Neg));
      case Expr::Kind::Not: return JValue::Bool(!Truth(Eval(*e.left)));
      case Expr::Kind::And: {
        JValue l = Eval(*e.left);
        // Yields one of the operands, not a Bool, and evaluates the right side only when the left
        // one is true. Or does the reverse, which makes it usable for fallbacks.
        return Truth(l) ? Eval(*e.right) : l;
      }
      case Expr::Kind::Or: {
        JValue l = Eval(*e.left);
        return Truth(l) ? l : Eval(*e.right);
      }
      case Expr::Kind::Binary: {
        JValue l = Eval(*e.left);
        JValue r = Eval(*e.right);
        return Check(e.line, Binary(e.name, l, r));
      }
      case Expr::Kind::Concat: {
        JValue l = Eval(*e.left);
        JValue r = Eval(*e.right);
        // Both sides are turned into text first, so 1 and 2 give "12", not 3.
        return JValue::Str(Str(l) + Str(r));
      }
      case Expr::Kind::Compare: return EvalCompare(e);
      case Expr::Kind::Filter: return EvalFilter(e);
    }
    Raise(e.line, Fail("unknown expression"));
  }

  JValue EvalCompare(const Expr& e) {
    JValue left = Eval(*e.left);
    // Comparisons chain as in Python, with each right operand evaluated once and reused as the
    // next left one. 1 < 3 < 2 tests 1 < 3, then 3 < 2, and is false. The first false link ends
    // the chain, leaving later operands unevaluated.
    for (const auto& [op, operand] : e.comparisons) {
      JValue right = Eval(*operand);
      bool ok = false;
      if (op == "==" || op == "!=") {
        ok = Equal(left, right) == (op == "==");
      } else if (op == "in" || op == "notin") {
        // The operands are swapped because Contains takes the container first.
        ok = Check(e.line, Contains(right, left)) == (op == "in");
      } else {
        ok = Truth(Check(e.line, Binary(op, left, right)));
      }
      if (!ok) return JValue::Bool(false);
      left = std::move(right);
    }
    return JValue::Bool(true);
  }

  JValue EvalFilter(const Expr& e) {
    JValue value = Eval(*e.left);
    // The result of find is used without a check, so e.name must be a name that KnownFilter
    // accepts.
    const FilterSpec& spec = Specs().find(e.name)->second;
    // Must come before the positional arguments are stored, since bound has just one slot per
    // parameter.
    if (e.items.size() > spec.params.size()) {
      Raise(e.line, Fail(lang::Sprintf("filter '%s' takes at most %d arguments, %d given", e.name,
                                       spec.params.size(), e.items.size())));
    }
    // An empty slot means "not passed", which differs from an explicit None. For replace("a", "b",
    // count=1) the positional arguments fill slots 0 and 1, and the keyword finds slot 2.
    std::vector<std::optional<JValue>> bound(spec.params.size());
    for (size_t k = 0; k < e.items.size(); ++k) bound[k] = Eval(*e.items[k]);
    for (const auto& [key, arg] : e.kwargs) {
      size_t k = 0;
      while (k < spec.params.size() && key != spec.params[k].name) ++k;
      if (k == spec.params.size()) {
        Raise(e.line, Fail(lang::Sprintf("filter '%s' got an unexpected keyword argument '%s'", e.name, key)));
      }
      // Catches a parameter given both ways, as in trim("x", chars="y").
      if (bound[k]) Raise(e.line, Fail(lang::Sprintf("filter '%s' got multiple values for argument '%s'", e.name, key)));
      bound[k] = Eval(*arg);
    }
    std::vector<JValue> args;
    for (size_t k = 0; k < bound.size(); ++k) {
      if (!bound[k] && !spec.params[k].fallback) {
        Raise(e.line, Fail(lang::Sprintf("filter '%s' is missing the argument '%s'", e.name, spec.params[k].name)));
      }
      args.push_back(bound[k] ? *bound[k] : *spec.params[k].fallback);
    }
    return Check(e.line, ApplyFilter(e.name, value, args));
  }

  const Loader* loader_;
  std::string& out_;
  // Innermost scope last; each loop item and each include pushes one and pops it when its body is
  // done.
  std::vector<std::map<std::string, JValue>> scopes_;
  // Number of includes currently open, not the total rendered.
  int include_depth_ = 0;
};

}  // namespace

// Defined here because the filter table lives in this file; it keeps the names accepted in step
// with those EvalFilter can look up.
bool ast::KnownFilter(std::string_view name) { return Specs().contains(name); }

lang::Result<Template> Environment::FromString(std::string_view source) const {
  auto program = ast::Parse(source);
  if (!program) return lang::Fail(program.error());
  return Template(loader_, std::move(*program));
}

// Each call makes its own Renderer and output string, so variables set in one rendering don't
// reach the next. On failure the text rendered so far is dropped and only the error is returned.
lang::Result<std::string> Template::Execute(const std::map<std::string, lang::Value>& values) const {
  std::string out;
  Renderer renderer(loader_.get(), out);
  try {
    renderer.Run(*program_, values);
  } catch (const RenderFailure& f) {
    if (f.wrap) return lang::Fail(lang::Errorf("line %d: %w", f.line, f.err));
    return lang::Fail(lang::NewError(lang::Sprintf("line %d: %s", f.line, f.err.Error())));
  }
  return out;
}

}  // namespace quillmesh::prompts::internal::jinja
