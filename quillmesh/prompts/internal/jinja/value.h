// File: value.h
// Internal: the values a Jinja-style template computes with, and their
// Python-like behaviour (text forms, truth, equality, ordering, arithmetic),
// which the template language takes from Python: integers and floats are
// told apart, "/" always gives a float, True prints as "True", lists print
// as "[1, 'a']".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace quillmesh::prompts::internal::jinja {

namespace lang = framework::core::lang;

struct JValue;
using JList = std::vector<JValue>;
using JDict = std::vector<std::pair<JValue, JValue>>;  // in insertion order

struct JValue {
  enum class Type { Undefined, None, Bool, Int, Float, Str, List, Dict };
  Type type = Type::Undefined;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;      // Str; for Undefined the reason it is undefined
  bool safe = false;  // Str already HTML-escaped (escape does not escape it again)
  std::shared_ptr<const JList> list;
  std::shared_ptr<const JDict> dict;

  static JValue Undefined(std::string reason) {
    JValue v;
    v.s = std::move(reason);
    return v;
  }
  static JValue None() { return Make(Type::None); }
  static JValue Bool(bool b) {
    JValue v = Make(Type::Bool);
    v.b = b;
    return v;
  }
  static JValue Int(int64_t i) {
    JValue v = Make(Type::Int);
    v.i = i;
    return v;
  }
  static JValue Float(double f) {
    JValue v = Make(Type::Float);
    v.f = f;
    return v;
  }
  static JValue Str(std::string s, bool safe = false) {
    JValue v = Make(Type::Str);
    v.s = std::move(s);
    v.safe = safe;
    return v;
  }
  static JValue List(JList items) {
    JValue v = Make(Type::List);
    v.list = std::make_shared<const JList>(std::move(items));
    return v;
  }
  static JValue Dict(JDict entries) {
    JValue v = Make(Type::Dict);
    v.dict = std::make_shared<const JDict>(std::move(entries));
    return v;
  }

  bool IsUndefined() const { return type == Type::Undefined; }
  bool IsNumber() const { return type == Type::Int || type == Type::Float || type == Type::Bool; }

 private:
  static JValue Make(Type t) {
    JValue v;
    v.type = t;
    return v;
  }
};

// Python's type name ("int", "str", "dict", "NoneType", "Undefined").
std::string TypeName(const JValue& v);

// A lang::Value as a template value: a decoded JSON number is an integer when
// its text has no fraction or exponent, else a float; maps keep their key
// order; records become dictionaries of their fields.
JValue FromValue(const lang::Value& v);

// Python's str() and repr(); an undefined value prints as nothing.
std::string Str(const JValue& v);
std::string Repr(const JValue& v);
// Python's shortest float text ("2.0", "0.1", "1e+16", "1e-05").
std::string FloatRepr(double d);

bool Truth(const JValue& v);
bool Equal(const JValue& a, const JValue& b);

// Operators; a failure is the TypeError (or ZeroDivisionError) text.
// op is one of + - * / // % ** < <= > >=.
lang::Result<JValue> Binary(std::string_view op, const JValue& a, const JValue& b);
lang::Result<JValue> Negate(const JValue& v, bool minus);
// Python's `needle in haystack`.
lang::Result<bool> Contains(const JValue& haystack, const JValue& needle);

// The items a for loop walks: a list's items, a dictionary's keys, a text's
// characters; nothing for an undefined value.
lang::Result<JList> Iterate(const JValue& v);
// The length of a text (in characters), list or dictionary.
lang::Result<int64_t> Length(const JValue& v);

// The error of using an undefined value other than printing or testing it.
lang::error UndefinedError(const JValue& v);

// a.name: a dictionary entry; undefined when absent.
JValue GetAttr(const JValue& obj, const std::string& name);
// a[key]: a dictionary entry, or a list or text item (negative counts from the end).
JValue GetItem(const JValue& obj, const JValue& key);

}  // namespace quillmesh::prompts::internal::jinja
