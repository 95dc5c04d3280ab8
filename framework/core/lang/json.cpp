// Decoding JSON into typed objects (records, containers, scalars) with the
// conversions and error texts of Go's encoding/json.
#include "framework/core/lang/base64.h"
#include "framework/core/lang/calendar_internal.h"
#include "framework/core/lang/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json_internal.h"

namespace framework::core::lang {

namespace json {

namespace internal {

// Bytes and times count as strings and all maps and records as objects, because that is the JSON
// they are written as. Whatever is not listed, durations included, is a number.
std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::String:
    case Kind::Bytes:
    case Kind::Time: return "string";
    case Kind::List: return "array";
    case Kind::Map:
    case Kind::MapStr:
    case Kind::Record: return "object";
    default: return "number";
  }
}

}  // namespace internal

namespace {

using internal::JsonKindName;

// One context lives for a whole decode and is passed down the recursion. It holds only views of
// names, so the type descriptions they point into must outlive it.
struct DecodeCtx {
  std::string_view struct_name;  // the innermost record being decoded (Go's Struct.Name())
  std::vector<std::string_view> fields;  // JSON names from the outermost record
  error first;

  // Only the first error is kept. Decoding goes on after it, so later members are still filled in.
  void Save(error e) {
    if (e && !first) first = std::move(e);
  }

  // Go's UnmarshalTypeError text.
  void TypeError(std::string_view what, const TypeInfo& t) {
    // The first error wins anyway, so the message is not even built once there is one.
    if (first) return;
    std::string msg = "json: cannot unmarshal ";
    msg.append(what);
    // The struct is the innermost one but the path starts at the outermost: a bad "b" in a record
    // Inner held by member "a" reads "Go struct field Inner.a.b of type ...". Outside any record
    // both are empty and the short form is used.
    if (!struct_name.empty() || !fields.empty()) {
      msg.append(" into Go struct field ").append(struct_name).append(".");
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) msg.push_back('.');
        msg.append(fields[i]);
      }
      msg.append(" of type ");
    } else {
      msg.append(" into Go value of type ");
    }
    msg.append(t.go_type);
    first = NewError(std::move(msg));
  }
};

// The text of a numeric Value as Go's decoder quotes it ("number 1.5").
std::string NumberWhat(const Value& v) {
  // A decoded number is quoted with its own digits, so 1.50 stays "number 1.50" in the error.
  if (v.kind() == Kind::Number) return "number " + std::string(v.NumberText());
  std::string out;
  if (v.IsSignedInt()) out = std::to_string(v.AsInt());
  else if (v.IsUnsignedInt()) out = std::to_string(v.AsUint());
  else if (v.kind() == Kind::Duration) out = std::to_string(v.AsDuration().Nanoseconds());
  else Write(out, v);
  return "number " + out;
}

// strconv.ParseInt(s, 10, 64): an optional sign and decimal digits only.
bool ParseIntText(std::string_view s, int64_t& out) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be used up: "1.5" stops at the point and "1e3" at the "e", so both are
  // refused, and an overflowing number comes back with an error code.
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseUintText(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A minus is refused whatever follows, so even "-0" does not fit an unsigned target.
  if (s.empty() || s[0] == '-') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A numeric Value as int64 in [lo, hi]; false when it is none or out of range.
bool SignedOf(const Value& v, int64_t lo, int64_t hi, int64_t& out) {
  switch (v.kind()) {
    case Kind::Number:
      // The digits are parsed directly, never by way of a double, so 9007199254740993 keeps its
      // last digit.
      if (!ParseIntText(v.NumberText(), out)) return false;
      break;
    case Kind::Duration: out = v.AsDuration().Nanoseconds(); break;
    default:
      if (v.IsSignedInt()) {
        out = v.AsInt();
      } else if (v.IsUnsignedInt()) {
        // Checked before the cast, which would otherwise turn a large unsigned value into a
        // negative one.
        if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(v.AsUint());
      } else if (v.IsFloat()) {
        double f = v.AsFloat();
        // Only whole numbers pass, and NaN fails because it differs from itself. The limits are
        // -2^63, which fits, and 2^63, which is the first value that does not, hence < below and
        // >= above. Casting a double outside them is undefined.
        if (f != std::trunc(f) || f < -9.2233720368547758e18 || f >= 9.2233720368547758e18) return false;
        out = static_cast<int64_t>(f);
      } else {
        return false;
      }
  }
  // The caller's width is applied last: 300 with the int8 limits gives false although out already
  // holds 300, so out counts only when the result is true.
  return out >= lo && out <= hi;
}

// Unsigned twin of SignedOf. It takes no lower limit because each branch turns negative values
// away itself.
bool UnsignedOf(const Value& v, uint64_t hi, uint64_t& out) {
  switch (v.kind()) {
    case Kind::Number:
      if (!ParseUintText(v.NumberText(), out)) return false;
      break;
    default:
      if (v.IsUnsignedInt()) {
        out = v.AsUint();
      } else if (v.IsSignedInt() || v.kind() == Kind::Duration) {
        int64_t i = v.kind() == Kind::Duration ? v.AsDuration().Nanoseconds() : v.AsInt();
        if (i < 0) return false;
        out = static_cast<uint64_t>(i);
      } else if (v.IsFloat()) {
        double f = v.AsFloat();
        // The upper limit is 2^64, the first double too large for uint64_t.
        if (f != std::trunc(f) || f < 0 || f >= 1.8446744073709552e19) return false;
        out = static_cast<uint64_t>(f);
      } else {
        return false;
      }
  }
  return out <= hi;
}

bool IsNumericValue(const Value& v) { return v.IsNumeric() || v.kind() == Kind::Duration; }

// Go's parseStrictRFC3339 for the common forms; other texts go to ParseTime.
bool ParseRFC3339(std::string_view s, Time& out) {
  // Reads exactly len digits at a fixed place; signs, spaces and shorter numbers fail.
  auto num = [&](size_t at, size_t len, int& v) {
    v = 0;
    if (at + len > s.size()) return false;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The shortest accepted form, "2006-01-02T15:04:05Z", has 20 characters. Testing the size first
  // keeps the fixed indexes below within the text.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  // Comes after the month check, so DaysIn is asked only about months 1 to 12.
  if (d > lang::internal::DaysIn(mo, y)) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Value of the first fraction digit in nanoseconds: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. Digits after the ninth are read over but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return false;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    // Exactly six characters must be left, as in "+02:00", which also keeps s[i + 3] within the
    // text.
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  int64_t days = lang::internal::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to get UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  if (!lang::internal::FitsTime(secs, nanos)) return false;  // ParseTime gives the error
  // The sum is formed in nanoseconds, of which 64 bits hold only about 292 years either side of
  // zero, so the range check has to come first.
  out = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

void DecodeInto(void* object, const TypeInfo& t, const Value& v, DecodeCtx& ctx);

void DecodeRecord(void* object, const TypeInfo& t, const Value& v, DecodeCtx& ctx);

// Decodes a member tagged ",string": the JSON string holds a literal that is parsed once more. For
// an int member, "42" in quotes gives the text 42, which Parse turns into a number for DecodeInto.
// The first character of the text decides which kinds are acceptable.
void DecodeQuoted(void* object, const TypeInfo& t, const Value& v, DecodeCtx& ctx) {
  if (v.IsNull()) {
    // A bare null empties a pointer member and leaves any other member as it is.
    if (t.pointer) t.reset(object);
    return;
  }
  const TypeInfo& target = t.pointer ? *t.elem : t;
  if (!v.IsString()) {
    ctx.Save(NewError("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
                      target.go_type));
    return;
  }
  const std::string& item = v.AsString();
  auto invalid = [&] {
    ctx.Save(NewError("json: invalid use of ,string struct tag, trying to unmarshal " + Quote(item) + " into " +
                      target.go_type));
  };
  if (item.empty()) return invalid();
  char c = item[0];
  if (c == 'n') {
    // The quoted word null has the same effect as a bare null.
    if (item != "null") return invalid();
    if (t.pointer) t.reset(object);
    return;
  }
  Result<Value> inner = Parse(item);
  if (!inner) return invalid();
  void* addr = t.pointer ? t.ensure(object) : object;
  if (!addr) return;
  if (c == 't' || c == 'f') {
    if (!inner->IsBool()) return invalid();
    if (target.repr != Repr::Bool) return invalid();
    return DecodeInto(addr, target, *inner, ctx);
  }
  // A string inside the string, such as "\"abc\"", gives abc. If the target is no string type,
  // DecodeInto reports the mismatch.
  if (c == '"') {
    if (!inner->IsString()) return invalid();
    return DecodeInto(addr, target, *inner, ctx);
  }
  if (c != '-' && (c < '0' || c > '9')) return invalid();
  if (inner->kind() != Kind::Number) return invalid();
  // Refused here so that the error speaks of the ,string tag instead of being DecodeInto's
  // ordinary type error.
  if (target.repr == Repr::String || target.repr == Repr::Bool) return invalid();
  DecodeInto(addr, target, *inner, ctx);
}

// Writes v into the object, which must really be of the type t describes, since t.repr alone picks
// the cast. Containers and records recurse with the same context, so an error is noted and their
// other elements still get decoded. Null leaves scalars alone, clears containers and resets
// pointers.
void DecodeInto(void* object, const TypeInfo& t, const Value& v, DecodeCtx& ctx) {
  switch (t.repr) {
    case Repr::Custom:
      // Such a type converts the value itself; one without a converter cannot be decoded and gives
      // a type error.
      if (t.from_value) ctx.Save(t.from_value(object, v));
      else ctx.TypeError(JsonKindName(v), t);
      return;
    case Repr::Value: *static_cast<Value*>(object) = v; return;
    case Repr::Bool:
      if (v.IsNull()) return;
      if (v.IsBool()) *static_cast<bool*>(object) = v.AsBool();
      else ctx.TypeError(JsonKindName(v), t);
      return;
    case Repr::Int8:
    case Repr::Int16:
    case Repr::Int32:
    case Repr::Int64:
    case Repr::Duration: {
      if (v.IsNull()) return;
      if (!IsNumericValue(v)) return ctx.TypeError(JsonKindName(v), t);
      // The limits follow the target's width, so 300 for an int8 is reported as "number 300" and
      // the old value stays.
      int64_t lo = INT64_MIN, hi = INT64_MAX;
      if (t.repr == Repr::Int8) lo = INT8_MIN, hi = INT8_MAX;
      if (t.repr == Repr::Int16) lo = INT16_MIN, hi = INT16_MAX;
      if (t.repr == Repr::Int32) lo = INT32_MIN, hi = INT32_MAX;
      int64_t x;
      if (!SignedOf(v, lo, hi, x)) return ctx.TypeError(NumberWhat(v), t);
      switch (t.repr) {
        case Repr::Int8: *static_cast<int8_t*>(object) = static_cast<int8_t>(x); break;
        case Repr::Int16: *static_cast<int16_t*>(object) = static_cast<int16_t>(x); break;
        case Repr::Int32: *static_cast<int32_t*>(object) = static_cast<int32_t>(x); break;
        case Repr::Int64: *static_cast<int64_t*>(object) = x; break;
        // A duration is a plain count of nanoseconds: 1500000000 is one and a half seconds.
        default: *static_cast<Duration*>(object) = Duration(x);
      }
      return;
    }
    case Repr::Uint8:
    case Repr::Uint16:
    case Repr::Uint32:
    case Repr::Uint64: {
      if (v.IsNull()) return;
      if (!IsNumericValue(v)) return ctx.TypeError(JsonKindName(v), t);
      uint64_t hi = t.repr == Repr::Uint8 ? UINT8_MAX
                    : t.repr == Repr::Uint16 ? UINT16_MAX
                    : t.repr == Repr::Uint32 ? UINT32_MAX
                                             : UINT64_MAX;
      uint64_t x;
      if (!UnsignedOf(v, hi, x)) return ctx.TypeError(NumberWhat(v), t);
      switch (t.repr) {
        case Repr::Uint8: *static_cast<uint8_t*>(object) = static_cast<uint8_t>(x); break;
        case Repr::Uint16: *static_cast<uint16_t*>(object) = static_cast<uint16_t>(x); break;
        case Repr::Uint32: *static_cast<uint32_t*>(object) = static_cast<uint32_t>(x); break;
        default: *static_cast<uint64_t*>(object) = x;
      }
      return;
    }
    case Repr::Float32:
    case Repr::Float64: {
      if (v.IsNull()) return;
      if (!IsNumericValue(v)) return ctx.TypeError(JsonKindName(v), t);
      double f;
      if (v.IsFloat()) f = v.AsFloat();
      else if (v.IsSignedInt()) f = static_cast<double>(v.AsInt());
      else if (v.IsUnsignedInt()) f = static_cast<double>(v.AsUint());
      else f = static_cast<double>(v.AsDuration().Nanoseconds());
      if (t.repr == Repr::Float32) {
        float g;
        // Going from the digits straight to float rounds once; going through the double would
        // round twice. strtof needs a terminated string, hence the copy.
        if (v.kind() == Kind::Number) {
          std::string text(v.NumberText());
          g = std::strtof(text.c_str(), nullptr);
        } else {
          g = static_cast<float>(f);
        }
        // A number too large for the type ends up infinite, as 1e39 does in a float, and is
        // reported rather than stored.
        if (std::isinf(g)) return ctx.TypeError(NumberWhat(v), t);
        *static_cast<float*>(object) = g;
      } else {
        if (std::isinf(f)) return ctx.TypeError(NumberWhat(v), t);
        *static_cast<double*>(object) = f;
      }
      return;
    }
    case Repr::String:
      if (v.IsNull()) return;
      if (v.IsString()) *static_cast<std::string*>(object) = v.AsString();
      else ctx.TypeError(JsonKindName(v), t);
      return;
    case Repr::Bytes: {
      auto& out = *static_cast<std::vector<uint8_t>*>(object);
      if (v.IsNull()) {
        out.clear();
      } else if (v.IsBytes()) {
        const std::string& b = v.AsString();
        out.assign(b.begin(), b.end());
      } else if (v.IsString()) {
        size_t bad = 0;
        // Decoded into a separate buffer, so bad Base64 leaves the target's old bytes in place.
        std::vector<uint8_t> bytes;
        if (!DecodeBase64(v.AsString(), bytes, &bad)) {
          ctx.Save(NewError("illegal base64 data at input byte " + std::to_string(bad)));
          return;
        }
        out = std::move(bytes);
      } else if (v.IsList()) {
        const List& l = v.AsList();
        // An array of numbers is accepted too, each element under the uint8 rules. Resizing keeps
        // bytes already there, so a null element leaves the old byte, or zero in a new place.
        out.resize(l.size());
        for (size_t i = 0; i < l.size(); ++i) DecodeInto(&out[i], TypeOf<uint8_t>(), l[i], ctx);
      } else {
        ctx.TypeError(JsonKindName(v), t);
      }
      return;
    }
    case Repr::Time: {
      if (v.IsNull()) return;
      if (v.kind() == Kind::Time) {
        *static_cast<Time*>(object) = v.AsTime();
        return;
      }
      if (!v.IsString()) {
        ctx.Save(NewError("Time.UnmarshalJSON: input is not a JSON string"));
        return;
      }
      Time tm;
      // The quick parser handles the common form; whatever it declines goes to ParseTime, whose
      // answer or error is final.
      if (ParseRFC3339(v.AsString(), tm)) {
        *static_cast<Time*>(object) = tm;
        return;
      }
      Result<Time> r = ParseTime(kRFC3339, v.AsString());
      if (r) *static_cast<Time*>(object) = *r;
      else ctx.Save(r.error());
      return;
    }
    case Repr::Vector: {
      if (v.IsNull()) {
        t.clear(object);
        return;
      }
      if (!v.IsList()) return ctx.TypeError(JsonKindName(v), t);
      const List& l = v.AsList();
      t.resize(object, l.size());
      // The object may offer fewer places than were asked for; the values beyond its size are then
      // dropped.
      size_t n = std::min(l.size(), t.size(object));
      for (size_t i = 0; i < n; ++i) DecodeInto(t.at(object, i), *t.elem, l[i], ctx);
      return;
    }
    case Repr::Map: {
      if (v.IsNull()) {
        t.clear(object);
        return;
      }
      if (v.kind() != Kind::Map && v.kind() != Kind::MapStr) return ctx.TypeError(JsonKindName(v), t);
      // The map is not cleared first, so entries whose keys are absent from the JSON stay.
      for (const auto& [k, e] : v.AsMap()) DecodeInto(t.emplace(object, k), *t.elem, e, ctx);
      return;
    }
    case Repr::Optional:
    case Repr::SharedPtr: {
      if (v.IsNull()) {
        t.reset(object);
        return;
      }
      // Gives the address of the held element, which is then decoded by its own type.
      void* elem = t.ensure(object);
      if (!elem) return ctx.TypeError(JsonKindName(v), t);
      return DecodeInto(elem, *t.elem, v, ctx);
    }
    case Repr::Record: return DecodeRecord(object, t, v, ctx);
  }
}

// Walks the keys of the JSON object, not the members of the record, so a member whose key is
// absent is never touched.
void DecodeRecord(void* object, const TypeInfo& t, const Value& v, DecodeCtx& ctx) {
  if (v.IsNull()) return;
  if (v.kind() != Kind::Map && v.kind() != Kind::MapStr) return ctx.TypeError(JsonKindName(v), t);
  const internal::JsonPlan& plan = internal::PlanOf(*t.record);
  // Kept for restoring at the end, since nested records change the name in the shared context.
  std::string_view outer = ctx.struct_name;
  for (const auto& [key, e] : v.AsMap()) {
    const internal::JsonField* f = plan.Find(key);
    if (!f) continue;
    // An empty path means the field lies directly in this record; otherwise the address is found
    // along the path, and the key is skipped if there is none.
    void* addr = f->path.empty() ? f->field->address(object) : f->Address(object, true);
    if (!addr) continue;
    ctx.struct_name = t.record->name;
    // Pushed and popped around each member. Errors are collected in the context and do not leave
    // the loop, so the path stays balanced.
    ctx.fields.push_back(f->name);
    if (f->quoted) DecodeQuoted(addr, *f->type, e, ctx);
    else DecodeInto(addr, *f->type, e, ctx);
    ctx.fields.pop_back();
  }
  // Without this, the 5 in a top-level list [{"a":1},5] of records would be blamed on a field of
  // the record before it.
  ctx.struct_name = outer;
}

}  // namespace

// When the direct decoder does not return true, the whole text is decoded again by way of a Value,
// and that pass supplies the error, if any.
error ReadTyped(std::string_view text, void* object, const TypeInfo& type) {
  if (internal::DecodeDirect(text, object, type)) return nullptr;
  return internal::DecodeThroughValue(text, object, type);
}

// The whole text is parsed before the object is touched, so a syntax error changes nothing here,
// whereas a type error is returned after the other members were filled in.
error internal::DecodeThroughValue(std::string_view text, void* object, const TypeInfo& type) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  DecodeCtx ctx;
  DecodeInto(object, type, *v, ctx);
  return ctx.first;
}

// Starts with an empty context, so type errors name no struct or field. The json:: prefix is
// needed because this function's own name would hide the one with four parameters.
error internal::DecodeQuoted(void* object, const TypeInfo& type, const Value& v) {
  DecodeCtx ctx;
  json::DecodeQuoted(object, type, v, ctx);
  return ctx.first;
}

}  // namespace json

namespace internal {

// Entry for a Value that already exists, with no text to parse; the result is null when everything
// fitted.
error DecodeInto(void* object, const TypeInfo& type, const Value& v) {
  json::DecodeCtx ctx;
  json::DecodeInto(object, type, v, ctx);
  return ctx.first;
}

}  // namespace internal

}  // namespace framework::core::lang
