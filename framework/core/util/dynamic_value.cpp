/*
 * Converts dynamically typed values to floats, integers, strings and booleans, compares them
 * loosely, and names their types. The Extract functions report an error for a kind they can't
 * convert, while InterfaceToInt and GetInt64Value answer with a fixed number. CompareInteger and
 * ContainsAnyInAnyIntArray build on InterfaceToInt, and type names come from record information,
 * fixed cases or the parsed text of the type.
 */
#include "framework/core/util/dynamic_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"

namespace framework::core::util {
namespace {

// The float64 view of a float kind (Float32, Float64, Number).
double FloatOf(const lang::Value& v) { return v.AsFloat(); }

// Whether the kind is a float64 for Go (a decoded JSON number is one).
lang::Kind GoKind(const lang::Value& v) {
  // Lets CompareInteger treat a Number and a Float64 as the same kind; a Float32 remains a kind of
  // its own.
  return v.kind() == lang::Kind::Number ? lang::Kind::Float64 : v.kind();
}

// Truncates toward zero, saturating at the int64 range (NaN gives 0).
int64_t TruncateToInt64(double f) {
  if (std::isnan(f)) return 0;
  // The limit is 2^63, which a double holds exactly, unlike the int64 maximum of 2^63 - 1. Casting
  // a value outside the range is undefined, so both limits are tested before the cast; -2^63
  // itself fits, hence the strict comparison below.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

int64_t FloatKindToInt(const lang::Value& v) {
  if (v.kind() == lang::Kind::Number) {
    int64_t exact = 0;
    if (v.NumberToInt64(exact)) return exact;
  }
  return TruncateToInt64(FloatOf(v));
}

}  // namespace

namespace internal {

// Takes the sign off, handles the infinity and NaN words, then checks the characters before
// std::from_chars parses the rest. The sign is put back at the end, and error texts quote the
// whole input.
lang::Result<double> ParseFloat64(std::string_view s) {
  auto syntax = [&] {
    return lang::Fail(lang::NewError(lang::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", s)));
  };
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return syntax();
  if (lang::EqualFoldASCII(body, "inf") || lang::EqualFoldASCII(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lang::EqualFoldASCII(body, "nan")) {
    if (body.size() != s.size()) return syntax();  // Go takes no sign before NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Only plain decimal or hexadecimal (with a mandatory p exponent) forms.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // std::from_chars takes hex digits without the 0x prefix: "0x1p4" is parsed as "1p4" and gives
  // 16.
  std::string_view digits = hex ? body.substr(2) : body;
  if (digits.empty()) return syntax();
  for (char c : digits) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (hex) {
      ok = ok || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'p' || c == 'P';
    } else {
      ok = ok || c == 'e' || c == 'E';
    }
    if (!ok) return syntax();
  }
  // Without this, "0x10" would be accepted, since std::from_chars treats the exponent as optional.
  if (hex && digits.find_first_of("pP") == std::string_view::npos) return syntax();
  double value = 0;
  std::chars_format fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
  // Checked before the range error, so trailing characters count as a syntax error even when the
  // number before them is too large.
  if (end != digits.data() + digits.size()) return syntax();
  if (ec == std::errc::invalid_argument) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (Go's range error) from underflow (Go answers the tiny value).
    std::string copy(body);
    errno = 0;
    // Parses body rather than digits because strtod needs the 0x prefix to recognise hex. "1e400"
    // comes back infinite and is an error; "1e-400" comes back as 0 and is accepted.
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) {
      return lang::Fail(
          lang::NewError(lang::Sprintf("strconv.ParseFloat: parsing %q: value out of range", s)));
    }
    value = r;
  }
  return negative ? -value : value;
}

// Gives the part after the last dot, "Duration" for "time.Duration", or the whole text when there
// is no dot, as in "int". Unnamed types such as "[]string" give an empty name.
std::string NamedTypeName(std::string_view go_type) {
  if (go_type.empty() || go_type.front() == '[' || go_type.front() == '*' ||
      go_type.starts_with("map[") || go_type.starts_with("func") || go_type.starts_with("chan") ||
      go_type.starts_with("struct") || go_type.starts_with("interface") || go_type == "<nil>") {
    return {};
  }
  size_t dot = go_type.rfind('.');
  return std::string(dot == std::string_view::npos ? go_type : go_type.substr(dot + 1));
}

}  // namespace internal

lang::Result<double> ExtractFloat(const lang::Value& v) {
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint());
  if (v.IsFloat()) return FloatOf(v);
  if (v.IsString()) return internal::ParseFloat64(v.AsString());
  return lang::Fail(lang::Errorf("unknown type %T passed to ExtractFloat", v));
}

lang::Result<int64_t> ExtractInt(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  // Values above the int64 maximum wrap: 18446744073709551615 becomes -1.
  if (v.IsUnsignedInt()) return static_cast<int64_t>(v.AsUint());
  // 2.0 gives 2, while 2.5, NaN and infinity fall through to the error at the end, which names
  // only the type and not the value.
  if (v.IsFloat()) {
    int64_t exact = 0;
    if (v.kind() == lang::Kind::Number && v.NumberToInt64(exact)) return exact;
    double f = FloatOf(v);
    // Whole numbers only, and only those an int64 holds (a larger one has no
    // meaningful int64 form).
    if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 &&
        f < 9223372036854775808.0) {
      return static_cast<int64_t>(f);
    }
  }
  return lang::Fail(lang::Errorf("unknown type %T passed to ExtractInt", v));
}

lang::Result<std::string> ExtractString(const lang::Value& v) {
  if (v.IsString()) return v.AsString();
  return lang::Fail(lang::Errorf("unknown type %T passed to ExtractString", v));
}

lang::Result<bool> ExtractBool(const lang::Value& v) {
  if (v.IsBool()) return v.AsBool();
  return lang::Fail(lang::Errorf("unknown type %T passed to ExtractBool", v));
}

// Never fails: a kind it doesn't handle gives 0, which the caller can't tell from a real zero. A
// duration counts in nanoseconds.
int64_t InterfaceToInt(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  if (v.IsUnsignedInt()) return static_cast<int64_t>(v.AsUint());
  if (v.kind() == lang::Kind::Duration) return v.AsDuration().Nanoseconds();
  if (v.IsFloat()) return FloatKindToInt(v);
  return 0;
}

bool CompareInteger(const lang::Value& a, const lang::Value& b) {
  // Without this test a null would reach InterfaceToInt, count as 0 and match a real zero.
  if (a.IsNull() || b.IsNull()) return false;
  // Values of one kind are first compared in their own type. Different kinds go straight to the
  // integer comparison at the end, where an int 3 and a float64 3.0 match.
  if (GoKind(a) == GoKind(b)) {
    bool equal = false;
    if (a.IsSignedInt()) {
      equal = a.AsInt() == b.AsInt();
    } else if (a.IsUnsignedInt()) {
      equal = a.AsUint() == b.AsUint();
    } else if (a.IsFloat()) {
      equal = FloatOf(a) == FloatOf(b);
    } else if (a.IsString()) {
      equal = a.AsString() == b.AsString();
    } else if (a.IsBool()) {
      equal = a.AsBool() == b.AsBool();
    } else if (a.kind() == lang::Kind::Duration) {
      equal = a.AsDuration() == b.AsDuration();
    }
    if (equal) return true;
  }
  return InterfaceToInt(a) == InterfaceToInt(b);
}

bool ContainsAnyInAnyIntArray(const lang::Value& v, const lang::List& items) {
  // Strings are matched only against strings and by their text, because InterfaceToInt has no
  // numeric reading of a string.
  if (v.IsString()) {
    for (const lang::Value& item : items) {
      if (item.IsString() && item.AsString() == v.AsString()) return true;
    }
    return false;
  }
  for (const lang::Value& item : items) {
    if (CompareInteger(v, item)) return true;
  }
  return false;
}

// Unlike InterfaceToInt, answers -1 for kinds not listed, and a duration is one of those. A stored
// -1 gives the same result.
int64_t GetInt64Value(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Float64:
    case lang::Kind::Float32:
    case lang::Kind::Number:
      return FloatKindToInt(v);
    case lang::Kind::Int64:
    case lang::Kind::Int32:
    case lang::Kind::Int:
      return v.AsInt();
    case lang::Kind::Uint64:
    case lang::Kind::Uint32:
    case lang::Kind::Uint:
      return static_cast<int64_t>(v.AsUint());
    default:
      return -1;
  }
}

// A list that reports an element kind other than Null is not accepted.
bool TypeIsArray(const lang::Value& v) { return v.IsList() && v.elem_kind() == lang::Kind::Null; }

bool TypeIsMap(const lang::Value& v) { return v.IsPlainMap(); }

// Only the name is lowered; the package path keeps its case.
TypeAndPackageName GetTypeAndPackageName(const lang::RecordInfo& info, bool lowerCase) {
  TypeAndPackageName out{info.go_package, info.name};
  if (lowerCase) out.Name = lang::ToLowerASCII(out.Name);
  return out;
}

TypeAndPackageName GetTypeAndPackageName(const lang::Value& v, bool lowerCase) {
  // Records come first because they carry their own package and name, so no type text has to be
  // parsed.
  if (v.IsRecord()) return GetTypeAndPackageName(*v.record_info(), lowerCase);
  TypeAndPackageName out;
  switch (v.kind()) {
    case lang::Kind::Null:
      return out;
    case lang::Kind::MapStr:
      out.Package = "framework/core/util";
      out.Name = "MapStr";
      break;
    case lang::Kind::Time:
      out.Package = "time";
      out.Name = "Time";
      break;
    case lang::Kind::Duration:
      out.Package = "time";
      out.Name = "Duration";
      break;
    default: {
      std::string go_type = v.GoType();
      // A view into go_type, which therefore has to stay alive until the package has been copied
      // out.
      std::string_view t = go_type;
      if (t.starts_with("*")) t.remove_prefix(1);  // one reference looked through
      out.Name = internal::NamedTypeName(t);
      size_t dot = t.rfind('.');
      // Splits at the last dot, so "a/b.T" gives package "a/b" and name "T", and "int" gets no
      // package. The test for an empty name keeps a type such as "[]time.Time" from yielding the
      // package "[]time".
      if (!out.Name.empty() && dot != std::string_view::npos) out.Package = std::string(t.substr(0, dot));
      break;
    }
  }
  if (lowerCase) out.Name = lang::ToLowerASCII(out.Name);
  return out;
}

}  // namespace framework::core::util
