/*
 * Resolves textual paths such as "a.b.0" against a Config tree to read, test, store or remove the
 * value they name. The Config methods build options from the caller's list and, except for
 * CountField, parse name and idx into a cfgPath that starts at this Config. Reads step through
 * field::GetValue, which converts each value on the way to a tree; stores end in field::SetValue,
 * which accepts only a real sub-tree. Absence has two forms between these layers, a missing-field
 * error or a null pointer in a successful result, so the callers here check for both.
 */
#include "framework/lib/cfgtree/path.h"

#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/parse/number.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree {

namespace {

// Lets const methods use the path functions, which take a ConfigPtr. shared_from_this requires
// that a shared_ptr already owns the Config.
ConfigPtr self(const Config& c) { return std::const_pointer_cast<Config>(c.shared_from_this()); }

}  // namespace

// ---- parsing ------------------------------------------------------------------------

bool isQuoted(std::string_view s) {
  // A lone quote character would otherwise count as both its own opening and closing quote.
  if (s.size() < 2) return false;
  return (s.front() == '\'' && s.back() == '\'') || (s.front() == '"' && s.back() == '"');
}

std::string_view trimQuotes(std::string_view s) {
  if (isQuoted(s)) return s.substr(1, s.size() - 2);
  return s;
}

field parseField(std::string_view s) {
  // Integer syntax alone decides, so "0x10" becomes position 16 and prints as "16", while "08" and
  // "1e3" stay names.
  if (auto i = parse::ParseInt(s)) return field{true, std::string(), *i};
  return field{false, std::string(s), 0};
}

cfgPath parsePath(std::string_view in, std::string_view sep) {
  cfgPath p;
  p.sep = std::string(sep);
  // An empty separator has to leave here: find would match it at start each time and the loop
  // below would never advance. Quotes keep separators inside one element but do not force a name,
  // since '0' is unquoted first and then parsed as position 0.
  if (sep.empty() || isQuoted(in)) {
    p.fields.push_back(parseField(trimQuotes(in)));
    return p;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = in.find(sep, start);
    if (pos == std::string_view::npos) {
      p.fields.push_back(parseField(in.substr(start)));
      break;
    }
    // Adjacent separators produce an element with an empty name: "a..b" gives "a", "" and "b".
    // Leading and trailing separators do the same.
    p.fields.push_back(parseField(in.substr(start, pos - start)));
    start = pos + sep.size();
  }
  return p;
}

cfgPath parsePathIdx(std::string_view in, std::string_view sep, int64_t idx) {
  // With no name, idx is the whole path and is kept even when negative. With a name, a negative
  // idx means that no position is appended.
  if (in.empty()) {
    cfgPath p;
    p.sep = std::string(sep);
    p.fields.push_back(field{true, std::string(), idx});
    return p;
  }
  cfgPath p = parsePath(in, sep);
  if (idx >= 0) p.fields.push_back(field{true, std::string(), idx});
  return p;
}

std::string field::String() const { return isIdx ? std::to_string(i) : name; }

std::string cfgPath::String() const {
  if (fields.empty()) return {};
  if (fields.size() == 1) return fields[0].String();
  const std::string_view s = sep.empty() ? std::string_view(".") : std::string_view(sep);
  std::string out = fields[0].String();
  for (size_t k = 1; k < fields.size(); k++) {
    out += s;
    out += fields[k].String();
  }
  return out;
}

// ---- elements ---------------------------------------------------------------------------

lang::Result<valuePtr> field::GetValue(options& opts, const valuePtr& current) const {
  // The conversion error is not returned at once, because position 0 below is also valid on a
  // value that is not a tree.
  auto cfg = current->toConfig(opts);
  if (!isIdx) {
    if (!cfg) return lang::Fail(raiseExpectedObject(opts, *current));
    // An absent name is a null pointer in a successful result, unlike an absent position, which is
    // an error.
    return (*cfg)->fields_.get(name);
  }
  if (!cfg) {
    // A single value acts as a list of one: with a = 5, "a.0" yields 5.
    if (i == 0) return current;
    return lang::Fail(raiseExpectedObject(opts, *current));
  }
  const fields& f = (*cfg)->fields_;
  if (i < 0 || static_cast<size_t>(i) >= f.arrayLen()) return lang::Fail(raiseMissing(**cfg, std::to_string(i)));
  return (*f.a)[static_cast<size_t>(i)];
}

lang::error field::SetValue(options& opts, const valuePtr& parent, const valuePtr& v) const {
  // No conversion is tried here. The check is what makes the static_cast below valid.
  if (!isSub(parent)) return raiseExpectedObject(opts, *parent);
  const ConfigPtr& c = static_cast<const cfgSub&>(*parent).c;
  if (isIdx) {
    c->fields_.setAt(i, c, v);
  } else {
    c->fields_.set(name, v);
  }
  // Offers the value its parent tree and element name, from which later error messages build its
  // path.
  v->SetContext(context{c, String()});
  return nullptr;
}

// ---- paths ---------------------------------------------------------------------------------

lang::Result<valuePtr> cfgPath::GetValue(const ConfigPtr& cfg, options& opts) const {
  valuePtr cur = cfg->asValue();
  if (fields.empty()) return cur;
  for (size_t k = 0; k + 1 < fields.size(); k++) {
    // An error before the last element is passed on unchanged, so a scalar in the way still reads
    // as "required 'object'".
    auto next = fields[k].GetValue(opts, cur);
    if (!next) return next;
    if (!*next) return lang::Fail(raiseMissing(*cfg, fields[k].String()));
    cur = *next;
  }
  auto last = fields.back().GetValue(opts, cur);
  // At the last element every failure is reported as missing: with a = 5, "a.1" is a missing
  // field, whereas "a.1.x" fails one step earlier and keeps the expected-object error. A null
  // result is passed on for getField to handle.
  if (!last) return lang::Fail(raiseMissing(*cfg, fields.back().String()));
  return last;
}

namespace {

// The value reached through the first `count` fields; null when one of them
// is missing.
lang::Result<valuePtr> walkFields(const std::vector<field>& fields, size_t count, valuePtr cur, options& opts) {
  for (size_t k = 0; k < count; k++) {
    auto next = fields[k].GetValue(opts, cur);
    if (!next) {
      // Only absence becomes null. Other failures, such as a scalar in the way, stay errors, so
      // Has and Remove do not answer false for them.
      if (isMissingError(next.error())) return valuePtr();
      return next;
    }
    if (!*next) return valuePtr();
    cur = *next;
  }
  return cur;
}

}  // namespace

lang::Result<bool> cfgPath::Has(const ConfigPtr& cfg, options& opts) const {
  auto found = walkFields(fields, fields.size(), cfg->asValue(), opts);
  if (!found) return lang::Fail(found.error());
  // Tests the pointer and not the value, so a stored null counts as present.
  return *found != nullptr;
}

lang::error cfgPath::SetValue(const ConfigPtr& cfg, options& opts, valuePtr v) const {
  if (fields.empty()) return raiseMissing(*cfg, "");
  // Storing through a negative position is refused before anything changes.
  for (const field& f : fields) {
    if (f.isIdx && f.i < 0) return raisePathErr(ReasonNegative, cfg->metadata_, "", cfg->PathOf(String(), "."));
  }
  size_t left = fields.size();
  valuePtr node = cfg->asValue();
  size_t k = 0;
  // Descends as far as trees exist. Afterwards node is the deepest value reached and k the first
  // element not yet applied; the last element is never read, only stored. A nil value stops the
  // walk too, so that a new tree replaces it.
  for (; left - k > 1; k++) {
    auto next = fields[k].GetValue(opts, node);
    if (!next) {
      if (isMissingError(next.error())) break;
      return next.error();
    }
    if (isNil(*next)) break;
    node = *next;
  }
  // Build the missing trees from the bottom; they join the tree only in the last step.
  size_t end = fields.size();
  // For "a.b.c" on an empty tree k is 0: the first pass wraps v as {c: v}, the second as {b: {c:
  // v}}, and the final call stores that under "a". An error in this loop therefore leaves the
  // caller's tree untouched.
  while (end - k > 1) {
    const field& f = fields[end - 1];
    ConfigPtr next = Config::New();
    next->metadata_ = v->meta();
    valuePtr sub = next->asValue();
    if (lang::error err = f.SetValue(opts, sub, v)) return err;
    v = sub;
    end--;
  }
  return fields[k].SetValue(opts, node, v);
}

lang::Result<bool> cfgPath::Remove(const ConfigPtr& cfg, options& opts) const {
  if (fields.empty()) return false;
  // Walks to the parent only, so the value being removed is not itself looked up.
  auto found = walkFields(fields, fields.size() - 1, cfg->asValue(), opts);
  if (!found) return lang::Fail(found.error());
  if (!*found) return false;
  auto node = (*found)->toConfig(opts);
  if (!node) return lang::Fail(node.error());
  const field& last = fields.back();
  if (last.isIdx) return (*node)->fields_.delAt(last.i);
  return (*node)->fields_.del(last.name);
}

// ---- lookups and stores ---------------------------------------------------------------------

lang::Result<valuePtr> getField(const ConfigPtr& cfg, std::string_view name, int64_t idx, options& opts) {
  cfgPath p = parsePathIdx(name, opts.pathSep, idx);
  auto v = p.GetValue(cfg, opts);
  if (!v) return v;
  // A name absent at the last step arrives as null, and the error then shows the whole path, such
  // as 'n.b'. Errors raised during the walk name just the failing element.
  if (!*v) return lang::Fail(raiseMissing(*cfg, p.String()));
  return v;
}

lang::error setField(const ConfigPtr& cfg, std::string_view name, int64_t idx, valuePtr v, const Options& list) {
  options opts = makeOptions(list);
  cfgPath p = parsePathIdx(name, opts.pathSep, idx);
  if (lang::error err = p.SetValue(cfg, opts, v)) return err;
  // SetValue works on its own copy of the pointer, so v is still the stored leaf here and not a
  // tree made on the way. Those trees took the metadata v had before this line.
  if (opts.meta) v->setMeta(opts.meta);
  return nullptr;
}

// ---- methods of Config ----------------------------------------------------------------------

lang::Result<bool> Config::Has(std::string_view name, int64_t idx, const Options& list) const {
  options opts = makeOptions(list);
  return parsePathIdx(name, opts.pathSep, idx).Has(self(*this), opts);
}

lang::Result<bool> Config::Remove(std::string_view name, int64_t idx, const Options& list) {
  options opts = makeOptions(list);
  // Removal must not evaluate references on the way to the parent. With noParse set, meeting one
  // is an error.
  opts.env.clear();
  opts.resolvers.clear();
  opts.noParse = true;
  return parsePathIdx(name, opts.pathSep, idx).Remove(shared_from_this(), opts);
}

lang::Result<int64_t> Config::CountField(std::string_view name, const Options& list) const {
  options opts = makeOptions(list);
  // The name is one key and is not split at separators. An empty name counts this Config's list
  // positions and named entries together.
  if (!name.empty()) {
    valuePtr v = fields_.get(name);
    if (!v) return lang::Fail(raiseMissing(*this, name));
    return v->Len(opts);
  }
  return static_cast<int64_t>(fields_.arrayLen() + fields_.dictLen());
}

// Each getter looks the value up and converts it with the same options. Lookup errors pass through
// unchanged; conversion errors are wrapped with the value found and the target's word.
#define RUVO_CFG_GETTER(Method, Type, conv, word)                                                  \
  lang::Result<Type> Config::Method(std::string_view name, int64_t idx, const Options& list) const { \
    options opts = makeOptions(list);                                                              \
    auto v = getField(self(*this), name, idx, opts);                                               \
    if (!v) return lang::Fail(v.error());                                                          \
    auto r = (*v)->conv(opts);                                                                     \
    if (!r) return lang::Fail(raiseConversion(opts, **v, r.error(), word));                        \
    return r;                                                                                      \
  }
RUVO_CFG_GETTER(Bool, bool, toBool, "bool")
RUVO_CFG_GETTER(String, std::string, toString, "string")
RUVO_CFG_GETTER(Int, int64_t, toInt, "int")
RUVO_CFG_GETTER(Uint, uint64_t, toUint, "uint")
RUVO_CFG_GETTER(Float, double, toFloat, "float")
RUVO_CFG_GETTER(Child, ConfigPtr, toConfig, "object")
#undef RUVO_CFG_GETTER

lang::error Config::SetBool(std::string_view name, int64_t idx, bool v, const Options& opts) {
  // Scalars start with an empty context and no metadata; setField supplies both, the metadata only
  // if the options carry some.
  return setField(shared_from_this(), name, idx, newBool(context{}, nullptr, v), opts);
}
lang::error Config::SetInt(std::string_view name, int64_t idx, int64_t v, const Options& opts) {
  return setField(shared_from_this(), name, idx, newInt(context{}, nullptr, v), opts);
}
lang::error Config::SetUint(std::string_view name, int64_t idx, uint64_t v, const Options& opts) {
  return setField(shared_from_this(), name, idx, newUint(context{}, nullptr, v), opts);
}
lang::error Config::SetFloat(std::string_view name, int64_t idx, double v, const Options& opts) {
  return setField(shared_from_this(), name, idx, newFloat(context{}, nullptr, v), opts);
}
lang::error Config::SetString(std::string_view name, int64_t idx, std::string v, const Options& opts) {
  return setField(shared_from_this(), name, idx, newString(context{}, nullptr, std::move(v)), opts);
}
lang::error Config::SetChild(std::string_view name, int64_t idx, const ConfigPtr& child, const Options& opts) {
  if (!child) return raiseNil(ReasonNilConfig);
  // The tree itself is placed and not a copy, so a child without a place takes its path from here.
  return setField(shared_from_this(), name, idx, child->asValue(), opts);
}

}  // namespace framework::lib::cfgtree
