/*
 * Builds, inspects, compares and copies the tagged values that stand for Go's interface{}. A
 * constructor or factory sets kind_ and fills store_ to match, and the accessors test kind_ before
 * they read store_: the typed ones panic on a mismatch, while Find, Size, TimeOffset and the
 * number conversions answer with null, 0 or false. Lists and maps sit behind shared pointers, so a
 * change made through one copy shows in the others until Clone separates them. JSON numbers keep
 * both a double and their digits; exact integers are worked out from the digits, comparisons from
 * the double.
 */
#include "framework/core/lang/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"

namespace framework::core::lang {

namespace {


// An int64 count of nanoseconds reaches about 292 years to either side of the clock's epoch.
int64_t TimeToNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Number shares the name of Float64, so a decoded JSON number cannot be told from a float64 by its
// type name.
std::string_view ElemTypeName(Kind k) {
  switch (k) {
    case Kind::Null: return "interface {}";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64:
    case Kind::Number: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Time: return "time.Time";
    case Kind::Duration: return "time.Duration";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::MapStr: return "util.MapStr";
    case Kind::Record: return "struct {}";
    case Kind::Native: return "*interface {}";
  }
  return "interface {}";
}

[[noreturn]] void ConversionPanic(const Value& v, std::string_view want) { internal::KindPanic(v, want); }

// Splits JSON number digits into significant digits and a decimal exponent:
// value = digits * 10^exp. Trailing zeros of the digits move into exp.
struct NumberParts {
  bool negative = false;
  // Views into the text given to SplitNumber, so the parts must not outlive it.
  std::string_view int_part, frac_part;
  // The exponent as written; DecimalMagnitude later lowers it by the number of fraction digits.
  int64_t exp = 0;
};

// Expects a freshly made d, since it sets negative but does not clear it. "-12.50e3" yields
// negative, "12", "50" and 3. On false, d may be partly filled.
bool SplitNumber(std::string_view s, NumberParts& d) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  d.int_part = s.substr(start, i - start);
  if (d.int_part.empty()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    d.frac_part = s.substr(start, i - start);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t e = 0;
    if (i >= s.size()) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops growing once it has six digits, so a very long exponent cannot overflow; further
      // digits are still consumed.
      if (e < 100000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    d.exp = neg ? -e : e;
  }
  // Text left over after the number, as in "12abc", makes the whole input fail.
  return i == s.size();
}

// The magnitude of an integral decimal as an unsigned 128-bit number; false
// when it is not integral or does not fit 64 bits.
bool DecimalMagnitude(const NumberParts& d, unsigned __int128& out) {
  // Significant digits: int_part then frac_part; exponent shifts them.
  std::string digits;
  digits.reserve(d.int_part.size() + d.frac_part.size());
  digits.append(d.int_part).append(d.frac_part);
  // Each fraction digit moved into the integer costs one power of ten: "1.50e1" becomes 150 with
  // exponent 1 - 2 = -1.
  int64_t exp = d.exp - static_cast<int64_t>(d.frac_part.size());
  size_t first = digits.find_first_not_of('0');
  // All digits are zero, so the value is 0 whatever the exponent says.
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  digits.erase(0, first);
  // Needed before the sign of exp can decide whether the value is integral: 150 with exponent -1
  // becomes 15 with exponent 0, so "1.50e1" is accepted as 15.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  // The last digit is now nonzero, so a negative exponent means a real fraction, as in 1.5 = 15 *
  // 10^-1.
  if (exp < 0) return false;
  // UINT64_MAX has 20 digits. The limit also keeps v below 10^20, well within 128 bits, and keeps
  // the loops short for input such as 1e99999.
  if (static_cast<int64_t>(digits.size()) + exp > 20) return false;
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (int64_t k = 0; k < exp; ++k) v *= 10;
  // Twenty digits can still be too many: 18446744073709551615 passes and 18446744073709551616 does
  // not.
  if (v > static_cast<unsigned __int128>(UINT64_MAX)) return false;
  out = v;
  return true;
}

bool ListsEqual(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Both maps are sorted by key, so equal maps yield the same keys in step and one parallel walk is
// enough. The size check keeps ib from running past its end.
bool MapsEqual(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

// Compares field by field after turning each field into a Value, so nested content follows the
// rules of operator==.
bool RecordsEqual(const Value& a, const Value& b) {
  if (a.record_info() != b.record_info()) return false;
  // The same object is equal to itself even if one of its fields has no to_value; two separate
  // objects with such a field are unequal.
  if (a.record_object() == b.record_object()) return true;
  for (const FlatField& f : a.record_info()->Flat()) {
    const TypeInfo& t = f.field->Type();
    if (!t.to_value) return false;
    if (!(t.to_value(f.Address(a.record_object())) == t.to_value(f.Address(b.record_object())))) return false;
  }
  return true;
}

}  // namespace

// Null is written as "nil" here, whereas GoType() would give "<nil>".
void internal::KindPanic(const Value& v, std::string_view want) {
  std::string have = v.IsNull() ? std::string("nil") : v.GoType();
  throw Panic("interface conversion: interface {} is " + have + ", not " + std::string(want));
}

// Gives the underlying kind, not the type name: a Duration is "int64" and a MapStr is "map", where
// GoType() says "time.Duration" and "util.MapStr".
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "invalid";
    case Kind::Bytes:
    case Kind::List: return "slice";
    case Kind::Time:
    case Kind::Record: return "struct";
    case Kind::Duration: return "int64";
    case Kind::Map:
    case Kind::MapStr: return "map";
    case Kind::Native: return "ptr";
    default: return ElemTypeName(k);  // the scalar kinds are named as their types
  }
}

Value::Value(const char* s) : Value(std::string_view(s)) {}
Value::Value(std::string_view s) : kind_(Kind::String) {
  // The limit is the size std::string holds in its own buffer, which lets copying an inline string
  // stay free of allocation and noexcept.
  if (s.size() <= kInlineStringMax) {
    SetInlineString(s);
  } else {
    store_.s.ptr = MakeSharedNode<const std::string>(s);
  }
}
Value::Value(std::string s) : kind_(Kind::String) {
  if (s.size() <= kInlineStringMax) {
    SetInlineString(s);
  } else {
    store_.s.ptr = MakeSharedNode<const std::string>(std::move(s));
  }
}
Value::Value(Time t) noexcept : kind_(Kind::Time) { store_.s.num.i = TimeToNanos(t); }
Value::Value(List list) : kind_(Kind::List) { store_.s.ptr = MakeSharedNode<lang::List>(std::move(list)); }
Value::Value(Map map) : kind_(Kind::Map) { store_.s.ptr = MakeSharedNode<lang::Map>(std::move(map)); }

Value Value::Number(std::string_view digits) {
  double f = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, f);
  // from_chars leaves f unchanged when the value is out of range, so strtod supplies the result,
  // such as infinity for 1e999. It needs a terminated string, which a view does not promise, hence
  // the copy.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(digits);
    f = std::strtod(copy.c_str(), nullptr);
  }
  return Number(digits, f);
}

Value Value::Number(std::string_view digits, double value) {
  Value v;
  v.kind_ = Kind::Number;
  if (digits.size() <= kInlineDigitsMax) {
    // The default Value holds a live Shared, so it is destroyed before the same bytes are reused
    // for the digits. From here on rep_ must say kInlineDigits, or the destructor would treat
    // digit bytes as a shared pointer.
    v.store_.s.~Shared();
    std::memset(&v.store_.d, 0, sizeof(v.store_.d));
    // Lies at the same offset as num.f, so AsFloat, operator== and IsZero read one place for both
    // representations.
    v.store_.d.f = value;
    std::memcpy(v.store_.d.text, digits.data(), digits.size());
    // The length is kept apart because NumberText() builds its view from small_, not from a
    // terminator.
    v.small_ = static_cast<uint8_t>(digits.size());
    v.rep_ = kInlineDigits;
  } else {
    v.store_.s.num.f = value;
    v.store_.s.ptr = MakeSharedNode<const std::string>(digits);
  }
  return v;
}

Value Value::Bytes(std::string bytes) {
  Value v;
  v.kind_ = Kind::Bytes;
  if (bytes.size() <= kInlineStringMax) {
    v.SetInlineString(bytes);
  } else {
    v.store_.s.ptr = MakeSharedNode<const std::string>(std::move(bytes));
  }
  return v;
}

Value Value::TimeIn(Time t, int32_t utc_offset_seconds) {
  Value v(t);
  // The offset affects TimeOffset() and equality; the stored instant stays the same.
  v.aux_ = utc_offset_seconds;
  return v;
}

Value Value::NewMap() { return MapOf(MakeSharedNode<lang::Map>()); }
Value Value::NewMapStr() { return MapStrOf(MakeSharedNode<lang::Map>()); }
Value Value::NewList(Kind elem_kind) { return ListOf(MakeSharedNode<lang::List>(), elem_kind); }

Value Value::TypedList(List items, Kind elem_kind) {
  return ListOf(MakeSharedNode<lang::List>(std::move(items)), elem_kind);
}

Value Value::TypedMap(lang::Map entries, Kind elem_kind) {
  Value v = MapOf(MakeSharedNode<lang::Map>(std::move(entries)));
  // MapOf leaves the element kind Null, which would mark this as a plain map.
  v.elem_ = elem_kind;
  return v;
}

Value Value::MapStrOf(std::shared_ptr<lang::Map> storage) {
  Value v;
  v.kind_ = Kind::MapStr;
  v.store_.s.ptr = std::move(storage);
  return v;
}

Value Value::MapOf(std::shared_ptr<lang::Map> storage) {
  Value v;
  v.kind_ = Kind::Map;
  v.store_.s.ptr = std::move(storage);
  return v;
}

Value Value::ListOf(std::shared_ptr<lang::List> storage, Kind elem_kind) {
  Value v;
  v.kind_ = Kind::List;
  v.elem_ = elem_kind;
  v.store_.s.ptr = std::move(storage);
  return v;
}

// Keeps two things together: num.p tells how to read the object, and the shared pointer owns it.
// The info is held as a bare pointer and must outlive the value.
Value Value::RecordOf(std::shared_ptr<void> object, const RecordInfo* info) {
  Value v;
  v.kind_ = Kind::Record;
  v.store_.s.num.p = info;
  v.store_.s.ptr = std::move(object);
  return v;
}

Value Value::NativeOf(std::shared_ptr<const void> object, const NativeType* type) {
  Value v;
  v.kind_ = Kind::Native;
  v.store_.s.num.p = type;
  v.store_.s.ptr = std::move(object);
  return v;
}

std::string Value::GoType() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::List: {
      if (elem_ == Kind::Record) {
        const List& l = AsList();
        // The element kind only says that the items are records, so the first item supplies the
        // type name. An empty list falls through to "[]struct {}".
        if (!l.empty() && l.front().IsRecord()) return "[]" + l.front().record_info()->go_type;
      }
      return "[]" + std::string(ElemTypeName(elem_));
    }
    case Kind::Map:
      return "map[string]" + std::string(ElemTypeName(elem_));
    case Kind::Record: return record_info()->go_type;
    case Kind::Native: return std::string(native_type()->go_type);
    default: return std::string(ElemTypeName(kind_));
  }
}






// Works from the digits, because a double loses integers above 2^53: 9007199254740993 comes out
// exact. On false, out is left untouched.
bool Value::NumberToInt64(int64_t& out) const {
  NumberParts d;
  unsigned __int128 m = 0;
  if (kind_ != Kind::Number || !SplitNumber(NumberText(), d) || !DecimalMagnitude(d, m)) return false;
  if (d.negative) {
    // The negative side reaches one further, to 9223372036854775808. Negating in 128 bits avoids
    // overflow for that value.
    if (m > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(-static_cast<__int128>(m));
  } else {
    if (m > static_cast<unsigned __int128>(INT64_MAX)) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

bool Value::NumberToUint64(uint64_t& out) const {
  NumberParts d;
  unsigned __int128 m = 0;
  if (kind_ != Kind::Number || !SplitNumber(NumberText(), d) || !DecimalMagnitude(d, m)) return false;
  // "-0" is accepted as 0; other negative numbers fail.
  if (d.negative && m != 0) return false;
  out = static_cast<uint64_t>(m);
  return true;
}


lang::Duration Value::AsDuration() const {
  if (kind_ != Kind::Duration) ConversionPanic(*this, "time.Duration");
  return lang::Duration(store_.s.num.i);
}

Time Value::AsTime() const {
  if (kind_ != Kind::Time) ConversionPanic(*this, "time.Time");
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(store_.s.num.i)));
}

int32_t Value::TimeOffset() const { return kind_ == Kind::Time ? aux_ : 0; }



// The reference points into this Value, so copy the shared pointer if the list has to outlive it.
const std::shared_ptr<lang::List>& Value::ListHandle() const {
  if (kind_ != Kind::List) ConversionPanic(*this, "[]interface {}");
  return store_.l.list;
}



const std::shared_ptr<lang::Map>& Value::MapHandle() const {
  if (kind_ != Kind::Map && kind_ != Kind::MapStr) ConversionPanic(*this, "map[string]interface {}");
  return store_.m.map;
}

const RecordInfo* Value::record_info() const {
  if (kind_ != Kind::Record) ConversionPanic(*this, "struct");
  return static_cast<const RecordInfo*>(store_.s.num.p);
}

void* Value::record_object() const {
  if (kind_ != Kind::Record) ConversionPanic(*this, "struct");
  // The store keeps every handle as pointer to const; RecordOf took a mutable object, so removing
  // const gives back the original access.
  return const_cast<void*>(store_.s.ptr.get());
}

const NativeType* Value::native_type() const {
  if (kind_ != Kind::Native) ConversionPanic(*this, "native object");
  return static_cast<const NativeType*>(store_.s.num.p);
}

const void* Value::native_object() const {
  if (kind_ != Kind::Native) ConversionPanic(*this, "native object");
  return store_.s.ptr.get();
}

const std::shared_ptr<const void>& Value::native_handle() const {
  if (kind_ != Kind::Native) ConversionPanic(*this, "native object");
  return store_.s.ptr;
}

// Also searches typed maps. The result points into the shared map and stays valid only while that
// entry exists. The map's transparent comparison lets a string_view be looked up without building
// a string.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Map && kind_ != Kind::MapStr) return nullptr;
  const lang::Map& m = *static_cast<const lang::Map*>(store_.s.ptr.get());
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

size_t Value::Size() const {
  switch (kind_) {
    case Kind::List: return static_cast<const lang::List*>(store_.s.ptr.get())->size();
    case Kind::Map:
    case Kind::MapStr: return static_cast<const lang::Map*>(store_.s.ptr.get())->size();
    case Kind::String:
    // Counts bytes, not code points, so a two-byte letter adds 2.
    case Kind::Bytes: return AsString().size();
    default: return 0;
  }
}

// Recurses through lists and maps, so the depth of nesting is also the depth of the call stack.
Value Value::Clone() const {
  switch (kind_) {
    case Kind::List: {
      const lang::List& src = AsList();
      auto copy = MakeSharedNode<lang::List>();
      copy->reserve(src.size());
      for (const Value& e : src) copy->push_back(e.Clone());
      return ListOf(std::move(copy), elem_);
    }
    case Kind::Map:
    case Kind::MapStr: {
      const lang::Map& src = AsMap();
      auto copy = MakeSharedNode<lang::Map>();
      // The source is already in key order, so the end is the right hint and each insertion avoids
      // a search.
      for (const auto& [k, e] : src) copy->emplace_hint(copy->end(), k, e.Clone());
      Value v = kind_ == Kind::Map ? MapOf(std::move(copy)) : MapStrOf(std::move(copy));
      // MapOf and MapStrOf do not take an element kind; without this a cloned map[string]string
      // would turn into a plain map.
      v.elem_ = elem_;
      return v;
    }
    default: return *this;
  }
}

// Kinds must match exactly, so an Int 1 differs from an Int64 1, and a Map from a MapStr with the
// same entries.
bool operator==(const Value& a, const Value& b) {
  // Numbers are compared by their doubles, not their digits: 1.0 equals 1, and 9007199254740993
  // equals 9007199254740992 because both round to the same double.
  Kind ka = a.kind_ == Kind::Number ? Kind::Float64 : a.kind_;
  Kind kb = b.kind_ == Kind::Number ? Kind::Float64 : b.kind_;
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Null: return true;
    case Kind::Bool: return a.store_.s.num.b == b.store_.s.num.b;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Duration: return a.store_.s.num.i == b.store_.s.num.i;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return a.store_.s.num.u == b.store_.s.num.u;
    case Kind::Float32:
    case Kind::Float64: return a.store_.s.num.f == b.store_.s.num.f;
    case Kind::Number: return false;  // folded into Float64 above
    case Kind::String:
    case Kind::Bytes: return a.AsString() == b.AsString();
    // The same instant with two different offsets is unequal.
    case Kind::Time: return a.store_.s.num.i == b.store_.s.num.i && a.aux_ == b.aux_;
    case Kind::List:
      // Applies to empty lists too: an empty []string differs from an empty []int.
      if (a.elem_ != b.elem_) return false;
      // Shared storage settles the answer without a walk. As a result, a list holding NaN equals
      // its own shared copy, although NaN does not equal itself.
      return a.store_.s.ptr == b.store_.s.ptr || ListsEqual(a.AsList(), b.AsList());
    case Kind::Map:
    case Kind::MapStr:
      if (a.elem_ != b.elem_) return false;
      return a.store_.s.ptr == b.store_.s.ptr || MapsEqual(a.AsMap(), b.AsMap());
    case Kind::Record: return RecordsEqual(a, b);
    // Native objects are opaque, so only identity counts: the same type descriptor and the same
    // object.
    case Kind::Native: return a.store_.s.num.p == b.store_.s.num.p && a.store_.s.ptr == b.store_.s.ptr;
  }
  return false;
}

bool Value::IsZero() const {
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return !store_.s.num.b;
    case Kind::Float32:
    case Kind::Float64:
    // Compared as a double, so -0.0 also counts as zero although its bits are not all zero.
    case Kind::Number: return store_.s.num.f == 0;
    case Kind::String:
    case Kind::Bytes:
    case Kind::List:
    case Kind::Map:
    case Kind::MapStr: return Size() == 0;
    case Kind::Record: {
      const RecordInfo* info = record_info();
      // A record whose info has no type_of is reported as not zero.
      return info->type_of && info->type_of().is_zero(record_object());
    }
    case Kind::Native: return store_.s.ptr == nullptr;
    // Unsigned kinds may be read through the signed member, since zero has the same bits in both.
    // A Time counts as zero at the clock's epoch, whatever its offset.
    default: return store_.s.num.i == 0;  // integers, Time, Duration
  }
}

}  // namespace framework::core::lang
