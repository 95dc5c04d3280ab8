/*
 * Turns texts with "$[[...]]" expansions into expressions and evaluates them when a value is read.
 * normalizeString starts the first half: the lexer cuts the text into tokens, parseVarExp builds
 * an expression from them, and constant text becomes a string value while references and splices
 * become dynamic values. In the second half getValue evaluates the expression through the
 * resolvers, and parseValue turns the resulting text into a typed value, which may hold further
 * dynamic values. The halves are tied together by the options: evalAncestry and evalReferenced say
 * which names led here, and newAncestry passes that chain on to values made from a resolved text.
 */
#include "framework/lib/cfgtree/varexp.h"

#include <algorithm>
#include <utility>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/merge.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree {

namespace {

// References nested deeper than this through evaluated texts are reported
// as a cycle: a resolver that keeps answering new references never ends otherwise.
constexpr size_t kMaxReferenceDepth = 32;

}  // namespace

// ---- lexer ------------------------------------------------------------------------------

void lexer::emit(tokenType t, std::string v) { pending_.push_back(token{t, std::move(v)}); }

// Handles the next special character: emits the text before it and its token, then cuts both off
// the front of rest_. offset_ marks how much of rest_ has been examined, so a literal "$" is not
// looked at twice. Each call advances offset_, shortens rest_ or sets done_, which is what lets
// next() end.
void lexer::step() {
  auto finish = [&] {
    if (!rest_.empty()) emit(tokString, std::move(rest_));
    // The clear is needed because a moved-from string has unspecified content.
    rest_.clear();
    done_ = true;
  };
  if (rest_.empty()) {
    done_ = true;
    return;
  }
  size_t i = rest_.find('$', offset_);
  // Colons and "]]" are special only inside an expansion, so "a:b" outside one is plain text. A
  // failed find gives npos, the largest value, so min picks the nearest hit.
  if (depth_ > 0) {
    i = std::min({i, rest_.find(':', offset_), rest_.find("]]", offset_)});
  }
  if (i == std::string::npos) return finish();
  const char c = rest_[i];
  offset_ = i + 1;
  if (c == '$') {
    // A "$" at the very end can start nothing and stays text; the same holds for a final colon
    // below.
    if (i + 1 == rest_.size()) return finish();
    const char n = rest_[i + 1];
    if (n == '$' || n == ']') {
      // For "$$[[a]]" this leaves "$[[a]]" with offset_ at 1, just past the "$", so no expansion
      // opens and the result is the literal text "$[[a]]".
      rest_.erase(i, 1);  // an escape: the next character stays, unexamined
      return;
    }
    // Any other character after "$" leaves it in the text, as offset_ already points past it.
    if (rest_.compare(i + 1, 2, "[[") == 0) {
      if (i > 0) emit(tokString, rest_.substr(0, i));
      emit(tokOpen, "$[[");
      depth_++;
      rest_.erase(0, i + 3);
      offset_ = 0;
    }
    return;
  }
  if (c == ':') {
    if (i + 1 == rest_.size()) return finish();
    if (i > 0) emit(tokString, rest_.substr(0, i));
    const char n = rest_[i + 1];
    if (n == '+' || n == '?') {
      emit(tokSep, rest_.substr(i, 2));
      rest_.erase(0, i + 2);
    } else {
      emit(tokSep, ":");
      rest_.erase(0, i + 1);
    }
    offset_ = 0;
    return;
  }
  // "]]"
  if (i > 0) emit(tokString, rest_.substr(0, i));
  emit(tokClose, "]]");
  // Cannot fall below zero, because "]]" is searched for only while depth_ is positive.
  depth_--;
  rest_.erase(0, i + 2);
  offset_ = 0;
}

// Loops because a step may emit nothing, for example after an escape. done_ is checked only once
// the queue is used up, so tokens from the last step are still delivered.
bool lexer::next(token& out) {
  while (pendingPos_ >= pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
    if (done_) return false;
    step();
  }
  out = std::move(pending_[pendingPos_++]);
  return true;
}

// ---- parser ---------------------------------------------------------------------------------

namespace {

// One nesting level of the parser. The bottom entry holds the text outside any expansion and has
// isvar false. pieces[0] collects the name, pieces[1] what follows the first separator, and st is
// the index of the one being filled.
struct parseState {
  int st = 0;
  bool isvar = false;
  std::string op;
  std::vector<evalerPtr> pieces[2];
};

// Merges neighbouring texts into one constant, since the lexer may deliver a text in parts.
// finalize and normalizeString depend on it: they recognise constant text by finding a single
// constExp.
void addString(std::vector<evalerPtr>& list, const std::string& text) {
  if (!list.empty()) {
    if (auto* c = dynamic_cast<const constExp*>(list.back().get())) {
      // The joined text is built before the assignment releases the constant that c points to.
      list.back() = std::make_shared<constExp>(c->s + text);
      return;
    }
  }
  list.push_back(std::make_shared<constExp>(text));
}

// A missing operand becomes empty text, so "$[[a:]]" falls back to "" and is not an error.
evalerPtr collapse(std::vector<evalerPtr> pieces) {
  if (pieces.empty()) return std::make_shared<constExp>("");
  if (pieces.size() == 1) return pieces[0];
  return std::make_shared<splice>(std::move(pieces));
}

evalerPtr makeOpExpansion(evalerPtr left, evalerPtr right, std::string_view op, std::string_view pathSep) {
  expansion e{std::move(left), std::move(right), std::string(pathSep)};
  if (op == ":+") return std::make_shared<expansionAlt>(std::move(e));
  if (op == ":?") return std::make_shared<expansionErr>(std::move(e));
  return std::make_shared<expansionDefault>(std::move(e));
}

// Builds the expression for a closed expansion. An empty name fails, as in "$[[]]" or "$[[:x]]".
// Without a separator, a constant name becomes a reference whose path is parsed now, while a name
// with nested parts, as in "$[[a.$[[b]]]]", is known only at evaluation and becomes an
// expansionSingle.
lang::Result<evalerPtr> finalize(parseState& s, std::string_view pathSep) {
  if (!s.isvar) return lang::Fail(lang::NewError("fatal: processing non-variable state"));
  if (s.pieces[0].empty()) return lang::Fail(lang::NewError("empty expansion"));
  if (s.st == 1) {
    return makeOpExpansion(collapse(std::move(s.pieces[0])), collapse(std::move(s.pieces[1])), s.op, pathSep);
  }
  if (s.pieces[0].size() == 1) {
    if (auto* c = dynamic_cast<const constExp*>(s.pieces[0][0].get())) {
      return std::make_shared<reference>(parsePath(c->s, pathSep));
    }
  }
  return std::make_shared<expansionSingle>(std::make_shared<splice>(std::move(s.pieces[0])), std::string(pathSep));
}

// An opening token pushes a state; a closing one finalizes the top state and appends the result to
// whichever part its parent is filling. So "x$[[a:$[[b]]]]" becomes a splice of "x" and a default
// expansion of a, whose fallback is the reference b.
lang::Result<evalerPtr> parseVarExp(lexer& lex, std::string_view pathSep) {
  std::vector<parseState> stack(1);
  token t;
  while (lex.next(t)) {
    switch (t.typ) {
      case tokOpen:
        stack.push_back(parseState{0, true, {}, {}});
        break;
      case tokClose: {
        auto ev = finalize(stack.back(), pathSep);
        if (!ev) return ev;
        stack.pop_back();
        if (stack.empty()) return lang::Fail(lang::NewError("fatal: expansion parse state empty"));
        parseState& top = stack.back();
        top.pieces[top.st].push_back(std::move(*ev));
        break;
      }
      case tokSep: {
        parseState& top = stack.back();
        if (!top.isvar) return lang::Fail(lang::NewError("default separator not within expansion"));
        if (top.st == 0) {
          top.st = 1;
          top.op = t.val;
        } else {
          // Only the first separator splits. In "$[[a:b:c]]" the second colon is put back as text
          // and the fallback is "b:c".
          addString(top.pieces[1], t.val);
        }
        break;
      }
      default: {
        parseState& top = stack.back();
        addString(top.pieces[top.st], t.val);
        break;
      }
    }
  }
  if (stack.size() > 1) return lang::Fail(lang::NewError("missing ']]'"));
  if (stack.empty()) return lang::Fail(lang::NewError("fatal: expansion parse state empty"));
  auto& pieces = stack[0].pieces[0];
  // A single piece is returned bare so that normalizeString can tell a constant or a lone
  // reference by its type.
  if (pieces.size() == 1) return pieces[0];
  return std::make_shared<splice>(std::move(pieces));
}

}  // namespace

lang::Result<evalerPtr> parseSplice(std::string_view text, std::string_view pathSep) {
  lexer lex(text);
  return parseVarExp(lex, pathSep);
}

// ---- resolution ----------------------------------------------------------------------------------

namespace {

// Asks the resolvers, newest first. No resolvers: no answer and no error.
lang::Result<std::optional<Resolved>> askResolvers(const std::string& name, options& opts) {
  // The check comes before the resolvers are asked, so a name already in the chain is reported as
  // a cycle without another lookup. A chain of 32 names is refused whatever the new name is.
  if (opts.evalAncestry) {
    const auto& a = *opts.evalAncestry;
    if (a.size() >= kMaxReferenceDepth || std::find(a.begin(), a.end(), name) != a.end()) {
      return lang::Fail(raiseCyclicErr(name));
    }
  }
  // Recorded before the lookup, so names that fail to resolve also enter the ancestry built in
  // parseValue.
  if (opts.evalReferenced) opts.evalReferenced->push_back(name);
  if (opts.resolvers.empty()) return std::optional<Resolved>();
  lang::error last;
  for (auto it = opts.resolvers.rbegin(); it != opts.resolvers.rend(); ++it) {
    auto r = (*it)(name);
    if (r) return std::optional<Resolved>(std::move(*r));
    // The first answer wins; if all resolvers fail, the error of the one asked last, the oldest,
    // is returned.
    last = r.error();
  }
  return lang::Fail(last);
}

std::string refText(const cfgPath& p) { return "$[[" + p.String() + "]]"; }

}  // namespace

lang::Result<valuePtr> reference::resolve(const ConfigPtr&, options& opts) const {
  // The reference is written back as its own text. As that text is not empty, a default expansion
  // then yields it and not its fallback.
  if (opts.noResolve) return newString(context{}, nullptr, refText(Path));
  auto r = askResolvers(Path.String(), opts);
  if (!r) return lang::Fail(r.error());
  // An empty answer counts as unset and gives a null pointer, which eval turns into an error and
  // expansionAlt into empty text.
  if (!*r || (*r)->text.empty()) return valuePtr();
  return newString(context{}, nullptr, std::move((*r)->text));
}

lang::Result<std::string> reference::eval(const ConfigPtr& cfg, options& opts) const {
  auto v = resolve(cfg, opts);
  if (!v) return lang::Fail(v.error());
  if (!*v) return lang::Fail(lang::NewError(lang::Sprintf("can not resolve reference: %v", Path.String())));
  return (*v)->toString(opts);
}

lang::Result<std::string> splice::eval(const ConfigPtr& cfg, options& opts) const {
  std::string out;
  for (const evalerPtr& p : pieces) {
    auto s = p->eval(cfg, opts);
    if (!s) return s;
    out += *s;
  }
  return out;
}

// The name is evaluated first: if b resolves to "c", then "$[[a.$[[b]]]]" looks up a.c.
lang::Result<std::string> expansionSingle::eval(const ConfigPtr& cfg, options& opts) const {
  auto name = evaler->eval(cfg, opts);
  if (!name) return name;
  return reference(parsePath(*name, pathSep)).eval(cfg, opts);
}

// A name or reference that fails or comes out empty leads to the fallback, and its error is
// dropped, a cycle error included. The fallback is evaluated only when it is needed.
lang::Result<std::string> expansionDefault::eval(const ConfigPtr& cfg, options& opts) const {
  auto name = e.left->eval(cfg, opts);
  if (!name || name->empty()) return e.right->eval(cfg, opts);
  auto r = reference(parsePath(*name, e.pathSep)).eval(cfg, opts);
  if (r && !r->empty()) return r;
  return e.right->eval(cfg, opts);
}

// The referenced text serves only as a test and is then discarded. A failing name or reference
// gives empty text, not an error, but an error from the replacement itself is passed on.
lang::Result<std::string> expansionAlt::eval(const ConfigPtr& cfg, options& opts) const {
  auto name = e.left->eval(cfg, opts);
  if (name && !name->empty()) {
    auto v = reference(parsePath(*name, e.pathSep)).resolve(cfg, opts);
    if (v && *v) return e.right->eval(cfg, opts);
  }
  return std::string();
}

// The right part is the message: with a unset, "$[[a:?no a]]" fails with "no a". If the message
// itself cannot be evaluated, that error is returned instead.
lang::Result<std::string> expansionErr::eval(const ConfigPtr& cfg, options& opts) const {
  auto name = e.left->eval(cfg, opts);
  if (name && !name->empty()) {
    auto r = reference(parsePath(*name, e.pathSep)).eval(cfg, opts);
    if (r && !r->empty()) return r;
  }
  auto msg = e.right->eval(cfg, opts);
  if (!msg) return msg;
  return lang::Fail(lang::NewError(*msg));
}

// ---- dynamic values ---------------------------------------------------------------------------------

lang::Result<valuePtr> refDynValue::getValue(const cfgDynamic& p, options& opts) const {
  // Unlike reference::resolve, this result takes the context and metadata of p, because it stands
  // for the value at that place in the tree.
  if (opts.noResolve) return newString(p.Context(), p.meta(), refText(Path));
  auto r = askResolvers(Path.String(), opts);
  if (!r) return lang::Fail(r.error());
  // No answer without an error means there were no resolvers; the reference is then treated as if
  // empty text had been found.
  if (!*r) return parseValue(p, opts, "", parse::StructuredParseConfig);
  return parseValue(p, opts, (*r)->text, (*r)->config);
}

lang::Result<valuePtr> spliceDynValue::getValue(const cfgDynamic& p, options& opts) const {
  auto text = e->eval(p.Context().getParent(), opts);
  if (!text) return lang::Fail(text.error());
  // A lone reference is parsed with the settings its resolver returned; a splice, which may join
  // several answers, uses the default from the options.
  return parseValue(p, opts, *text, opts.defaultParseConfig.value_or(parse::StructuredParseConfig));
}

namespace {

// The range from tab to carriage return also covers newline, vertical tab and form feed. Empty
// text counts as blank.
bool onlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Gives the evaluated text a type. Scalars are built directly at the place of p; lists and maps go
// through normalizeValue with the ancestry set up first.
lang::Result<valuePtr> parseValue(const cfgDynamic& p, options& opts, std::string_view text,
                                  const parse::Config& cfg) {
  const context ctx = p.Context();
  if (opts.noParse) return lang::Fail(raiseNoParse(ctx, p.meta()));
  auto v = parse::ValueWithConfig(text, cfg);
  if (!v) return lang::Fail(v.error());
  const lang::Value& x = *v;
  switch (x.kind()) {
    case lang::Kind::Null:
      // Null parsed from blank text stays a string with its spaces; null from any other text
      // becomes a null value.
      if (onlySpace(text)) return newString(ctx, p.meta(), std::string(text));
      return newNil(ctx, p.meta());
    case lang::Kind::Bool:
      return newBool(ctx, p.meta(), x.AsBool());
    case lang::Kind::Int64:
      return newInt(ctx, p.meta(), x.AsInt());
    case lang::Kind::Uint64:
      return newUint(ctx, p.meta(), x.AsUint());
    case lang::Kind::Float64:
      return newFloat(ctx, p.meta(), x.AsFloat());
    case lang::Kind::String:
      return newString(ctx, p.meta(), x.AsString());
    default:
      break;
  }
  // The dynamic values made from this text descend from the one evaluated
  // and from everything its evaluation referenced.
  auto a = std::make_shared<std::vector<std::string>>();
  // With evalAncestry [a] and evalReferenced [b] the new list is [a, b]. Once that list is the
  // evalAncestry of a later evaluation, asking for a or b again is a cycle.
  if (opts.evalAncestry) *a = *opts.evalAncestry;
  if (opts.evalReferenced) a->insert(a->end(), opts.evalReferenced->begin(), opts.evalReferenced->end());
  // The exchange in the capture installs the new list at once and keeps the old one. The cleanup
  // puts it back on the failing return too, so values made later with these options do not inherit
  // this chain.
  lang::Cleanup restore([&opts, saved = std::exchange(opts.newAncestry, std::move(a))]() mutable {
    opts.newAncestry = std::move(saved);
  });
  auto sub = normalizeValue(opts, tagOptions{}, ctx, x);
  if (!sub) return sub;
  (*sub)->setMeta(p.meta());
  return sub;
}

// Without varexp the text is stored as it is, escapes included. With it, even constant text has
// passed through the lexer, so "$$" is stored as "$".
lang::Result<valuePtr> normalizeString(const context& ctx, options& opts, std::string_view text) {
  if (!opts.varexp) return newString(ctx, opts.meta, std::string(text));
  auto ev = parseSplice(text, opts.pathSep);
  if (!ev) return lang::Fail(raiseParseSplice(ctx, opts.meta, ev.error()));
  if (auto* c = dynamic_cast<const constExp*>(ev->get())) return newString(ctx, opts.meta, c->s);
  // A lone reference gets its own kind of dynamic value so that the parse settings given by the
  // resolver are kept.
  if (auto* r = dynamic_cast<const reference*>(ev->get())) {
    return newDyn(ctx, opts.meta, std::make_shared<refDynValue>(r->Path), opts.newAncestry);
  }
  return newDyn(ctx, opts.meta, std::make_shared<spliceDynValue>(*ev), opts.newAncestry);
}

}  // namespace framework::lib::cfgtree
