/*
 * Reads, sets, copies and merges the fields of described records through raw addresses computed
 * from their RecordInfo and TypeInfo descriptors. Two searches supply those addresses: FieldByName
 * goes level by level and serves the string getters, the setters and existsNonNullField, while
 * FieldDepthFirst takes bases first and serves findFieldValue and copySystemFields. A merge walks
 * the target's fields rather than the map, so a key that matches no field is ignored; a matched
 * field is zeroed, merged recursively or handed to AssignMember. An address is cast to a concrete
 * type after its repr or type descriptor has been checked, and new code has to keep that order.
 */
#include "framework/core/orm/field_access.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

namespace {

using lang::Repr;

// The element address of a member that embeds a record: the member itself,
// or what a present pointer member points at (nullptr when absent).
void* EmbeddedRecord(const lang::FieldInfo& f, void* member, const lang::RecordInfo*& info) {
  const lang::TypeInfo& t = f.Type();
  info = t.record;
  if (info == nullptr) return nullptr;
  if (t.repr == Repr::Record) return member;
  // Testing presence first keeps a lookup from allocating: ensure is reached just for a record
  // that already exists. MergeInto calls ensure without this test because it does want the record
  // created.
  if (t.pointer && t.present(member)) return t.ensure(member);
  return nullptr;
}

// Go's FieldByName: the shallowest field of that name, embedded parts
// (bases and inline members) one level deeper than their holder.
FieldRef FieldByName(void* object, const lang::RecordInfo& info, std::string_view name) {
  // One entry per record at the current depth, each an object address paired with its description.
  // Own fields of the whole level are tested before anything deeper, so a record's own ID hides an
  // ID in its base.
  std::vector<std::pair<void*, const lang::RecordInfo*>> level{{object, &info}};
  while (!level.empty()) {
    std::vector<std::pair<void*, const lang::RecordInfo*>> next;
    for (auto [o, ri] : level) {
      for (const lang::FieldInfo& f : ri->fields) {
        // An inline member cannot be found by its own name, only through the fields inside it. If
        // two records of one level both have the name, the one queued first wins, and bases are
        // queued before inline members.
        if (!f.IsInline() && f.go_name == name) return FieldRef{&f, f.address(o)};
      }
      for (const lang::BaseInfo& b : ri->bases) next.emplace_back(b.address(o), b.info);
      for (const lang::FieldInfo& f : ri->fields) {
        if (!f.IsInline()) continue;
        const lang::RecordInfo* inner = nullptr;
        if (void* p = EmbeddedRecord(f, f.address(o), inner)) next.emplace_back(p, inner);
      }
    }
    // An absent embedded pointer was not queued, so its fields count as not found and the loop
    // ends once a level adds nothing.
    level = std::move(next);
  }
  return {};
}

// Declaration order, embedded parts searched where they stand.
FieldRef FieldDepthFirst(void* object, const lang::RecordInfo& info, std::string_view name) {
  // Bases come before own fields, so this search can give another answer than FieldByName: with an
  // ID in both the record and its base, this one returns the base's and FieldByName the record's
  // own.
  for (const lang::BaseInfo& b : info.bases) {
    if (FieldRef r = FieldDepthFirst(b.address(object), *b.info, name)) return r;
  }
  for (const lang::FieldInfo& f : info.fields) {
    void* member = f.address(object);
    if (f.IsInline()) {
      const lang::RecordInfo* inner = nullptr;
      if (void* p = EmbeddedRecord(f, member, inner)) {
        if (FieldRef r = FieldDepthFirst(p, *inner, name)) return r;
      }
      continue;
    }
    if (f.go_name == name) return FieldRef{&f, member};
  }
  return {};
}

// A failed lookup: a panic in debug mode, else an error line.
FieldString LookupFault(std::string text) {
  if (lang::DebugMode()) throw lang::Panic(errors::New(text));
  LOG_ERROR(text);
  return {};
}

FieldString StringOfRecord(void* object, const lang::RecordInfo& info, std::string_view name) {
  FieldRef f = FieldByName(object, info, name);
  if (!f) return LookupFault(lang::Sprintf("field %s not found in struct", name));
  const lang::TypeInfo& t = f.Type();
  // A pointer to a string is refused along with the other kinds, since the read below treats the
  // address as the text itself.
  if (t.kind != lang::Kind::String || t.pointer) {
    return LookupFault(lang::Sprintf("field %s is not a string in struct", name));
  }
  // A type of string kind need not be stored as std::string. Just the String repr may be cast
  // directly; the others go through their to_value conversion.
  std::string text = t.repr == Repr::String ? *static_cast<const std::string*>(f.address)
                                            : t.to_value(f.address).AsString();
  // Emptiness is read before the text is moved into the result.
  bool ok = !text.empty();
  return {ok, std::move(text)};
}

// Compares descriptor addresses, so it relies on TypeOf returning the same object for a given
// type. It matches the exact C++ type, which is what makes the casts that follow it valid.
bool IsType(const lang::TypeInfo& t, const lang::TypeInfo& want) { return &t == &want; }

// Assigns a member from the same member of another record of that type.
void CopyMember(const lang::TypeInfo& t, void* dst, const void* src) {
  // The listed types are assigned directly, which carries an absent optional or null pointer
  // across as it is. Other types go through a lang::Value, with an absent source pointer resetting
  // the destination first in line. Both addresses must be of type t; copySystemFields checks that
  // before calling.
  if (IsType(t, lang::TypeOf<std::string>())) {
    *static_cast<std::string*>(dst) = *static_cast<const std::string*>(src);
  } else if (IsType(t, lang::TypeOf<std::optional<lang::Time>>())) {
    *static_cast<std::optional<lang::Time>*>(dst) = *static_cast<const std::optional<lang::Time>*>(src);
  } else if (IsType(t, lang::TypeOf<std::shared_ptr<lang::Time>>())) {
    *static_cast<std::shared_ptr<lang::Time>*>(dst) = *static_cast<const std::shared_ptr<lang::Time>*>(src);
  } else if (IsType(t, lang::TypeOf<util::MapStr>())) {
    *static_cast<util::MapStr*>(dst) = *static_cast<const util::MapStr*>(src);
  } else if (IsType(t, lang::TypeOf<lang::Time>())) {
    *static_cast<lang::Time*>(dst) = *static_cast<const lang::Time*>(src);
  } else if (IsType(t, lang::TypeOf<lang::Value>())) {
    *static_cast<lang::Value*>(dst) = *static_cast<const lang::Value*>(src);
  } else if (t.pointer && !t.present(src)) {
    t.reset(dst);
  } else if (t.to_value && t.from_value) {
    (void)t.from_value(dst, t.to_value(src));
  }
}

// Width in bytes of a plain scalar, with 0 meaning that the repr is not one. ZeroMember uses the
// result both as the test and as the byte count, so a repr with its own constructor must not be
// listed here.
size_t ScalarSize(Repr r) {
  switch (r) {
    case Repr::Bool: return sizeof(bool);
    case Repr::Int8: case Repr::Uint8: return 1;
    case Repr::Int16: case Repr::Uint16: return 2;
    case Repr::Int32: case Repr::Uint32: case Repr::Float32: return 4;
    case Repr::Int64: case Repr::Uint64: case Repr::Float64: return 8;
    default: return 0;
  }
}

void ZeroRecord(void* object, const lang::RecordInfo& info);

// Sets a member to its type's zero value.
void ZeroMember(const lang::TypeInfo& t, void* m) {
  // All-zero bytes are false, 0 and 0.0 for these reprs, so one memset serves them all.
  if (size_t n = ScalarSize(t.repr)) {
    std::memset(m, 0, n);
    return;
  }
  switch (t.repr) {
    case Repr::String: static_cast<std::string*>(m)->clear(); return;
    case Repr::Bytes: static_cast<std::vector<uint8_t>*>(m)->clear(); return;
    case Repr::Duration: *static_cast<lang::Duration*>(m) = lang::Duration(); return;
    case Repr::Time: *static_cast<lang::Time*>(m) = lang::Time(); return;
    case Repr::Value: *static_cast<lang::Value*>(m) = lang::Value(); return;
    case Repr::Vector:
    case Repr::Map: t.clear(m); return;
    // Pointer kinds become absent; the record they held is not zeroed field by field.
    case Repr::Optional:
    case Repr::SharedPtr: t.reset(m); return;
    case Repr::Record: ZeroRecord(m, *t.record); return;
    default: break;
  }
  // MapStr is tested ahead of the generic hooks so that it ends up as a null map. The remaining
  // types use reset if they have it, else a conversion from a null Value.
  if (IsType(t, lang::TypeOf<util::MapStr>())) {
    *static_cast<util::MapStr*>(m) = util::MapStr(nullptr);
  } else if (t.reset) {
    t.reset(m);
  } else if (t.from_value) {
    (void)t.from_value(m, lang::Value());
  }
}

// Inline members need no special case: an embedded record is zeroed recursively by ZeroMember and
// an embedded pointer becomes absent.
void ZeroRecord(void* object, const lang::RecordInfo& info) {
  for (const lang::BaseInfo& b : info.bases) ZeroRecord(b.address(object), *b.info);
  for (const lang::FieldInfo& f : info.fields) ZeroMember(f.Type(), f.address(object));
}

// Depends on the numeric reprs standing together in the enum from Int8 to Float64. A non-numeric
// repr inserted between them would be sent to ConvertNumber, whose switch ignores it.
bool IsNumericRepr(Repr r) { return r >= Repr::Int8 && r <= Repr::Float64; }

// Go's numeric conversion T(v): floats cut toward zero into integers,
// integers wrap into narrower widths.
void ConvertNumber(Repr r, void* m, const lang::Value& v) {
  if (r == Repr::Float32 || r == Repr::Float64) {
    double d = v.IsFloat() ? v.AsFloat()
               : v.IsSignedInt() ? static_cast<double>(v.AsInt())
                                 : static_cast<double>(v.AsUint());
    if (r == Repr::Float32) *static_cast<float*>(m) = static_cast<float>(d);
    else *static_cast<double*>(m) = d;
    return;
  }
  // The integer is first brought to 64 bits and then cut to the target width, which gives the
  // wrapping: 300 into a Uint8 keeps the low byte, 44, and -1 into a Uint16 becomes 65535.
  uint64_t bits;
  if (v.IsFloat()) {
    double d = std::trunc(v.AsFloat());
    // NaN and the infinities have no integer value and become 0.
    if (!std::isfinite(d)) d = 0;
    // Casting a double that does not fit the integer type is undefined in C++, so values outside
    // the int64 range are handled apart. From 2^63 up the cast goes straight to uint64, capped at
    // 2^64 - 2048, the largest double below 2^64; below -2^63 the bits are those of the smallest
    // int64.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      bits = d < 0 ? uint64_t{1} << 63 : static_cast<uint64_t>(std::min(d, 18446744073709549568.0));
    } else {
      // Going through int64 keeps negative values defined: -2.7 was cut to -2, whose bits a signed
      // target reads back as -2.
      bits = static_cast<uint64_t>(static_cast<int64_t>(d));
    }
  } else {
    bits = v.IsSignedInt() ? static_cast<uint64_t>(v.AsInt()) : v.AsUint();
  }
  switch (r) {
    case Repr::Int8: *static_cast<int8_t*>(m) = static_cast<int8_t>(bits); break;
    case Repr::Uint8: *static_cast<uint8_t*>(m) = static_cast<uint8_t>(bits); break;
    case Repr::Int16: *static_cast<int16_t*>(m) = static_cast<int16_t>(bits); break;
    case Repr::Uint16: *static_cast<uint16_t*>(m) = static_cast<uint16_t>(bits); break;
    case Repr::Int32: *static_cast<int32_t*>(m) = static_cast<int32_t>(bits); break;
    case Repr::Uint32: *static_cast<uint32_t*>(m) = static_cast<uint32_t>(bits); break;
    case Repr::Int64: *static_cast<int64_t*>(m) = static_cast<int64_t>(bits); break;
    case Repr::Uint64: *static_cast<uint64_t*>(m) = bits; break;
    default: break;
  }
}

// A value of a partial update into a member that takes it whole: assigned
// when its type fits, converted between numbers, else through JSON.
lang::error AssignMember(const lang::FieldInfo& f, void* m, const lang::Value& v) {
  // Expects a non-null value, since MergeInto has already turned nulls into zero values. The
  // direct cases avoid the JSON detour and come first.
  const lang::TypeInfo& t = f.Type();
  if (t.repr == Repr::Value) {
    *static_cast<lang::Value*>(m) = v;
    return nullptr;
  }
  if (t.repr == Repr::String && v.IsString()) {
    *static_cast<std::string*>(m) = v.AsString();
    return nullptr;
  }
  if (t.repr == Repr::Bool && v.IsBool()) {
    *static_cast<bool*>(m) = v.AsBool();
    return nullptr;
  }
  if (IsNumericRepr(t.repr) && v.IsNumeric()) {
    ConvertNumber(t.repr, m, v);
    return nullptr;
  }
  // The member takes the value's map handle and replaces its former map as a whole; entries are
  // not merged one by one.
  if (IsType(t, lang::TypeOf<util::MapStr>()) && v.IsMapLike()) {
    *static_cast<util::MapStr*>(m) = util::MapStr(v.MapHandle());
    return nullptr;
  }
  std::string text;
  // Written out before the member is touched, so a value that cannot be marshalled leaves the
  // field as it was.
  if (lang::error err = lang::json::Write(text, v)) {
    return lang::Errorf("cannot marshal delta value for field %s: %w", f.go_name, err);
  }
  // Clearing first keeps parts of the old value from surviving in the new one. It also means that
  // the former value is already gone if the parse below fails.
  ZeroMember(t, m);
  if (lang::error err = lang::json::ReadTyped(text, m, t)) {
    return lang::Errorf("cannot unmarshal into field %s: %w", f.go_name, err);
  }
  return nullptr;
}

// The map key of a field: its json name, or its Go name; "" to skip it.
std::string_view MergeKey(const lang::FieldInfo& f) {
  const lang::TagValue* json = f.tags.Lookup("json");
  if (json == nullptr) return f.go_name;
  // Just the bare tag "-" skips the field. A tag without a name, such as ",omitempty", falls back
  // to the Go name below.
  if (json->raw == "-") return {};
  return json->name.empty() ? std::string_view(f.go_name) : std::string_view(json->name);
}

// Bases and inline members receive the same map as their holder, because their keys stand at the
// same level. Keys are not used up, so one key can set both a base field and an own field. The
// first error ends the merge, and fields set before it keep their new values.
lang::error MergeInto(const lang::Map& changes, void* object, const lang::RecordInfo& info) {
  for (const lang::BaseInfo& b : info.bases) {
    if (lang::error err = MergeInto(changes, b.address(object), *b.info)) return err;
  }
  for (const lang::FieldInfo& f : info.fields) {
    void* m = f.address(object);
    const lang::TypeInfo& t = f.Type();
    if (f.IsInline()) {
      if (t.record == nullptr) continue;
      // An embedded pointer is given a record here, before its keys are looked up, because its
      // fields need an address.
      void* inner = t.repr == Repr::Record ? m : (t.pointer && t.ensure ? t.ensure(m) : nullptr);
      if (inner == nullptr) continue;
      if (lang::error err = MergeInto(changes, inner, *t.record)) return err;
      continue;
    }
    std::string_view key = MergeKey(f);
    if (key.empty()) continue;
    auto it = changes.find(key);
    // The json key wins when both spellings are present. Skipped fields have left the loop
    // already, so this fallback cannot set a field tagged "-".
    if (it == changes.end() && key != f.go_name) it = changes.find(std::string_view(f.go_name));
    if (it == changes.end()) continue;
    const lang::Value& v = it->second;
    // Must come before the other cases: a key present with null means reset, whereas a missing key
    // means leave alone.
    if (v.IsNull()) {
      ZeroMember(t, m);
      continue;
    }
    // A map merges into a nested record entry by entry, so {"home": {"city": "Bergen"}} leaves the
    // street as it was. An absent pointer gets a record first. A value that is no map takes the
    // whole-member path below.
    if (v.IsMapLike() && t.record != nullptr && (t.repr == Repr::Record || t.pointer)) {
      void* inner = t.repr == Repr::Record ? m : (t.ensure ? t.ensure(m) : nullptr);
      if (inner == nullptr) continue;
      if (lang::error err = MergeInto(v.AsMap(), inner, *t.record)) return err;
      continue;
    }
    if (lang::error err = AssignMember(f, m, v)) return err;
  }
  return nullptr;
}

}  // namespace

FieldString getFieldStringValue(const RecordRef& record, std::string_view name) {
  if (!record) {
    LOG_ERRORF("invalid or nil value for field %s", name);
    return {};
  }
  return StringOfRecord(record.get(), *record.info(), name);
}

FieldString getFieldStringValue(const lang::Value& record, std::string_view name) {
  if (record.IsNull()) {
    LOG_ERRORF("invalid or nil value for field %s", name);
    return {};
  }
  if (record.IsRecord()) return StringOfRecord(record.record_object(), *record.record_info(), name);
  if (record.kind() == lang::Kind::Map || record.IsMapStr()) {
    const lang::Value* v = record.Find(name);
    if (v == nullptr) return LookupFault(lang::Sprintf("key %s not found in map", name));
    if (!v->IsString()) return LookupFault(lang::Sprintf("value for key %s is not a string", name));
    return {!v->AsString().empty(), v->AsString()};
  }
  return LookupFault(lang::Sprintf("unsupported kind %s for field lookup", lang::KindName(record.kind())));
}

void setFieldValue(const RecordRef& record, std::string_view name, const std::string& value) {
  if (!record) return;
  FieldRef f = FieldByName(record.get(), *record.info(), name);
  // Needs exactly std::string; a string-kind field of another C++ type is left alone.
  if (f && IsType(f.Type(), lang::TypeOf<std::string>())) *static_cast<std::string*>(f.address) = value;
}

void setFieldValue(const RecordRef& record, std::string_view name, lang::Time value) {
  if (!record) return;
  FieldRef f = FieldByName(record.get(), *record.info(), name);
  if (!f) return;
  if (IsType(f.Type(), lang::TypeOf<std::optional<lang::Time>>())) {
    *static_cast<std::optional<lang::Time>*>(f.address) = value;
  } else if (IsType(f.Type(), lang::TypeOf<std::shared_ptr<lang::Time>>())) {
    *static_cast<std::shared_ptr<lang::Time>*>(f.address) = std::make_shared<lang::Time>(value);
  }
}

bool existsNonNullField(const RecordRef& record, std::string_view name) {
  if (!record) return false;
  FieldRef f = FieldByName(record.get(), *record.info(), name);
  if (!f) return false;
  const lang::TypeInfo& t = f.Type();
  // A field that is not a pointer kind counts as non-null even when it is empty, so an ID of ""
  // gives true.
  return !t.pointer || t.present(f.address);
}

FieldRef findFieldValue(const RecordRef& record, std::string_view name) {
  if (!record) return {};
  return FieldDepthFirst(record.get(), *record.info(), name);
}

void copySystemFields(const RecordRef& source, const RecordRef& target) {
  for (std::string_view name : {"ID", "System", "Created", "Updated"}) {
    FieldRef from = findFieldValue(source, name);
    if (!from) continue;
    FieldRef to = findFieldValue(target, name);
    // CopyMember casts both addresses by a single descriptor, so fields of differing types are
    // skipped. A null source or target yields no field and nothing is copied.
    if (!to || &to.Type() != &from.Type()) continue;
    CopyMember(to.Type(), to.address, from.address);
  }
}

lang::error mergeMapToStruct(const lang::Map& changes, const RecordRef& target) {
  // The type is tested before the address to tell an empty RecordRef from a typed one that holds a
  // null pointer; each has its own message.
  if (target.type() == nullptr) return errors::New("invalid target value");
  if (target.get() == nullptr) return errors::New("nil pointer passed to MergeMapToStruct");
  if (target.info() == nullptr) return errors::New("MergeMapToStruct: target must be a struct or pointer to struct");
  return MergeInto(changes, target.get(), *target.info());
}

}  // namespace framework::core::orm
