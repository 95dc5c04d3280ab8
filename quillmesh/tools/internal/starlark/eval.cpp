// The tree walker: names, operators, indexing, slicing, comprehensions and
// the printed form of values, with every step and every produced byte
// charged against the limits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/core/lang/format.h"
#include "quillmesh/tools/internal/starlark/starlark.h"
#include "quillmesh/tools/internal/starlark/value.h"

namespace quillmesh::tools::internal::starlark {

using syntax::Kind;
using syntax::Node;
using syntax::Pos;

namespace {

// A flat price per element rather than its real size. A new dict entry pays it twice, once for the
// key and once for the value.
constexpr int64_t kItemBytes = 16;  // what one element of a list, tuple or dict is charged

// Gives predeclared_ a real, empty map to point to, so Lookup can search it without a null test.
// It is static because the evaluator keeps its address.
const std::unordered_map<std::string, Value>& NoNames() {
  static const std::unordered_map<std::string, Value> none;
  return none;
}

// GMP answers for the platform's long, so the name holds where long is 64 bits wide. get_si and
// the casts to long elsewhere rest on the same width.
bool FitsInt64(const mpz_class& i) { return mpz_fits_slong_p(i.get_mpz_t()) != 0; }

}  // namespace

// Counts the elements without walking them. For start 0, stop 10, step 3 it is (10 - 0 - 1) / 3 +
// 1 = 4, for 0, 3, 6 and 9. Subtracting one first keeps an exact multiple from counting the
// excluded stop. A step that leads away from stop, or a zero step, gives 0.
int64_t RangeValue::Len() const {
  if (step > 0 && start < stop) return (stop - start - 1) / step + 1;
  if (step < 0 && start > stop) return (start - stop - 1) / (-step) + 1;
  return 0;
}

// The case numbers are the positions of the alternatives in the variant inside Value. Truth,
// Equal, HashKey, Less, Iterate, Index, Slice and AppendRepr switch on the same numbers, so
// reordering the variant means changing them together.
const char* TypeName(const Value& v) {
  switch (v.v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "string";
    case 5: return "list";
    case 6: return "tuple";
    case 7: return "dict";
    case 8: return "range";
    default: return "builtin_function_or_method";
  }
}

// A bool is not a number here: True + 1 is an unknown operation and True == 1 is false.
bool IsNumber(const Value& v) { return v.Is<mpz_class>() || v.Is<double>(); }

bool Truth(const Value& v) {
  switch (v.v.index()) {
    case 0: return false;
    case 1: return v.As<bool>();
    case 2: return sgn(v.As<mpz_class>()) != 0;
    case 3: return v.As<double>() != 0;
    case 4: return !v.As<std::string>().empty();
    case 5: return !v.As<ListRef>()->items.empty();
    case 6: return !v.As<TupleRef>()->items.empty();
    case 7: return !v.As<DictRef>()->entries.empty();
    case 8: return v.As<RangeValue>().Len() > 0;
    default: return true;
  }
}

// The caller's `what` starts the type error, so the message names the operation that wanted a
// number.
double ToFloat(Pos pos, const Value& v, const char* what) {
  if (v.Is<double>()) return v.As<double>();
  if (v.Is<mpz_class>()) {
    const mpz_class& i = v.As<mpz_class>();
    // The largest finite double lies just below 2^1024, so an int of 1025 bits or more has no
    // finite float. get_d truncates, so the largest 1024-bit int still becomes a finite value.
    if (mpz_sizeinbase(i.get_mpz_t(), 2) > 1024) Evaluator::Fail(pos, "int too large to convert to float");
    return i.get_d();
  }
  Evaluator::Fail(pos, lang::Sprintf("%s: got %s, want float or int", what, TypeName(v)));
}

namespace {

// Compares an int with a float exactly: -1, 0, 1; 2 when the float is NaN.
int CompareIntFloat(const mpz_class& i, double f) {
  // mpz_cmp_d has no defined result for NaN, so this test has to come first. The 2 matches none of
  // the callers' tests for -1, 0 or 1, which makes NaN unequal and unordered.
  if (std::isnan(f)) return 2;
  if (std::isinf(f)) return f > 0 ? -1 : 1;
  // GMP compares without rounding the int. 2^53 + 1 against the float 2^53 gives 1, where
  // converting the int to double first would make them equal. The next line reduces the sign to
  // exactly -1, 0 or 1, since Less tests for those values.
  int c = mpz_cmp_d(i.get_mpz_t(), f);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool SequenceEqual(const Items& a, const Items& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (!Equal(a[k], b[k])) return false;
  }
  return true;
}

}  // namespace

// Values of different types are simply unequal and raise no error, except that an int and a float
// are compared by value. The mixed cases have to come before the index test, which would otherwise
// call 1 and 1.0 different.
bool Equal(const Value& a, const Value& b) {
  if (a.Is<mpz_class>() && b.Is<double>()) return CompareIntFloat(a.As<mpz_class>(), b.As<double>()) == 0;
  if (a.Is<double>() && b.Is<mpz_class>()) return CompareIntFloat(b.As<mpz_class>(), a.As<double>()) == 0;
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    case 0: return true;
    case 1: return a.As<bool>() == b.As<bool>();
    case 2: return a.As<mpz_class>() == b.As<mpz_class>();
    case 3: return a.As<double>() == b.As<double>();
    case 4: return a.As<std::string>() == b.As<std::string>();
    case 5: return SequenceEqual(a.As<ListRef>()->items, b.As<ListRef>()->items);
    case 6: return SequenceEqual(a.As<TupleRef>()->items, b.As<TupleRef>()->items);
    case 7: {
      const DictObject& x = *a.As<DictRef>();
      const DictObject& y = *b.As<DictRef>();
      if (x.entries.size() != y.entries.size()) return false;
      for (const auto& [key, value] : x.entries) {
        // Entries are matched by key, so insertion order does not affect equality. With equal
        // sizes, finding the keys of x in y is enough. The empty position is never reported,
        // because a key already stored in a dict has been hashed once without failing.
        auto it = y.index.find(HashKey({}, key));
        if (it == y.index.end() || !Equal(value, y.entries[it->second].second)) return false;
      }
      return true;
    }
    // Ranges are equal when they yield the same elements, whatever their bounds. range(0, 10, 3)
    // equals range(0, 12, 3), as both give 0, 3, 6, 9. With one element the step has no effect, so
    // it is ignored.
    case 8: {
      const RangeValue& x = a.As<RangeValue>();
      const RangeValue& y = b.As<RangeValue>();
      int64_t n = x.Len();
      if (n != y.Len()) return false;
      if (n == 0) return true;
      if (x.start != y.start) return false;
      return n == 1 || x.step == y.step;
    }
    default: return a.As<FuncRef>() == b.As<FuncRef>();
  }
}

// Builds the text under which a dict indexes a key. The leading letter keeps types apart: the
// string "1" becomes S1, the int 1 becomes I1 and True becomes B1. It has to agree with Equal, or
// a dict would hold equal keys twice. Lists, dicts and ranges fail as unhashable.
std::string HashKey(Pos pos, const Value& v) {
  switch (v.v.index()) {
    case 0: return "N";
    case 1: return v.As<bool>() ? "B1" : "B0";
    case 2: return "I" + v.As<mpz_class>().get_str(16);
    case 3: {
      double f = v.As<double>();
      // Equal numbers are one key: 1.0 and 1 are the same entry.
      if (std::isfinite(f) && f == std::trunc(f)) return "I" + mpz_class(f).get_str(16);
      return lang::Sprintf("F%x", f);
    }
    case 4: return "S" + v.As<std::string>();
    case 6: {
      std::string key = "T";
      for (const Value& item : v.As<TupleRef>()->items) {
        std::string k = HashKey(pos, item);
        // The length before each part marks where it ends. (1, "a") becomes T2:I12:Sa. Without
        // lengths, ("a", "b") and ("aSb",) would both read TSaSb and share an entry. A list inside
        // the tuple still fails, through the recursive call.
        key += std::to_string(k.size()) + ":" + k;
      }
      return key;
    }
    // Functions are keyed by address, matching Equal, which compares the references and not the
    // names.
    case 9: return "P" + std::to_string(reinterpret_cast<uintptr_t>(v.As<FuncRef>().get()));
    default: Evaluator::Fail(pos, lang::Sprintf("unhashable type: %s", TypeName(v)));
  }
}

std::string FormatFloatValue(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "+inf" : "-inf";
  std::string s = lang::FormatFloat(f, 'g', -1, 64);
  // Keeps a whole float distinct from an int in print: 2.0 comes back as "2" and becomes "2.0".
  // Text with an exponent already reads as a float and is left as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

Evaluator::Evaluator(Globals globals, const Limits& limits)
    : limits_(limits), predeclared_(globals == Globals::kMath ? &MathNames() : &NoNames()) {}

// The total is raised before the test, so using exactly max_steps passes and one more fails. Bulk
// work passes its element count as n, so a long copy costs as much as a long loop.
void Evaluator::Step(Pos pos, int64_t n) {
  steps_ += n;
  if (steps_ > limits_.max_steps) Fail(pos, lang::Sprintf("exceeded the limit of %d steps", limits_.max_steps));
}

void Evaluator::Alloc(Pos pos, int64_t bytes) {
  // Comparing with what is left, instead of adding first, avoids overflowing the sum. With a limit
  // of 100 and 90 used, 10 passes and 11 fails. A negative size fails too, and Arith passes -1 on
  // purpose to raise this error.
  if (bytes < 0 || bytes > limits_.max_bytes - bytes_) {
    Fail(pos, lang::Sprintf("exceeded the limit of %d bytes of strings and lists", limits_.max_bytes));
  }
  // The total only grows. It measures the bytes produced during the evaluation, not those still
  // held, so dropping a temporary value gives nothing back.
  bytes_ += bytes;
}

// Ints of up to 64 bits are free. Beyond that the charge is their size in bytes, so an 80-bit int
// costs 10.
void Evaluator::AllocInt(Pos pos, const mpz_class& i) {
  size_t bits = mpz_sizeinbase(i.get_mpz_t(), 2);
  if (bits > 64) Alloc(pos, static_cast<int64_t>(bits / 8));
}

// Charges for the slots only, 48 bytes for three elements. The elements paid their own charges
// when they were made. A list that was already charged while being built must not go through here,
// or it would pay twice.
Value Evaluator::MakeList(Pos pos, Items items) {
  Alloc(pos, static_cast<int64_t>(items.size()) * kItemBytes);
  auto l = std::make_shared<ListObject>();
  l->items = std::move(items);
  return Value(ListRef(std::move(l)));
}

Value Evaluator::MakeTuple(Pos pos, Items items) {
  Alloc(pos, static_cast<int64_t>(items.size()) * kItemBytes);
  auto t = std::make_shared<TupleObject>();
  t->items = std::move(items);
  return Value(TupleRef(std::move(t)));
}

Value Evaluator::MakeString(Pos pos, std::string s) {
  Alloc(pos, static_cast<int64_t>(s.size()));
  return Value(std::move(s));
}

// Replacing a value keeps the entry's place and its first key, and costs nothing. After key 1,
// setting 1.0 changes the value but the dict still prints 1.
void Evaluator::DictSet(Pos pos, DictObject& d, Value key, Value value) {
  std::string h = HashKey(pos, key);
  auto it = d.index.find(h);
  if (it != d.index.end()) {
    d.entries[it->second].second = std::move(value);
    return;
  }
  // A new entry pays for two items plus its key text. The key "ab" is indexed as Sab, so it costs
  // 32 + 3 = 35 bytes.
  Alloc(pos, 2 * kItemBytes + static_cast<int64_t>(h.size()));
  // The index stores a position in entries, so the size has to be read before the entry is
  // appended. Removing or reordering entries would leave the stored positions pointing at the
  // wrong ones.
  d.index.emplace(std::move(h), d.entries.size());
  d.entries.emplace_back(std::move(key), std::move(value));
}

// Returns null for a missing key, but fails for an unhashable one. The pointer leads into the
// dict's own entries, so use it before the next DictSet on that dict.
const Value* Evaluator::DictGet(Pos pos, const DictObject& d, const Value& key) {
  auto it = d.index.find(HashKey(pos, key));
  return it == d.index.end() ? nullptr : &d.entries[it->second].second;
}

const Value* Evaluator::Lookup(const std::string& name) const {
  // The search runs from the newest local back, so an inner comprehension variable hides an outer
  // one of the same name. Locals in turn hide the predeclared names, and those hide the universal
  // ones.
  for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  if (auto it = predeclared_->find(name); it != predeclared_->end()) return &it->second;
  if (auto it = Universe().find(name); it != Universe().end()) return &it->second;
  return nullptr;
}

// ---- resolution ---------------------------------------------------------------------

void Evaluator::Resolve(const Node& n) {
  switch (n.kind) {
    case Kind::kIdent:
      if (!Lookup(n.text)) Fail(n.pos, "undefined: " + n.text);
      return;
    case Kind::kListComp:
    case Kind::kDictComp: {
      size_t depth = locals_.size();
      ResolveComp(n, 0);
      locals_.resize(depth);
      return;
    }
    default:
      for (const auto& k : n.kids) {
        // A child may be null, as with the omitted bounds of a slice.
        if (k) Resolve(*k);
      }
  }
}

// Handles the clauses from left to right and the body last, the same order of scopes as
// Comprehension. The two have to stay in step, or a name accepted here could be missing at
// evaluation.
void Evaluator::ResolveComp(const Node& n, size_t clause) {
  if (clause == n.clauses.size()) {
    for (const auto& k : n.kids) Resolve(*k);
    return;
  }
  const syntax::Clause& c = n.clauses[clause];
  // The source is checked before this clause's variables exist, so in [x for x in x] the last x is
  // undefined unless an outer scope supplies it.
  Resolve(*c.expr);
  if (c.is_for) {
    for (const std::string& var : c.vars) locals_.emplace_back(var, Value());
  }
  ResolveComp(n, clause + 1);
}

// ---- evaluation ---------------------------------------------------------------------

Value Evaluator::Eval(const Node& n) {
  // The step is charged before the node does its work, so the limit also bounds deep or repeated
  // evaluation of cheap nodes.
  Step(n.pos);
  switch (n.kind) {
    case Kind::kIdent: {
      const Value* v = Lookup(n.text);
      if (!v) Fail(n.pos, "undefined: " + n.text);
      return *v;
    }
    case Kind::kInt:
      AllocInt(n.pos, n.int_value);
      return Value(n.int_value);
    case Kind::kFloat: return Value(n.float_value);
    case Kind::kString: return MakeString(n.pos, n.text);
    case Kind::kParen: return Eval(*n.kids[0]);
    case Kind::kList:
    case Kind::kTuple: {
      Items items;
      items.reserve(n.kids.size());
      // Elements are evaluated from left to right, which decides which error is reported when
      // several would fail.
      for (const auto& k : n.kids) items.push_back(Eval(*k));
      return n.kind == Kind::kList ? MakeList(n.pos, std::move(items)) : MakeTuple(n.pos, std::move(items));
    }
    case Kind::kDict: {
      auto d = std::make_shared<DictObject>();
      // Keys sit at even places among the children and their values right after them.
      for (size_t k = 0; k + 1 < n.kids.size(); k += 2) {
        Value key = Eval(*n.kids[k]);
        Value value = Eval(*n.kids[k + 1]);
        // A literal rejects a repeated key, where DictSet alone would overwrite it. {1: "a", 1.0:
        // "b"} fails, since both keys hash to I1. A dict comprehension has no such test, so there
        // the later value wins.
        if (DictGet(n.kids[k]->pos, *d, key)) {
          Fail(n.kids[k]->pos, "duplicate key: " + Repr(n.kids[k]->pos, key));
        }
        DictSet(n.kids[k]->pos, *d, std::move(key), std::move(value));
      }
      return Value(DictRef(std::move(d)));
    }
    case Kind::kUnary: return Unary(n);
    case Kind::kBinary: return Binary(n);
    // The children are stored as value, condition, alternative. The condition runs first and just
    // one of the other two is evaluated.
    case Kind::kCond: return Truth(Eval(*n.kids[1])) ? Eval(*n.kids[0]) : Eval(*n.kids[2]);
    case Kind::kIndex: {
      Value obj = Eval(*n.kids[0]);
      Value index = Eval(*n.kids[1]);
      return Index(n.pos, obj, index);
    }
    case Kind::kSlice: return Slice(n);
    case Kind::kDot: return Attr(n.pos, Eval(*n.kids[0]), n.text);
    case Kind::kCall: {
      Value callee = Eval(*n.kids[0]);
      Args args;
      args.pos = n.pos;
      for (size_t k = 1; k < n.kids.size(); ++k) {
        // Child 0 is the callee, so argument k has its name at k - 1. An empty name marks a
        // positional argument.
        const std::string& name = n.arg_names[k - 1];
        if (name.empty()) {
          args.positional.push_back(Eval(*n.kids[k]));
        } else {
          // A repeated keyword is refused before its value is evaluated.
          for (const auto& [earlier, v] : args.named) {
            if (earlier == name) Fail(n.kids[k]->pos, "keyword argument \"" + name + "\" is repeated");
          }
          args.named.emplace_back(name, Eval(*n.kids[k]));
        }
      }
      return Call(n.pos, callee, args);
    }
    case Kind::kListComp: {
      Items items;
      size_t depth = locals_.size();
      Comprehension(n, 0, [&] {
        items.push_back(Eval(*n.kids[0]));
        // The slot is paid for as soon as the element exists, so a growing comprehension stops at
        // the limit and not after the whole list is built. That is why the list is made directly
        // below and not by MakeList.
        Alloc(n.pos, kItemBytes);
      });
      locals_.resize(depth);
      auto l = std::make_shared<ListObject>();
      l->items = std::move(items);
      return Value(ListRef(std::move(l)));
    }
    case Kind::kDictComp: {
      auto d = std::make_shared<DictObject>();
      size_t depth = locals_.size();
      Comprehension(n, 0, [&] {
        Value key = Eval(*n.kids[0]);
        Value value = Eval(*n.kids[1]);
        DictSet(n.kids[0]->pos, *d, std::move(key), std::move(value));
      });
      locals_.resize(depth);
      return Value(DictRef(std::move(d)));
    }
  }
  Fail(n.pos, "unexpected expression");
}

// Runs one clause and recurses for the next; past the last clause it calls the body. In [y for x
// in [[1, 2], [3]] for y in x] the inner source is evaluated again for each x, giving 1, 2, 3.
void Evaluator::Comprehension(const Node& n, size_t clause, const std::function<void()>& body) {
  if (clause == n.clauses.size()) {
    body();
    return;
  }
  const syntax::Clause& c = n.clauses[clause];
  if (!c.is_for) {
    if (Truth(Eval(*c.expr))) Comprehension(n, clause + 1, body);
    return;
  }
  Items items = Iterate(c.expr->pos, Eval(*c.expr));
  size_t depth = locals_.size();
  for (Value& item : items) {
    Step(c.pos);
    // Drops the variables of the previous round, so locals_ holds one set per open loop and the
    // stack does not grow with the number of items.
    locals_.resize(depth);
    if (!c.unpack) {
      locals_.emplace_back(c.vars[0], std::move(item));
    } else {
      // Whatever Iterate accepts can be unpacked, and the number of parts has to match the
      // variables exactly: for a, b over (1, 2, 3) fails with too many values.
      Items parts = Iterate(c.pos, item);
      if (parts.size() != c.vars.size()) {
        Fail(c.pos, lang::Sprintf("%s %d values to unpack (want %d)",
                                  parts.size() > c.vars.size() ? "too many" : "too few", parts.size(),
                                  c.vars.size()));
      }
      for (size_t k = 0; k < parts.size(); ++k) locals_.emplace_back(c.vars[k], std::move(parts[k]));
    }
    Comprehension(n, clause + 1, body);
  }
  locals_.resize(depth);
}

// Returns a copy of the elements, so callers may move them out without touching the source. The
// steps for the whole sequence are charged up front. A dict yields its keys in insertion order,
// and strings are not iterable.
Items Evaluator::Iterate(Pos pos, const Value& v) {
  switch (v.v.index()) {
    case 5: {
      const Items& items = v.As<ListRef>()->items;
      Step(pos, static_cast<int64_t>(items.size()));
      return items;
    }
    case 6: {
      const Items& items = v.As<TupleRef>()->items;
      Step(pos, static_cast<int64_t>(items.size()));
      return items;
    }
    case 7: {
      const DictObject& d = *v.As<DictRef>();
      Step(pos, static_cast<int64_t>(d.entries.size()));
      Items keys;
      for (const auto& e : d.entries) keys.push_back(e.first);
      return keys;
    }
    case 8: {
      const RangeValue& r = v.As<RangeValue>();
      int64_t n = r.Len();
      // The length is known without expanding the range, so both charges come before the memory is
      // reserved. A range of a billion elements is refused here when the limits are below that.
      Step(pos, n);
      Alloc(pos, n * kItemBytes);
      Items out;
      out.reserve(static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) out.emplace_back(mpz_class(static_cast<long>(r.At(k))));
      return out;
    }
    default: Fail(pos, lang::Sprintf("%s value is not iterable", TypeName(v)));
  }
}

Value Evaluator::Unary(const Node& n) {
  Value x = Eval(*n.kids[0]);
  const std::string& op = n.text;
  // `not` works on values of any type, through Truth. The other operators need an int or a float,
  // so -True is an error, and ~ takes ints alone: ~5 is -6.
  if (op == "not") return Value(!Truth(x));
  if (x.Is<mpz_class>()) {
    const mpz_class& i = x.As<mpz_class>();
    if (op == "-") return Value(mpz_class(-i));
    if (op == "+") return x;
    if (op == "~") return Value(mpz_class(~i));
  }
  if (x.Is<double>()) {
    if (op == "-") return Value(-x.As<double>());
    if (op == "+") return x;
  }
  Fail(n.pos, lang::Sprintf("unknown unary op: %s %s", op, TypeName(x)));
}

Value Evaluator::Binary(const Node& n) {
  const std::string& op = n.text;
  Value x = Eval(*n.kids[0]);
  // `and` and `or` return one of the operands, not a bool: 0 or "a" gives "a". They have to be
  // handled before the right side is evaluated, because it must not run when the left side
  // decides.
  if (op == "and") return Truth(x) ? Eval(*n.kids[1]) : x;
  if (op == "or") return Truth(x) ? x : Eval(*n.kids[1]);
  Value y = Eval(*n.kids[1]);
  if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "in" ||
      op == "not in") {
    return Compare(n.pos, op, x, y);
  }
  return Arith(n.pos, op, x, y);
}

// The one ordering test; Compare derives the other three operators from it by swapping or
// negating. Pairs of types without an order fail instead of giving false.
bool Evaluator::Less(Pos pos, const Value& a, const Value& b) {
  if (a.Is<mpz_class>() && b.Is<mpz_class>()) return a.As<mpz_class>() < b.As<mpz_class>();
  if (IsNumber(a) && IsNumber(b)) {
    if (a.Is<double>() && b.Is<double>()) return a.As<double>() < b.As<double>();
    if (a.Is<mpz_class>()) return CompareIntFloat(a.As<mpz_class>(), b.As<double>()) == -1;
    // The int is the right operand here, so a < b holds when the int compares greater, which is 1.
    return CompareIntFloat(b.As<mpz_class>(), a.As<double>()) == 1;
  }
  if (a.v.index() == b.v.index()) {
    switch (a.v.index()) {
      case 1: return !a.As<bool>() && b.As<bool>();
      case 4: return a.As<std::string>() < b.As<std::string>();
      case 5:
      case 6: {
        const Items& x = a.Is<ListRef>() ? a.As<ListRef>()->items : a.As<TupleRef>()->items;
        const Items& y = b.Is<ListRef>() ? b.As<ListRef>()->items : b.As<TupleRef>()->items;
        for (size_t k = 0; k < x.size() && k < y.size(); ++k) {
          Step(pos);
          // The first unequal pair decides: [1, 2, 9] < [1, 3] is true because 2 < 3. If that pair
          // has no order, as with 1 and "a", the comparison fails, but pairs after the deciding
          // one are not looked at. With no difference, the shorter sequence is the smaller.
          if (!Equal(x[k], y[k])) return Less(pos, x[k], y[k]);
        }
        return x.size() < y.size();
      }
      default: break;
    }
  }
  Fail(pos, lang::Sprintf("%s < %s not implemented", TypeName(a), TypeName(b)));
}

Value Evaluator::Compare(Pos pos, const std::string& op, const Value& x, const Value& y) {
  if (op == "==") return Value(Equal(x, y));
  if (op == "!=") return Value(!Equal(x, y));
  if (op == "in" || op == "not in") {
    bool found = false;
    switch (y.v.index()) {
      case 4:
        if (!x.Is<std::string>()) {
          Fail(pos, lang::Sprintf("'in <string>' requires string as left operand, not %s", TypeName(x)));
        }
        found = y.As<std::string>().find(x.As<std::string>()) != std::string::npos;
        break;
      case 5:
      case 6: {
        const Items& items = y.Is<ListRef>() ? y.As<ListRef>()->items : y.As<TupleRef>()->items;
        for (const Value& item : items) {
          Step(pos);
          if (Equal(item, x)) {
            found = true;
            break;
          }
        }
        break;
      }
      // A key that is absent gives false, but an unhashable one, such as a list, fails.
      case 7: found = DictGet(pos, *y.As<DictRef>(), x) != nullptr; break;
      case 8: {
        const RangeValue& r = y.As<RangeValue>();
        if (x.Is<mpz_class>() && FitsInt64(x.As<mpz_class>())) {
          int64_t i = x.As<mpz_class>().get_si();
          int64_t n = r.Len();
          // Membership is computed, not searched. For range(0, 10, 3), 9 is a multiple of 3 from
          // the start with k = 3, below the length 4, so it is found; 12 gives k = 4 and is not.
          // Checking k also rejects values on the wrong side of the start.
          if (n > 0 && (i - r.start) % r.step == 0) {
            int64_t k = (i - r.start) / r.step;
            found = k >= 0 && k < n;
          }
        } else if (x.Is<double>()) {
          double f = x.As<double>();
          // A float can be in a range only as a whole number. The bound of 9e18 lies below 2^63,
          // about 9.22e18, so the cast that follows stays within int64_t.
          if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9e18) {
            int64_t i = static_cast<int64_t>(f);
            int64_t n = r.Len();
            if (n > 0 && (i - r.start) % r.step == 0) {
              int64_t k = (i - r.start) / r.step;
              found = k >= 0 && k < n;
            }
          }
        }
        break;
      }
      default: Fail(pos, lang::Sprintf("unknown binary op: %s %s %s", TypeName(x), op, TypeName(y)));
    }
    return Value(op == "in" ? found : !found);
  }
  // NaN is neither less nor greater than anything.
  auto nan = [](const Value& v) { return v.Is<double>() && std::isnan(v.As<double>()); };
  // Needed because <= and >= are negations of Less. Less gives false for NaN, so without this line
  // NaN <= 1 would come out true. NaN against a non-number still goes on to Less and fails there.
  if (IsNumber(x) && IsNumber(y) && (nan(x) || nan(y))) return Value(false);
  if (op == "<") return Value(Less(pos, x, y));
  if (op == ">") return Value(Less(pos, y, x));
  if (op == "<=") return Value(!Less(pos, y, x));
  return Value(!Less(pos, x, y));
}

namespace {

// Python's floored modulo of floats.
double FloatMod(double x, double y) {
  // fmod takes the sign of x, while the result here has to take the sign of y. For -7.5 and 2,
  // fmod gives -1.5, and adding 2 gives 0.5. A zero remainder needs no correction.
  double r = std::fmod(x, y);
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return r;
}

}  // namespace

Value Evaluator::Arith(Pos pos, const std::string& op, const Value& x, const Value& y) {
  auto unknown = [&]() -> Value {
    Fail(pos, lang::Sprintf("unknown binary op: %s %s %s", TypeName(x), op, TypeName(y)));
  };
  // Repetition of a text or sequence; the count must be an int.
  auto repeat = [&](const Value& seq, const Value& count) -> Value {
    const mpz_class& c = count.As<mpz_class>();
    // A zero or negative count gives an empty result. A count too large for int64_t becomes the
    // largest one, which the limit tests below then judge.
    int64_t n = sgn(c) <= 0 ? 0 : FitsInt64(c) ? c.get_si() : std::numeric_limits<int64_t>::max();
    if (seq.Is<std::string>()) {
      const std::string& s = seq.As<std::string>();
      // Dividing the limit, and not multiplying the size, keeps the product below from
      // overflowing. With a limit of 100 and 30 bytes of text, 100 / 30 = 3, so a count of 4 is
      // refused; the -1 makes Alloc raise its usual error.
      if (!s.empty() && n > limits_.max_bytes / static_cast<int64_t>(s.size())) Alloc(pos, -1);
      std::string out;
      Alloc(pos, static_cast<int64_t>(s.size()) * n);
      out.reserve(s.size() * static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) out += s;
      return Value(std::move(out));
    }
    const Items& items = seq.Is<ListRef>() ? seq.As<ListRef>()->items : seq.As<TupleRef>()->items;
    // The same test at 16 bytes per element: with a limit of 1000 and two elements, 1000 / 32 = 31
    // repeats are allowed. MakeList or MakeTuple makes the actual charge at the end.
    if (!items.empty() && n > limits_.max_bytes / (kItemBytes * static_cast<int64_t>(items.size()))) Alloc(pos, -1);
    Items out;
    Step(pos, static_cast<int64_t>(items.size()) * n);
    for (int64_t k = 0; k < n; ++k) out.insert(out.end(), items.begin(), items.end());
    return seq.Is<ListRef>() ? MakeList(pos, std::move(out)) : MakeTuple(pos, std::move(out));
  };
  auto is_seq = [](const Value& v) { return v.Is<std::string>() || v.Is<ListRef>() || v.Is<TupleRef>(); };

  if (x.Is<mpz_class>() && y.Is<mpz_class>()) {
    const mpz_class& a = x.As<mpz_class>();
    const mpz_class& b = y.As<mpz_class>();
    mpz_class r;
    if (op == "+") {
      r = a + b;
    } else if (op == "-") {
      r = a - b;
    } else if (op == "*") {
      // Charge the product before making it: its size is about the sum of both.
      Alloc(pos, static_cast<int64_t>((mpz_sizeinbase(a.get_mpz_t(), 2) + mpz_sizeinbase(b.get_mpz_t(), 2)) / 8));
      r = a * b;
      // Returns here because the product is already paid for; falling through to AllocInt would
      // charge it again.
      return Value(std::move(r));
    } else if (op == "/") {
      if (sgn(b) == 0) Fail(pos, "floating-point division by zero");
      double fa = ToFloat(pos, x, "/"), fb = ToFloat(pos, y, "/");
      // The bound is 2^53. Ints below it convert to double exactly, so the single division is the
      // only rounding.
      if (std::fabs(fa) < 9007199254740992.0 && std::fabs(fb) < 9007199254740992.0) return Value(fa / fb);
      return Value(mpq_class(a, b).get_d());
    } else if (op == "//") {
      if (sgn(b) == 0) Fail(pos, "floored division by zero");
      // Division rounds down and the remainder takes the sign of the divisor, so the two agree: -7
      // // 2 is -4, -7 % 2 is 1, and -4 * 2 + 1 is -7.
      mpz_fdiv_q(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    } else if (op == "%") {
      if (sgn(b) == 0) Fail(pos, "integer modulo by zero");
      mpz_fdiv_r(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    } else if (op == "&") {
      r = a & b;
    } else if (op == "|") {
      r = a | b;
    } else if (op == "^") {
      r = a ^ b;
    } else if (op == "<<" || op == ">>") {
      if (sgn(b) < 0) Fail(pos, "negative shift count: " + b.get_str());
      if (op == "<<") {
        // The shift is made before AllocInt charges for it, so this cap limits the growth to 511
        // bits. It also ensures that the count fits get_ui.
        if (b >= 512) Fail(pos, "shift count too large: " + b.get_str());
        mpz_mul_2exp(r.get_mpz_t(), a.get_mpz_t(), b.get_ui());
      } else {
        // Shifting right rounds down like //, so -5 >> 1 is -3 and -1 stays -1.
        mpz_fdiv_q_2exp(r.get_mpz_t(), a.get_mpz_t(), FitsInt64(b) ? b.get_ui() : 1u << 30);
      }
    } else {
      return unknown();
    }
    AllocInt(pos, r);
    return Value(std::move(r));
  }
  if (IsNumber(x) && IsNumber(y)) {
    // An int beside a float is converted first, so it can lose precision or fail as too large. The
    // operator's text names the operation in that error.
    double a = ToFloat(pos, x, op.c_str());
    double b = ToFloat(pos, y, op.c_str());
    if (op == "+") return Value(a + b);
    if (op == "-") return Value(a - b);
    if (op == "*") return Value(a * b);
    if (op == "/") {
      // Division by zero is an error for floats as well, so no infinity comes from it.
      if (b == 0) Fail(pos, "floating-point division by zero");
      return Value(a / b);
    }
    if (op == "//") {
      if (b == 0) Fail(pos, "floored division by zero");
      return Value(std::floor(a / b));
    }
    if (op == "%") {
      if (b == 0) Fail(pos, "floating-point modulo by zero");
      return Value(FloatMod(a, b));
    }
    return unknown();
  }
  if (op == "*") {
    // The count may stand on either side: 2 * "ab" and "ab" * 2 both give "abab".
    if (is_seq(x) && y.Is<mpz_class>()) return repeat(x, y);
    if (x.Is<mpz_class>() && is_seq(y)) return repeat(y, x);
    return unknown();
  }
  if (op == "+") {
    if (x.Is<std::string>() && y.Is<std::string>()) return MakeString(pos, x.As<std::string>() + y.As<std::string>());
    // Both sides need the same type; a list plus a tuple is an unknown operation. The result is a
    // new object and the operands keep their elements.
    if ((x.Is<ListRef>() && y.Is<ListRef>()) || (x.Is<TupleRef>() && y.Is<TupleRef>())) {
      const Items& a = x.Is<ListRef>() ? x.As<ListRef>()->items : x.As<TupleRef>()->items;
      const Items& b = y.Is<ListRef>() ? y.As<ListRef>()->items : y.As<TupleRef>()->items;
      Step(pos, static_cast<int64_t>(a.size() + b.size()));
      Items out = a;
      out.insert(out.end(), b.begin(), b.end());
      return x.Is<ListRef>() ? MakeList(pos, std::move(out)) : MakeTuple(pos, std::move(out));
    }
    return unknown();
  }
  // Builds a new dict, left side first. On a shared key the right value wins but the left place
  // stays: {"a": 1, "b": 2} | {"a": 3} gives {"a": 3, "b": 2}.
  if (op == "|" && x.Is<DictRef>() && y.Is<DictRef>()) {
    auto d = std::make_shared<DictObject>();
    for (const DictRef& src : {x.As<DictRef>(), y.As<DictRef>()}) {
      Step(pos, static_cast<int64_t>(src->entries.size()));
      for (const auto& [k, v] : src->entries) DictSet(pos, *d, k, v);
    }
    return Value(DictRef(std::move(d)));
  }
  return unknown();
}

namespace {

// An index into a sequence of `len` elements, negative counting from the end.
int64_t SequenceIndex(Pos pos, const Value& index, int64_t len, const char* type) {
  if (!index.Is<mpz_class>()) {
    Evaluator::Fail(pos, lang::Sprintf("%s index: got %s, want int", type, TypeName(index)));
  }
  const mpz_class& i = index.As<mpz_class>();
  // An int beyond int64_t becomes the largest value, which the range test rejects. The message
  // still prints the int as written.
  int64_t k = FitsInt64(i) ? i.get_si() : std::numeric_limits<int64_t>::max();
  if (k < 0 && k != std::numeric_limits<int64_t>::min()) k += len;
  // With length 3, -1 becomes 2, while -4 becomes -1 and fails. The message shows the accepted
  // indexes, here [-3:2].
  if (k < 0 || k >= len) {
    if (len == 0) Evaluator::Fail(pos, lang::Sprintf("index %s out of range: empty %s", i.get_str(), type));
    Evaluator::Fail(pos, lang::Sprintf("index %s out of range [%d:%d]", i.get_str(), -len, len - 1));
  }
  return k;
}

}  // namespace

Value Evaluator::Index(Pos pos, const Value& obj, const Value& index) {
  switch (obj.v.index()) {
    case 4: {
      const std::string& s = obj.As<std::string>();
      int64_t k = SequenceIndex(pos, index, static_cast<int64_t>(s.size()), "string");
      // Strings are indexed by byte, so the result is a string of one byte, even inside a longer
      // UTF-8 character.
      return MakeString(pos, std::string(1, s[static_cast<size_t>(k)]));
    }
    case 5: {
      const Items& items = obj.As<ListRef>()->items;
      return items[static_cast<size_t>(SequenceIndex(pos, index, static_cast<int64_t>(items.size()), "list"))];
    }
    case 6: {
      const Items& items = obj.As<TupleRef>()->items;
      return items[static_cast<size_t>(SequenceIndex(pos, index, static_cast<int64_t>(items.size()), "tuple"))];
    }
    case 7: {
      const Value* v = DictGet(pos, *obj.As<DictRef>(), index);
      // Unlike `in`, indexing treats a missing key as an error.
      if (!v) Fail(pos, "key " + Repr(pos, index) + " not in dict");
      return *v;
    }
    case 8: {
      const RangeValue& r = obj.As<RangeValue>();
      return Value(mpz_class(static_cast<long>(r.At(SequenceIndex(pos, index, r.Len(), "range")))));
    }
    default: Fail(pos, lang::Sprintf("unhandled index operation %s[%s]", TypeName(obj), TypeName(index)));
  }
}

Value Evaluator::Slice(const Node& n) {
  Value obj = Eval(*n.kids[0]);
  // Evaluates one optional part of the slice. An omitted part and an explicit None both give no
  // value, so the default for the direction applies.
  auto bound = [&](int k) -> std::optional<int64_t> {
    if (!n.kids[k]) return std::nullopt;
    Value v = Eval(*n.kids[k]);
    if (v.Is<NoneValue>()) return std::nullopt;
    if (!v.Is<mpz_class>()) Fail(n.kids[k]->pos, lang::Sprintf("invalid slice index: got %s, want int", TypeName(v)));
    const mpz_class& i = v.As<mpz_class>();
    // Ints beyond int64_t are cut to half its range, far outside real lengths yet with room for
    // clamp to add the length without overflow.
    if (!FitsInt64(i)) return sgn(i) < 0 ? std::numeric_limits<int64_t>::min() / 2 : std::numeric_limits<int64_t>::max() / 2;
    return i.get_si();
  };
  std::optional<int64_t> lo = bound(1), hi = bound(2), st = bound(3);
  int64_t step = st.value_or(1);
  if (step == 0) Fail(n.pos, "zero is not a valid slice step");
  int64_t len = 0;
  switch (obj.v.index()) {
    case 4: len = static_cast<int64_t>(obj.As<std::string>().size()); break;
    case 5: len = static_cast<int64_t>(obj.As<ListRef>()->items.size()); break;
    case 6: len = static_cast<int64_t>(obj.As<TupleRef>()->items.size()); break;
    case 8: len = obj.As<RangeValue>().Len(); break;
    default: Fail(n.pos, lang::Sprintf("invalid slice operand %s", TypeName(obj)));
  }
  // Python's slice.indices.
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) {
      x += len;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= len) {
      x = step < 0 ? len - 1 : len;
    }
    return x;
  };
  int64_t start = clamp(lo, step < 0 ? len - 1 : 0);
  // The default -1 means just before the first element and skips the negative handling in clamp,
  // so [::-1] over five elements runs from 4 down to 0. A written -1 would become 4 and give an
  // empty slice.
  int64_t stop = clamp(hi, step < 0 ? -1 : len);
  std::vector<int64_t> picks;
  if (step > 0) {
    for (int64_t k = start; k < stop; k += step) picks.push_back(k);
  } else {
    for (int64_t k = start; k > stop; k += step) picks.push_back(k);
  }
  Step(n.pos, static_cast<int64_t>(picks.size()));
  switch (obj.v.index()) {
    case 4: {
      const std::string& s = obj.As<std::string>();
      std::string out;
      for (int64_t k : picks) out += s[static_cast<size_t>(k)];
      return MakeString(n.pos, std::move(out));
    }
    case 8: {
      const RangeValue& r = obj.As<RangeValue>();
      // A slice of a range stays a range, and its elements are not produced. range(0, 10, 2)[1:4]
      // takes the values at 1 and 4 as bounds, giving range(2, 8, 2), which is 2, 4, 6. An empty
      // result is replaced by range(0, 0, 1), so it prints as range(0).
      RangeValue out{r.At(start), r.At(stop), r.step * step};
      if (picks.empty()) out = RangeValue{0, 0, 1};
      return Value(out);
    }
    default: {
      const Items& items = obj.Is<ListRef>() ? obj.As<ListRef>()->items : obj.As<TupleRef>()->items;
      Items out;
      for (int64_t k : picks) out.push_back(items[static_cast<size_t>(k)]);
      return obj.Is<ListRef>() ? MakeList(n.pos, std::move(out)) : MakeTuple(n.pos, std::move(out));
    }
  }
}

// Attributes exist only as methods. The result is a function value that can be stored or called
// later, and a failed lookup names the type.
Value Evaluator::Attr(Pos pos, const Value& v, const std::string& name) {
  if (FuncRef m = Method(v, name)) return Value(m);
  Fail(pos, lang::Sprintf("%s has no .%s field or method", TypeName(v), name));
}

Value Evaluator::Call(Pos pos, const Value& callee, Args& args) {
  if (!callee.Is<FuncRef>()) Fail(pos, lang::Sprintf("invalid call of non-function (%s)", TypeName(callee)));
  const Function& f = *callee.As<FuncRef>();
  args.pos = pos;
  // The implementation gets this evaluator, so its work can be charged to the same limits, and the
  // function itself, through which a method can reach its receiver.
  return f.impl(*this, f, args);
}

// ---- printed form -------------------------------------------------------------------

void Evaluator::AppendRepr(Pos pos, const Value& v, std::string& out) {
  Step(pos);
  size_t before = out.size();
  switch (v.v.index()) {
    case 0: out += "None"; break;
    case 1: out += v.As<bool>() ? "True" : "False"; break;
    case 2: out += v.As<mpz_class>().get_str(); break;
    case 3: out += FormatFloatValue(v.As<double>()); break;
    case 4: out += lang::Quote(v.As<std::string>()); break;
    case 5:
    case 6: {
      bool list = v.Is<ListRef>();
      const Items& items = list ? v.As<ListRef>()->items : v.As<TupleRef>()->items;
      out += list ? '[' : '(';
      for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        AppendRepr(pos, items[k], out);
      }
      // A tuple of one element prints as (1,), since (1) would read as a plain value in
      // parentheses.
      if (!list && items.size() == 1) out += ',';
      out += list ? ']' : ')';
      break;
    }
    case 7: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.As<DictRef>()->entries) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(pos, key, out);
        out += ": ";
        AppendRepr(pos, value, out);
      }
      out += '}';
      break;
    }
    case 8: {
      const RangeValue& r = v.As<RangeValue>();
      // Prints the shortest form that gives the same range: the step is left out when it is 1, and
      // then the start when it is 0.
      if (r.step != 1) {
        out += lang::Sprintf("range(%d, %d, %d)", r.start, r.stop, r.step);
      } else if (r.start != 0) {
        out += lang::Sprintf("range(%d, %d)", r.start, r.stop);
      } else {
        out += lang::Sprintf("range(%d)", r.stop);
      }
      break;
    }
    default: {
      const Function& f = *v.As<FuncRef>();
      if (f.receiver) {
        out += lang::Sprintf("<built-in method %s of %s value>", f.name, TypeName(*f.receiver));
      } else {
        out += "<built-in function " + f.name + ">";
      }
    }
  }
  // Charges what was added since `before`. Nested calls have charged their own part already, so
  // inner text counts once per level: [1] costs 1 byte for the element and 3 for the list.
  Alloc(pos, static_cast<int64_t>(out.size() - before));
}

std::string Evaluator::Repr(Pos pos, const Value& v) {
  std::string out;
  AppendRepr(pos, v, out);
  return out;
}

std::string Evaluator::Str(Pos pos, const Value& v) {
  // A string stands for itself, without quotes and without a charge. Strings inside a list or dict
  // are still quoted, because they are printed by Repr.
  if (v.Is<std::string>()) return v.As<std::string>();
  return Repr(pos, v);
}

// ---- entry --------------------------------------------------------------------------

lang::Result<std::string> EvalExpr(std::string_view filename, std::string_view source, Globals globals,
                                   const Limits& limits) {
  // Parsing, resolving, evaluating and printing share one handler, so a syntax::Failure from one
  // of them becomes an error with file, line and column. Other exceptions pass through to the
  // caller. The evaluator is made anew for each call, so its counters and locals do not carry
  // over.
  try {
    syntax::NodePtr root = syntax::ParseExpr(source);
    Evaluator ev(globals, limits);
    ev.Resolve(*root);
    Value v = ev.Eval(*root);
    // Printing runs on the same evaluator, so the text of the result has to fit in what the
    // evaluation left of the limits.
    return ev.Repr(root->pos, v);
  } catch (const syntax::Failure& f) {
    return lang::Fail(lang::NewError(lang::Sprintf("%s:%d:%d: %s", filename, f.pos.line, f.pos.col, f.message)));
  }
}

}  // namespace quillmesh::tools::internal::starlark
