/*
 * Writes a configuration tree into a program object described by run-time type information.
 * UnpackTyped builds the options and hands the target to reifyInto, which follows pointers and
 * passes on to the record, map, list or tree code. reifyStruct asks accessField for each member's
 * key, storage and rules, then reads the member through reifyGetField or reifyInline, and both
 * lead back into the same functions for nested values. reifyMergeValue works on storage with a
 * current value, while reifyValue fills fresh storage. Errors stop the walk at once, and members
 * already written are not restored.
 */
#include "framework/lib/cfgtree/unpack.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "framework/core/lang/format.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/merge.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/path.h"
#include "framework/lib/cfgtree/value.h"
#include "framework/lib/cfgtree/varexp.h"

namespace framework::lib::cfgtree {

namespace {

using lang::Repr;
using lang::TypeInfo;

// What unpacking does with a target type.
enum class target : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  String,
  Secret,
  Duration,
  Regex,
  Time,
  Dynamic,  // lang::Value (interface{})
  Tree,     // ConfigPtr
  FixedArray,
  List,
  Bytes,  // []byte: a list of uint8
  Map,
  Record,
  Pointer,
  Custom,
};

// Picks the handling for a type. The three special types and fixed arrays are tested before the
// representation, since the switch would sort them by repr alone. Types are compared by descriptor
// address, so this needs TypeOf to return the same object for a type each time.
target classify(const TypeInfo& t) {
  if (&t == &lang::TypeOf<ConfigPtr>()) return target::Tree;
  if (&t == &lang::TypeOf<SecretString>()) return target::Secret;
  if (&t == &lang::TypeOf<Regexp>()) return target::Regex;
  if (isFixedArray(t)) return target::FixedArray;
  switch (t.repr) {
    case Repr::Bool:
      return target::Bool;
    case Repr::Int8:
    case Repr::Int16:
    case Repr::Int32:
    case Repr::Int64:
      return target::Int;
    case Repr::Uint8:
    case Repr::Uint16:
    case Repr::Uint32:
    case Repr::Uint64:
      return target::Uint;
    case Repr::Float32:
    case Repr::Float64:
      return target::Float;
    case Repr::String:
      return target::String;
    case Repr::Bytes:
      return target::Bytes;
    case Repr::Duration:
      return target::Duration;
    case Repr::Time:
      return target::Time;
    case Repr::Value:
      return target::Dynamic;
    case Repr::Vector:
      return target::List;
    case Repr::Map:
      return target::Map;
    case Repr::Optional:
    case Repr::SharedPtr:
      return target::Pointer;
    case Repr::Record:
      return target::Record;
    case Repr::Custom:
      return target::Custom;
  }
  return target::Custom;
}

const std::vector<validatorTag> kNoValidators;

// Gives the hooks of a type that reads its own configuration, or null. Both the kind and the
// function must be set, so callers can use h->unpack without a further test.
const typeHooks* unpackerOf(const TypeInfo& t) {
  const typeHooks* h = hooksOf(t);
  return h != nullptr && h->unpacker != unpackerKind::None && h->unpack != nullptr ? h : nullptr;
}

bool hasInitDefaults(const TypeInfo& t) {
  const typeHooks* h = hooksOf(t);
  return h != nullptr && h->initDefaults != nullptr;
}

void tryInitDefaults(void* object, const TypeInfo& t) {
  if (const typeHooks* h = hooksOf(t); h != nullptr && h->initDefaults != nullptr) h->initDefaults(object);
}

template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

// Sets the object to the zero value of its type, where the type allows it.
void resetValue(void* o, const TypeInfo& t) {
  if (const typeHooks* h = hooksOf(t); h != nullptr && h->reset != nullptr) {
    h->reset(o);
    return;
  }
  switch (t.repr) {
    case Repr::Bool: as<bool>(o) = false; return;
    case Repr::Int8: as<int8_t>(o) = 0; return;
    case Repr::Int16: as<int16_t>(o) = 0; return;
    case Repr::Int32: as<int32_t>(o) = 0; return;
    case Repr::Int64: as<int64_t>(o) = 0; return;
    case Repr::Uint8: as<uint8_t>(o) = 0; return;
    case Repr::Uint16: as<uint16_t>(o) = 0; return;
    case Repr::Uint32: as<uint32_t>(o) = 0; return;
    case Repr::Uint64: as<uint64_t>(o) = 0; return;
    case Repr::Float32: as<float>(o) = 0; return;
    case Repr::Float64: as<double>(o) = 0; return;
    case Repr::String: as<std::string>(o).clear(); return;
    case Repr::Bytes: as<std::vector<uint8_t>>(o).clear(); return;
    case Repr::Duration: as<lang::Duration>(o) = lang::Duration(); return;
    case Repr::Time: as<lang::Time>(o) = lang::Time(); return;
    case Repr::Value: as<lang::Value>(o) = lang::Value(); return;
    case Repr::Vector:
    case Repr::Map:
      if (t.clear != nullptr) t.clear(o);
      return;
    case Repr::Optional:
    case Repr::SharedPtr:
      if (t.reset != nullptr) t.reset(o);
      return;
    default:
      break;
  }
  // Types whose representation is not in the first switch come here. A record without a reset hook
  // is left unchanged.
  switch (classify(t)) {
    case target::Secret: as<SecretString>(o) = SecretString(); return;
    case target::Regex: as<Regexp>(o) = Regexp(); return;
    case target::Tree: as<ConfigPtr>(o).reset(); return;
    default: return;
  }
}

template <class T>
void swapAs(void* a, void* b) {
  using std::swap;
  swap(as<T>(a), as<T>(b));
}

lang::error notMovable(const TypeInfo& t) {
  return raiseCritical(ReasonTypeMismatch, lang::Sprintf("can not move elements of type '%v'", t.go_type));
}

// Exchanges two objects of type `t` (list elements moved by "prepend").
lang::error swapObjects(void* a, void* b, const TypeInfo& t) {
  if (const typeHooks* h = hooksOf(t); h != nullptr && h->swap != nullptr) {
    h->swap(a, b);
    return nullptr;
  }
  switch (classify(t)) {
    case target::Secret: swapAs<SecretString>(a, b); return nullptr;
    case target::Regex: swapAs<Regexp>(a, b); return nullptr;
    case target::Tree: swapAs<ConfigPtr>(a, b); return nullptr;
    default: break;
  }
  switch (t.repr) {
    case Repr::Bool: swapAs<bool>(a, b); return nullptr;
    case Repr::Int8: swapAs<int8_t>(a, b); return nullptr;
    case Repr::Int16: swapAs<int16_t>(a, b); return nullptr;
    case Repr::Int32: swapAs<int32_t>(a, b); return nullptr;
    case Repr::Int64: swapAs<int64_t>(a, b); return nullptr;
    case Repr::Uint8: swapAs<uint8_t>(a, b); return nullptr;
    case Repr::Uint16: swapAs<uint16_t>(a, b); return nullptr;
    case Repr::Uint32: swapAs<uint32_t>(a, b); return nullptr;
    case Repr::Uint64: swapAs<uint64_t>(a, b); return nullptr;
    case Repr::Float32: swapAs<float>(a, b); return nullptr;
    case Repr::Float64: swapAs<double>(a, b); return nullptr;
    case Repr::String: swapAs<std::string>(a, b); return nullptr;
    case Repr::Bytes: swapAs<std::vector<uint8_t>>(a, b); return nullptr;
    case Repr::Duration: swapAs<lang::Duration>(a, b); return nullptr;
    case Repr::Time: swapAs<lang::Time>(a, b); return nullptr;
    case Repr::Value: swapAs<lang::Value>(a, b); return nullptr;
    case Repr::SharedPtr:
      // Every std::shared_ptr<T> is a pair of pointers; exchanging them swaps
      // the handles without touching the shared objects.
      swapAs<std::shared_ptr<void>>(a, b);
      return nullptr;
    case Repr::Optional: {
      // An empty side gets a temporary element so that the contents can be exchanged; afterwards
      // the side whose partner was empty is emptied. With a holding 5 and b empty, b ends up with
      // 5 and a is reset.
      const bool pa = t.present(a), pb = t.present(b);
      if (!pa && !pb) return nullptr;
      void* ea = t.ensure(a);
      void* eb = t.ensure(b);
      if (ea == nullptr || eb == nullptr) return notMovable(t);
      if (lang::error err = swapObjects(ea, eb, *t.elem)) return err;
      if (!pa) t.reset(b);
      if (!pb) t.reset(a);
      return nullptr;
    }
    case Repr::Vector: {
      // Both lists grow to the longer length, exchange every slot, then shrink to each other's old
      // length. With lengths 3 and 1, both become 3, and then a is cut to 1 and b keeps 3.
      const size_t na = t.size(a), nb = t.size(b);
      const size_t n = std::max(na, nb);
      t.resize(a, n);
      t.resize(b, n);
      for (size_t i = 0; i < n; i++) {
        if (lang::error err = swapObjects(t.at(a, i), t.at(b, i), *t.elem)) return err;
      }
      t.resize(a, nb);
      t.resize(b, na);
      return nullptr;
    }
    case Repr::Record:
      if (t.record == nullptr) return notMovable(t);
      for (const lang::FlatField& ff : t.record->Flat()) {
        if (lang::error err = swapObjects(ff.Address(a), ff.Address(b), ff.field->Type())) return err;
      }
      return nullptr;
    default:
      break;
  }
  if (isFixedArray(t)) {
    const size_t n = t.size(a);
    for (size_t i = 0; i < n; i++) {
      if (lang::error err = swapObjects(t.at(a, i), t.at(b, i), *t.elem)) return err;
    }
    return nullptr;
  }
  return notMovable(t);
}

// ---- sequences ----------------------------------------------------------------------------

struct seqOps {
  const TypeInfo* elem = nullptr;
  size_t (*size)(const void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
};

// Gives lists, fixed arrays and byte vectors one set of accessors, so the array code below is
// written once. Byte vectors get theirs here; other types use the functions in their description.
seqOps seqOf(const TypeInfo& t) {
  if (t.repr == Repr::Bytes) {
    seqOps s;
    s.elem = &lang::TypeOf<uint8_t>();
    s.size = [](const void* o) -> size_t { return static_cast<const std::vector<uint8_t>*>(o)->size(); };
    s.at = [](void* o, size_t i) -> void* { return &as<std::vector<uint8_t>>(o)[i]; };
    s.resize = [](void* o, size_t n) { as<std::vector<uint8_t>>(o).resize(n); };
    return s;
  }
  return seqOps{t.elem, t.size, t.at, t.resize};
}

// Copies the list part of a tree. A tree without one gives no items, so a tree with just named
// keys counts as an empty list.
std::vector<valuePtr> arrayItems(const ConfigPtr& c) {
  if (!c->fields_.a) return {};
  return *c->fields_.a;
}

// Turns a value into list items. A tree gives its list part, a dynamic value that resolves to a
// tree gives the resolved tree's, and other values count as a list of one: the text x becomes the
// items [x]. A value whose length is 0 gives no items.
lang::Result<std::vector<valuePtr>> castArr(options& opts, const valuePtr& v) {
  if (isSub(v)) return arrayItems(static_cast<const cfgSub&>(*v).c);
  if (v->kind() == valueKind::Dynamic) {
    auto r = static_cast<const cfgDynamic&>(*v).getValue(opts);
    if (!r) {
      const context ctx = v->Context();
      ConfigPtr parent = ctx.getParent();
      if (!parent) parent = Config::New();
      return lang::Fail(raiseMissingMsg(*parent, ctx.field, r.error().Error()));
    }
    if (isSub(*r)) return arrayItems(static_cast<const cfgSub&>(**r).c);
  }
  auto n = v->Len(opts);
  if (!n) return lang::Fail(raisePathErr(n.error(), v->meta(), "", v->Context().path(".")));
  if (*n == 0) return std::vector<valuePtr>{};
  // The item is v itself, even when it was resolved above, so the element code still sees a
  // dynamic value and can keep the reference text for secrets.
  return std::vector<valuePtr>{v};
}

// ---- the algorithm -------------------------------------------------------------------------

lang::error reifyInto(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg);
lang::error reifyStruct(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg);
lang::error reifyMap(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg,
                     const std::vector<validatorTag>& validators);
lang::error reifyMergeValue(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t);
lang::error reifyValue(fieldOptions& fo, const TypeInfo& t, const valuePtr& val, void* storage);
lang::error reifyPrimitive(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t);

// Fills the slots from start on with the items and validates the rest as they are. The caller has
// sized the storage to hold at least start plus the item count. With old length 2, one appended
// item and start 2, slots 0 and 1 are validated and slot 2 is read.
lang::error reifyDoArray(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t, const seqOps& s,
                         size_t start, const std::vector<valuePtr>& items) {
  options& opts = *fo.opts;
  const size_t total = s.size(storage);
  const size_t end = start + items.size();
  for (size_t i = 0; i < total; i++) {
    if (i >= start && i < end) continue;
    if (lang::error err = tryRecursiveValidate(s.at(storage, i), *s.elem, opts, kNoValidators, false)) {
      return raiseValidation(val->Context(), val->meta(), "", err);
    }
  }
  for (size_t k = 0; k < items.size(); k++) {
    if (lang::error err = reifyMergeValue(fo, items[k], s.at(storage, start + k), *s.elem)) return err;
  }
  if (lang::error err = runValidators(validatorValue{storage, &t, false}, fo.validators)) {
    return raiseValidation(val->Context(), val->meta(), "", err);
  }
  if (lang::error err = tryValidate(storage, t)) return raiseValidation(val->Context(), val->meta(), "", err);
  return nullptr;
}

// A fixed array cannot change its length, so the item count must match exactly. The test comes
// before any write: two items for an array of 3 fail and leave the array as it was.
lang::error reifyArray(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t) {
  auto items = castArr(*fo.opts, val);
  if (!items) return items.error();
  const size_t n = t.size(storage);
  if (items->size() != n) {
    return raiseArraySize(val->Context(), val->meta(), static_cast<int64_t>(items->size()), static_cast<int64_t>(n));
  }
  return reifyDoArray(fo, val, storage, t, seqOf(t), 0, *items);
}

// `hasOld`: the list's current elements take part (not for new values).
lang::error reifySliceMerge(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t, bool hasOld) {
  auto items = castArr(*fo.opts, val);
  if (!items) return items.error();
  const seqOps s = seqOf(t);
  const size_t n = items->size();
  const size_t m = hasOld ? s.size(storage) : 0;
  // A handling word on the field's tag wins over the handling in the options.
  const configHandling h = fo.tag.cfgHandling != cfgDefaultHandling ? fo.tag.cfgHandling : fo.opts->configValueHandling;
  size_t start = 0;
  if (m == 0) {
    s.resize(storage, n);
  } else {
    switch (h) {
      case cfgReplaceValue:
        s.resize(storage, n);
        break;
      case cfgArrAppend:
        s.resize(storage, m + n);
        start = m;
        break;
      case cfgArrPrepend:
        s.resize(storage, m + n);
        // Moves the old elements behind the n fresh ones.
        for (size_t i = m; i-- > 0;) {
          // Goes from the last old element down, since the ranges may overlap. With [x, y] and one
          // new item, y moves to slot 2 and then x to slot 1, which leaves slot 0 fresh; going up
          // would put x in y's slot first.
          if (lang::error err = swapObjects(s.at(storage, i), s.at(storage, i + n), *s.elem)) return err;
        }
        break;
      default:
        // Merges slot by slot: with 3 old elements and 1 item the length stays 3, the first is
        // merged and the others are validated.
        s.resize(storage, std::max(m, n));
        break;
    }
  }
  return reifyDoArray(fo, val, storage, t, s, start, *items);
}

// ---- scalars --------------------------------------------------------------------------------

bool storeInt(void* o, Repr r, int64_t v) {
  // Returns false and writes nothing when v does not fit: 200 is refused for int8_t, whose top
  // value is 127. The pointer argument just selects T and is not followed.
  auto put = [&]<class T>(T*) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    as<T>(o) = static_cast<T>(v);
    return true;
  };
  switch (r) {
    case Repr::Int8: return put(static_cast<int8_t*>(nullptr));
    case Repr::Int16: return put(static_cast<int16_t*>(nullptr));
    case Repr::Int32: return put(static_cast<int32_t*>(nullptr));
    default: as<int64_t>(o) = v; return true;
  }
}

bool storeUint(void* o, Repr r, uint64_t v) {
  auto put = [&]<class T>(T*) {
    if (v > std::numeric_limits<T>::max()) return false;
    as<T>(o) = static_cast<T>(v);
    return true;
  };
  switch (r) {
    case Repr::Uint8: return put(static_cast<uint8_t*>(nullptr));
    case Repr::Uint16: return put(static_cast<uint16_t*>(nullptr));
    case Repr::Uint32: return put(static_cast<uint32_t*>(nullptr));
    default: as<uint64_t>(o) = v; return true;
  }
}

// Seconds as nanoseconds, wrapping as Go's integer multiplication does.
int64_t secondsToNanos(uint64_t s) { return static_cast<int64_t>(s * 1000000000ull); }

// Plain numbers count as seconds: 5 gives five seconds and 1.5 gives 1500000000 nanoseconds. Text
// goes to Duration::Parse, and other kinds are first turned into text. A failure is reported as an
// invalid duration of this value.
lang::Result<lang::Duration> reifyDuration(options& opts, const valuePtr& val) {
  lang::Result<lang::Duration> d = lang::Duration();
  switch (val->kind()) {
    case valueKind::Int:
      // The cast to unsigned keeps negative numbers right: -1 becomes 2^64 - 1, and its product
      // wraps to -1000000000 nanoseconds.
      d = lang::Duration(secondsToNanos(static_cast<uint64_t>(static_cast<const cfgInt&>(*val).i)));
      break;
    case valueKind::Uint:
      d = lang::Duration(secondsToNanos(static_cast<const cfgUint&>(*val).u));
      break;
    case valueKind::Float: {
      const double ns = static_cast<const cfgFloat&>(*val).f * 1e9;
      // The cast is undefined for a double outside int64_t, so the range is tested first. The
      // limits are -2^63 and 2^63, and the upper one is excluded because the largest int64_t is
      // 2^63 - 1. NaN fails the comparisons and gets the minimum too.
      const bool fits = ns >= -9223372036854775808.0 && ns < 9223372036854775808.0;
      d = lang::Duration(fits ? static_cast<int64_t>(ns) : std::numeric_limits<int64_t>::min());
      break;
    }
    case valueKind::String:
      d = lang::Duration::Parse(static_cast<const cfgString&>(*val).s);
      break;
    default: {
      auto s = val->toString(opts);
      if (!s) return lang::Fail(raiseInvalidDuration(*val, s.error()));
      d = lang::Duration::Parse(*s);
      break;
    }
  }
  if (!d) return lang::Fail(raiseInvalidDuration(*val, d.error()));
  return d;
}

// Relies on the order of lang::Kind: the scalar kinds must lie between Bool and String.
bool isScalarKind(lang::Kind k) { return k >= lang::Kind::Bool && k <= lang::Kind::String; }

// A custom scalar type of another package: the value converted for its kind
// and handed to its from_value.
lang::error reifyCustomScalar(options& opts, const valuePtr& val, void* storage, const TypeInfo& t) {
  lang::Value v;
  std::string_view word;
  // Checks a conversion result, reports a failure with the type word, and stores the made value in
  // v. The word is kept for the from_value error at the end.
  auto take = [&](auto r, std::string_view w, auto make) -> lang::error {
    word = w;
    if (!r) return raiseConversion(opts, *val, r.error(), w);
    v = make(*r);
    return nullptr;
  };
  lang::error err;
  if (t.kind == lang::Kind::Bool) {
    err = take(val->toBool(opts), "bool", [](bool b) { return lang::Value(b); });
  } else if (t.kind >= lang::Kind::Int && t.kind <= lang::Kind::Int64) {
    err = take(val->toInt(opts), "int", [](int64_t i) { return lang::Value::Int64(i); });
  } else if (t.kind >= lang::Kind::Uint && t.kind <= lang::Kind::Uint64) {
    err = take(val->toUint(opts), "uint", [](uint64_t u) { return lang::Value::Uint64(u); });
  } else if (t.kind == lang::Kind::String) {
    err = take(val->toString(opts), "string", [](std::string s) { return lang::Value(std::move(s)); });
  } else {
    err = take(val->toFloat(opts), "float", [](double f) { return lang::Value(f); });
  }
  if (err) return err;
  if (lang::error e = t.from_value(storage, v)) return raiseConversion(opts, *val, e, word);
  return nullptr;
}

// Converts one value to a scalar type and stores it, without running validators. The branches for
// built-in types convert into a local first and write after the checks, so a failed conversion
// leaves the storage unchanged.
lang::error doReifyPrimitive(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t) {
  options& opts = *fo.opts;
  scopeGuard scope(opts);
  scope.child();
  // Asking for the type first lets an error from it come out as a path error and not as a failed
  // conversion.
  if (auto ti = val->typ(opts); !ti) return raisePathErr(ti.error(), val->meta(), "", val->Context().path("."));
  switch (classify(t)) {
    case target::String: {
      auto s = val->toString(opts);
      if (!s) return raiseConversion(opts, *val, s.error(), "string");
      as<std::string>(storage) = std::move(*s);
      return nullptr;
    }
    case target::Secret: {
      auto s = val->toString(opts);
      if (!s) return raiseConversion(opts, *val, s.error(), "string");
      std::string text = std::move(*s);
      // For a value given by a reference, the reference text becomes the part shown in prints and
      // the resolved text the value behind it. If the reference prints as r and resolves to
      // hunter2, the text is r-->hunter2.
      if (val->kind() == valueKind::Dynamic) {
        const auto& dyn = static_cast<const cfgDynamic&>(*val);
        if (dynamic_cast<const refDynValue*>(dyn.dyn.get()) != nullptr) {
          text = EncodeToSecretString(dyn.dyn->String(), text);
        }
      }
      as<SecretString>(storage) = SecretString(std::move(text));
      return nullptr;
    }
    case target::Duration: {
      auto d = reifyDuration(opts, val);
      if (!d) return d.error();
      as<lang::Duration>(storage) = *d;
      return nullptr;
    }
    case target::Regex: {
      auto s = val->toString(opts);
      if (!s) return raiseConversion(opts, *val, s.error(), "regex");
      auto re = Regexp::Compile(*s);
      if (!re) return raiseInvalidRegexp(*val, re.error());
      as<Regexp>(storage) = std::move(*re);
      return nullptr;
    }
    case target::Int: {
      auto i = val->toInt(opts);
      if (!i) return raiseConversion(opts, *val, i.error(), "int");
      if (!storeInt(storage, t.repr, *i)) return raiseConversion(opts, *val, ReasonOverflow, "int");
      return nullptr;
    }
    case target::Uint: {
      auto u = val->toUint(opts);
      if (!u) return raiseConversion(opts, *val, u.error(), "uint");
      if (!storeUint(storage, t.repr, *u)) return raiseConversion(opts, *val, ReasonOverflow, "uint");
      return nullptr;
    }
    case target::Float: {
      auto f = val->toFloat(opts);
      if (!f) return raiseConversion(opts, *val, f.error(), "float");
      if (t.repr == Repr::Float32) {
        // Tested before the cast, which is undefined for finite values beyond float: 1e39 is
        // refused. Infinity and NaN exist in float and pass.
        if (std::isfinite(*f) && std::fabs(*f) > FLT_MAX) return raiseConversion(opts, *val, ReasonOverflow, "float");
        as<float>(storage) = static_cast<float>(*f);
      } else {
        as<double>(storage) = *f;
      }
      return nullptr;
    }
    case target::Bool: {
      auto b = val->toBool(opts);
      if (!b) return raiseConversion(opts, *val, b.error(), "bool");
      as<bool>(storage) = *b;
      return nullptr;
    }
    case target::Custom:
      if (t.from_value != nullptr && isScalarKind(t.kind)) return reifyCustomScalar(opts, val, storage, t);
      break;
    default:
      break;
  }
  return raiseToTypeNotSupported(opts, *val, t.go_type);
}

// Feeds a type's own unpack hook. The hook's kind decides the form: Config fills tree, the other
// kinds fill arg, and the unused one stays empty. A null value does not reach the hook and leaves
// the object as the caller prepared it.
lang::error unpackWith(options& opts, void* object, const typeHooks& h, const valuePtr& val) {
  if (isNil(val)) return nullptr;
  lang::Value arg;
  ConfigPtr tree;
  lang::error err;
  switch (h.unpacker) {
    case unpackerKind::Any:
      if (auto r = val->reify(opts)) arg = std::move(*r); else err = r.error();
      break;
    case unpackerKind::Bool:
      if (auto r = val->toBool(opts)) arg = lang::Value(*r); else err = r.error();
      break;
    case unpackerKind::Int:
      if (auto r = val->toInt(opts)) arg = lang::Value::Int64(*r); else err = r.error();
      break;
    case unpackerKind::Uint:
      if (auto r = val->toUint(opts)) arg = lang::Value::Uint64(*r); else err = r.error();
      break;
    case unpackerKind::Float:
      if (auto r = val->toFloat(opts)) arg = lang::Value(*r); else err = r.error();
      break;
    case unpackerKind::String:
      if (auto r = val->toString(opts)) arg = lang::Value(std::move(*r)); else err = r.error();
      break;
    case unpackerKind::Config:
      if (auto r = val->toConfig(opts)) tree = std::move(*r); else err = r.error();
      break;
    case unpackerKind::None:
      return nullptr;
  }
  if (!err) err = h.unpack(object, arg, tree);
  if (err) return raisePathErr(err, val->meta(), "", val->Context().path("."));
  return nullptr;
}

lang::error reifyPrimitive(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t) {
  // Null gives the zero value first, then the type's defaults on top; in the other order the reset
  // would wipe them. This path returns before the validators.
  if (val->kind() == valueKind::Nil) {
    resetValue(storage, t);
    tryInitDefaults(storage, t);
    return nullptr;
  }
  if (const typeHooks* h = unpackerOf(t)) {
    resetValue(storage, t);
    return unpackWith(*fo.opts, storage, *h, val);
  }
  if (lang::error err = doReifyPrimitive(fo, val, storage, t)) return err;
  if (lang::error err = runValidators(validatorValue{storage, &t, false}, fo.validators)) {
    return raiseValidation(val->Context(), val->meta(), "", err);
  }
  if (lang::error err = tryValidate(storage, t)) return raiseValidation(val->Context(), val->meta(), "", err);
  return nullptr;
}

// Merges a tree into the map held by a dynamic value (Go's map in an interface{}).
lang::error mergeDynamicMap(options& opts, lang::Value& holder, const ConfigPtr& sub) {
  // Keys the tree lacks stay in the map. {a: {x: 1}} merged with {a: {y: 2}} gives {a: {x: 1, y:
  // 2}}, while a value that does not convert to a tree replaces the whole entry. The list part of
  // the tree is not read.
  scopeGuard scope(opts);
  if (!sub->fields_.d) return nullptr;
  lang::Map& m = holder.MutableMap();
  for (const auto& [key, v] : *sub->fields_.d) {
    scope.child();
    auto it = m.find(key);
    if (it != m.end() && it->second.IsMapLike()) {
      if (auto c = v->toConfig(opts)) {
        if (lang::error err = mergeDynamicMap(opts, it->second, *c)) return err;
        continue;
      }
    }
    auto r = v->reify(opts);
    if (!r) return raisePathErr(r.error(), v->meta(), "", v->Context().path("."));
    // Null neither overwrites an entry nor creates one.
    if (r->IsNull()) continue;
    m[key] = std::move(*r);
  }
  return nullptr;
}

// Fills storage that holds nothing to keep: a new map entry, a new pointee or a dynamic value to
// be replaced. Current contents are not merged, so lists are read with hasOld false.
lang::error reifyValue(fieldOptions& fo, const TypeInfo& t, const valuePtr& val, void* storage) {
  options& opts = *fo.opts;
  switch (classify(t)) {
    case target::Dynamic: {
      auto r = val->reify(opts);
      if (!r) return raisePathErr(r.error(), val->meta(), "", val->Context().path("."));
      as<lang::Value>(storage) = std::move(*r);
      return nullptr;
    }
    case target::Tree: {
      auto c = val->toConfig(opts);
      if (!c) return raiseExpectedObject(opts, *val);
      as<ConfigPtr>(storage) = std::move(*c);
      return nullptr;
    }
    case target::Record: {
      auto sub = val->toConfig(opts);
      // A tree fills the members. Another value goes to reifyPrimitive, where a record with an
      // unpack hook can take it, for instance as text; without a hook it fails there unless it is
      // null.
      if (sub) return reifyInto(opts, storage, t, *sub);
      return reifyPrimitive(fo, val, storage, t);
    }
    case target::Time: {
      if (val->toConfig(opts)) return nullptr;  // no public members
      return reifyPrimitive(fo, val, storage, t);
    }
    case target::Pointer: {
      void* elem = t.ensure(storage);
      if (elem == nullptr) return raiseToTypeNotSupported(opts, *val, t.go_type);
      lang::error err = reifyValue(fo, *t.elem, val, elem);
      // Drops the pointee after a failure, so the pointer is not left on a half-read object.
      if (err) t.reset(storage);
      return err;
    }
    case target::Map: {
      auto sub = val->toConfig(opts);
      if (!sub) return raiseExpectedObject(opts, *val);
      return reifyInto(opts, storage, t, *sub);
    }
    case target::List:
    case target::Bytes:
      return reifySliceMerge(fo, val, storage, t, false);
    case target::FixedArray:
      return reifyArray(fo, val, storage, t);
    default:
      return reifyPrimitive(fo, val, storage, t);
  }
}

// Reads a value on top of what the storage holds. Dynamic values, pointers and trees are settled
// before the hook test, because a pointer must first lead to the pointee, whose type may have the
// hook. The second switch covers what remains.
lang::error reifyMergeValue(fieldOptions& fo, const valuePtr& val, void* storage, const TypeInfo& t) {
  options& opts = *fo.opts;
  switch (classify(t)) {
    case target::Dynamic: {
      lang::Value& cur = as<lang::Value>(storage);
      if (cur.IsMapLike()) {
        if (auto sub = val->toConfig(opts)) return mergeDynamicMap(opts, cur, *sub);
      }
      return reifyValue(fo, t, val, storage);
    }
    case target::Pointer:
      if (!t.present(storage)) return reifyValue(fo, t, val, storage);
      return reifyMergeValue(fo, val, t.ensure(storage), *t.elem);
    case target::Tree: {
      auto c = val->toConfig(opts);
      if (!c) return raiseExpectedObject(opts, *val);
      ConfigPtr& cur = as<ConfigPtr>(storage);
      if (!cur) {
        cur = std::move(*c);
        return nullptr;
      }
      // The same tree is on both sides, so there is nothing to do, and merging a tree into itself
      // is avoided.
      if (cur == *c) return nullptr;
      return mergeConfig(opts, cur, *c);
    }
    default:
      break;
  }
  // No reset here, unlike in reifyPrimitive, so the hook gets the object with its current
  // contents.
  if (const typeHooks* h = unpackerOf(t)) return unpackWith(opts, storage, *h, val);
  switch (classify(t)) {
    case target::FixedArray:
      return reifyArray(fo, val, storage, t);
    case target::Map: {
      auto sub = val->toConfig(opts);
      if (!sub) return raiseExpectedObject(opts, *val);
      return reifyMap(opts, storage, t, *sub, fo.validators);
    }
    case target::List:
    case target::Bytes:
      return reifySliceMerge(fo, val, storage, t, true);
    case target::Record: {
      auto sub = val->toConfig(opts);
      if (!sub) return raiseExpectedObject(opts, *val);
      return reifyStruct(opts, storage, t, *sub);
    }
    case target::Time:
      if (!val->toConfig(opts)) return raiseExpectedObject(opts, *val);
      return nullptr;
    default:
      return reifyPrimitive(fo, val, storage, t);
  }
}

lang::error reifyGetField(const ConfigPtr& cfg, fieldOptions& fo, const std::string& key, void* storage,
                          const TypeInfo& t) {
  options& opts = *fo.opts;
  const cfgPath p = parsePath(key, opts.pathSep);
  valuePtr value;
  // A missing value is not an error here and goes on like null. Any other lookup error stops the
  // read.
  if (auto r = p.GetValue(cfg, opts)) {
    value = *r;
  } else if (!isMissingError(r.error())) {
    return r.error();
  }
  if (isNil(value)) {
    const target k = classify(t);
    // A missing or null value leaves pointers, trees and plain members at their current value,
    // which is then validated, so tag rules also cover defaults set in code. Records, times and
    // types with a defaults hook go on to reifyMergeValue instead: a scalar with such a hook and
    // no unpacker is then reset and given its defaults by reifyPrimitive.
    const bool keep = k == target::Pointer || k == target::Tree ||
                      (k != target::Record && k != target::Time && !hasInitDefaults(t));
    if (keep) {
      if (lang::error err = tryRecursiveValidate(storage, t, opts, fo.validators, true)) {
        return raiseValidation(cfg->ctx_, cfg->metadata_, key, err);
      }
      return nullptr;
    }
    // A missing value becomes a null value placed at cfg, so the code below has a context for its
    // errors.
    if (!value) value = newNil(cfg->ctx_, cfg->metadata_);
  }
  return reifyMergeValue(fo, value, storage, t);
}

// Reads a member from its record's own tree, not from a key below it. Present pointers are
// followed; an empty one is not filled and ends in the error at the bottom. Lists and arrays take
// the list part of the tree.
lang::error reifyInline(const ConfigPtr& cfg, fieldAccess& fa) {
  options& opts = *fa.fo.opts;
  void* s = fa.storage;
  const TypeInfo* mt = fa.type;
  while (classify(*mt) == target::Pointer && mt->present(s)) {
    s = mt->ensure(s);
    mt = mt->elem;
  }
  switch (classify(*mt)) {
    case target::Map:
    case target::Record:
      return reifyInto(opts, s, *mt, cfg);
    case target::Dynamic:
      if (as<lang::Value>(s).IsMapLike()) return mergeDynamicMap(opts, as<lang::Value>(s), cfg);
      break;
    case target::FixedArray:
      return reifyArray(fa.fo, cfg->asValue(), s, *mt);
    case target::List:
    case target::Bytes:
      return reifySliceMerge(fa.fo, cfg->asValue(), s, *mt, true);
    default:
      break;
  }
  return raiseInlineNeedsObject(*cfg, fa.key, fa.type->go_type);
}

// Reads a tree into a record. A type with an unpack hook takes the whole tree itself and its
// members are not visited. The type's own validation runs last in both cases, when the members are
// set.
lang::error reifyStruct(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg) {
  scopeGuard scope(opts);
  if (const typeHooks* h = unpackerOf(t)) {
    if (lang::error err = unpackWith(opts, to, *h, cfg->asValue())) return err;
  } else {
    // Defaults come before the members, so that values from the tree overwrite them.
    tryInitDefaults(to, t);
    if (t.record != nullptr) {
      const typeHooks* h = hooksOf(t);
      // With embeddedAsSections, members that come from a base are skipped in the loop and the
      // base is read as a section of its own, under its lower-case name: a base Common is read
      // from the key common.
      const bool sections = h != nullptr && h->embeddedAsSections;
      for (const lang::FlatField& ff : t.record->Flat()) {
        if (sections && !ff.path.empty()) continue;  // read with its base below
        // Made anew for each member, since fa.fo.opts may point into fa itself.
        fieldAccess fa;
        if (lang::error err = accessField(to, ff, opts, fa)) return err;
        if (fa.skip) continue;
        lang::error err =
            fa.inlined ? reifyInline(cfg, fa) : reifyGetField(cfg, fa.fo, fa.key, fa.storage, *fa.type);
        if (err) return err;
      }
      if (sections) {
        for (const lang::BaseInfo& base : t.record->bases) {
          fieldOptions fo{&opts, tagOptions{}, {}};
          const std::string key = fieldName("", base.info->name);
          if (lang::error err = reifyGetField(cfg, fo, key, base.address(to), base.info->type_of())) return err;
        }
      }
    }
  }
  if (lang::error err = tryValidate(to, t)) return raiseValidation(cfg->ctx_, cfg->metadata_, "", err);
  return nullptr;
}

void collectKey(void* ctx, const std::string& key, const void*) { static_cast<std::set<std::string>*>(ctx)->insert(key); }

// Merges the tree's named keys into a map; keys the tree lacks stay as they are. Defaults go in
// first, so they count as existing entries and values are merged into them.
lang::error reifyMap(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg,
                     const std::vector<validatorTag>& validators) {
  scopeGuard scope(opts);
  tryInitDefaults(to, t);
  // This return also guards the loop below, which follows fields_.d without a null test.
  if (cfg->fields_.dictLen() == 0) {
    if (lang::error err = tryRecursiveValidate(to, t, opts, validators, false)) {
      return raiseValidation(cfg->ctx_, cfg->metadata_, "", err);
    }
    return nullptr;
  }
  // Taken before the loop, because emplace makes a key exist: old entries are merged, new ones are
  // read as fresh values.
  std::set<std::string> existing;
  t.for_each(to, collectKey, &existing);
  const TypeInfo& et = *t.elem;
  for (const auto& [key, val] : *cfg->fields_.d) {
    scope.child();
    // The field's tag is not passed on, but its handling still reaches nested lists through opts,
    // where accessField put it.
    fieldOptions efo{&opts, tagOptions{}, {}};
    lang::error err;
    if (existing.contains(key)) {
      err = reifyMergeValue(efo, val, t.emplace(to, key), et);
    } else {
      // A dynamic value receiving null is no entry.
      if (classify(et) == target::Dynamic && isNil(val)) continue;
      err = reifyValue(efo, et, val, t.emplace(to, key));
    }
    if (err) return err;
  }
  if (lang::error err = runValidators(validatorValue{to, &t, false}, validators)) {
    return raiseValidation(cfg->ctx_, cfg->metadata_, "", err);
  }
  if (lang::error err = tryValidate(to, t)) return raiseValidation(cfg->ctx_, cfg->metadata_, "", err);
  return nullptr;
}

// Starts from a tree that is already resolved. Pointers are followed, and created where empty,
// until a type that can hold a tree is found; a scalar type ends in the top-level error.
lang::error reifyInto(options& opts, void* to, const TypeInfo& t, const ConfigPtr& cfg) {
  const TypeInfo* tt = &t;
  while (classify(*tt) == target::Pointer) {
    void* elem = tt->ensure(to);
    if (elem == nullptr) return raisePointerRequired();
    to = elem;
    tt = tt->elem;
  }
  switch (classify(*tt)) {
    case target::Tree: {
      ConfigPtr& c = as<ConfigPtr>(to);
      // An empty target gets a root of its own to merge into, so it does not take over cfg itself.
      if (!c) c = Config::New();
      return mergeConfig(opts, c, cfg);
    }
    case target::Map:
      return reifyMap(opts, to, *tt, cfg, kNoValidators);
    case target::Record:
      return reifyStruct(opts, to, *tt, cfg);
    case target::FixedArray: {
      fieldOptions fo{&opts, tagOptions{}, {}};
      return reifyArray(fo, cfg->asValue(), to, *tt);
    }
    case target::List:
    case target::Bytes: {
      fieldOptions fo{&opts, tagOptions{}, {}};
      return reifySliceMerge(fo, cfg->asValue(), to, *tt, true);
    }
    default:
      return raiseInvalidTopLevelType(tt->to_value != nullptr ? tt->to_value(to) : lang::Value(), opts.meta);
  }
}

}  // namespace

// Works out how one member is read. Members whose name does not start with a capital letter, and
// those tagged ignore, are skipped. The key is the tag's, or the name in lower case: MaxSize
// without a tag key is read from maxsize. The result must stay in place afterwards, since
// out.fo.opts may point into out.ownOpts.
lang::error accessField(void* record, const lang::FlatField& ff, options& opts, fieldAccess& out) {
  const lang::FieldInfo& f = *ff.field;
  out.skip = true;
  // The cast matters, because isupper is undefined for a negative char.
  if (f.go_name.empty() || !std::isupper(static_cast<unsigned char>(f.go_name[0]))) return nullptr;
  auto [key, tag] = parseTags(f.tags.Get(opts.tag));
  if (tag.ignore) return nullptr;
  out.skip = false;
  out.inlined = tag.squash || f.IsInline();
  out.key = fieldName(key, f.go_name);
  out.type = &f.Type();
  out.storage = ff.Address(record);
  out.fo.tag = tag;
  if (tag.cfgHandling != opts.configValueHandling) {
    // A copy carries the member's handling, so its siblings keep the handling in opts.
    out.ownOpts.emplace(opts);
    out.ownOpts->configValueHandling = tag.cfgHandling;
    out.fo.opts = &*out.ownOpts;
  } else {
    out.fo.opts = &opts;
  }
  // A rule text that does not parse stops the whole unpack, even when the tree has no value for
  // the member.
  auto rules = parseValidatorTags(f.tags.Get(opts.validatorTag));
  if (!rules) return raiseCritical(rules.error(), "");
  out.fo.validators = std::move(*rules);
  return nullptr;
}

// The type must describe the object behind target, because the casts further down are not checked.
// The options are built here and live for the whole call, since the field options point to them. A
// null tree or target gives an error. After any other error the target may be partly filled.
lang::error UnpackTyped(const ConfigPtr& cfg, void* target, const lang::TypeInfo& type, const Options& list) {
  options opts = makeOptions(list);
  if (!cfg) return raiseNil(ReasonNilConfig);
  if (target == nullptr) return raiseNil(ReasonNilValue);
  return reifyInto(opts, target, type, cfg);
}

}  // namespace framework::lib::cfgtree
