/*
 * Builds the table of functions that templates call by name, covering texts, lists, maps, numbers,
 * dates, encodings and defaults. Functions take an Args and give back a value or an error; those
 * with a fixed number of arguments check the count before indexing. Two styles of conversion are
 * used: StringArg and IntArg can fail and their error is passed on, while StrVal, ToInt64 and
 * ToFloat64 accept anything. Text functions mostly take the text they work on last, whereas most
 * list and map functions take the collection first. Library hands out the finished table, built
 * once.
 */
#include "framework/lib/texttemplate/library.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/utf8.h"
#include "framework/core/util/strings.h"
#include "framework/lib/texttemplate/args.h"
#include "framework/lib/texttemplate/text.h"

namespace framework::lib::texttemplate {

namespace {

using internal::Args;
using internal::IntArg;
using internal::StringArg;
using internal::WantArgs;
using internal::WantAtLeast;
using R = lang::Result<lang::Value>;

std::unexpected<lang::error> Err(std::string text) { return lang::Fail(lang::NewError(std::move(text))); }

// The text form of any value: a text itself, anything else as %v prints it.
std::string StrVal(const lang::Value& v) {
  if (v.IsString() || v.IsBytes()) return v.AsString();
  return lang::ToText(v);
}

bool IsMap(const lang::Value& v) { return v.kind() == lang::Kind::Map || v.IsMapStr(); }

// Integer conversion of any operand: numbers (floats truncated), numeric
// texts (with Go's base prefixes), true as 1; anything else 0.
int64_t ToInt64(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  // Unsigned values above the signed range wrap, so the largest uint64 becomes -1.
  if (v.IsUnsignedInt()) return static_cast<int64_t>(v.AsUint());
  if (v.IsFloat()) {
    double d = v.AsFloat();
    if (std::isnan(d) || d >= 9.3e18 || d <= -9.3e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsString()) {
    std::string s = v.AsString();
    // "12.0" and "12." count as 12.
    if (size_t dot = s.find('.'); dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
      s.resize(dot);
    }
    if (s.empty()) return 0;
    // strtoll reports overflow only through errno and never resets it, so an old value would make
    // good input look out of range.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 0);
    // The whole text must be a number: `12abc` gives 0, as does a number too large for 64 bits.
    // Base 0 above reads `0x1f` as 31 and `010` as 8.
    if (errno || end != s.c_str() + s.size()) return 0;
    return x;
  }
  return 0;
}

double ToFloat64(const lang::Value& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint());
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsString()) {
    const std::string& s = v.AsString();
    if (s.empty()) return 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // As with integers, trailing characters void the whole text: `1.5x` counts as 0, not 1.5.
    return end == s.c_str() + s.size() ? d : 0;
  }
  return 0;
}

// ---- texts -------------------------------------------------------------------------

// One function of texts only.
template <class F>
Func TextFunc(std::string name, size_t n, F f) {
  return [name, n, f](Args a) -> R {
    // The count is checked before anything else because f indexes s without checks of its own. The
    // name serves only the error message.
    if (lang::error e = WantArgs(name, a, n)) return lang::Fail(e);
    std::vector<std::string> s;
    for (const lang::Value& v : a) {
      auto t = StringArg(v);
      if (!t) return lang::Fail(t.error());
      s.push_back(std::move(*t));
    }
    return lang::Value(f(s));
  };
}

// Go's strings.Title: the first letter of every word upper-cased.
std::string Title(std::string_view s) {
  auto separator = [](char32_t r) {
    if (r <= 0x7F) {
      // Every ASCII character other than letters, digits and underscore separates words, the
      // apostrophe included, so `it's` becomes `It'S`. Beyond ASCII only white space does.
      return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_');
    }
    if (IsLetterRune(r) || IsDigitRune(r)) return false;
    return lang::IsSpace(r);
  };
  std::string out;
  // Starting with a space makes the first character count as the start of a word.
  char32_t prev = ' ';
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = lang::DecodeRune(s.substr(i), w);
    // U+FFFD with a width of 1 means a malformed byte, which is copied as it stands. A genuine
    // U+FFFD in the text takes three bytes and goes the normal way.
    if (r == 0xFFFD && w == 1) {
      out += s[i];
    } else {
      lang::AppendRune(out, separator(prev) ? lang::ToUpperRune(r) : r);
    }
    prev = r;
    i += w;
  }
  return out;
}

// Texts that repeat or indent may not grow past this.
constexpr size_t kMaxGrownText = size_t{64} << 20;

R Repeat(Args a) {
  if (lang::error e = WantArgs("repeat", a, 2)) return lang::Fail(e);
  auto count = IntArg(a[0]);
  if (!count) return lang::Fail(count.error());
  auto s = StringArg(a[1]);
  if (!s) return lang::Fail(s.error());
  if (*count < 0) return Err("strings: negative Repeat count");
  // Dividing the limit avoids the overflow that multiplying count by size could cause. A two-byte
  // text may be repeated 33554432 times. The test for empty text prevents a division by zero.
  if (!s->empty() && static_cast<uint64_t>(*count) > kMaxGrownText / s->size()) {
    return Err("repeat: result longer than 64 MiB");
  }
  std::string out;
  out.reserve(s->size() * static_cast<size_t>(*count));
  for (int64_t i = 0; i < *count; ++i) out += *s;
  return lang::Value(std::move(out));
}

R Substr(Args a) {
  if (lang::error e = WantArgs("substr", a, 3)) return lang::Fail(e);
  auto start = IntArg(a[0]);
  if (!start) return lang::Fail(start.error());
  auto end = IntArg(a[1]);
  if (!end) return lang::Fail(end.error());
  auto s = StringArg(a[2]);
  if (!s) return lang::Fail(s.error());
  int64_t len = static_cast<int64_t>(s->size());
  int64_t from = *start, to = *end;
  // Offsets count bytes. A negative start means 0 and leaves the end as given; only with a start
  // of 0 or more does a negative or too large end mean the end of the text. For `hello`, 1 and -1
  // give `ello`, -1 and 3 give `hel`, but -1 and 99 fail the check below.
  if (from < 0) {
    from = 0;
  } else if (to < 0 || to > len) {
    to = len;
  }
  if (from > len || to < from || to > len) {
    return Err(lang::Sprintf("runtime error: slice bounds out of range [%d:%d]", *start, *end));
  }
  return lang::Value(s->substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

R Trunc(Args a) {
  if (lang::error e = WantArgs("trunc", a, 2)) return lang::Fail(e);
  auto c = IntArg(a[0]);
  if (!c) return lang::Fail(c.error());
  auto s = StringArg(a[1]);
  if (!s) return lang::Fail(s.error());
  int64_t len = static_cast<int64_t>(s->size());
  // A negative count keeps that many bytes from the end: -2 on `hello` starts at 5 - 2 = 3 and
  // gives `lo`. A count at least as long as the text, in either direction, returns it whole.
  if (*c < 0 && len + *c > 0) return lang::Value(s->substr(static_cast<size_t>(len + *c)));
  if (*c >= 0 && len > *c) return lang::Value(s->substr(0, static_cast<size_t>(*c)));
  return lang::Value(*s);
}

template <bool kDouble>
R Quote(Args a) {
  std::string out;
  bool first = true;
  for (const lang::Value& v : a) {
    // Nulls are dropped together with their separating space, so `a`, null, `b` prints as two
    // quoted texts with one space between.
    if (v.IsNull()) continue;
    if (!first) out += ' ';
    first = false;
    out += kDouble ? lang::Quote(StrVal(v)) : "'" + StrVal(v) + "'";
  }
  return lang::Value(std::move(out));
}

template <bool kNewline>
R Indent(Args a) {
  if (lang::error e = WantArgs(kNewline ? "nindent" : "indent", a, 2)) return lang::Fail(e);
  auto n = IntArg(a[0]);
  if (!n) return lang::Fail(n.error());
  auto s = StringArg(a[1]);
  if (!s) return lang::Fail(s.error());
  if (*n < 0) return Err("strings: negative Repeat count");
  // The padding is written once per line, so the limit applies to n times the line count. The
  // added 1 stands for the text before the first newline and also keeps the divisor from being 0.
  size_t lines = static_cast<size_t>(std::count(s->begin(), s->end(), '\n')) + 1;
  if (static_cast<uint64_t>(*n) > kMaxGrownText / lines) return Err("indent: result longer than 64 MiB");
  std::string pad(static_cast<size_t>(*n), ' ');
  std::string out = kNewline ? "\n" : "";
  // Each newline is followed by padding, even a final one: `a` plus a newline, indented by 2, ends
  // in a line of two spaces.
  out += pad + Replace(*s, "\n", "\n" + pad, -1);
  return lang::Value(std::move(out));
}

// ---- lists ---------------------------------------------------------------------------

std::unexpected<lang::error> NotAList(std::string_view what, const lang::Value& v) {
  return Err(lang::Sprintf("Cannot %s on type %s", what, lang::KindName(v.kind())));
}

R List(Args a) { return lang::Value(lang::List(a.begin(), a.end())); }

// first, last, rest, initial.
template <int kWhich>
R ListPart(Args a) {
  static constexpr const char* kNames[] = {"first", "last", "rest", "initial"};
  if (lang::error e = WantArgs(kNames[kWhich], a, 1)) return lang::Fail(e);
  const lang::Value& l = a[0];
  if (!l.IsList()) return NotAList(std::string("find ") + kNames[kWhich], l);
  const lang::List& items = l.AsList();
  // All four give null for an empty list, which also keeps the iterator arithmetic below in range.
  // The rest of a one-item list is an empty list, not null.
  if (items.empty()) return lang::Value();
  switch (kWhich) {
    case 0: return items.front();
    case 1: return items.back();
    case 2: return lang::Value(lang::List(items.begin() + 1, items.end()));
    default: return lang::Value(lang::List(items.begin(), items.end() - 1));
  }
}

R Append(Args a) {
  if (lang::error e = WantArgs("append", a, 2)) return lang::Fail(e);
  if (!a[0].IsList()) return NotAList("push", a[0]);
  // The item is added to a copy, so the list passed in keeps its length.
  lang::List items = a[0].AsList();
  items.push_back(a[1]);
  return lang::Value(std::move(items));
}

// The texts of a value for join: the items of a list (nulls left out), or the value itself.
std::vector<std::string> StrSlice(const lang::Value& v) {
  std::vector<std::string> out;
  // Null gives no texts at all, in line with the null items skipped below.
  if (v.IsNull()) return out;
  if (!v.IsList()) {
    out.push_back(StrVal(v));
    return out;
  }
  for (const lang::Value& item : v.AsList()) {
    if (!item.IsNull()) out.push_back(StrVal(item));
  }
  return out;
}

R Join(Args a) {
  if (lang::error e = WantArgs("join", a, 2)) return lang::Fail(e);
  auto sep = StringArg(a[0]);
  if (!sep) return lang::Fail(sep.error());
  return lang::Value(framework::core::util::JoinArray(StrSlice(a[1]), *sep));
}

// Go's strings.Split (an empty separator splits into code points).
std::vector<std::string> SplitText(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at the same position for ever, so the loop below could not
  // move on.
  if (sep.empty()) {
    for (std::string_view r : Runes(s)) out.emplace_back(r);
    return out;
  }
  size_t at = 0;
  for (size_t hit; (hit = s.find(sep, at)) != std::string_view::npos; at = hit + sep.size()) {
    out.emplace_back(s.substr(at, hit - at));
  }
  // The last piece is added even when empty: `a,` gives `a` and an empty text, and an empty input
  // gives one empty text.
  out.emplace_back(s.substr(at));
  return out;
}

template <bool kAsMap>
R Split(Args a) {
  if (lang::error e = WantArgs(kAsMap ? "split" : "splitList", a, 2)) return lang::Fail(e);
  auto sep = StringArg(a[0]);
  if (!sep) return lang::Fail(sep.error());
  auto s = StringArg(a[1]);
  if (!s) return lang::Fail(s.error());
  std::vector<std::string> parts = SplitText(*s, *sep);
  if (kAsMap) {
    lang::Map m;
    // The keys are `_0`, `_1` and so on, so `a,b` split at the comma becomes a map with `_0` as
    // `a` and `_1` as `b`.
    for (size_t i = 0; i < parts.size(); ++i) m["_" + std::to_string(i)] = lang::Value(parts[i]);
    return lang::Value::TypedMap(std::move(m), lang::Kind::String);
  }
  lang::List l;
  for (std::string& p : parts) l.emplace_back(std::move(p));
  return lang::Value::TypedList(std::move(l), lang::Kind::String);
}

R Uniq(Args a) {
  if (lang::error e = WantArgs("uniq", a, 1)) return lang::Fail(e);
  if (!a[0].IsList()) return NotAList("find uniq", a[0]);
  lang::List out;
  for (const lang::Value& v : a[0].AsList()) {
    bool seen = false;
    // Each item is compared with all those kept so far, so the first of several equal items stays,
    // in its original place. The cost grows with the square of the number of distinct items.
    for (const lang::Value& o : out) seen = seen || o == v;
    if (!seen) out.push_back(v);
  }
  return lang::Value(std::move(out));
}

R Has(Args a) {
  if (lang::error e = WantArgs("has", a, 2)) return lang::Fail(e);
  // Null is treated as a list without items; any other non-list is an error.
  if (a[1].IsNull()) return lang::Value(false);
  if (!a[1].IsList()) return NotAList("find has", a[1]);
  for (const lang::Value& v : a[1].AsList()) {
    if (v == a[0]) return lang::Value(true);
  }
  return lang::Value(false);
}

// ---- maps ------------------------------------------------------------------------------

std::unexpected<lang::error> NotAMap(const lang::Value& v) {
  return Err(lang::Sprintf("wrong type for value; expected map[string]interface {}; got %s", v.GoType()));
}

R Dict(Args a) {
  lang::Map m;
  for (size_t i = 0; i < a.size(); i += 2) {
    // Keys are turned into text, so the number 1 and the text `1` are the same key, and a later
    // duplicate overwrites an earlier one. A last key without a value gets an empty text.
    m[StrVal(a[i])] = i + 1 < a.size() ? a[i + 1] : lang::Value("");
  }
  return lang::Value(std::move(m));
}

R Get(Args a) {
  if (lang::error e = WantArgs("get", a, 2)) return lang::Fail(e);
  if (!IsMap(a[0])) return NotAMap(a[0]);
  auto key = StringArg(a[1]);
  if (!key) return lang::Fail(key.error());
  const lang::Value* v = a[0].Find(*key);
  // A missing key gives an empty text rather than an error, so hasKey is needed to tell it from a
  // stored empty text.
  return v ? *v : lang::Value("");
}

// Whether `v` is or holds (at any depth) the map stored at `target`.
bool Holds(const lang::Value& v, const lang::Map* target) {
  if (IsMap(v)) {
    // Identity is compared by address, so another map with equal contents does not count. The
    // recursion ends only if the value has no cycle yet, which is why Set calls this before it
    // stores anything.
    if (&v.AsMap() == target) return true;
    for (const auto& [k, item] : v.AsMap()) {
      if (Holds(item, target)) return true;
    }
  } else if (v.IsList()) {
    for (const lang::Value& item : v.AsList()) {
      if (Holds(item, target)) return true;
    }
  }
  return false;
}

R Set(Args a) {
  if (lang::error e = WantArgs("set", a, 3)) return lang::Fail(e);
  if (!IsMap(a[0])) return NotAMap(a[0]);
  auto key = StringArg(a[1]);
  if (!key) return lang::Fail(key.error());
  // A map that held itself could never be printed or walked to its end.
  if (Holds(a[2], &a[0].AsMap())) return Err("set: the value holds the map itself");
  // The write goes into the map that was passed, not into a copy as in append, and the same value
  // is returned so that calls can be chained.
  a[0].MutableMap()[*key] = a[2];
  return a[0];
}

R HasKey(Args a) {
  if (lang::error e = WantArgs("hasKey", a, 2)) return lang::Fail(e);
  if (!IsMap(a[0])) return NotAMap(a[0]);
  auto key = StringArg(a[1]);
  if (!key) return lang::Fail(key.error());
  return lang::Value(a[0].Find(*key) != nullptr);
}

R Keys(Args a) {
  lang::List out;
  // Any number of maps is accepted. Their keys are appended map after map, so a key present in two
  // maps is listed twice; no arguments give an empty list.
  for (const lang::Value& d : a) {
    if (!IsMap(d)) return NotAMap(d);
    for (const auto& [k, v] : d.AsMap()) out.emplace_back(k);
  }
  return lang::Value::TypedList(std::move(out), lang::Kind::String);
}

R Values(Args a) {
  if (lang::error e = WantArgs("values", a, 1)) return lang::Fail(e);
  if (!IsMap(a[0])) return NotAMap(a[0]);
  lang::List out;
  for (const auto& [k, v] : a[0].AsMap()) out.push_back(v);
  return lang::Value(std::move(out));
}

template <bool kKeep>
R PickOrOmit(Args a) {
  if (lang::error e = WantAtLeast(kKeep ? "pick" : "omit", a, 1)) return lang::Fail(e);
  if (!IsMap(a[0])) return NotAMap(a[0]);
  std::vector<std::string> keys;
  for (size_t i = 1; i < a.size(); ++i) {
    auto k = StringArg(a[i]);
    if (!k) return lang::Fail(k.error());
    keys.push_back(std::move(*k));
  }
  lang::Map out;
  for (const auto& [k, v] : a[0].AsMap()) {
    bool listed = std::find(keys.begin(), keys.end(), k) != keys.end();
    // One test serves both: pick copies the listed keys, omit the unlisted ones. Names that the
    // map lacks are ignored, and with no names pick gives an empty map and omit a full copy.
    if (listed == kKeep) out[k] = v;
  }
  return lang::Value(std::move(out));
}

// ---- numbers -----------------------------------------------------------------------------

R Int64(int64_t v) { return lang::Value::Int64(v); }

R Add(Args a) {
  int64_t sum = 0;
  // The sum is formed unsigned because signed overflow is undefined in C++. The largest int64 plus
  // 1 thus wraps to the smallest. No arguments give 0.
  for (const lang::Value& v : a) sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(ToInt64(v)));
  return Int64(sum);
}

// sub, mul (wrapping as Go's int64 arithmetic), div, mod.
template <char kOp>
R Arith(std::string_view name, Args a) {
  // mul takes one or more operands; the others take exactly two, so the loop below runs once for
  // them.
  if (kOp == '*') {
    if (lang::error e = WantAtLeast(name, a, 1)) return lang::Fail(e);
  } else if (lang::error e = WantArgs(name, a, 2)) {
    return lang::Fail(e);
  }
  uint64_t acc = static_cast<uint64_t>(ToInt64(a[0]));
  for (size_t i = 1; i < a.size(); ++i) {
    int64_t x = ToInt64(a[i]);
    // Division needs the signed view of acc: -7 and 2 give -3 for div and -1 for mod, both
    // truncated toward zero.
    int64_t cur = static_cast<int64_t>(acc);
    switch (kOp) {
      case '-': acc -= static_cast<uint64_t>(x); break;
      case '*': acc *= static_cast<uint64_t>(x); break;
      default:
        if (x == 0) return Err("runtime error: integer divide by zero");
        // Dividing the smallest int64 by -1 overflows in C++, so -1 is handled without a division:
        // negate for div, 0 for mod.
        if (x == -1) {
          acc = kOp == '/' ? 0 - acc : 0;  // INT64_MIN / -1 wraps as in Go
        } else {
          acc = static_cast<uint64_t>(kOp == '/' ? cur / x : cur % x);
        }
    }
  }
  return Int64(static_cast<int64_t>(acc));
}

template <bool kMax>
R MaxMin(Args a) {
  if (lang::error e = WantAtLeast(kMax ? "max" : "min", a, 1)) return lang::Fail(e);
  int64_t best = ToInt64(a[0]);
  for (size_t i = 1; i < a.size(); ++i) {
    // Operands are compared as integers, so the larger of 1.9 and 1.2 is 1.
    int64_t x = ToInt64(a[i]);
    if (kMax ? x > best : x < best) best = x;
  }
  return Int64(best);
}

R Round(Args a) {
  if (a.size() < 2 || a.size() > 3) {
    return Err(lang::Sprintf("wrong number of args for round: want at least 2 got %d", a.size()));
  }
  auto places = IntArg(a[1]);
  if (!places) return lang::Fail(places.error());
  // This is the fraction from which a digit is rounded up. With 0.2 as third argument and 0
  // places, 2.3 has a fraction of about 0.3 and becomes 3; with the default it becomes 2.
  double round_on = 0.5;
  if (a.size() == 3) {
    if (!a[2].IsNumeric()) return Err(lang::Sprintf("wrong type for value; expected float64; got %s", a[2].GoType()));
    round_on = ToFloat64(a[2]);
  }
  // Scaling moves the wanted digits before the point: 3.14159 with 2 places becomes 314.159, is
  // floored to 314 and divided back to 3.14.
  double pow = std::pow(10.0, static_cast<double>(*places));
  double digit = pow * ToFloat64(a[0]);
  double whole = 0;
  double frac = std::modf(digit, &whole);
  double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
  return lang::Value(r / pow);
}

// ---- dates -------------------------------------------------------------------------------

// The offset east of UTC and the abbreviation of `zone` at `t`; an unknown
// zone is UTC.
int ZoneAt(std::string_view zone, lang::Time t, std::string& abbrev) {
  if (zone == "Local") return lang::LocalUtcOffset(t, &abbrev);
  // Set before any lookup, so each fallback below returns a matching pair of `UTC` and 0.
  abbrev = "UTC";
  if (zone.empty() || zone == "UTC") return 0;
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    // The offset is asked for at t, since one zone can have different offsets and abbreviations
    // over the year.
    date::sys_info info = tz->get_info(std::chrono::time_point_cast<std::chrono::seconds>(t));
    // Assigned only after both lookups have succeeded; if either throws, abbrev still says `UTC`.
    abbrev = info.abbrev;
    return static_cast<int>(info.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

lang::Time TimeOf(const lang::Value& v) {
  if (v.kind() == lang::Kind::Time) return v.AsTime();
  if (v.kind() == lang::Kind::Int || v.kind() == lang::Kind::Int64 || v.kind() == lang::Kind::Int32) {
    return lang::Time(std::chrono::seconds(v.AsInt()));
  }
  // Everything else, including null and a date written as text, is taken as the current time,
  // without an error.
  return lang::Now();
}

R DateInZone(std::string_view name, Args a, size_t n) {
  if (lang::error e = WantArgs(name, a, n)) return lang::Fail(e);
  auto layout = StringArg(a[0]);
  if (!layout) return lang::Fail(layout.error());
  std::string zone = "Local";
  // n is both the required argument count and the switch: with 3 the zone is read from the last
  // argument, with 2 it stays local.
  if (n == 3) {
    auto z = StringArg(a[2]);
    if (!z) return lang::Fail(z.error());
    zone = *z;
  }
  lang::Time t = TimeOf(a[1]);
  std::string abbrev;
  int offset = ZoneAt(zone, t, abbrev);
  return lang::Value(lang::FormatTime(t, *layout, offset, abbrev));
}

R Now(Args a) {
  if (lang::error e = WantArgs("now", a, 0)) return lang::Fail(e);
  // The clock is read once, so the offset belongs to the very instant returned.
  lang::Time t = lang::Now();
  return lang::Value::TimeIn(t, lang::LocalUtcOffset(t));
}

// ---- encodings -----------------------------------------------------------------------------

R B64Dec(Args a) {
  if (lang::error e = WantArgs("b64dec", a, 1)) return lang::Fail(e);
  auto s = StringArg(a[0]);
  if (!s) return lang::Fail(s.error());
  std::string out;
  size_t bad = 0;
  if (!lang::DecodeBase64(*s, out, &bad)) {
    // Bad input does not stop the template: the message becomes the function's result and is
    // printed like any other text.
    return lang::Value(lang::Sprintf("illegal base64 data at input byte %d", bad));
  }
  return lang::Value(std::move(out));
}

template <bool kPretty>
R ToJson(Args a) {
  if (lang::error e = WantArgs(kPretty ? "toPrettyJson" : "toJson", a, 1)) return lang::Fail(e);
  std::string out;
  lang::error err = kPretty ? lang::json::WriteIndent(out, a[0], "", "  ") : lang::json::Write(out, a[0]);
  // A failed write may have left part of the output behind, so the result is an empty text and the
  // error is dropped.
  if (err) out.clear();
  return lang::Value(std::move(out));
}

R FromJson(Args a) {
  if (lang::error e = WantArgs("fromJson", a, 1)) return lang::Fail(e);
  auto s = StringArg(a[0]);
  if (!s) return lang::Fail(s.error());
  auto v = lang::json::Parse(*s);
  // Text that does not parse gives null, which cannot be told from a JSON null.
  return v ? *v : lang::Value();
}

// ---- defaults -------------------------------------------------------------------------------

bool Empty(const lang::Value& v) { return !IsTrue(v); }

R Default(Args a) {
  if (lang::error e = WantAtLeast("default", a, 1)) return lang::Fail(e);
  // The fallback comes first and the value second. With the value missing altogether the fallback
  // is returned, and arguments after the second are ignored.
  if (a.size() < 2 || Empty(a[1])) return a[0];
  return a[1];
}

R Coalesce(Args a) {
  for (const lang::Value& v : a) {
    if (!Empty(v)) return v;
  }
  return lang::Value();
}

R Ternary(Args a) {
  if (lang::error e = WantArgs("ternary", a, 3)) return lang::Fail(e);
  // The condition comes last and must be a real bool: unlike default and coalesce, this does not
  // go by emptiness.
  if (!a[2].IsBool()) return Err(lang::Sprintf("wrong type for value; expected bool; got %s", a[2].GoType()));
  return a[2].AsBool() ? a[0] : a[1];
}

FuncMap MakeLibrary() {
  using S = std::vector<std::string>;
  FuncMap m;
  // The name is given twice, as the key and for the argument count error, so the two must be kept
  // the same.
  m["upper"] = TextFunc("upper", 1, [](const S& s) { return lang::ToUpper(s[0]); });
  m["lower"] = TextFunc("lower", 1, [](const S& s) { return lang::ToLower(s[0]); });
  m["title"] = TextFunc("title", 1, [](const S& s) { return Title(s[0]); });
  m["trim"] = TextFunc("trim", 1, [](const S& s) { return framework::core::util::TrimSpaces(s[0]); });
  m["trimPrefix"] = TextFunc("trimPrefix", 2, [](const S& s) {
    // s[0] is the affix and s[1] the text: `ab` and `abc` give `c`. Without a match the text comes
    // back unchanged.
    return std::string_view(s[1]).starts_with(s[0]) ? s[1].substr(s[0].size()) : s[1];
  });
  m["trimSuffix"] = TextFunc("trimSuffix", 2, [](const S& s) {
    return std::string_view(s[1]).ends_with(s[0]) ? s[1].substr(0, s[1].size() - s[0].size()) : s[1];
  });
  // The template order is old, new, text, while Replace takes the text first.
  m["replace"] = TextFunc("replace", 3, [](const S& s) { return Replace(s[2], s[0], s[1], -1); });
  m["contains"] = TextFunc("contains", 2, [](const S& s) { return s[1].find(s[0]) != std::string::npos; });
  m["hasPrefix"] = TextFunc("hasPrefix", 2, [](const S& s) { return std::string_view(s[1]).starts_with(s[0]); });
  m["hasSuffix"] = TextFunc("hasSuffix", 2, [](const S& s) { return std::string_view(s[1]).ends_with(s[0]); });
  m["repeat"] = Repeat;
  m["substr"] = Substr;
  m["trunc"] = Trunc;
  m["quote"] = Quote<true>;
  m["squote"] = Quote<false>;
  m["indent"] = Indent<false>;
  m["nindent"] = Indent<true>;

  m["list"] = List;
  m["first"] = ListPart<0>;
  m["last"] = ListPart<1>;
  m["rest"] = ListPart<2>;
  m["initial"] = ListPart<3>;
  m["append"] = Append;
  m["join"] = Join;
  m["split"] = Split<true>;
  m["splitList"] = Split<false>;
  m["uniq"] = Uniq;
  m["has"] = Has;

  m["dict"] = Dict;
  m["get"] = Get;
  m["set"] = Set;
  m["hasKey"] = HasKey;
  m["keys"] = Keys;
  m["values"] = Values;
  m["pick"] = PickOrOmit<true>;
  m["omit"] = PickOrOmit<false>;

  m["add"] = Add;
  m["add1"] = [](Args a) -> R {
    if (lang::error e = WantArgs("add1", a, 1)) return lang::Fail(e);
    // Unsigned addition again, so the largest int64 wraps instead of overflowing.
    return Int64(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(a[0])) + 1));
  };
  m["sub"] = [](Args a) { return Arith<'-'>("sub", a); };
  m["mul"] = [](Args a) { return Arith<'*'>("mul", a); };
  m["div"] = [](Args a) { return Arith<'/'>("div", a); };
  m["mod"] = [](Args a) { return Arith<'%'>("mod", a); };
  m["max"] = MaxMin<true>;
  m["min"] = MaxMin<false>;
  m["floor"] = [](Args a) -> R {
    if (lang::error e = WantArgs("floor", a, 1)) return lang::Fail(e);
    // The result stays a float, and numeric text is accepted: `2.7` gives 2.0.
    return lang::Value(std::floor(ToFloat64(a[0])));
  };
  m["ceil"] = [](Args a) -> R {
    if (lang::error e = WantArgs("ceil", a, 1)) return lang::Fail(e);
    return lang::Value(std::ceil(ToFloat64(a[0])));
  };
  m["round"] = Round;

  m["now"] = Now;
  m["date"] = [](Args a) { return DateInZone("date", a, 2); };
  m["dateInZone"] = [](Args a) { return DateInZone("dateInZone", a, 3); };

  m["b64enc"] = TextFunc("b64enc", 1, [](const S& s) {
    std::string out;
    lang::AppendBase64(out, s[0]);
    return out;
  });
  m["b64dec"] = B64Dec;
  m["toJson"] = ToJson<false>;
  m["toPrettyJson"] = ToJson<true>;
  m["fromJson"] = FromJson;

  m["default"] = Default;
  m["empty"] = [](Args a) -> R {
    if (lang::error e = WantArgs("empty", a, 1)) return lang::Fail(e);
    return lang::Value(Empty(a[0]));
  };
  m["coalesce"] = Coalesce;
  m["ternary"] = Ternary;
  return m;
}

}  // namespace

const FuncMap& Library() {
  // A local static is built on the first call, once even if several threads arrive together, and
  // then shared by all callers as const.
  static const FuncMap library = MakeLibrary();
  return library;
}

}  // namespace framework::lib::texttemplate
