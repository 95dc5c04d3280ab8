/*
 * Implements the nodes of a configuration tree: scalars, sub-trees and values worked out on
 * demand. A node's context links it to its parent tree and names its place there, which is how
 * paths are rebuilt and why placing a node elsewhere goes through cpy with a new context. reify
 * turns nodes into plain lang::Value data, and a dynamic node first evaluates itself and then
 * passes the request to the result. Evaluation keeps its reference tracking and its cache in the
 * options object, so cached results are shared by calls that use the same cache.
 */
#include "framework/lib/cfgtree/value.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>
#include <cstdio>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/parse/number.h"
#include "framework/lib/cfgtree/varexp.h"

namespace framework::lib::cfgtree {

namespace {

// The returned std::unexpected converts to a Result of any value type, so one helper serves all
// the conversions.
std::unexpected<lang::error> mismatch() { return lang::Fail(ReasonTypeMismatch); }

// 2^63 and 2^64 are exact as doubles, while INT64_MAX and UINT64_MAX are not and would round up to
// them. The range checks therefore use >= against these.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

// ---- context and fields -------------------------------------------------------

std::string context::path(std::string_view sep) const {
  // Builds the path from the root down by asking the parent first: field "c" in tree "b" in tree
  // "a" gives "a.b.c" with "." as separator. A context without a field name has an empty path, and
  // if the parent is gone or nameless the field stands alone.
  if (field.empty()) return {};
  if (auto p = parent.lock()) {
    std::string pp = p->ctx_.path(sep);
    if (!pp.empty()) {
      pp += sep;
      pp += field;
      return pp;
    }
  }
  return field;
}

// Gives the path a child named f would have here. At the root there is no prefix, so no leading
// separator is written.
std::string context::pathOf(std::string_view f, std::string_view sep) const {
  std::string p = path(sep);
  if (p.empty()) return std::string(f);
  p += sep;
  p += f;
  return p;
}

valuePtr fields::get(std::string_view name) const {
  if (!d) return nullptr;
  auto it = d->find(name);
  return it == d->end() ? nullptr : it->second;
}

// Returns whether an entry was removed. The dictionary itself remains, possibly empty, which
// reifyConfig treats like having none.
bool fields::del(std::string_view name) {
  if (!d) return false;
  auto it = d->find(name);
  if (it == d->end()) return false;
  d->erase(it);
  return true;
}

bool fields::delAt(int64_t i) {
  // The negative test comes before the cast to size_t, and an index at or past the end changes
  // nothing.
  if (i < 0 || !a || static_cast<size_t>(i) >= a->size()) return false;
  a->erase(a->begin() + i);
  return true;
}

// Creates the dictionary on first use. An existing entry has its value replaced, and the key
// string is built only for a new one.
void fields::set(std::string_view name, valuePtr v) {
  if (!d) d.emplace();
  auto it = d->find(name);
  if (it == d->end()) {
    d->emplace(std::string(name), std::move(v));
  } else {
    it->second = std::move(v);
  }
}

// Expects i to be zero or more. Writing past the end fills the gap with nil nodes that know their
// own index: with one element and i = 3, slots 1 and 2 become nil, the list grows to 4 and v lands
// in slot 3.
void fields::setAt(int64_t i, const ConfigPtr& parent, valuePtr v) {
  if (!a) a.emplace();
  const size_t idx = static_cast<size_t>(i);
  if (idx >= a->size()) {
    for (size_t pos = a->size(); pos < idx; pos++) {
      a->push_back(newNil(context{parent, std::to_string(pos)}, nullptr));
    }
    a->resize(idx + 1);
  }
  (*a)[idx] = std::move(v);
}

void fields::append(const ConfigPtr& parent, const std::vector<valuePtr>& values) {
  if (!a) a.emplace();
  for (const valuePtr& v : values) {
    // Each value is copied rather than shared, so the original keeps its own context. The size is
    // read before the push, so with two elements present the new ones are named "2", "3" and so
    // on. The values must not be null.
    a->push_back(v->cpy(context{parent, std::to_string(a->size())}));
  }
}

// ---- conversions of the common part ---------------------------------------------

lang::Result<bool> cfgPrimitive::toBool(options&) const { return mismatch(); }
// These defaults refuse the conversion, so a scalar supports only those that its own class
// defines.
lang::Result<ConfigPtr> cfgPrimitive::toConfig(options&) const { return mismatch(); }
lang::Result<double> cfgPrimitive::toFloat(options&) const { return mismatch(); }
lang::Result<int64_t> cfgPrimitive::toInt(options&) const { return mismatch(); }
lang::Result<std::string> cfgPrimitive::toString(options&) const { return mismatch(); }
lang::Result<uint64_t> cfgPrimitive::toUint(options&) const { return mismatch(); }

// A copy takes the new context but shares the metadata with its source.
valuePtr cfgNil::cpy(const context& ctx) const { return std::make_shared<cfgNil>(ctx, metadata_); }

// A nil counts as an empty tree where one is asked for. Each call makes a new tree, which takes
// over the nil's context so that its path still names the same place.
lang::Result<ConfigPtr> cfgNil::toConfig(options&) const {
  ConfigPtr c = Config::New();
  c->ctx_ = ctx_;
  return c;
}

valuePtr cfgBool::cpy(const context& ctx) const { return std::make_shared<cfgBool>(ctx, metadata_, b); }
valuePtr cfgInt::cpy(const context& ctx) const { return std::make_shared<cfgInt>(ctx, metadata_, i); }
valuePtr cfgUint::cpy(const context& ctx) const { return std::make_shared<cfgUint>(ctx, metadata_, u); }
valuePtr cfgFloat::cpy(const context& ctx) const { return std::make_shared<cfgFloat>(ctx, metadata_, f); }
valuePtr cfgString::cpy(const context& ctx) const { return std::make_shared<cfgString>(ctx, metadata_, s); }

lang::Result<uint64_t> cfgInt::toUint(options&) const {
  // Refuses instead of wrapping: the cast would turn -1 into 18446744073709551615.
  if (i < 0) return lang::Fail(ReasonNegative);
  return static_cast<uint64_t>(i);
}

lang::Result<int64_t> cfgUint::toInt(options&) const {
  // The comparison is made unsigned, before the cast, so values above INT64_MAX never become
  // negative.
  if (u > static_cast<uint64_t>(INT64_MAX)) return lang::Fail(ReasonOverflow);
  return static_cast<int64_t>(u);
}

lang::Result<int64_t> cfgFloat::toInt(options&) const {
  // NaN is tested by itself because both comparisons are false for it. -2^63 is allowed and 2^63
  // is not, matching the int64_t range; the cast then cuts off the fraction, so 2.9 gives 2 and
  // -2.9 gives -2.
  if (std::isnan(f) || f < -kTwo63 || f >= kTwo63) return lang::Fail(ReasonOverflow);
  return static_cast<int64_t>(f);
}

lang::Result<uint64_t> cfgFloat::toUint(options&) const {
  // Any value below zero is refused, even -0.5, which would truncate to 0. NaN is not below zero
  // and is caught by the next test.
  if (f < 0) return lang::Fail(ReasonNegative);
  if (std::isnan(f) || f >= kTwo64) return lang::Fail(ReasonOverflow);
  return static_cast<uint64_t>(f);
}

lang::Result<std::string> cfgFloat::toString(options&) const { return lang::FormatFloat(f, 'g', -1, 64); }

// Text converts by parsing, and a parse error is passed on as it is rather than replaced by a type
// mismatch.
lang::Result<bool> cfgString::toBool(options&) const { return parse::ParseBool(s); }
lang::Result<int64_t> cfgString::toInt(options&) const { return parse::ParseInt(s); }
lang::Result<uint64_t> cfgString::toUint(options&) const { return parse::ParseUint(s); }
lang::Result<double> cfgString::toFloat(options&) const { return parse::ParseFloat(s); }

// ---- sub-trees --------------------------------------------------------------------

lang::Result<int64_t> cfgSub::Len(options&) const {
  // A list gives its size, even when that is 0; a tree without a list counts as a single value.
  if (c->fields_.a) return static_cast<int64_t>(c->fields_.a->size());
  return 1;
}

void cfgSub::SetContext(const context& ctx) {
  // Only the first context sticks: a tree that already has a place keeps it.
  if (c->ctx_.empty()) c->ctx_ = ctx;
}

// Copies the whole tree. The new tree exists before its children are copied because each child's
// context must name it as parent; otherwise their paths would lead through the source.
valuePtr cfgSub::cpy(const context& ctx) const {
  ConfigPtr n = Config::New();
  n->ctx_ = ctx;
  n->metadata_ = c->metadata_;
  if (c->fields_.d) {
    for (const auto& [key, v] : *c->fields_.d) n->fields_.set(key, v->cpy(context{n, key}));
  }
  if (c->fields_.a) {
    const auto& src = *c->fields_.a;
    // Done even for an empty source list, since reifyConfig gives an empty list for a list without
    // elements but null for no list at all.
    n->fields_.a.emplace();
    n->fields_.a->reserve(src.size());
    for (size_t i = 0; i < src.size(); i++) n->fields_.a->push_back(src[i]->cpy(context{n, std::to_string(i)}));
  }
  return std::make_shared<cfgSub>(n);
}

lang::Result<bool> cfgSub::toBool(options&) const { return mismatch(); }
lang::Result<double> cfgSub::toFloat(options&) const { return mismatch(); }
lang::Result<int64_t> cfgSub::toInt(options&) const { return mismatch(); }
lang::Result<std::string> cfgSub::toString(options&) const { return mismatch(); }
lang::Result<uint64_t> cfgSub::toUint(options&) const { return mismatch(); }

lang::Result<lang::Value> cfgSub::reify(options& opts) const { return reifyConfig(*c, opts); }

// The contents decide the shape: nothing gives null, a list alone gives a List, and named entries
// give a Map. With both, list elements join the map under their index, so {a: 1} plus the list [x]
// becomes {"a": 1, "0": x}. The first child that fails ends the conversion with its error.
lang::Result<lang::Value> reifyConfig(const Config& cfg, options& opts) {
  scopeGuard scope(opts);
  const fields& f = cfg.fields_;
  const size_t nd = f.dictLen();
  if (nd == 0 && !f.a) return lang::Value();
  if (nd == 0) {
    lang::List list;
    list.reserve(f.a->size());
    for (const valuePtr& v : *f.a) {
      scope.child();
      auto r = v->reify(opts);
      if (!r) return r;
      list.push_back(std::move(*r));
    }
    return lang::Value(std::move(list));
  }
  lang::Map map;
  for (const auto& [key, v] : *f.d) {
    scope.child();
    auto r = v->reify(opts);
    if (!r) return r;
    map[key] = std::move(*r);
  }
  if (f.a) {
    for (size_t i = 0; i < f.a->size(); i++) {
      scope.child();
      auto r = (*f.a)[i]->reify(opts);
      if (!r) return r;
      // List elements are written after the named entries, so element 0 replaces an entry that is
      // itself named "0".
      map[std::to_string(i)] = std::move(*r);
    }
  }
  return lang::Value(std::move(map));
}

// ---- dynamic values ------------------------------------------------------------------

lang::Result<valuePtr> cfgDynamic::getValue(options& opts) const {
  // An earlier result for this id is reused, and a stored error is returned again without another
  // evaluation.
  if (opts.parsed) {
    if (auto it = opts.parsed->find(id); it != opts.parsed->end()) {
      if (it->second.err) return lang::Fail(it->second.err);
      return it->second.value;
    }
  }
  // The lambda is called at once and exists to bound the Cleanup, so the caller's tracking state
  // is back in opts before the result is cached.
  lang::Result<valuePtr> r = [&]() -> lang::Result<valuePtr> {
    // The value's ancestry and a fresh list of references, for this evaluation only.
    auto referenced = std::make_shared<std::vector<std::string>>();
    // std::exchange installs this value's state and keeps the caller's in the capture. Nested
    // evaluations therefore stack, and the state is put back on an early exit too.
    lang::Cleanup restore([&opts, savedAncestry = std::exchange(opts.evalAncestry, ancestry),
                           savedReferenced = std::exchange(opts.evalReferenced, std::move(referenced))]() mutable {
      opts.evalAncestry = std::move(savedAncestry);
      opts.evalReferenced = std::move(savedReferenced);
    });
    return dyn->getValue(*this, opts);
  }();
  // Stores only a successful, non-null result that allows caching. A failure is not stored here,
  // so the next call evaluates again.
  if (r && *r && (*r)->canCache() && opts.parsed) (*opts.parsed)[id] = spliceValue{nullptr, *r};
  return r;
}

// The copy shares the expression and ancestry but gets a new id from newDyn, so it does not pick
// up results cached for the original.
valuePtr cfgDynamic::cpy(const context& ctx) const { return newDyn(ctx, metadata_, dyn, ancestry); }

lang::Result<int64_t> cfgDynamic::Len(options& opts) const {
  auto v = getValue(opts);
  if (!v) return lang::Fail(v.error());
  return (*v)->Len(opts);
}

// Each generated method evaluates the value and repeats the call on the result, passing on an
// evaluation error. Even typ works this way, so asking for the type of a dynamic value can fail.
#define RUVO_CFG_DYN_FORWARD(Type, method)                      \
  lang::Result<Type> cfgDynamic::method(options& opts) const { \
    auto v = getValue(opts);                                   \
    if (!v) return lang::Fail(v.error());                      \
    return (*v)->method(opts);                                 \
  }
RUVO_CFG_DYN_FORWARD(lang::Value, reify)
RUVO_CFG_DYN_FORWARD(bool, toBool)
RUVO_CFG_DYN_FORWARD(ConfigPtr, toConfig)
RUVO_CFG_DYN_FORWARD(double, toFloat)
RUVO_CFG_DYN_FORWARD(int64_t, toInt)
RUVO_CFG_DYN_FORWARD(std::string, toString)
RUVO_CFG_DYN_FORWARD(uint64_t, toUint)
RUVO_CFG_DYN_FORWARD(typeInfo, typ)
#undef RUVO_CFG_DYN_FORWARD

// ---- constructors and helpers ------------------------------------------------------------

valuePtr newNil(const context& ctx, std::shared_ptr<const Meta> m) { return std::make_shared<cfgNil>(ctx, std::move(m)); }
valuePtr newBool(const context& ctx, std::shared_ptr<const Meta> m, bool b) {
  return std::make_shared<cfgBool>(ctx, std::move(m), b);
}
valuePtr newInt(const context& ctx, std::shared_ptr<const Meta> m, int64_t i) {
  return std::make_shared<cfgInt>(ctx, std::move(m), i);
}
valuePtr newUint(const context& ctx, std::shared_ptr<const Meta> m, uint64_t u) {
  return std::make_shared<cfgUint>(ctx, std::move(m), u);
}
valuePtr newFloat(const context& ctx, std::shared_ptr<const Meta> m, double f) {
  return std::make_shared<cfgFloat>(ctx, std::move(m), f);
}
valuePtr newString(const context& ctx, std::shared_ptr<const Meta> m, std::string s) {
  return std::make_shared<cfgString>(ctx, std::move(m), std::move(s));
}

// The id contains the object's own address, so the node is created with an empty id and receives
// the real one before it is returned. The counter keeps ids apart when an address is reused within
// the same second.
valuePtr newDyn(const context& ctx, std::shared_ptr<const Meta> m, std::shared_ptr<const dynValue> dyn,
                std::shared_ptr<const std::vector<std::string>> ancestry) {
  static std::atomic<uint64_t> counter{0};
  auto v = std::make_shared<cfgDynamic>(ctx, std::move(m), std::string(), std::move(dyn), std::move(ancestry));
  // Relaxed order is enough, since only a distinct number is needed and no other data is published
  // through the counter.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        lang::Now().time_since_epoch())
                        .count();
  // The widths in the format are minimums: each number may grow to 16 hex digits, and two of them
  // with the dashes and a pointer still fit in 96 bytes.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%8llX-%4llX-%p", static_cast<unsigned long long>(secs),
                static_cast<unsigned long long>(n), static_cast<const void*>(v.get()));
  v->id = buf;
  return v;
}

// A null pointer and an explicit nil node count alike, so callers need no separate null check.
bool isNil(const valuePtr& v) { return v == nullptr || v->kind() == valueKind::Nil; }
bool isSub(const valuePtr& v) { return v != nullptr && v->kind() == valueKind::Sub; }

// An error from typ is dropped and gives an empty name. For a dynamic value this call may trigger
// an evaluation.
std::string typeName(const value& v, options& opts) {
  auto t = v.typ(opts);
  return t ? t->name : std::string();
}

// ---- scoped name set ---------------------------------------------------------------------

bool fieldSet::Has(std::string_view name) const {
  // Searches this scope first and then each enclosing one through the parent links.
  for (const fieldSet* s = this; s != nullptr; s = s->parent_.get()) {
    if (s->fields_.find(name) != s->fields_.end()) return true;
  }
  return false;
}

// A name held by an enclosing scope is refused as well, not just one held here; false means that
// nothing was added.
bool fieldSet::AddNew(std::string name) {
  if (Has(name)) return false;
  Add(std::move(name));
  return true;
}

std::vector<std::string> fieldSet::Names() const {
  std::vector<std::string> names;
  // Lists the innermost scope first. Names held by two scopes are not merged.
  for (const fieldSet* s = this; s != nullptr; s = s->parent_.get()) names.insert(names.end(), s->fields_.begin(), s->fields_.end());
  return names;
}

// The new set shares ownership of its parent, so the enclosing scopes live as long as it does;
// they are const and are only read through it.
std::shared_ptr<fieldSet> newFieldSet(std::shared_ptr<const fieldSet> parent) {
  return std::make_shared<fieldSet>(std::move(parent));
}

}  // namespace framework::lib::cfgtree
