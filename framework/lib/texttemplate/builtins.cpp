// The built-in functions of the template language (Go's text/template set
// without call): not len index slice print printf println eq ne lt le gt ge
// html js urlquery; and / or are evaluated lazily by the executor.
#include <cstdint>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"
#include "framework/lib/texttemplate/args.h"
#include "framework/lib/texttemplate/tree.h"
#include "framework/lib/texttemplate/text.h"

namespace framework::lib::texttemplate::internal {

// A null error means success, which lets callers write the check as the condition of an if and
// return at once.
lang::error WantArgs(std::string_view name, Args args, size_t n) {
  if (args.size() == n) return nullptr;
  return lang::NewError(lang::Sprintf("wrong number of args for %s: want %d got %d", name, n, args.size()));
}

lang::error WantAtLeast(std::string_view name, Args args, size_t n) {
  if (args.size() >= n) return nullptr;
  return lang::NewError(lang::Sprintf("wrong number of args for %s: want at least %d got %d", name, n, args.size()));
}

namespace {

// Names the Go type of the value received, as template authors know types by those names.
lang::error WrongType(std::string_view want, const lang::Value& got) {
  return lang::NewError(lang::Sprintf("wrong type for value; expected %s; got %s", want, got.GoType()));
}

}  // namespace

lang::Result<std::string> StringArg(const lang::Value& v) {
  if (v.IsString() || v.IsBytes()) return v.AsString();
  return lang::Fail(WrongType("string", v));
}

// An unsigned value above INT64_MAX, such as 9223372036854775808, matches no branch and ends in
// the type error instead of wrapping to a negative number. A float must equal its own truncation:
// 3.0 gives 3, while 3.5 is compared with 3.0 and refused.
lang::Result<int64_t> IntArg(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  if (v.IsUnsignedInt() && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.AsUint());
  if (v.IsFloat()) {
    double d = v.AsFloat();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return lang::Fail(WrongType("int", v));
}

std::string EvalArgs(Args args) {
  if (args.size() == 1 && args[0].IsString()) return args[0].AsString();
  // The span is read-only, so nulls are replaced in a copy. A single null argument also comes this
  // way, as the shortcut above takes strings only.
  std::vector<lang::Value> printable(args.begin(), args.end());
  for (lang::Value& v : printable) {
    if (v.IsNull()) v = lang::Value("<no value>");
  }
  return lang::SprintValues(printable.data(), printable.size());
}

namespace {

// The groups within which values compare directly. Int and Uint stay apart because comparing
// across them needs a sign check; Other collects what has no order here, null included.
enum class Basic { Bool, Int, Uint, Float, String, Other };

Basic BasicKind(const lang::Value& v) {
  if (v.IsBool()) return Basic::Bool;
  if (v.IsSignedInt()) return Basic::Int;
  if (v.IsUnsignedInt()) return Basic::Uint;
  if (v.IsFloat()) return Basic::Float;
  if (v.IsString()) return Basic::String;
  return Basic::Other;
}

// For two values whose types do not go together, such as an integer and a string.
const lang::error& ErrBadComparison() {
  static const lang::error e = lang::NewError("incompatible types for comparison");
  return e;
}
// For an operand that has no order at all, such as a bool or a list given to lt.
const lang::error& ErrBadComparisonType() {
  static const lang::error e = lang::NewError("invalid type for comparison");
  return e;
}

// Mixed signed / unsigned integers compare by value.
bool IntEqualsUint(int64_t i, uint64_t u) { return i >= 0 && static_cast<uint64_t>(i) == u; }

// Shared by eq, ne and the or-equal comparisons. Integers of different signedness compare by
// value, but an integer and a float do not mix: 1 against 1.0 is an error, not true.
lang::Result<bool> Equal(const lang::Value& a, const lang::Value& b) {
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 != k2) {
    if (k1 == Basic::Int && k2 == Basic::Uint) return IntEqualsUint(a.AsInt(), b.AsUint());
    if (k1 == Basic::Uint && k2 == Basic::Int) return IntEqualsUint(b.AsInt(), a.AsUint());
    // Null against a basic value is simply unequal, so a template can test an absent value without
    // failing.
    if (!a.IsNull() && !b.IsNull()) return lang::Fail(ErrBadComparison());
    return false;
  }
  switch (k1) {
    case Basic::Bool: return a.AsBool() == b.AsBool();
    case Basic::Int: return a.AsInt() == b.AsInt();
    case Basic::Uint: return a.AsUint() == b.AsUint();
    case Basic::Float: return a.AsFloat() == b.AsFloat();
    case Basic::String: return a.AsString() == b.AsString();
    case Basic::Other: break;
  }
  // Must come before the check for non-comparable types: a list or map against null then answers
  // false, where two lists give an error.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  // Both sides are checked, so the order of the arguments does not decide whether a list, map or
  // bytes value is refused.
  for (const lang::Value* v : {&a, &b}) {
    if (v->IsList() || v->kind() == lang::Kind::Map || v->IsMapStr() || v->IsBytes()) {
      return lang::Fail(lang::NewError(lang::Sprintf("non-comparable type %v: %s", *v, v->GoType())));
    }
  }
  if (a.GoType() != b.GoType()) return lang::Fail(ErrBadComparison());
  return a == b;
}

// Orders numbers and strings; strings go byte by byte. Bools and all of Other are refused first,
// even when both sides have the same type.
lang::Result<bool> Less(const lang::Value& a, const lang::Value& b) {
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 == Basic::Bool || k1 == Basic::Other || k2 == Basic::Bool || k2 == Basic::Other) {
    return lang::Fail(ErrBadComparisonType());
  }
  if (k1 != k2) {
    // The sign test has to precede the cast. With a = -1 and b = 0 it answers true at once, while
    // the cast would turn -1 into 18446744073709551615 and make the answer false.
    if (k1 == Basic::Int && k2 == Basic::Uint) return a.AsInt() < 0 || static_cast<uint64_t>(a.AsInt()) < b.AsUint();
    // A negative right side is below every unsigned value, so 5 against -3 is false before the
    // cast is reached.
    if (k1 == Basic::Uint && k2 == Basic::Int) return b.AsInt() >= 0 && a.AsUint() < static_cast<uint64_t>(b.AsInt());
    return lang::Fail(ErrBadComparison());
  }
  switch (k1) {
    case Basic::Int: return a.AsInt() < b.AsInt();
    case Basic::Uint: return a.AsUint() < b.AsUint();
    case Basic::Float: return a.AsFloat() < b.AsFloat();
    case Basic::String: return a.AsString() < b.AsString();
    default: return lang::Fail(ErrBadComparisonType());
  }
}

// True when the first argument equals any later one. The search stops at the first match, so eq 1
// 1 "x" is true although 1 and "x" do not compare, while eq 1 "x" 1 fails on its second argument.
lang::Result<lang::Value> Eq(Args args) {
  if (args.empty()) return lang::Fail(WantAtLeast("eq", args, 1));
  if (args.size() == 1) return lang::Fail(lang::NewError("missing argument for comparison"));
  for (size_t i = 1; i < args.size(); ++i) {
    auto r = Equal(args[0], args[i]);
    if (!r) return lang::Fail(r.error());
    if (*r) return lang::Value(true);
  }
  return lang::Value(false);
}

// lt, le, gt, ge over Less and Equal.
template <bool kSwap, bool kOrEqual>
lang::Result<lang::Value> Compare(std::string_view name, Args args) {
  if (lang::error e = WantArgs(name, args, 2)) return lang::Fail(e);
  // gt and ge are lt and le with the operands exchanged: ge 3 2 runs as 2 <= 3.
  const lang::Value& a = kSwap ? args[1] : args[0];
  const lang::Value& b = kSwap ? args[0] : args[1];
  auto lt = Less(a, b);
  if (!lt) return lang::Fail(lt.error());
  // Equality is asked only when "less" was false and counts. Negating the opposite comparison
  // would differ for NaN: there both Less and Equal are false, so le is false too.
  if (*lt || !kOrEqual) return lang::Value(*lt);
  auto eq = Equal(a, b);
  if (!eq) return lang::Fail(eq.error());
  return lang::Value(*eq);
}

// An index argument within [0, cap].
lang::Result<int64_t> IndexArg(const lang::Value& index, int64_t cap) {
  int64_t x = 0;
  if (index.IsSignedInt()) {
    x = index.AsInt();
  } else if (index.IsUnsignedInt()) {
    // A value above INT64_MAX turns negative here and is caught by the range check below;
    // 18446744073709551615 is reported as index -1.
    x = static_cast<int64_t>(index.AsUint());
  } else if (index.IsNull()) {
    return lang::Fail(lang::NewError("cannot index slice/array with nil"));
  } else {
    return lang::Fail(lang::NewError(lang::Sprintf("cannot index slice/array with type %s", index.GoType())));
  }
  // cap itself passes, because a slice may end, or start, right at the length. Index refuses that
  // value on its own.
  if (x < 0 || x > cap) return lang::Fail(lang::NewError(lang::Sprintf("index out of range: %d", x)));
  return x;
}

// Applies the indexes from left to right, so index x 1 2 is x[1][2]. Without indexes the item
// itself comes back.
lang::Result<lang::Value> Index(Args args) {
  if (lang::error e = WantAtLeast("index", args, 1)) return lang::Fail(e);
  lang::Value item = args[0];
  if (item.IsNull()) return lang::Fail(lang::NewError("index of untyped nil"));
  for (size_t i = 1; i < args.size(); ++i) {
    const lang::Value& index = args[i];
    if (item.IsList() || item.IsString() || item.IsBytes()) {
      int64_t len = static_cast<int64_t>(item.Size());
      auto x = IndexArg(index, len);
      if (!x) return lang::Fail(x.error());
      if (*x == len) return lang::Fail(lang::NewError(lang::Sprintf("index out of range: %d", *x)));
      if (item.IsList()) {
        item = item.AsList()[static_cast<size_t>(*x)];
      } else {
        // Strings are indexed by byte, not by character: position 0 of a UTF-8 "é" gives 195.
        item = lang::Value::Uint8(static_cast<uint8_t>(item.AsString()[static_cast<size_t>(*x)]));
      }
    } else if (item.kind() == lang::Kind::Map || item.IsMapStr()) {
      if (!index.IsString()) {
        return lang::Fail(lang::NewError(lang::Sprintf("value has type %s; should be string", index.GoType())));
      }
      const lang::Value* found = item.Find(index.AsString());
      // A missing key yields null and not an error. If another index follows, the next round fails
      // with "index of nil pointer".
      item = found ? *found : lang::Value();
    } else if (item.IsNull()) {
      return lang::Fail(lang::NewError("index of nil pointer"));
    } else {
      return lang::Fail(lang::NewError(lang::Sprintf("can't index item of type %s", item.GoType())));
    }
  }
  return item;
}

lang::Result<lang::Value> Slice(Args args) {
  if (lang::error e = WantAtLeast("slice", args, 1)) return lang::Fail(e);
  const lang::Value& item = args[0];
  if (item.IsNull()) return lang::Fail(lang::NewError("slice of untyped nil"));
  size_t n = args.size() - 1;
  if (n > 3) return lang::Fail(lang::NewError(lang::Sprintf("too many slice indexes: %d", n)));
  if (item.IsString() && n == 3) return lang::Fail(lang::NewError("cannot 3-index slice a string"));
  if (!item.IsString() && !item.IsList()) {
    return lang::Fail(lang::NewError(lang::Sprintf("can't slice item of type %s", item.GoType())));
  }
  int64_t cap = static_cast<int64_t>(item.Size());
  // Defaults for the indexes not given: with a length of 5, slice x 2 leaves {2, 5, 5} and takes
  // items 2 to 4.
  int64_t idx[3] = {0, cap, cap};
  for (size_t i = 0; i < n; ++i) {
    auto x = IndexArg(args[i + 1], cap);
    if (!x) return lang::Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return lang::Fail(lang::NewError(lang::Sprintf("invalid slice index: %d > %d", idx[0], idx[1])));
  // The third index only bounds the second one; the result always holds the items from idx[0] up
  // to but not including idx[1].
  if (n == 3 && idx[1] > idx[2]) {
    return lang::Fail(lang::NewError(lang::Sprintf("invalid slice index: %d > %d", idx[1], idx[2])));
  }
  if (item.IsString()) {
    return lang::Value(item.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  }
  const lang::List& list = item.AsList();
  // The element kind is handed on because an empty result has no items to tell it from.
  return lang::Value::TypedList(lang::List(list.begin() + idx[0], list.begin() + idx[1]), item.elem_kind());
}

// The length of a string is its number of bytes. Null is an error here, although it counts as
// false in conditions.
lang::Result<lang::Value> Len(Args args) {
  if (lang::error e = WantArgs("len", args, 1)) return lang::Fail(e);
  const lang::Value& v = args[0];
  if (v.IsString() || v.IsBytes() || v.IsList() || v.kind() == lang::Kind::Map || v.IsMapStr()) {
    return lang::Value(static_cast<int>(v.Size()));
  }
  if (v.IsNull()) return lang::Fail(lang::NewError("len of nil pointer"));
  return lang::Fail(lang::NewError(lang::Sprintf("len of type %s", v.GoType())));
}

// Go's template.JSEscapeString.
std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // No step in the header: ASCII advances by one byte, anything else by the width of the decoded
  // rune.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        // These four are harmless in a script string but have a meaning in HTML, so they are
        // written as escapes to let the result stand inside a page.
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t w = 1;
    char32_t r = lang::DecodeRune(s.substr(i), w);
    if (IsPrintRune(r) && !(r == 0xFFFD && w == 1)) {
      out.append(s.substr(i, w));
    } else {
      out += lang::Sprintf("\\u%04X", lang::Value::Int32(static_cast<int32_t>(r)));
    }
    i += w;
  }
  return out;
}

FuncMap MakeBuiltins() {
  FuncMap m;
  m["not"] = [](Args a) -> lang::Result<lang::Value> {
    if (lang::error e = WantArgs("not", a, 1)) return lang::Fail(e);
    return lang::Value(!IsTrue(a[0]));
  };
  m["len"] = Len;
  m["index"] = Index;
  m["slice"] = Slice;
  m["print"] = [](Args a) -> lang::Result<lang::Value> { return lang::Value(lang::SprintValues(a.data(), a.size())); };
  m["println"] = [](Args a) -> lang::Result<lang::Value> {
    return lang::Value(lang::SprintlnValues(a.data(), a.size()));
  };
  m["printf"] = [](Args a) -> lang::Result<lang::Value> {
    if (lang::error e = WantAtLeast("printf", a, 1)) return lang::Fail(e);
    auto format = StringArg(a[0]);
    if (!format) return lang::Fail(format.error());
    // The count check above guarantees a format argument, so the pointer past it is valid even
    // when nothing follows.
    return lang::Value(lang::SprintfValues(*format, a.data() + 1, a.size() - 1));
  };
  m["eq"] = Eq;
  // Takes exactly two arguments, unlike eq: "not equal to any of these" is not offered.
  m["ne"] = [](Args a) -> lang::Result<lang::Value> {
    if (lang::error e = WantArgs("ne", a, 2)) return lang::Fail(e);
    auto r = Equal(a[0], a[1]);
    if (!r) return lang::Fail(r.error());
    return lang::Value(!*r);
  };
  m["lt"] = [](Args a) { return Compare<false, false>("lt", a); };
  m["le"] = [](Args a) { return Compare<false, true>("le", a); };
  m["gt"] = [](Args a) { return Compare<true, false>("gt", a); };
  m["ge"] = [](Args a) { return Compare<true, true>("ge", a); };
  m["html"] = [](Args a) -> lang::Result<lang::Value> {
    // The NUL is replaced after escaping, so the inserted U+FFFD bytes do not pass through
    // EscapeHTML. The explicit length 1 is needed, as a view built from the bare literal "\0"
    // would be empty.
    return lang::Value(Replace(EscapeHTML(EvalArgs(a)), std::string_view("\0", 1), "\xEF\xBF\xBD", -1));
  };
  m["js"] = [](Args a) -> lang::Result<lang::Value> { return lang::Value(JSEscape(EvalArgs(a))); };
  m["urlquery"] = [](Args a) -> lang::Result<lang::Value> {
    return lang::Value(framework::core::util::QueryEscape(EvalArgs(a)));
  };
  return m;
}

}  // namespace

// Built on first use and unchanged afterwards; the language makes that first initialisation happen
// once even when threads race for it.
const FuncMap& Builtins() {
  static const FuncMap builtins = MakeBuiltins();
  return builtins;
}

// and / or have no entry in the map, since a function would receive operands already evaluated, so
// they are named here.
bool IsBuiltinName(std::string_view name) {
  return name == "and" || name == "or" || Builtins().contains(name);
}

}  // namespace framework::lib::texttemplate::internal
