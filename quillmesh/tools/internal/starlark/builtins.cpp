// The universe built-ins, the math names and the methods of strings, lists
// and dicts.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "quillmesh/tools/internal/starlark/value.h"

namespace quillmesh::tools::internal::starlark {

using syntax::Pos;

namespace {

using Impl = std::function<Value(Evaluator&, const Function&, Args&)>;

// Wraps impl as a callable value. On a call impl gets the Function itself as its second argument,
// which is how the shared helpers below find the name to put in their messages.
Value Builtin(std::string name, Impl impl) {
  auto f = std::make_shared<Function>();
  f->name = std::move(name);
  f->impl = std::move(impl);
  return Value(FuncRef(std::move(f)));
}

// Checks the count of positional arguments and the named ones allowed, and
// returns the named argument values by name (absent ones as null pointers).
struct Unpacked {
  // One slot for each allowed name, in the order given to Unpack, so for sorted slot 0 is key and
  // slot 1 is reverse. The pointers lead into the named arguments of the Args and must not outlive
  // it.
  std::vector<const Value*> named;
};
// Only positional arguments count toward min and max. A max of SIZE_MAX means no upper limit.
// Equal limits give the exact "want 1" wording, otherwise the message says "at least" or "at
// most", so three arguments to enumerate fail with "want at most 2".
Unpacked Unpack(const Function& f, const Args& a, size_t min, size_t max,
                std::initializer_list<const char*> names = {}) {
  if (a.positional.size() < min || a.positional.size() > max) {
    if (min == max) {
      Evaluator::Fail(a.pos, lang::Sprintf("%s: got %d arguments, want %d", f.name, a.positional.size(), min));
    }
    if (a.positional.size() < min) {
      Evaluator::Fail(a.pos, lang::Sprintf("%s: got %d arguments, want at least %d", f.name, a.positional.size(), min));
    }
    Evaluator::Fail(a.pos, lang::Sprintf("%s: got %d arguments, want at most %d", f.name, a.positional.size(), max));
  }
  Unpacked u;
  u.named.assign(names.size(), nullptr);
  for (const auto& [name, value] : a.named) {
    size_t k = 0;
    for (const char* n : names) {
      if (name == n) break;
      ++k;
    }
    // k has reached names.size() when no allowed name matched. With the default empty list that is
    // so for whatever name is passed, so such built-ins refuse keywords altogether.
    if (k == names.size()) Evaluator::Fail(a.pos, lang::Sprintf("%s: unexpected keyword argument %q", f.name, name));
    u.named[k] = &value;
  }
  return u;
}

// Returns a reference into v, which saves copying a big integer but ties the result to the life of
// v. A bool is a type of its own in Value, so True is refused here.
const mpz_class& IntArg(const Function& f, Pos pos, const Value& v, const char* param) {
  if (!v.Is<mpz_class>()) {
    Evaluator::Fail(pos, lang::Sprintf("%s: for parameter %s: got %s, want int", f.name, param, TypeName(v)));
  }
  return v.As<mpz_class>();
}

int64_t SmallInt(const Function& f, Pos pos, const Value& v, const char* param) {
  const mpz_class& i = IntArg(f, pos, v, param);
  // get_si keeps just the low bits of a number that is too large, so the fit is tested before the
  // conversion.
  if (!mpz_fits_slong_p(i.get_mpz_t())) Evaluator::Fail(pos, lang::Sprintf("%s: %s out of range", f.name, param));
  return i.get_si();
}

const std::string& StringArg(const Function& f, Pos pos, const Value& v, const char* param) {
  if (!v.Is<std::string>()) {
    Evaluator::Fail(pos, lang::Sprintf("%s: for parameter %s: got %s, want string", f.name, param, TypeName(v)));
  }
  return v.As<std::string>();
}

// An mpz_class cannot represent NaN or infinity, so both are refused before it is built. Building
// it drops the fraction, so callers round first: ceil of 2.1 arrives here as 3.0 and becomes 3.
Value IntFromFloat(const Function& f, Pos pos, double x) {
  if (std::isnan(x)) Evaluator::Fail(pos, f.name + ": cannot convert float NaN to integer");
  if (std::isinf(x)) Evaluator::Fail(pos, f.name + ": cannot convert float infinity to integer");
  return Value(mpz_class(x));
}

// Reads an optional sign, then an optional base prefix, then the digits. With base 0 the prefix
// picks the base: "-0b101" sets neg, leaves "0b101", picks base 2, parses "101" as 5 and returns
// -5. The error message shows the text and base as they were passed.
Value ParseInt(const Function& f, Pos pos, const std::string& text, int base) {
  std::string s = text;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits = s.substr(i);
  auto prefix = [&](char p) {
    // Subtracting 32 from a lower-case ASCII letter gives its capital, so "0X" works like "0x".
    // More than two characters are required, so a bare "0x" is not cut down to nothing and fails
    // later as a bad digit string.
    return digits.size() > 2 && digits[0] == '0' && (digits[1] == p || digits[1] == (p - 32));
  };
  int b = base;
  if (b == 0) {
    if (prefix('x')) b = 16;
    else if (prefix('o')) b = 8;
    else if (prefix('b')) b = 2;
    else b = 10;
  }
  // A prefix is also accepted when the caller named the matching base: "0xff" in base 16 becomes
  // "ff", or 255. Other prefixes stay in place, so "0b1" in base 16 is read as three hex digits
  // and gives 177.
  if ((b == 16 && prefix('x')) || (b == 8 && prefix('o')) || (b == 2 && prefix('b'))) digits = digits.substr(2);
  mpz_class out;
  // These characters are refused before GMP sees them, since set_str skips white space inside a
  // number and takes a minus of its own. Without the check "1 2" would read as 12 and "--5" as 5.
  bool ok = !digits.empty() && digits.find_first_of(" \t\n+-_") == std::string::npos &&
            out.set_str(digits, b) == 0;
  if (!ok) Evaluator::Fail(pos, lang::Sprintf("%s: invalid literal with base %d: %s", f.name, base, text));
  if (neg) out = -out;
  return Value(out);
}

// Shared by max and min. Each item's key is worked out once, in order, and the item itself is
// returned, not its key.
Value MinMax(Evaluator& ev, const Function& f, Args& a, bool want_max) {
  Unpacked u = Unpack(f, a, 1, SIZE_MAX, {"key"});
  // A single argument is taken as the sequence to search, and several arguments are themselves the
  // items. So max([3, 7]) and max(3, 7) both compare 3 with 7.
  Items items = a.positional.size() == 1 ? ev.Iterate(a.pos, a.positional[0]) : a.positional;
  if (items.empty()) Evaluator::Fail(a.pos, f.name + ": argument is an empty sequence");
  auto keyed = [&](const Value& v) -> Value {
    // Passing key=None means the same as passing no key: items are compared directly.
    if (!u.named[0] || u.named[0]->Is<NoneValue>()) return v;
    Args ka;
    ka.positional.push_back(v);
    return ev.Call(a.pos, *u.named[0], ka);
  };
  size_t best = 0;
  Value best_key = keyed(items[0]);
  for (size_t k = 1; k < items.size(); ++k) {
    Value key = keyed(items[k]);
    // The comparison is strict, so the earliest of equal items wins. For max("bb", "aa", "c",
    // key=len) the keys are 2, 2 and 1, nothing replaces the first, and "bb" is returned.
    bool better = want_max ? ev.Less(a.pos, best_key, key) : ev.Less(a.pos, key, best_key);
    if (better) {
      best = k;
      best_key = std::move(key);
    }
  }
  return items[best];
}

using MathFn = double (*)(double);

// Builds a one-argument function that returns a float, even for an int argument. The result of fn
// is passed on unchecked, so sqrt(-1) gives NaN and no error. The lambdas given in MathNames
// capture nothing and so convert to a plain function pointer.
Value Unary(const char* name, MathFn fn) {
  return Builtin(name, [fn](Evaluator&, const Function& f, Args& a) {
    Unpack(f, a, 1, 1);
    return Value(fn(ToFloat(a.pos, a.positional[0], f.name.c_str())));
  });
}

using MathFn2 = double (*)(double, double);

Value BinaryMath(const char* name, MathFn2 fn) {
  return Builtin(name, [fn](Evaluator&, const Function& f, Args& a) {
    Unpack(f, a, 2, 2);
    return Value(fn(ToFloat(a.pos, a.positional[0], f.name.c_str()), ToFloat(a.pos, a.positional[1], f.name.c_str())));
  });
}

// floor and ceil keep ints as they are and turn floats into ints.
Value Rounding(const char* name, MathFn fn) {
  return Builtin(name, [fn](Evaluator&, const Function& f, Args& a) {
    Unpack(f, a, 1, 1);
    const Value& x = a.positional[0];
    // Returning the int itself keeps large values exact. Going through a double would lose digits
    // above 2 to the power 53.
    if (x.Is<mpz_class>()) return x;
    return IntFromFloat(f, a.pos, fn(ToFloat(a.pos, x, f.name.c_str())));
  });
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Later calls hand out the same map and the same function objects.
const std::unordered_map<std::string, Value>& Universe() {
  static const std::unordered_map<std::string, Value> universe = [] {
    std::unordered_map<std::string, Value> u;
    u["None"] = Value(NoneValue{});
    u["True"] = Value(true);
    u["False"] = Value(false);
    u["abs"] = Builtin("abs", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      const Value& x = a.positional[0];
      if (x.Is<mpz_class>()) {
        // GMP's abs may yield an unevaluated expression, so it is stored in an mpz_class before a
        // Value is made from it.
        mpz_class r = abs(x.As<mpz_class>());
        return Value(std::move(r));
      }
      if (x.Is<double>()) return Value(std::fabs(x.As<double>()));
      (void)ev;
      // No return follows, here and in other branches that end in Fail, so the code depends on
      // Fail not coming back.
      Evaluator::Fail(a.pos, lang::Sprintf("abs: got %s, want int or float", TypeName(x)));
    });
    // An empty sequence gives True, since no item was found false. Testing stops at the first
    // false item.
    u["all"] = Builtin("all", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      for (const Value& v : ev.Iterate(a.pos, a.positional[0])) {
        if (!Truth(v)) return Value(false);
      }
      return Value(true);
    });
    // The mirror of all: an empty sequence gives False, and testing stops at the first true item.
    u["any"] = Builtin("any", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      for (const Value& v : ev.Iterate(a.pos, a.positional[0])) {
        if (Truth(v)) return Value(true);
      }
      return Value(false);
    });
    u["bool"] = Builtin("bool", [](Evaluator&, const Function& f, Args& a) {
      Unpack(f, a, 0, 1);
      return Value(!a.positional.empty() && Truth(a.positional[0]));
    });
    // Builds a new dict from another dict or from a sequence of pairs, so the source is left
    // unchanged. The copy is shallow: a list held as a value is shared by both. The arguments are
    // checked by hand because dict takes keywords of whatever name, which Unpack would refuse.
    u["dict"] = Builtin("dict", [](Evaluator& ev, const Function& f, Args& a) {
      if (a.positional.size() > 1) Evaluator::Fail(a.pos, lang::Sprintf("dict: got %d arguments, want at most 1", a.positional.size()));
      (void)f;
      auto d = std::make_shared<DictObject>();
      if (!a.positional.empty()) {
        const Value& src = a.positional[0];
        if (src.Is<DictRef>()) {
          for (const auto& [k, v] : src.As<DictRef>()->entries) ev.DictSet(a.pos, *d, k, v);
        } else {
          for (const Value& pair : ev.Iterate(a.pos, src)) {
            Items kv = ev.Iterate(a.pos, pair);
            if (kv.size() != 2) Evaluator::Fail(a.pos, lang::Sprintf("dict: got %s of length %d, want 2", TypeName(pair), kv.size()));
            ev.DictSet(a.pos, *d, kv[0], kv[1]);
          }
        }
      }
      // Keywords go in after the positional source, so dict([("a", 1)], a=2) sets "a" to 1 and
      // then to 2.
      for (const auto& [name, v] : a.named) ev.DictSet(a.pos, *d, Value(name), v);
      return Value(DictRef(std::move(d)));
    });
    u["enumerate"] = Builtin("enumerate", [](Evaluator& ev, const Function& f, Args& a) {
      Unpacked un = Unpack(f, a, 1, 2, {"start"});
      const Value* start_v = a.positional.size() > 1 ? &a.positional[1] : un.named[0];
      // The counter is a big integer and cannot overflow. With start 5, ["a", "b"] becomes [(5,
      // "a"), (6, "b")].
      mpz_class start = start_v ? IntArg(f, a.pos, *start_v, "start") : mpz_class(0);
      Items out;
      for (Value& v : ev.Iterate(a.pos, a.positional[0])) {
        out.push_back(ev.MakeTuple(a.pos, {Value(start), std::move(v)}));
        ++start;
      }
      return ev.MakeList(a.pos, std::move(out));
    });
    u["float"] = Builtin("float", [](Evaluator&, const Function& f, Args& a) {
      Unpack(f, a, 0, 1);
      if (a.positional.empty()) return Value(0.0);
      const Value& x = a.positional[0];
      // Bools are turned into 1.0 or 0.0 before the general ToFloat path at the end. Strings are
      // likewise parsed here, and what remains is left to ToFloat to accept or refuse.
      if (x.Is<bool>()) return Value(x.As<bool>() ? 1.0 : 0.0);
      if (x.Is<std::string>()) {
        std::string s = x.As<std::string>();
        const std::string lower = lang::ToLowerASCII(s);
        std::string body = lower;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
        // Infinity and NaN are matched by name, ignoring case and after an optional sign, so an
        // infinite result from strtod further down can be taken as overflow. The sign is read from
        // lower because body has lost it.
        if (body == "inf" || body == "infinity") return Value(lower[0] == '-' ? -INFINITY : INFINITY);
        if (body == "nan") return Value(std::nan(""));
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        // strtod stops at the first character it cannot use, so end must have reached the end of
        // the string. It also skips leading white space and reads hex floats such as "0x1p3",
        // which the listed characters rule out.
        bool ok = !s.empty() && end == s.c_str() + s.size() && s.find_first_of(" \t\nxXpP") == std::string::npos;
        if (!ok) Evaluator::Fail(a.pos, lang::Sprintf("float: invalid float literal: %s", s));
        // A literal such as "1e999" has a valid form but exceeds the range of a double, so it gets
        // its own message and does not turn into infinity.
        if (std::isinf(v)) Evaluator::Fail(a.pos, "float: floating-point number too large: " + s);
        return Value(v);
      }
      return Value(ToFloat(a.pos, x, "float"));
    });
    u["int"] = Builtin("int", [](Evaluator&, const Function& f, Args& a) {
      Unpacked un = Unpack(f, a, 0, 2, {"base"});
      if (a.positional.empty()) return Value(mpz_class(0));
      const Value& x = a.positional[0];
      // The base may come by position or by name. It stays null when not given, which is how the
      // non-string case below can tell an explicit base of 10 from the default.
      const Value* base_v = a.positional.size() > 1 ? &a.positional[1] : un.named[0];
      if (x.Is<std::string>()) {
        int64_t base = base_v ? SmallInt(f, a.pos, *base_v, "base") : 10;
        if (base != 0 && (base < 2 || base > 36)) Evaluator::Fail(a.pos, "int: base must be an integer >= 2 && <= 36");
        return ParseInt(f, a.pos, x.As<std::string>(), static_cast<int>(base));
      }
      if (base_v) Evaluator::Fail(a.pos, "int: can't convert non-string with explicit base");
      if (x.Is<bool>()) return Value(mpz_class(x.As<bool>() ? 1 : 0));
      if (x.Is<mpz_class>()) return x;
      // Truncation goes toward zero, so int(-2.7) is -2, whereas floor in the math names gives -3.
      if (x.Is<double>()) return IntFromFloat(f, a.pos, std::trunc(x.As<double>()));
      Evaluator::Fail(a.pos, lang::Sprintf("int: can't convert %s to int", TypeName(x)));
    });
    u["len"] = Builtin("len", [](Evaluator&, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      const Value& x = a.positional[0];
      size_t n = 0;
      // The case numbers are positions of the types inside Value's variant, so changing the order
      // of those types means changing these cases too. A string's length is counted in bytes, so a
      // character that takes two bytes in UTF-8 counts as 2.
      switch (x.v.index()) {
        case 4: n = x.As<std::string>().size(); break;
        case 5: n = x.As<ListRef>()->items.size(); break;
        case 6: n = x.As<TupleRef>()->items.size(); break;
        case 7: n = x.As<DictRef>()->entries.size(); break;
        case 8: n = static_cast<size_t>(x.As<RangeValue>().Len()); break;
        default: Evaluator::Fail(a.pos, lang::Sprintf("len: value of type %s has no len", TypeName(x)));
      }
      return Value(mpz_class(static_cast<unsigned long>(n)));
    });
    u["list"] = Builtin("list", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 0, 1);
      if (a.positional.empty()) return ev.MakeList(a.pos, {});
      return ev.MakeList(a.pos, ev.Iterate(a.pos, a.positional[0]));
    });
    u["tuple"] = Builtin("tuple", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 0, 1);
      if (a.positional.empty()) return ev.MakeTuple(a.pos, {});
      return ev.MakeTuple(a.pos, ev.Iterate(a.pos, a.positional[0]));
    });
    u["max"] = Builtin("max", [](Evaluator& ev, const Function& f, Args& a) { return MinMax(ev, f, a, true); });
    u["min"] = Builtin("min", [](Evaluator& ev, const Function& f, Args& a) { return MinMax(ev, f, a, false); });
    u["range"] = Builtin("range", [](Evaluator&, const Function& f, Args& a) {
      Unpack(f, a, 1, 3);
      // The result is just the three numbers and no list is built, so a long range costs no more
      // to create than a short one. With one argument only stop is set, and start and step keep
      // the defaults of RangeValue.
      RangeValue r;
      if (a.positional.size() == 1) {
        r.stop = SmallInt(f, a.pos, a.positional[0], "stop");
      } else {
        r.start = SmallInt(f, a.pos, a.positional[0], "start");
        r.stop = SmallInt(f, a.pos, a.positional[1], "stop");
        if (a.positional.size() == 3) r.step = SmallInt(f, a.pos, a.positional[2], "step");
      }
      // A zero step would not move from start toward stop, so the range would have no end.
      if (r.step == 0) Evaluator::Fail(a.pos, "range: step argument must not be zero");
      constexpr int64_t kBound = int64_t{1} << 62;
      if (std::llabs(r.start) > kBound || std::llabs(r.stop) > kBound || std::llabs(r.step) > kBound) {
        Evaluator::Fail(a.pos, "range: value out of range");
      }
      return Value(r);
    });
    u["repr"] = Builtin("repr", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      return Value(ev.Repr(a.pos, a.positional[0]));
    });
    u["str"] = Builtin("str", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      return Value(ev.Str(a.pos, a.positional[0]));
    });
    u["type"] = Builtin("type", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      return ev.MakeString(a.pos, TypeName(a.positional[0]));
    });
    u["reversed"] = Builtin("reversed", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 1, 1);
      // The items are held in a local list, so reversing them leaves the argument's own order
      // alone.
      Items items = ev.Iterate(a.pos, a.positional[0]);
      std::reverse(items.begin(), items.end());
      return ev.MakeList(a.pos, std::move(items));
    });
    // Pairs each key with the position of its item, sorts the pairs and then picks the items by
    // position. The key function therefore runs once for each item, in input order, and not once
    // for each comparison.
    u["sorted"] = Builtin("sorted", [](Evaluator& ev, const Function& f, Args& a) {
      Unpacked un = Unpack(f, a, 1, 1, {"key", "reverse"});
      Items items = ev.Iterate(a.pos, a.positional[0]);
      std::vector<std::pair<Value, size_t>> keyed;
      for (size_t k = 0; k < items.size(); ++k) {
        if (un.named[0] && !un.named[0]->Is<NoneValue>()) {
          Args ka;
          ka.positional.push_back(items[k]);
          keyed.emplace_back(ev.Call(a.pos, *un.named[0], ka), k);
        } else {
          keyed.emplace_back(items[k], k);
        }
      }
      bool reverse = un.named[1] && Truth(*un.named[1]);
      int64_t n = static_cast<int64_t>(items.size());
      // Reports the cost of the sort before it starts, as n times the bit length of n. For 1000
      // items, 1000 | 1 is 1001, which has 10 bits, so 10000 steps are counted. The | 1 is there
      // because __builtin_clzll is undefined for zero.
      ev.Step(a.pos, n * (64 - __builtin_clzll(static_cast<unsigned long long>(n) | 1)));
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        // Reverse swaps the operands instead of turning the finished list round, which keeps equal
        // keys in input order. For ["bb", "a", "cc"] by length, reversed, the keys are 2, 1, 2 and
        // the result is "bb", "cc", "a".
        return reverse ? ev.Less(a.pos, y.first, x.first) : ev.Less(a.pos, x.first, y.first);
      });
      Items out;
      for (const auto& [key, k] : keyed) out.push_back(items[k]);
      return ev.MakeList(a.pos, std::move(out));
    });
    u["zip"] = Builtin("zip", [](Evaluator& ev, const Function& f, Args& a) {
      Unpack(f, a, 0, SIZE_MAX);
      std::vector<Items> seqs;
      // Starts at the largest value so that min can bring it down to the shortest sequence. Items
      // beyond that length are dropped: [1, 2, 3] with ["a", "b"] gives two tuples.
      size_t n = SIZE_MAX;
      for (const Value& v : a.positional) {
        seqs.push_back(ev.Iterate(a.pos, v));
        n = std::min(n, seqs.back().size());
      }
      // Without arguments n would still be SIZE_MAX and the loop below would add empty tuples
      // nearly without end.
      if (seqs.empty()) n = 0;
      Items out;
      for (size_t k = 0; k < n; ++k) {
        Items row;
        for (const Items& s : seqs) row.push_back(s[k]);
        out.push_back(ev.MakeTuple(a.pos, std::move(row)));
      }
      return ev.MakeList(a.pos, std::move(out));
    });
    return u;
  }();
  return universe;
}

// Built once, like Universe. Only ceil and floor give ints here; the other functions return
// floats.
const std::unordered_map<std::string, Value>& MathNames() {
  static const std::unordered_map<std::string, Value> names = [] {
    std::unordered_map<std::string, Value> m;
    m["e"] = Value(std::numbers::e);
    m["pi"] = Value(std::numbers::pi);
    m["ceil"] = Rounding("ceil", [](double x) { return std::ceil(x); });
    m["floor"] = Rounding("floor", [](double x) { return std::floor(x); });
    // Halves go away from zero and the result stays a float: 2.5 gives 3.0 and -2.5 gives -3.0.
    m["round"] = Unary("round", [](double x) { return std::round(x); });
    m["fabs"] = Unary("fabs", [](double x) { return std::fabs(x); });
    m["exp"] = Unary("exp", [](double x) { return std::exp(x); });
    m["sqrt"] = Unary("sqrt", [](double x) { return std::sqrt(x); });
    m["acos"] = Unary("acos", [](double x) { return std::acos(x); });
    m["asin"] = Unary("asin", [](double x) { return std::asin(x); });
    m["atan"] = Unary("atan", [](double x) { return std::atan(x); });
    m["cos"] = Unary("cos", [](double x) { return std::cos(x); });
    m["sin"] = Unary("sin", [](double x) { return std::sin(x); });
    m["tan"] = Unary("tan", [](double x) { return std::tan(x); });
    m["acosh"] = Unary("acosh", [](double x) { return std::acosh(x); });
    m["asinh"] = Unary("asinh", [](double x) { return std::asinh(x); });
    m["atanh"] = Unary("atanh", [](double x) { return std::atanh(x); });
    m["cosh"] = Unary("cosh", [](double x) { return std::cosh(x); });
    m["sinh"] = Unary("sinh", [](double x) { return std::sinh(x); });
    m["tanh"] = Unary("tanh", [](double x) { return std::tanh(x); });
    m["gamma"] = Unary("gamma", [](double x) { return std::tgamma(x); });
    m["degrees"] = Unary("degrees", [](double x) { return x * 180 / std::numbers::pi; });
    m["radians"] = Unary("radians", [](double x) { return x * std::numbers::pi / 180; });
    m["copysign"] = BinaryMath("copysign", [](double x, double y) { return std::copysign(x, y); });
    // fmod keeps the sign of x, so mod(-5, 3) is -2.0. The remainder entry below uses the nearest
    // multiple of y instead: for 5 and 3 that is 6, which gives -1.0 where mod gives 2.0.
    m["mod"] = BinaryMath("mod", [](double x, double y) { return std::fmod(x, y); });
    m["pow"] = BinaryMath("pow", [](double x, double y) { return std::pow(x, y); });
    m["remainder"] = BinaryMath("remainder", [](double x, double y) { return std::remainder(x, y); });
    m["atan2"] = BinaryMath("atan2", [](double x, double y) { return std::atan2(x, y); });
    m["hypot"] = BinaryMath("hypot", [](double x, double y) { return std::hypot(x, y); });
    m["log"] = Builtin("log", [](Evaluator&, const Function& f, Args& a) {
      Unpacked un = Unpack(f, a, 1, 2, {"base"});
      double x = ToFloat(a.pos, a.positional[0], "log");
      const Value* base = a.positional.size() > 1 ? &a.positional[1] : un.named[0];
      if (!base) return Value(std::log(x));
      double b = ToFloat(a.pos, *base, "log");
      // The logarithm of 1 is 0, so a base of 1 would divide by zero in the change of base below.
      // Without a base the natural logarithm has already been returned.
      if (b == 1) Evaluator::Fail(a.pos, "log: division by zero");
      return Value(std::log(x) / std::log(b));
    });
    return m;
  }();
  return names;
}

namespace {

using MethodImpl = std::function<Value(Evaluator&, const Function&, const Value& self, Args&)>;

// Treats chars as a set of bytes, not as a prefix or suffix: stripping "xy" from "yxhixy" leaves
// "hi". The right-hand scan stops at b, so text made up wholly of stripped bytes gives an empty
// string. Empty chars selects white space.
std::string Strip(const std::string& s, const std::string& chars, bool left, bool right) {
  size_t b = 0, e = s.size();
  auto strip = [&](char c) {
    return chars.empty() ? (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
                         : chars.find(c) != std::string::npos;
  };
  if (left) {
    while (b < e && strip(s[b])) ++b;
  }
  if (right) {
    while (e > b && strip(s[e - 1])) --e;
  }
  return s.substr(b, e - b);
}

const std::unordered_map<std::string, MethodImpl>& StringMethods() {
  static const std::unordered_map<std::string, MethodImpl> methods = [] {
    std::unordered_map<std::string, MethodImpl> m;
    // Also checks the argument count, so the three strip methods do not call Unpack themselves. A
    // missing argument and None both give the empty string that Strip takes as white space.
    auto chars_arg = [](const Function& f, Args& a) -> std::string {
      Unpack(f, a, 0, 1);
      if (a.positional.empty() || a.positional[0].Is<NoneValue>()) return "";
      return StringArg(f, a.pos, a.positional[0], "chars");
    };
    m["strip"] = [chars_arg](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      return ev.MakeString(a.pos, Strip(s.As<std::string>(), chars_arg(f, a), true, true));
    };
    m["lstrip"] = [chars_arg](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      return ev.MakeString(a.pos, Strip(s.As<std::string>(), chars_arg(f, a), true, false));
    };
    m["rstrip"] = [chars_arg](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      return ev.MakeString(a.pos, Strip(s.As<std::string>(), chars_arg(f, a), false, true));
    };
    auto mapped = [](int (*fn)(int)) {
      return [fn](Evaluator& ev, const Function& f, const Value& s, Args& a) {
        Unpack(f, a, 0, 0);
        std::string out = s.As<std::string>();
        // The cast to unsigned char is needed because the C character functions are undefined for
        // negative values, which bytes above 127 have where char is signed. Mapping goes byte by
        // byte, so the length does not change.
        for (char& c : out) c = static_cast<char>(fn(static_cast<unsigned char>(c)));
        return ev.MakeString(a.pos, std::move(out));
      };
    };
    m["upper"] = mapped(&toupper);
    m["lower"] = mapped(&tolower);
    auto test = [](int (*fn)(int)) {
      return [fn](Evaluator&, const Function& f, const Value& s, Args& a) {
        Unpack(f, a, 0, 0);
        const std::string& str = s.As<std::string>();
        // An empty string fails these tests, because there is no byte that could satisfy them.
        bool ok = !str.empty();
        for (char c : str) ok = ok && fn(static_cast<unsigned char>(c));
        return Value(ok);
      };
    };
    m["isalpha"] = test(&isalpha);
    m["isdigit"] = test(&isdigit);
    m["isalnum"] = test(&isalnum);
    m["isspace"] = test(&isspace);
    m["capitalize"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 0, 0);
      std::string out = s.As<std::string>();
      for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<char>(k == 0 ? toupper(static_cast<unsigned char>(out[k]))
                                          : tolower(static_cast<unsigned char>(out[k])));
      }
      return ev.MakeString(a.pos, std::move(out));
    };
    m["title"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 0, 0);
      std::string out = s.As<std::string>();
      bool prev_letter = false;
      for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        // A letter is a capital when the byte before it was not a letter, and lower case
        // otherwise. An apostrophe therefore starts a new word: "it's" becomes "It'S".
        c = static_cast<char>(prev_letter ? tolower(u) : toupper(u));
        prev_letter = isalpha(u) != 0;
      }
      return ev.MakeString(a.pos, std::move(out));
    };
    // The argument is one string or a tuple of strings, and one match is enough: "a.png" ends with
    // one of (".jpg", ".png"). An empty tuple gives False. Elements after the first match are not
    // looked at, so their types go unchecked.
    auto affix = [](bool prefix) {
      return [prefix](Evaluator&, const Function& f, const Value& s, Args& a) {
        Unpack(f, a, 1, 1);
        const std::string& str = s.As<std::string>();
        Items options;
        if (a.positional[0].Is<TupleRef>()) {
          options = a.positional[0].As<TupleRef>()->items;
        } else {
          options.push_back(a.positional[0]);
        }
        for (const Value& o : options) {
          const std::string& x = StringArg(f, a.pos, o, prefix ? "prefix" : "suffix");
          if (prefix ? str.starts_with(x) : str.ends_with(x)) return Value(true);
        }
        return Value(false);
      };
    };
    m["startswith"] = affix(true);
    m["endswith"] = affix(false);
    // Makes find, rfind and index from two switches: reverse searches from the end, and must turns
    // a miss into an error where the others return -1. Positions are byte offsets. An empty sub is
    // found at 0 by find and at the string's length by rfind.
    auto finder = [](bool reverse, bool must) {
      return [reverse, must](Evaluator&, const Function& f, const Value& s, Args& a) {
        Unpack(f, a, 1, 1);
        const std::string& sub = StringArg(f, a.pos, a.positional[0], "sub");
        const std::string& str = s.As<std::string>();
        size_t at = reverse ? str.rfind(sub) : str.find(sub);
        if (at == std::string::npos) {
          if (must) Evaluator::Fail(a.pos, "substring not found");
          return Value(mpz_class(-1));
        }
        return Value(mpz_class(static_cast<unsigned long>(at)));
      };
    };
    m["find"] = finder(false, false);
    m["rfind"] = finder(true, false);
    m["index"] = finder(false, true);
    m["count"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 1, 1);
      const std::string& sub = StringArg(f, a.pos, a.positional[0], "sub");
      const std::string& str = s.As<std::string>();
      ev.Step(a.pos, static_cast<int64_t>(str.size()));
      // An empty pattern fits before each byte and at the end, so "abc" counts 4. It has to be
      // handled here, as the loop below would find it at the same place for ever.
      if (sub.empty()) return Value(mpz_class(static_cast<unsigned long>(str.size() + 1)));
      unsigned long n = 0;
      // The search resumes after the whole match, so overlaps are not counted: "aa" in "aaaa" is
      // found at 0 and 2, which gives 2.
      for (size_t at = str.find(sub); at != std::string::npos; at = str.find(sub, at + sub.size())) ++n;
      return Value(mpz_class(n));
    };
    m["replace"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 2, 3);
      const std::string& old = StringArg(f, a.pos, a.positional[0], "old");
      const std::string& repl = StringArg(f, a.pos, a.positional[1], "new");
      // A negative count, which is also the default, means no limit.
      int64_t limit = a.positional.size() > 2 ? SmallInt(f, a.pos, a.positional[2], "count") : -1;
      const std::string& str = s.As<std::string>();
      ev.Step(a.pos, static_cast<int64_t>(str.size()));
      std::string out;
      int64_t done = 0;
      if (old.empty()) {
        // An empty pattern matches before every byte and at the end.
        size_t k = 0;
        // With repl "-", "ab" becomes "-a-b-": two rounds add repl and a byte, and the third, with
        // k equal to the size, adds repl alone. With a limit of 1 the loop ends after "-a" and the
        // line below it appends the rest, giving "-ab".
        for (; k <= str.size() && (limit < 0 || done < limit); ++k, ++done) {
          ev.Alloc(a.pos, static_cast<int64_t>(repl.size()));
          out += repl;
          if (k < str.size()) out += str[k];
        }
        if (k < str.size()) out += str.substr(k);
      } else {
        size_t at = 0;
        // The limit is tested before the search, so no further search is made once it is reached.
        // "aaaa" with "a", "b" and a limit of 2 becomes "bb", and the untouched tail from at
        // onward makes it "bbaa".
        for (size_t next; (limit < 0 || done < limit) && (next = str.find(old, at)) != std::string::npos; ++done) {
          ev.Alloc(a.pos, static_cast<int64_t>(repl.size()));
          out += str.substr(at, next - at);
          out += repl;
          at = next + old.size();
        }
        out += str.substr(at);
      }
      return ev.MakeString(a.pos, std::move(out));
    };
    m["split"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 0, 2);
      const std::string& str = s.As<std::string>();
      int64_t max = a.positional.size() > 1 ? SmallInt(f, a.pos, a.positional[1], "maxsplit") : -1;
      ev.Step(a.pos, static_cast<int64_t>(str.size()));
      Items out;
      // Without a separator, runs of white space divide the words and no empty items appear: "  a
      // b " gives "a" and "b", and an empty string gives an empty list.
      if (a.positional.empty() || a.positional[0].Is<NoneValue>()) {
        size_t k = 0;
        while (k < str.size()) {
          while (k < str.size() && isspace(static_cast<unsigned char>(str[k]))) ++k;
          if (k == str.size()) break;
          // After max words the rest becomes one last item, with its inner spacing kept and white
          // space trimmed at the end. For "a b  c " with max 1 the items are "a" and "b  c".
          if (max >= 0 && static_cast<int64_t>(out.size()) == max) {
            out.push_back(ev.MakeString(a.pos, Strip(str.substr(k), "", false, true)));
            break;
          }
          size_t e = k;
          while (e < str.size() && !isspace(static_cast<unsigned char>(str[e]))) ++e;
          out.push_back(ev.MakeString(a.pos, str.substr(k, e - k)));
          k = e;
        }
      } else {
        const std::string& sep = StringArg(f, a.pos, a.positional[0], "sep");
        // An empty separator would match at k without moving it forward, and the loop below would
        // not end.
        if (sep.empty()) Evaluator::Fail(a.pos, "split: empty separator");
        size_t k = 0;
        while (true) {
          size_t at = str.find(sep, k);
          // The last piece is added even when it is empty, so "a," split at "," gives "a" and "",
          // and an empty string gives one empty item. On reaching max the rest is kept whole:
          // "a,b,c" with max 1 gives "a" and "b,c".
          if (at == std::string::npos || (max >= 0 && static_cast<int64_t>(out.size()) == max)) {
            out.push_back(ev.MakeString(a.pos, str.substr(k)));
            break;
          }
          out.push_back(ev.MakeString(a.pos, str.substr(k, at - k)));
          k = at + sep.size();
        }
      }
      return ev.MakeList(a.pos, std::move(out));
    };
    m["join"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 1, 1);
      std::string out;
      bool first = true;
      for (const Value& v : ev.Iterate(a.pos, a.positional[0])) {
        if (!v.Is<std::string>()) Evaluator::Fail(a.pos, lang::Sprintf("join: in list, want string, got %s", TypeName(v)));
        // The separator goes before each item but the first, so one item comes out unchanged and
        // an empty sequence gives an empty string.
        if (!first) out += s.As<std::string>();
        first = false;
        out += v.As<std::string>();
        ev.Alloc(a.pos, static_cast<int64_t>(v.As<std::string>().size() + s.As<std::string>().size()));
      }
      return Value(std::move(out));
    };
    m["elems"] = [](Evaluator& ev, const Function& f, const Value& s, Args& a) {
      Unpack(f, a, 0, 0);
      Items out;
      // Splits by byte, in line with len and find, so a character of several bytes in UTF-8 is
      // spread over as many strings.
      for (char c : s.As<std::string>()) out.push_back(ev.MakeString(a.pos, std::string(1, c)));
      return ev.MakeList(a.pos, std::move(out));
    };
    return m;
  }();
  return methods;
}

const std::unordered_map<std::string, MethodImpl>& DictMethods() {
  static const std::unordered_map<std::string, MethodImpl> methods = [] {
    std::unordered_map<std::string, MethodImpl> m;
    m["get"] = [](Evaluator& ev, const Function& f, const Value& d, Args& a) {
      Unpack(f, a, 1, 2);
      const Value* v = ev.DictGet(a.pos, *d.As<DictRef>(), a.positional[0]);
      // DictGet signals a missing key with a null pointer. A key that is stored with the value
      // None is therefore found, and None is returned, not the default.
      if (v) return *v;
      return a.positional.size() > 1 ? a.positional[1] : Value(NoneValue{});
    };
    m["keys"] = [](Evaluator& ev, const Function& f, const Value& d, Args& a) {
      Unpack(f, a, 0, 0);
      // Relies on Iterate giving the keys of a dict, as a for loop over one does. The result is a
      // new list, separate from the dict.
      return ev.MakeList(a.pos, ev.Iterate(a.pos, d));
    };
    m["values"] = [](Evaluator& ev, const Function& f, const Value& d, Args& a) {
      Unpack(f, a, 0, 0);
      Items out;
      for (const auto& e : d.As<DictRef>()->entries) out.push_back(e.second);
      return ev.MakeList(a.pos, std::move(out));
    };
    m["items"] = [](Evaluator& ev, const Function& f, const Value& d, Args& a) {
      Unpack(f, a, 0, 0);
      Items out;
      // The tuples follow the order of entries, as values does, so the two results line up by
      // position.
      for (const auto& e : d.As<DictRef>()->entries) out.push_back(ev.MakeTuple(a.pos, {e.first, e.second}));
      return ev.MakeList(a.pos, std::move(out));
    };
    return m;
  }();
  return methods;
}

const std::unordered_map<std::string, MethodImpl>& ListMethods() {
  static const std::unordered_map<std::string, MethodImpl> methods = [] {
    std::unordered_map<std::string, MethodImpl> m;
    m["index"] = [](Evaluator& ev, const Function& f, const Value& l, Args& a) {
      Unpack(f, a, 1, 1);
      const Items& items = l.As<ListRef>()->items;
      for (size_t k = 0; k < items.size(); ++k) {
        // The search is linear and counts one step for each comparison, so a long list is paid for
        // only as far as it is read. The first equal item wins, and a miss is an error, not -1.
        ev.Step(a.pos);
        if (Equal(items[k], a.positional[0])) return Value(mpz_class(static_cast<unsigned long>(k)));
      }
      Evaluator::Fail(a.pos, "index: value not in list");
    };
    return m;
  }();
  return methods;
}

}  // namespace

// Looks up name in the table for the receiver's type and binds it to the receiver. Null is
// returned both for a type without methods and for an unknown name, so the caller has to check
// before using the result. Each successful lookup makes a new Function.
FuncRef Method(const Value& receiver, const std::string& name) {
  const std::unordered_map<std::string, MethodImpl>* table = nullptr;
  if (receiver.Is<std::string>()) table = &StringMethods();
  if (receiver.Is<DictRef>()) table = &DictMethods();
  if (receiver.Is<ListRef>()) table = &ListMethods();
  if (!table) return nullptr;
  auto it = table->find(name);
  if (it == table->end()) return nullptr;
  auto f = std::make_shared<Function>();
  f->name = name;
  // The bound method holds its own Value, so it can be stored and called after the caller's
  // reference is gone. For a list or dict that Value holds the ref, not a copy of the items.
  f->receiver = std::make_shared<const Value>(receiver);
  MethodImpl impl = it->second;
  // Adapts the four-argument method to the form that built-ins have. The receiver is read from the
  // Function passed at call time. Capturing f here instead would make the function own itself, and
  // it would not be freed.
  f->impl = [impl](Evaluator& ev, const Function& fn, Args& a) { return impl(ev, fn, *fn.receiver, a); };
  return f;
}

}  // namespace quillmesh::tools::internal::starlark
