/*
 * Checks configuration values against rules written as text, such as "required,min=1".
 * parseValidatorTags turns a tag into callbacks found in one process-wide registry, runValidators
 * applies them to a value given as an object pointer plus its type, and tryRecursiveValidate
 * repeats this down through lists, maps and records before the value's own Validate hook runs. The
 * built-in rules share one convention: a value of a kind they do not judge passes. The registry's
 * mutex covers access to its map and is not held while a rule runs.
 */
#include "framework/lib/cfgtree/validators.h"

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/cfgtree/config_traits.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/hooks.h"
#include "framework/lib/cfgtree/parse/number.h"
#include "framework/lib/cfgtree/regexp.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::lib::cfgtree {

namespace {

using lang::Repr;

struct validatorRegistry {
  std::mutex mu;
  // std::less<> allows lookups by string_view without building a std::string for the key.
  std::map<std::string, ValidatorCallback, std::less<>> byName;
};

// The lookup and the insertion happen under one lock, so two threads adding the same name cannot
// both succeed; the first one wins and its callback stays.
lang::error addValidator(validatorRegistry& r, std::string name, ValidatorCallback cb) {
  std::lock_guard lock(r.mu);
  if (r.byName.contains(name)) return ReasonDuplicateValidator;
  r.byName.emplace(std::move(name), std::move(cb));
  return nullptr;
}

void registerBuiltins(validatorRegistry& r);

// The static is initialised once even when several threads arrive together. registerBuiltins gets
// the new registry as an argument because calling registry() or RegisterValidator from inside this
// initialiser would re-enter it.
validatorRegistry& registry() {
  static validatorRegistry* r = [] {
    auto* reg = new validatorRegistry();  // lives as long as the process
    registerBuiltins(*reg);
    return reg;
  }();
  return *r;
}

// ---- looking at values ----------------------------------------------------------------------

bool isPointer(const lang::TypeInfo& t) { return t.pointer && t.present != nullptr; }
// Compares addresses, which relies on TypeOf giving the same description object for a type each
// time.
bool isTree(const lang::TypeInfo& t) { return &t == &lang::TypeOf<ConfigPtr>(); }

// The scalar or dynamic contents of a value: a lang::Value member's content,
// or a scalar member read as a Value. Nothing for lists, maps, records, pointers.
std::optional<lang::Value> heldValue(const validatorValue& v) {
  const lang::TypeInfo& t = *v.type;
  if (lang::IsScalarRepr(t.repr)) return t.to_value(v.object);
  switch (t.repr) {
    case Repr::Value:
      return *static_cast<const lang::Value*>(v.object);
    case Repr::Custom:
      // Custom scalars of other packages (named numbers); never a text type.
      if (t.to_value != nullptr && t.kind >= lang::Kind::Int && t.kind <= lang::Kind::Number) {
        return t.to_value(v.object);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool isNumeric(const lang::Value& x) { return x.IsNumeric() || x.kind() == lang::Kind::Duration; }

// Covers a missing object or type and a dynamic value holding null, but not an unset pointer. The
// built-in rules call it first, so the code after it may dereference v.type.
bool isNullValue(const validatorValue& v) {
  if (v.type == nullptr || v.object == nullptr) return true;
  if (v.type->repr == Repr::Value) return static_cast<const lang::Value*>(v.object)->IsNull();
  return false;
}

// Needs a non-null type, so isNullValue must be checked before it. A ConfigPtr is recognised by
// its type and tested directly, ahead of the general pointer route.
bool isNullPointer(const validatorValue& v) {
  if (isTree(*v.type)) return !*static_cast<const ConfigPtr*>(v.object);
  return isPointer(*v.type) && !v.type->present(v.object);
}

bool numericIsZero(const lang::Value& x) {
  if (x.kind() == lang::Kind::Duration) return x.AsDuration().Nanoseconds() == 0;
  if (x.IsSignedInt()) return x.AsInt() == 0;
  if (x.IsUnsignedInt()) return x.AsUint() == 0;
  return x.AsFloat() == 0;  // NaN is not zero
}

// Meant for Vector and Bytes values only: bytes are read as a std::vector<uint8_t>, everything
// else through the type's own size function.
size_t sequenceSize(const validatorValue& v) {
  if (v.type->repr == Repr::Bytes) return static_cast<const std::vector<uint8_t>*>(v.object)->size();
  return v.type->size(v.object);
}

// Shared by "required" and "nonzero", which differ in allowNil. An empty list with emptyIsNil set
// gives ReasonRequired for "required" and passes "nonzero"; without that flag both get
// ReasonEmptyArray. Values with no notion of emptiness, such as a bool, reach the end and pass.
lang::error validateNonEmpty(const validatorValue& v, bool allowNil) {
  if (isNullValue(v)) return nullptr;
  const lang::TypeInfo& t = *v.type;
  if (t.repr == Repr::String) {
    return static_cast<const std::string*>(v.object)->empty() ? ReasonEmptyString : nullptr;
  }
  if (&t == &lang::TypeOf<Regexp>()) {
    return static_cast<const Regexp*>(v.object)->String().empty() ? ReasonEmptyRegex : nullptr;
  }
  if (t.repr == Repr::Value) {
    const lang::Value& x = *static_cast<const lang::Value*>(v.object);
    if (x.IsString()) return x.AsString().empty() ? ReasonEmptyString : nullptr;
    if (x.IsList()) return x.AsList().empty() ? ReasonEmptyArray : nullptr;
    if (x.kind() == lang::Kind::Map || x.IsMapStr()) return x.AsMap().empty() ? ReasonEmptyMap : nullptr;
    return nullptr;
  }
  if (t.repr == Repr::Vector || t.repr == Repr::Bytes) {
    if (sequenceSize(v) != 0) return nullptr;
    if (v.emptyIsNil) return allowNil ? nullptr : ReasonRequired;
    return ReasonEmptyArray;
  }
  // A fixed array has no nil form, so emptyIsNil is not consulted and only a zero-length array
  // fails.
  if (isFixedArray(t)) return t.size(v.object) == 0 ? ReasonEmptyArray : nullptr;
  if (t.repr == Repr::Map) {
    if (t.size(v.object) != 0) return nullptr;
    if (v.emptyIsNil) return allowNil ? nullptr : ReasonRequired;
    return ReasonEmptyMap;
  }
  return nullptr;
}

// Looks through pointers for a number: an optional holding 0 gives ReasonZero, while an unset
// optional passes, since being set is the business of "required".
lang::error validateNonZero(const validatorValue& v, std::string_view) {
  if (isNullValue(v)) return nullptr;
  validatorValue cur = v;
  while (isPointer(*cur.type)) {
    if (!cur.type->present(cur.object)) return nullptr;
    // Both initialisers read the old cur before it is overwritten. ensure is reached only after
    // present has confirmed that the pointer is set.
    cur = validatorValue{cur.type->ensure(cur.object), cur.type->elem};
  }
  if (auto x = heldValue(cur); x && isNumeric(*x)) return numericIsZero(*x) ? ReasonZero : nullptr;
  return validateNonEmpty(v, true);
}

// Unlike validateNonZero this does not follow pointers, because heldValue yields nothing for them.
// A plain 0 therefore counts as missing, while an optional holding 0 passes as set.
lang::error validateRequired(const validatorValue& v, std::string_view) {
  if (isNullValue(v) || isNullPointer(v)) return ReasonRequired;
  if (auto x = heldValue(v); x && isNumeric(*x)) return numericIsZero(*x) ? ReasonRequired : nullptr;
  return validateNonEmpty(v, false);
}

// Rejects only values below zero, so 0 passes. Unsigned numbers need no test and fall through to
// the last return.
lang::error validatePositive(const validatorValue& v, std::string_view) {
  if (isNullValue(v)) return nullptr;
  auto x = heldValue(v);
  if (!x) return nullptr;
  if (x->kind() == lang::Kind::Duration) return x->AsDuration().Nanoseconds() < 0 ? ReasonNegative : nullptr;
  if (x->IsSignedInt()) return x->AsInt() < 0 ? ReasonNegative : nullptr;
  if (x->IsFloat()) {
    const double f = x->AsFloat();
    // NaN needs its own test because NaN < 0 is false and would let it pass.
    return (std::isnan(f) || f < 0) ? ReasonNegative : nullptr;
  }
  return nullptr;
}

// A duration parameter: a duration text, else a float number of seconds.
lang::Result<lang::Duration> durationParam(std::string_view param) {
  auto d = lang::Duration::Parse(param);
  if (d) return d;
  // Scales seconds to nanoseconds: "1.5" becomes 1500000000. The cast drops any fraction of a
  // nanosecond.
  if (auto f = parse::ParseFloat(param)) return lang::Duration(static_cast<int64_t>(*f * 1e9));
  // When neither form parses, the duration error is the one reported, so "x" is called an invalid
  // duration rather than an invalid float.
  return d;
}

// min (`isMin`) or max: value against the parameter.
lang::error validateBound(const validatorValue& v, std::string_view param, bool isMin) {
  // The kind of the value, not the look of the parameter, picks the parser below. Null and
  // non-numeric values leave before the parameter is parsed, so "min=abc" on a text gives no
  // error.
  if (isNullValue(v)) return nullptr;
  auto x = heldValue(v);
  if (!x || !isNumeric(*x)) return nullptr;
  // Builds the message from the parameter as written: "min=0x10" on 15 reports "requires value >=
  // 0x10", not 16.
  auto fail = [&](bool failed, std::string_view what) -> lang::error {
    if (!failed) return nullptr;
    return lang::NewError(lang::Sprintf(isMin ? "requires %s >= %v" : "requires %s <= %v", what, param));
  };
  if (x->kind() == lang::Kind::Duration) {
    auto p = durationParam(param);
    if (!p) return p.error();
    const int64_t n = x->AsDuration().Nanoseconds();
    return fail(isMin ? n < p->Nanoseconds() : n > p->Nanoseconds(), "duration");
  }
  if (x->IsSignedInt()) {
    auto p = parse::ParseInt(param);
    if (!p) return p.error();
    return fail(isMin ? x->AsInt() < *p : x->AsInt() > *p, "value");
  }
  if (x->IsUnsignedInt()) {
    auto p = parse::ParseUint(param);
    if (!p) return p.error();
    return fail(isMin ? x->AsUint() < *p : x->AsUint() > *p, "value");
  }
  auto p = parse::ParseFloat(param);
  if (!p) return p.error();
  const double f = x->AsFloat();
  // NaN fails both min and max; the comparisons alone would be false and accept it.
  return fail(std::isnan(f) || (isMin ? f < *p : f > *p), "value");
}

void mustRegister(validatorRegistry& r, std::string name, ValidatorCallback cb) {
  // The name is copied, not moved, because the panic message still needs it.
  if (addValidator(r, name, std::move(cb))) throw lang::Panic("Duplicate validator: " + name);
}

void registerBuiltins(validatorRegistry& r) {
  mustRegister(r, "nonzero", validateNonZero);
  mustRegister(r, "positive", validatePositive);
  mustRegister(r, "min", [](const validatorValue& v, std::string_view p) { return validateBound(v, p, true); });
  mustRegister(r, "max", [](const validatorValue& v, std::string_view p) { return validateBound(v, p, false); });
  mustRegister(r, "required", validateRequired);
}

}  // namespace

// Going through registry() installs the built-ins first, so no caller can take a name such as
// "required" ahead of them.
lang::error RegisterValidator(std::string name, ValidatorCallback cb) {
  return addValidator(registry(), std::move(name), std::move(cb));
}

lang::Result<std::vector<validatorTag>> parseValidatorTags(std::string_view tag) {
  std::vector<validatorTag> out;
  // An empty tag means no rules. Without this return the loop would look up an empty name and
  // fail.
  if (tag.empty()) return out;
  validatorRegistry& r = registry();
  size_t start = 0;
  for (;;) {
    const size_t comma = tag.find(',', start);
    // Without a further comma the piece runs to the end of the tag. A trailing comma leaves one
    // last empty piece, which fails below as unknown validator ''.
    std::string_view piece = tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t eq = piece.find('=');
    std::string_view name = lang::Trim(piece.substr(0, eq), " \t\r\n");
    std::string_view param = eq == std::string_view::npos ? std::string_view() : lang::Trim(piece.substr(eq + 1), " \t\r\n");
    ValidatorCallback cb;
    {
      // The lock is held for one lookup and the callback is copied out, so the finished rules no
      // longer depend on the registry.
      std::lock_guard lock(r.mu);
      auto it = r.byName.find(name);
      if (it != r.byName.end()) cb = it->second;
    }
    if (!cb) return lang::Fail(lang::NewError(lang::Sprintf("unknown validator '%v'", name)));
    out.push_back(validatorTag{std::string(name), std::move(cb), std::string(param)});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

lang::error runValidators(const validatorValue& value, const std::vector<validatorTag>& list) {
  // A rule listed twice runs twice; nothing here removes duplicates.
  for (const validatorTag& rule : list) {
    if (lang::error err = rule.cb(value, rule.param)) return err;
  }
  return nullptr;
}

namespace {

// Follows set pointers to the value they hold; false at an unset one.
bool derefPointers(void*& object, const lang::TypeInfo*& t) {
  // Loops because a pointer may hold another pointer. On false, object and t are left at the unset
  // pointer.
  while (isPointer(*t)) {
    if (!t->present(object)) return false;
    object = t->ensure(object);
    t = t->elem;
  }
  return true;
}

}  // namespace

lang::error tryValidate(void* object, const lang::TypeInfo& type) {
  const lang::TypeInfo* t = &type;
  if (!derefPointers(object, t)) return nullptr;
  // The hook is looked up on the type pointed to, not on the pointer type. A type without hooks,
  // or without a validate hook, passes.
  const typeHooks* h = hooksOf(*t);
  if (h == nullptr || h->validate == nullptr) return nullptr;
  return h->validate(object);
}

// The rules see the value before its pointers are followed, so "required" can notice an unset one.
// Children are validated before the value's own hook, which therefore sees members whose hooks
// have already run.
lang::error tryRecursiveValidate(void* object, const lang::TypeInfo& type, const options& opts,
                                 const std::vector<validatorTag>& list, bool emptyIsNil) {
  if (lang::error err = runValidators(validatorValue{object, &type, emptyIsNil}, list)) return err;
  // Comes after the rules because "required" has to report a null object; beyond this point the
  // object is dereferenced.
  if (object == nullptr) return nullptr;
  const lang::TypeInfo* t = &type;
  if (!derefPointers(object, t)) return nullptr;
  // List elements and map entries carry no tag of their own, so they are walked with an empty rule
  // list.
  static const std::vector<validatorTag> kNoRules;
  if (t->repr == Repr::Vector || isFixedArray(*t)) {
    const size_t n = t->size(object);
    for (size_t i = 0; i < n; i++) {
      if (lang::error err = tryRecursiveValidate(t->at(object, i), *t->elem, opts, kNoRules, false)) return err;
    }
  } else if (t->repr == Repr::Map) {
    // The callback given to for_each captures nothing; it reaches the element type, the options
    // and the first error through this struct.
    struct walk {
      const lang::TypeInfo* elem;
      const options* opts;
      lang::error err;
    } w{t->elem, &opts, nullptr};
    t->for_each(
        object,
        [](void* ctx, const std::string&, const void* elem) {
          auto* w = static_cast<walk*>(ctx);
          // Once an error is kept, the remaining entries are visited but no longer validated. The
          // const_cast is needed because a Validate hook may change the element.
          if (!w->err) w->err = tryRecursiveValidate(const_cast<void*>(elem), *w->elem, *w->opts, kNoRules, false);
        },
        &w);
    if (w.err) return w.err;
  } else if (t->repr == Repr::Record && t->record != nullptr) {
    // opts is const, so accessField works on a copy made for this record.
    options walkOpts = opts;
    for (const lang::FlatField& ff : t->record->Flat()) {
      fieldAccess fa;
      if (lang::error err = accessField(object, ff, walkOpts, fa)) return err;
      if (fa.skip) continue;
      // Passes true for emptyIsNil: an empty list member counts as never set, so "required"
      // reports a missing field instead of an empty array.
      if (lang::error err = tryRecursiveValidate(fa.storage, *fa.type, *fa.fo.opts, fa.fo.validators, true)) {
        return err;
      }
    }
  }
  // object and t already point past all pointers here, so the hook runs on the same value whose
  // children were just walked.
  return tryValidate(object, *t);
}

}  // namespace framework::lib::cfgtree
