/*
 * Turns program values into the values a template computes with, and gives them Python-like text
 * forms, comparisons, operators and lookups. FromValue builds the tree through Convert; the other
 * functions read their operands and return new values, leaving the lists and dictionaries that
 * copies share untouched. Binary chooses by operator and type, handing ordering to Less, numbers
 * to Arithmetic and repetition to Repeat. Equal also serves Contains, GetItem and list ordering. A
 * lookup that finds nothing gives an undefined value carrying its reason, which UndefinedError
 * turns into an error once an operator such as + needs the value.
 */
#include "quillmesh/prompts/internal/jinja/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/utf8.h"
#include "framework/lib/texttemplate/text.h"

namespace quillmesh::prompts::internal::jinja {

namespace {

using Type = JValue::Type;
namespace tt = framework::lib::texttemplate;

lang::error TypeError(std::string text) { return lang::NewError(std::move(text)); }

// Values nested deeper than this are not converted (cycles through shared maps).
constexpr int kMaxDepth = 200;

// Each nested list, map or record adds one to depth. The outermost value has depth 0, so depth 200
// is still converted and anything at 201 becomes None, which ends the recursion.
JValue Convert(const lang::Value& v, int depth) {
  if (depth > kMaxDepth) return JValue::None();
  switch (v.kind()) {
    case lang::Kind::Null: return JValue::None();
    case lang::Kind::Bool: return JValue::Bool(v.AsBool());
    case lang::Kind::Float32:
    case lang::Kind::Float64: return JValue::Float(v.AsFloat());
    case lang::Kind::Number: {
      std::string_view digits = v.NumberText();
      int64_t i = 0;
      // "7" becomes an integer, while "7.0" and "7e0" become floats. Whole digits that do not fit
      // in 64 bits also end as a float, at the price of precision.
      if (digits.find_first_of(".eE") == std::string_view::npos && v.NumberToInt64(i)) return JValue::Int(i);
      return JValue::Float(v.AsFloat());
    }
    case lang::Kind::String:
    case lang::Kind::Bytes: return JValue::Str(v.AsString());
    case lang::Kind::List: {
      JList items;
      for (const lang::Value& item : v.AsList()) items.push_back(Convert(item, depth + 1));
      return JValue::List(std::move(items));
    }
    case lang::Kind::Map:
    case lang::Kind::MapStr: {
      JDict entries;
      for (const auto& [k, item] : v.AsMap()) entries.emplace_back(JValue::Str(k), Convert(item, depth + 1));
      return JValue::Dict(std::move(entries));
    }
    case lang::Kind::Record: {
      JDict entries;
      for (const lang::FlatField& f : v.record_info()->Flat()) {
        lang::Value member = f.field->Type().to_value(f.Address(v.record_object()));
        entries.emplace_back(JValue::Str(f.field->go_name), Convert(member, depth + 1));
      }
      return JValue::Dict(std::move(entries));
    }
    default:
      if (v.IsSignedInt()) return JValue::Int(v.AsInt());
      if (v.IsUnsignedInt()) {
        uint64_t u = v.AsUint();
        // Template integers are signed, so the upper half of the unsigned range cannot be kept
        // exactly and becomes a float rather than wrapping to a negative number.
        if (u <= static_cast<uint64_t>(INT64_MAX)) return JValue::Int(static_cast<int64_t>(u));
        return JValue::Float(static_cast<double>(u));
      }
      return JValue::Str(lang::ToText(v));  // times, durations, native objects
  }
}

std::string ReprStr(std::string_view s) {
  // Double quotes are used only when the text has a single quote and no double quote: it's gives
  // "it's". A text with both stays in single quotes, and its single quotes get a backslash.
  char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += lang::Sprintf("\\x%02x", static_cast<int>(c));
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t w = 1;
    char32_t r = lang::DecodeRune(s.substr(i), w);
    // The width tells a byte that cannot be decoded from a real U+FFFD in the text, which takes
    // three bytes in UTF-8.
    if (r == 0xFFFD && w == 1) {
      out += lang::Sprintf("\\udc%02x", static_cast<int>(c));  // as Python shows an undecodable byte
    } else if (tt::IsPrintRune(r)) {
      out.append(s.substr(i, w));
    } else if (r < 0x100) {
      out += lang::Sprintf("\\x%02x", static_cast<int>(r));
    } else if (r < 0x10000) {
      out += lang::Sprintf("\\u%04x", static_cast<int>(r));
    } else {
      out += lang::Sprintf("\\U%08x", static_cast<int>(r));
    }
    i += w;
  }
  out += quote;
  return out;
}

bool IsIntLike(const JValue& v) { return v.type == Type::Int || v.type == Type::Bool; }
// True counts as 1 and False as 0. Check IsIntLike first, because for other types this reads a
// field that was not set.
int64_t AsInt(const JValue& v) { return v.type == Type::Bool ? (v.b ? 1 : 0) : v.i; }
double AsDouble(const JValue& v) { return v.type == Type::Float ? v.f : static_cast<double>(AsInt(v)); }

lang::Result<JValue> Unsupported(std::string_view op, const JValue& a, const JValue& b) {
  return lang::Fail(TypeError(lang::Sprintf("unsupported operand type(s) for %s: '%s' and '%s'", op, TypeName(a),
                                            TypeName(b))));
}

// Expects seq to be a text or a list, since anything else would reach the list pointer below. A
// zero or negative n gives an empty sequence.
lang::Result<JValue> Repeat(const JValue& seq, int64_t n) {
  // Bounded so a value cannot make a template allocate without end.
  constexpr uint64_t kMaxBytes = uint64_t{64} << 20, kMaxItems = uint64_t{1} << 22;
  // Dividing the limit by the size avoids a product that could itself overflow. For a 10-byte text
  // the largest n is 67108864 / 10 = 6710886.
  if (n > 0 && ((seq.type == Type::Str && !seq.s.empty() && static_cast<uint64_t>(n) > kMaxBytes / seq.s.size()) ||
                (seq.type == Type::List && !seq.list->empty() &&
                 static_cast<uint64_t>(n) > kMaxItems / seq.list->size()))) {
    return lang::Fail(lang::NewError("repeated sequence too large"));
  }
  if (seq.type == Type::Str) {
    std::string out;
    for (int64_t k = 0; k < n; ++k) out += seq.s;
    // Copies of an escaped text are still escaped, so the flag is kept.
    return JValue::Str(std::move(out), seq.safe);
  }
  JList out;
  for (int64_t k = 0; k < n; ++k) out.insert(out.end(), seq.list->begin(), seq.list->end());
  return JValue::List(std::move(out));
}

lang::Result<JValue> Overflow() { return lang::Fail(lang::NewError("integer overflow")); }

// Python's integer floor division and modulo.
int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and becomes -4. The caller has already ruled out a zero divisor
  // and INT64_MIN / -1.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t FloorMod(int64_t a, int64_t b) {
  // The C++ remainder takes the sign of a, Python's that of b. For -7 and 2, m is -1 and becomes
  // 1; for 7 and -2, m is 1 and becomes -1.
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// Both operands must be numbers. Two integers or booleans stay in exact integer arithmetic, except
// for true division and negative powers; if either is a float, both are computed as doubles.
// floor_div matters only for '/'.
lang::Result<JValue> Arithmetic(char op, bool floor_div, const JValue& a, const JValue& b) {
  if (IsIntLike(a) && IsIntLike(b)) {
    int64_t x = AsInt(a), y = AsInt(b), r = 0;
    switch (op) {
      // The builtins return true when the result does not fit. Python's integers would grow here;
      // these report an error instead of wrapping.
      case '+': if (__builtin_add_overflow(x, y, &r)) return Overflow(); return JValue::Int(r);
      case '-': if (__builtin_sub_overflow(x, y, &r)) return Overflow(); return JValue::Int(r);
      case '*': if (__builtin_mul_overflow(x, y, &r)) return Overflow(); return JValue::Int(r);
      case '/':
        if (y == 0) return lang::Fail(lang::NewError("division by zero"));
        if (floor_div) {
          // The quotient would be 2^63, one more than an int64_t holds, and the division itself is
          // undefined in C++.
          if (x == INT64_MIN && y == -1) return Overflow();
          return JValue::Int(FloorDiv(x, y));
        }
        return JValue::Float(static_cast<double>(x) / static_cast<double>(y));
      case '%':
        if (y == 0) return lang::Fail(lang::NewError("integer modulo by zero"));
        // Any integer divides evenly by -1, and answering early avoids INT64_MIN % -1, which is
        // undefined in C++.
        if (y == -1) return JValue::Int(0);
        return JValue::Int(FloorMod(x, y));
      default: {  // '^': power
        if (y < 0) {
          if (x == 0) return lang::Fail(lang::NewError("0.0 cannot be raised to a negative power"));
          return JValue::Float(std::pow(static_cast<double>(x), static_cast<double>(y)));
        }
        // Powers of 0, 1 and -1 never overflow, so the loop below would run y times for them; a
        // huge exponent would stall the template. 0 ** 0 is 1.
        if (x == 0) return JValue::Int(y == 0 ? 1 : 0);
        if (x == 1) return JValue::Int(1);
        if (x == -1) return JValue::Int(y % 2 == 0 ? 1 : -1);
        int64_t result = 1;  // |x| >= 2 overflows within 63 steps
        for (int64_t k = 0; k < y; ++k) {
          if (__builtin_mul_overflow(result, x, &result)) return Overflow();
        }
        return JValue::Int(result);
      }
    }
  }
  double x = AsDouble(a), y = AsDouble(b);
  switch (op) {
    case '+': return JValue::Float(x + y);
    case '-': return JValue::Float(x - y);
    case '*': return JValue::Float(x * y);
    case '/':
      if (y == 0) return lang::Fail(lang::NewError(floor_div ? "float floor division by zero" : "float division by zero"));
      // The floored result is still a float: 7.5 // 2 gives 3.0.
      return JValue::Float(floor_div ? std::floor(x / y) : x / y);
    case '%': {
      if (y == 0) return lang::Fail(lang::NewError("float modulo"));
      double m = std::fmod(x, y);
      // fmod takes the sign of x, so the result is moved to the sign of y: for -7.5 % 2, m is -1.5
      // and becomes 0.5.
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return JValue::Float(m);
    }
    default:
      // std::pow would return infinity here rather than report a failure.
      if (x == 0 && y < 0) return lang::Fail(lang::NewError("0.0 cannot be raised to a negative power"));
      return JValue::Float(std::pow(x, y));
  }
}

// Strict "less than", from which Binary builds all four orderings; op is used only in the error
// text. Numbers compare with numbers, texts with texts by bytes, lists with lists; other pairs
// fail.
lang::Result<bool> Less(const JValue& a, const JValue& b, std::string_view op) {
  if (a.IsUndefined()) return lang::Fail(UndefinedError(a));
  if (b.IsUndefined()) return lang::Fail(UndefinedError(b));
  if (a.IsNumber() && b.IsNumber()) {
    if (IsIntLike(a) && IsIntLike(b)) return AsInt(a) < AsInt(b);
    return AsDouble(a) < AsDouble(b);
  }
  if (a.type == Type::Str && b.type == Type::Str) return a.s < b.s;
  if (a.type == Type::List && b.type == Type::List) {
    size_t n = std::min(a.list->size(), b.list->size());
    for (size_t k = 0; k < n; ++k) {
      // The first unequal pair decides, so [1, 2] < [1, 3] rests on 2 < 3. Skipping equal items
      // first lets lists share items that have no order, such as None.
      if (Equal((*a.list)[k], (*b.list)[k])) continue;
      return Less((*a.list)[k], (*b.list)[k], op);
    }
    // When one list is a prefix of the other, the shorter is less: [1] < [1, 0].
    return a.list->size() < b.list->size();
  }
  return lang::Fail(TypeError(lang::Sprintf("'%s' not supported between instances of '%s' and '%s'", op,
                                            TypeName(a), TypeName(b))));
}

}  // namespace

std::string TypeName(const JValue& v) {
  switch (v.type) {
    case Type::Undefined: return "Undefined";
    case Type::None: return "NoneType";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Str: return v.safe ? "Markup" : "str";
    case Type::List: return "list";
    case Type::Dict: return "dict";
  }
  return "object";
}

JValue FromValue(const lang::Value& v) { return Convert(v, 0); }

// to_chars without a precision gives the fewest digits that read back as the same double. They are
// taken apart and laid out again as Python does: 1234.5 arrives as 1.2345e+03, giving digits
// 12345, exp10 3 and decpt 4, and leaves as "1234.5".
std::string FloatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int decpt = exp10 + 1;  // the value is 0.DIGITS x 10^decpt
  std::string out = neg ? "-" : "";
  // Plain notation covers decpt from -3 to 16. 0.0001 has decpt -3 and stays plain, 0.00001 has -4
  // and becomes "1e-05"; 1e16 has 17 and becomes "1e+16".
  if (decpt > 16 || decpt < -3) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += lang::Sprintf("e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  } else if (decpt <= 0) {
    // For 0.05 the digits are 5 and decpt is -1, so one zero goes between the point and the digit.
    out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    // Whole numbers are filled up with zeros and keep ".0" to show they are floats: 100 has digits
    // 1 and decpt 3, giving "100.0".
    out += digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

// A text prints bare only at the top level. Inside a list or dictionary Repr calls itself, so the
// text is quoted there.
std::string Str(const JValue& v) {
  switch (v.type) {
    case Type::Undefined: return "";
    case Type::Str: return v.s;
    default: return Repr(v);
  }
}

std::string Repr(const JValue& v) {
  switch (v.type) {
    case Type::Undefined: return "Undefined";
    case Type::None: return "None";
    case Type::Bool: return v.b ? "True" : "False";
    case Type::Int: return std::to_string(v.i);
    case Type::Float: return FloatRepr(v.f);
    case Type::Str: return v.safe ? "Markup(" + ReprStr(v.s) + ")" : ReprStr(v.s);
    case Type::List: {
      std::string out = "[";
      for (size_t k = 0; k < v.list->size(); ++k) {
        if (k) out += ", ";
        out += Repr((*v.list)[k]);
      }
      return out + "]";
    }
    case Type::Dict: {
      std::string out = "{";
      for (size_t k = 0; k < v.dict->size(); ++k) {
        if (k) out += ", ";
        out += Repr((*v.dict)[k].first) + ": " + Repr((*v.dict)[k].second);
      }
      return out + "}";
    }
  }
  return "";
}

// Emptiness and zero are false, but the text "0" is true because it is not empty, and so is NaN.
bool Truth(const JValue& v) {
  switch (v.type) {
    case Type::Undefined:
    case Type::None: return false;
    case Type::Bool: return v.b;
    case Type::Int: return v.i != 0;
    case Type::Float: return v.f != 0;
    case Type::Str: return !v.s.empty();
    case Type::List: return !v.list->empty();
    case Type::Dict: return !v.dict->empty();
  }
  return false;
}

// Never fails: values of unrelated types are simply unequal. Numbers compare across types, so
// True, 1 and 1.0 are equal. Undefined values equal each other whatever their reasons, and the
// safe flag of texts is ignored.
bool Equal(const JValue& a, const JValue& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (IsIntLike(a) && IsIntLike(b)) return AsInt(a) == AsInt(b);
    return AsDouble(a) == AsDouble(b);
  }
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Undefined:
    case Type::None: return true;
    case Type::Str: return a.s == b.s;
    case Type::List:
      if (a.list->size() != b.list->size()) return false;
      for (size_t k = 0; k < a.list->size(); ++k) {
        if (!Equal((*a.list)[k], (*b.list)[k])) return false;
      }
      return true;
    case Type::Dict:
      if (a.dict->size() != b.dict->size()) return false;
      // Entry order does not matter. Each key of a is searched for in b from the start, so the
      // cost grows with the product of the sizes.
      for (const auto& [k, v] : *a.dict) {
        bool found = false;
        for (const auto& [k2, v2] : *b.dict) {
          if (Equal(k, k2)) {
            found = Equal(v, v2);
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    default: return false;
  }
}

lang::error UndefinedError(const JValue& v) { return lang::NewError(v.s.empty() ? "value is undefined" : v.s); }

// Comparisons come first because Less does its own check for undefined operands. The check after
// them covers the remaining operators, so the type tests below see defined values only.
lang::Result<JValue> Binary(std::string_view op, const JValue& a, const JValue& b) {
  if (op == "<" || op == ">") {
    auto lt = op == "<" ? Less(a, b, op) : Less(b, a, op);
    if (!lt) return lang::Fail(lt.error());
    return JValue::Bool(*lt);
  }
  if (op == "<=" || op == ">=") {
    const JValue& x = op == "<=" ? a : b;
    const JValue& y = op == "<=" ? b : a;
    auto lt = Less(x, y, op);
    if (!lt) return lang::Fail(lt.error());
    // Testing for less or equal, rather than negating the reverse order, keeps comparisons with
    // NaN false. Less must succeed first, so None <= None is an error although the two are equal.
    return JValue::Bool(*lt || Equal(x, y));
  }
  if (a.IsUndefined()) return lang::Fail(UndefinedError(a));
  if (b.IsUndefined()) return lang::Fail(UndefinedError(b));
  if (a.IsNumber() && b.IsNumber()) {
    if (op == "+") return Arithmetic('+', false, a, b);
    if (op == "-") return Arithmetic('-', false, a, b);
    if (op == "*") return Arithmetic('*', false, a, b);
    if (op == "/") return Arithmetic('/', false, a, b);
    if (op == "//") return Arithmetic('/', true, a, b);
    if (op == "%") return Arithmetic('%', false, a, b);
    if (op == "**") return Arithmetic('^', false, a, b);
  }
  if (op == "+") {
    if (a.type == Type::Str && b.type == Type::Str) {
      if (a.safe == b.safe) return JValue::Str(a.s + b.s, a.safe);
      // Adding a plain text to an escaped one escapes the plain text.
      return JValue::Str((a.safe ? a.s : tt::EscapeHTML(a.s)) + (b.safe ? b.s : tt::EscapeHTML(b.s)), true);
    }
    if (a.type == Type::List && b.type == Type::List) {
      JList out = *a.list;
      out.insert(out.end(), b.list->begin(), b.list->end());
      return JValue::List(std::move(out));
    }
    if (a.type == Type::Str || a.type == Type::List) {
      return lang::Fail(TypeError(lang::Sprintf("can only concatenate %s (not \"%s\") to %s", TypeName(a),
                                                TypeName(b), TypeName(a))));
    }
  }
  if (op == "*") {
    // The count may stand on either side and may be a boolean; a float count falls through to the
    // unsupported operand error.
    if ((a.type == Type::Str || a.type == Type::List) && IsIntLike(b)) return Repeat(a, AsInt(b));
    if ((b.type == Type::Str || b.type == Type::List) && IsIntLike(a)) return Repeat(b, AsInt(a));
  }
  return Unsupported(op, a, b);
}

// A boolean comes out as an integer under either sign: -True is -1 and +True is 1.
lang::Result<JValue> Negate(const JValue& v, bool minus) {
  if (v.IsUndefined()) return lang::Fail(UndefinedError(v));
  if (v.type == Type::Float) return JValue::Float(minus ? -v.f : v.f);
  if (IsIntLike(v)) {
    int64_t x = AsInt(v);
    // The positive counterpart of INT64_MIN does not fit in an int64_t.
    if (minus && x == INT64_MIN) return Overflow();
    return JValue::Int(minus ? -x : x);
  }
  return lang::Fail(TypeError(lang::Sprintf("bad operand type for unary %s: '%s'", minus ? "-" : "+", TypeName(v))));
}

lang::Result<bool> Contains(const JValue& haystack, const JValue& needle) {
  switch (haystack.type) {
    case Type::Undefined: return false;
    case Type::Str:
      if (needle.type != Type::Str) {
        return lang::Fail(TypeError(
            lang::Sprintf("'in <string>' requires string as left operand, not %s", TypeName(needle))));
      }
      // An empty needle is found in every text, even an empty one.
      return haystack.s.find(needle.s) != std::string::npos;
    case Type::List:
      for (const JValue& item : *haystack.list) {
        // Membership follows Equal, so 1 is found in a list holding 1.0 or True.
        if (Equal(item, needle)) return true;
      }
      return false;
    case Type::Dict:
      for (const auto& [k, v] : *haystack.dict) {
        if (Equal(k, needle)) return true;
      }
      return false;
    default:
      return lang::Fail(TypeError(lang::Sprintf("argument of type '%s' is not iterable", TypeName(haystack))));
  }
}

lang::Result<JList> Iterate(const JValue& v) {
  switch (v.type) {
    case Type::Undefined: return JList{};
    case Type::List: return *v.list;
    case Type::Dict: {
      JList keys;
      for (const auto& [k, item] : *v.dict) keys.push_back(k);
      return keys;
    }
    case Type::Str: {
      JList chars;
      // Each character becomes a text of its own and inherits the escaped flag of the whole.
      for (std::string_view r : tt::Runes(v.s)) chars.push_back(JValue::Str(std::string(r), v.safe));
      return chars;
    }
    default: return lang::Fail(TypeError(lang::Sprintf("'%s' object is not iterable", TypeName(v))));
  }
}

lang::Result<int64_t> Length(const JValue& v) {
  switch (v.type) {
    case Type::Undefined: return 0;
    case Type::List: return static_cast<int64_t>(v.list->size());
    case Type::Dict: return static_cast<int64_t>(v.dict->size());
    // Counts with the same Runes that Iterate walks, so the length matches the number of loop
    // steps and not the number of bytes.
    case Type::Str: return static_cast<int64_t>(tt::Runes(v.s).size());
    default: return lang::Fail(TypeError(lang::Sprintf("object of type '%s' has no len()", TypeName(v))));
  }
}

namespace {

std::string ObjectTypeRepr(const JValue& obj) {
  if (obj.type == Type::None) return "None";
  return TypeName(obj) + " object";
}

}  // namespace

// Only text keys can match. A miss is not a failure but an undefined value whose reason reads, for
// a list, 'list object' has no attribute 'x'.
JValue GetAttr(const JValue& obj, const std::string& name) {
  if (obj.type == Type::Dict) {
    for (const auto& [k, v] : *obj.dict) {
      if (k.type == Type::Str && k.s == name) return v;
    }
  }
  return JValue::Undefined(lang::Sprintf("%s has no attribute %s", ReprStr(ObjectTypeRepr(obj)), ReprStr(name)));
}

JValue GetItem(const JValue& obj, const JValue& key) {
  if (obj.type == Type::Dict) {
    for (const auto& [k, v] : *obj.dict) {
      // Keys match by Equal, so looking up 1 also finds an entry under True or 1.0.
      if (Equal(k, key)) return v;
    }
  } else if ((obj.type == Type::List || obj.type == Type::Str) && IsIntLike(key)) {
    int64_t index = AsInt(key);
    if (obj.type == Type::List) {
      int64_t n = static_cast<int64_t>(obj.list->size());
      // With three items, -1 becomes 2, while -4 becomes -1, fails the range test and ends as
      // undefined.
      if (index < 0) index += n;
      if (index >= 0 && index < n) return (*obj.list)[static_cast<size_t>(index)];
    } else {
      // Iterate cannot fail on a text, so its result is used unchecked. Splitting first makes the
      // index count characters instead of bytes.
      auto chars = Iterate(obj);
      int64_t n = static_cast<int64_t>(chars->size());
      if (index < 0) index += n;
      if (index >= 0 && index < n) return (*chars)[static_cast<size_t>(index)];
    }
  }
  // Reached when nothing matched above; with a text key the miss is then reported as a missing
  // attribute.
  if (key.type == Type::Str) return GetAttr(obj, key.s);
  return JValue::Undefined(lang::Sprintf("%s has no element %s", ObjectTypeRepr(obj), Repr(key)));
}

}  // namespace quillmesh::prompts::internal::jinja
