// File: value.h
// Starlark values as the evaluator holds them, and the evaluation state that
// charges steps and bytes. Internal to the evaluator.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quillmesh/tools/internal/starlark/starlark.h"
#include "quillmesh/tools/internal/starlark/syntax.h"

namespace quillmesh::tools::internal::starlark {

struct Value;
using Items = std::vector<Value>;

struct NoneValue {};
struct ListObject;
struct TupleObject;
struct DictObject;
struct Function;
struct RangeValue {
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 1;
  int64_t Len() const;
  int64_t At(int64_t i) const { return start + i * step; }
};

using ListRef = std::shared_ptr<ListObject>;
using TupleRef = std::shared_ptr<const TupleObject>;
using DictRef = std::shared_ptr<DictObject>;
using FuncRef = std::shared_ptr<const Function>;

struct Value {
  std::variant<NoneValue, bool, mpz_class, double, std::string, ListRef, TupleRef, DictRef, RangeValue, FuncRef> v;

  Value() = default;
  Value(NoneValue n) : v(n) {}
  Value(bool b) : v(b) {}
  Value(mpz_class i) : v(std::move(i)) {}
  Value(double f) : v(f) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(ListRef l) : v(std::move(l)) {}
  Value(TupleRef t) : v(std::move(t)) {}
  Value(DictRef d) : v(std::move(d)) {}
  Value(RangeValue r) : v(r) {}
  Value(FuncRef f) : v(std::move(f)) {}

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& As() const {
    return std::get<T>(v);
  }
};

struct ListObject {
  Items items;
};
struct TupleObject {
  Items items;
};
struct DictObject {
  std::vector<std::pair<Value, Value>> entries;
  std::unordered_map<std::string, size_t> index;  // hash key -> entry
};

class Evaluator;

struct Args {
  syntax::Pos pos;
  Items positional;
  std::vector<std::pair<std::string, Value>> named;
};

struct Function {
  std::string name;
  std::shared_ptr<const Value> receiver;  // set for a bound method
  std::function<Value(Evaluator&, const Function&, Args&)> impl;
};

// The state of one evaluation: limits, locals of comprehensions, and the
// predeclared names.
class Evaluator {
 public:
  Evaluator(Globals globals, const Limits& limits);

  Value Eval(const syntax::Node& n);
  // Fails when a name is used that is neither local, predeclared nor universal.
  void Resolve(const syntax::Node& n);

  [[noreturn]] static void Fail(syntax::Pos pos, std::string message) {
    throw syntax::Failure{pos, std::move(message)};
  }
  void Step(syntax::Pos pos, int64_t n = 1);
  void Alloc(syntax::Pos pos, int64_t bytes);
  // Charges the size of an integer that outgrew 64 bits.
  void AllocInt(syntax::Pos pos, const mpz_class& i);

  // Operations the built-ins share with the operators.
  Items Iterate(syntax::Pos pos, const Value& v);
  Value Call(syntax::Pos pos, const Value& callee, Args& args);
  Value Attr(syntax::Pos pos, const Value& v, const std::string& name);
  std::string Repr(syntax::Pos pos, const Value& v);
  std::string Str(syntax::Pos pos, const Value& v);
  bool Less(syntax::Pos pos, const Value& a, const Value& b);
  Value MakeList(syntax::Pos pos, Items items);
  Value MakeTuple(syntax::Pos pos, Items items);
  Value MakeString(syntax::Pos pos, std::string s);
  void DictSet(syntax::Pos pos, DictObject& d, Value key, Value value);
  const Value* DictGet(syntax::Pos pos, const DictObject& d, const Value& key);

 private:
  Value Binary(const syntax::Node& n);
  Value Compare(syntax::Pos pos, const std::string& op, const Value& a, const Value& b);
  Value Arith(syntax::Pos pos, const std::string& op, const Value& a, const Value& b);
  Value Unary(const syntax::Node& n);
  Value Index(syntax::Pos pos, const Value& obj, const Value& index);
  Value Slice(const syntax::Node& n);
  void Comprehension(const syntax::Node& n, size_t clause, const std::function<void()>& body);
  void ResolveComp(const syntax::Node& n, size_t clause);
  const Value* Lookup(const std::string& name) const;
  void AppendRepr(syntax::Pos pos, const Value& v, std::string& out);

  Limits limits_;
  int64_t steps_ = 0;
  int64_t bytes_ = 0;
  std::vector<std::pair<std::string, Value>> locals_;
  const std::unordered_map<std::string, Value>* predeclared_;
};

// Helpers shared by the evaluator and the built-ins.
const char* TypeName(const Value& v);
bool Truth(const Value& v);
bool Equal(const Value& a, const Value& b);
// The key under which a hashable value is kept in a dict; fails for lists and dicts.
std::string HashKey(syntax::Pos pos, const Value& v);
std::string FormatFloatValue(double f);
// The float value of a number; fails for other kinds and for ints too large.
double ToFloat(syntax::Pos pos, const Value& v, const char* what);
bool IsNumber(const Value& v);

// The universe built-ins and the math names.
const std::unordered_map<std::string, Value>& Universe();
const std::unordered_map<std::string, Value>& MathNames();
// The bound method NAME of a value, or null when its type has none.
FuncRef Method(const Value& receiver, const std::string& name);

}  // namespace quillmesh::tools::internal::starlark
