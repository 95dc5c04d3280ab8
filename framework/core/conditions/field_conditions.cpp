// The kinds that compare field values: equals, length, in, contains and
// regexp, prefix and suffix, range and exists.
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "framework/core/conditions/conditions.h"
#include "framework/core/conditions/internal.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/dynamic_value.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/cfgtree/regexp.h"

namespace framework::core::conditions {

namespace util = framework::core::util;
namespace cfgtree = framework::lib::cfgtree;

namespace internal {

// Builds and evaluates the conditions that test the values of an event's fields. The New functions
// do the work that can fail ahead of time: they type expected values, compile patterns and split
// range keys into field and bound, and return an error for unusable configuration. Check then
// reads the event, through LookUp for every kind but exists, and gives false at the first field
// that is absent or does not fit, so several fields in one condition are joined by "and". Check is
// const and keeps its working values in locals, while the stored configuration serves String and
// the warnings.
bool LookUp(ValuesMap& event, const std::string& field, lang::Value& out, bool warn) {
  auto v = event.GetValue(field);
  if (!v) {
    if (warn && lang::DebugMode()) LOG_WARNF("'%s' does not exist: %s", field, v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace internal

namespace {

using internal::LookUp;
using internal::Make;

// ---- equals and length -------------------------------------------------------

// One expected value and how the field's value is extracted to compare with it.
struct Expected {
  // Tells which one of the members below holds the value; the others keep their defaults and must
  // not be read.
  enum class Type { Int, Float, String, Bool } type = Type::Int;
  int64_t i = 0;
  double f = 0;
  std::string s;
  bool b = false;
};

// Settles the type once, at construction: the first extraction that succeeds wins, so a value that
// extracts both as an int and as a float is kept as an int. With `intsOnly` anything that is no
// int yields nullopt.
std::optional<Expected> TypeExpected(const lang::Value& v, bool intsOnly) {
  Expected e;
  if (auto i = util::ExtractInt(v)) {
    e.type = Expected::Type::Int;
    e.i = *i;
  } else if (intsOnly) {
    return std::nullopt;
  } else if (auto f = util::ExtractFloat(v)) {
    e.type = Expected::Type::Float;
    e.f = *f;
  } else if (auto s = util::ExtractString(v)) {
    e.type = Expected::Type::String;
    e.s = *s;
  } else if (auto b = util::ExtractBool(v)) {
    e.type = Expected::Type::Bool;
    e.b = *b;
  } else {
    return std::nullopt;
  }
  return e;
}

// Whether `actual` equals `want`; nullopt when it cannot be extracted as
// want's type (the caller warns with the type's name).
std::optional<bool> CompareExpected(const Expected& want, const lang::Value& actual) {
  // The configured type decides how the event's value is extracted, so an Int 3 also equals a
  // field that holds 3.0.
  switch (want.type) {
    case Expected::Type::Int: {
      auto i = util::ExtractInt(actual);
      if (!i) return std::nullopt;
      return *i == want.i;
    }
    case Expected::Type::Float: {
      auto f = util::ExtractFloat(actual);
      if (!f) return std::nullopt;
      // Floats are compared exactly, without a tolerance, and a NaN equals nothing.
      return *f == want.f;
    }
    case Expected::Type::String: {
      auto s = util::ExtractString(actual);
      if (!s) return std::nullopt;
      return *s == want.s;
    }
    case Expected::Type::Bool: {
      auto b = util::ExtractBool(actual);
      if (!b) return std::nullopt;
      return *b == want.b;
    }
  }
  return std::nullopt;
}

const char* TypeWord(Expected::Type t) {
  switch (t) {
    case Expected::Type::Int: return "int";
    case Expected::Type::Float: return "float";
    case Expected::Type::String: return "string";
    case Expected::Type::Bool: return "bool";
  }
  return "";
}

struct ExpectedField {
  std::string field;
  Expected want;
};

// Stops at the first value that cannot be typed, so a condition is never built from part of its
// fields.
lang::Result<std::vector<ExpectedField>> TypeFields(const Fields& fields, bool intsOnly) {
  std::vector<ExpectedField> out;
  for (const auto& [field, value] : fields.fields) {
    auto want = TypeExpected(value, intsOnly);
    if (!want) {
      // `value` is passed twice because the format prints it once as a value and once as a type.
      return lang::Fail(lang::Errorf(intsOnly ? "condition attempted to set '%v' -> '%v' and encountered unexpected "
                                                "type '%T', only ints are allowed"
                                              : "condition attempted to set '%v' -> '%v' and encountered unexpected "
                                                "type '%T', only strings, ints, and booleans are allowed",
                                     field, value, value));
    }
    out.push_back({field, std::move(*want)});
  }
  return out;
}

// `fields_` holds the typed values that Check compares, `raw_` the configured map that String
// prints. Without fields Check is true.
class Equals : public Condition {
 public:
  Equals(std::vector<ExpectedField> fields, lang::Map raw) : fields_(std::move(fields)), raw_(std::move(raw)) {}

  bool Check(ValuesMap& event) const override {
    for (const ExpectedField& f : fields_) {
      lang::Value value;
      if (!LookUp(event, f.field, value)) return false;
      auto same = CompareExpected(f.want, value);
      if (!same) {
        // This warning does not depend on debug mode, unlike the one for unequal values. The type
        // word is joined into the format first, which leaves %T for the value.
        LOG_WARNF(std::string("expected ") + TypeWord(f.want.type) + " but got type %T in equals condition.", value);
        return false;
      }
      if (!*same) {
        if (lang::DebugMode()) LOG_WARNF("'%s' is not equal to expected value, actual: %v", f.field, value);
        return false;
      }
    }
    return true;
  }
  std::string String() const override { return lang::Sprintf("equals: %v", raw_); }

 private:
  std::vector<ExpectedField> fields_;
  lang::Map raw_;
};

// The number of elements of a list or map, or of bytes of a text or byte string.
std::optional<int64_t> LengthOf(const lang::Value& v) {
  if (v.IsList() || v.IsMapLike() || v.IsString() || v.IsBytes()) return static_cast<int64_t>(v.Size());
  return std::nullopt;
}

// Reads only `want.i`, so its fields must come from TypeFields with `intsOnly` set; otherwise the
// expected length would stay at the default 0.
class LengthEquals : public Condition {
 public:
  LengthEquals(std::vector<ExpectedField> fields, lang::Map raw) : fields_(std::move(fields)), raw_(std::move(raw)) {}

  bool Check(ValuesMap& event) const override {
    for (const ExpectedField& f : fields_) {
      lang::Value value;
      if (!LookUp(event, f.field, value)) return false;
      auto length = LengthOf(value);
      // An empty value is treated like one that has no length: the check is false, or throws in
      // debug mode, before the expected length is looked at.
      if (!length || *length == 0) {
        if (lang::DebugMode()) {
          throw lang::Panic(lang::Errorf("field [%v] not supported to get length, value: %v", f.field, value));
        }
        return false;
      }
      if (*length != f.want.i) {
        if (lang::DebugMode()) LOG_WARNF("'%s' is not equal to expected value, actual: %v", f.field, *length);
        return false;
      }
    }
    return true;
  }
  std::string String() const override { return lang::Sprintf("LengthEquals: %v", raw_); }

 private:
  std::vector<ExpectedField> fields_;
  lang::Map raw_;
};

// ---- in ------------------------------------------------------------------------

class InArray : public Condition {
 public:
  InArray(std::string field, lang::Value data) : Field(std::move(field)), Data(std::move(data)) {}

  bool Check(ValuesMap& event) const override {
    lang::Value value;
    if (!LookUp(event, Field, value)) return false;
    // AsList relies on NewInArrayCondition having refused data that is no list.
    if (util::ContainsAnyInAnyIntArray(value, Data.AsList())) return true;
    if (lang::DebugMode()) LOG_WARNF("'%s' does not contain expected value: %v", Field, value);
    return false;
  }
  std::string String() const override { return lang::Sprintf("in: %v %v", Field, Data); }

  std::string Field;
  lang::Value Data;
};

// ---- contains and regexp ------------------------------------------------------

// A compiled text test: a substring or a regular expression.
using StringMatcher = std::function<bool(std::string_view)>;

// Serves both contains and regexp: the difference lies in the StringMatcher functions, and `name_`
// only appears in texts.
class Matcher : public Condition {
 public:
  Matcher(std::string name, std::vector<std::pair<std::string, StringMatcher>> matchers, lang::Map raw)
      : name_(std::move(name)), matchers_(std::move(matchers)), raw_(std::move(raw)) {}

  bool Check(ValuesMap& event) const override {
    for (const auto& [field, match] : matchers_) {
      lang::Value value;
      if (!LookUp(event, field, value)) return false;
      bool matched = false;
      if (value.IsString()) {
        matched = match(value.AsString());
      } else if (value.IsList()) {
        // One matching item is enough. Items that are not strings are passed over without
        // conversion, so for contains "b" the list [1, "ab"] matches through its second item.
        for (const lang::Value& item : value.AsList()) {
          if (item.IsString() && match(item.AsString())) {
            matched = true;
            break;
          }
        }
      } else {
        // A single value that is neither string nor list gets a chance to be extracted as text; if
        // that fails, the whole condition is false.
        auto text = util::ExtractString(value);
        if (!text) {
          if (lang::DebugMode()) {
            LOG_WARNF("unexpected type %T in %v condition as it accepts only strings.", value, name_);
          }
          return false;
        }
        matched = match(*text);
      }
      if (!matched) {
        // The `at` needs every field of `matchers_` to be a key of `raw_`, which holds because
        // NewMatcherCondition fills both from the same map.
        if (lang::DebugMode()) LOG_WARNF("'%s' does not match expected patterns: %v", field, raw_.at(field));
        return false;
      }
    }
    return true;
  }
  std::string String() const override { return lang::Sprintf("%v: %v", name_, raw_); }

 private:
  std::string name_;
  std::vector<std::pair<std::string, StringMatcher>> matchers_;
  lang::Map raw_;
};

// Any name other than "regexp" gives a substring test. A malformed regular expression is reported
// here, at construction, and not during a check.
lang::Result<StringMatcher> CompileMatcher(std::string_view name, const std::string& pattern) {
  if (name == "regexp") {
    auto re = cfgtree::Regexp::Compile(pattern);
    if (!re) return lang::Fail(re.error());
    // The closure owns the compiled expression, so it is compiled once and reused by each Check.
    return StringMatcher([re = std::move(*re)](std::string_view text) { return re.MatchString(text); });
  }
  // An empty pattern would be found at position 0 of every text, so without this case it would
  // match everything; here it matches only empty text.
  if (pattern.empty()) return StringMatcher([](std::string_view text) { return text.empty(); });
  return StringMatcher([pattern](std::string_view text) { return text.find(pattern) != std::string_view::npos; });
}

// ---- prefix and suffix ----------------------------------------------------------

class Affix : public Condition {
 public:
  Affix(bool prefix, std::string field, std::string data)
      : prefix_(prefix), Field(std::move(field)), Data(std::move(data)) {}

  bool Check(ValuesMap& event) const override {
    lang::Value value;
    if (!LookUp(event, Field, value)) return false;
    // Values other than strings are not converted; they fall through to the same warning and false
    // as a string with the wrong affix.
    if (value.IsString()) {
      std::string_view text = value.AsString();
      // An empty `Data` matches every string, since each text starts and ends with the empty one.
      if (prefix_ ? text.starts_with(Data) : text.ends_with(Data)) return true;
    }
    if (lang::DebugMode()) {
      LOG_WARNF(prefix_ ? "'%s' does not has expected prefix: %v" : "'%s' does not has expected suffix: %v", Field,
                Data);
    }
    return false;
  }
  std::string String() const override {
    return lang::Sprintf(prefix_ ? "field: %v prefix: %v" : "field: %v suffix: %v", Field, Data);
  }

 private:
  bool prefix_;

 public:
  std::string Field;
  std::string Data;
};

lang::Result<ConditionPtr> NewAffixCondition(bool prefix, const lang::Map& fields) {
  if (fields.size() != 1) return lang::Fail(lang::NewError("invalid in parameters"));
  // Flatten joins nested keys, so {http: {path: "/a"}} becomes the single entry "http.path". It
  // works on a copy of `fields`, and `flat` must outlive `entries`, which refers into its storage.
  util::MapStr flat = util::MapStr(std::make_shared<lang::Map>(fields)).Flatten();
  const lang::Map& entries = *flat.storage();
  // Emptiness is tested again after flattening because begin() of an empty map must not be
  // dereferenced.
  if (entries.empty() || !entries.begin()->second.IsString()) {
    return lang::Fail(lang::NewError("invalid in parameters"));
  }
  return Make<Affix>(prefix, entries.begin()->first, entries.begin()->second.AsString());
}

// ---- range ------------------------------------------------------------------------

struct rangeValue {
  // An unset bound sets no limit; those that are set must all hold.
  std::optional<double> gte, gt, lte, lt;

  std::string String() const {
    std::string out = "{";
    auto add = [&out](const char* name, const std::optional<double>& bound) {
      if (!bound) return;
      // A length above 1 means that a bound already follows the brace, so a space is due: gte 10
      // and lt 20 give "{gte:10 lt:20}".
      if (out.size() > 1) out += ' ';
      out += lang::Sprintf("%s:%v", name, *bound);
    };
    add("gte", gte);
    add("gt", gt);
    add("lte", lte);
    add("lt", lt);
    return out + "}";
  }
};

class Range : public Condition {
 public:
  explicit Range(std::map<std::string, rangeValue> fields) : fields_(std::move(fields)) {}

  bool Check(ValuesMap& event) const override {
    for (const auto& [field, bounds] : fields_) {
      lang::Value value;
      if (!LookUp(event, field, value)) return false;
      double n = 0;
      // Numbers of every kind are compared as doubles, which represent integers exactly up to
      // 2^53; larger ones may be rounded. Text that looks like a number is not converted and gives
      // false.
      if (value.IsSignedInt()) {
        n = static_cast<double>(value.AsInt());
      } else if (value.IsUnsignedInt()) {
        n = static_cast<double>(value.AsUint());
      } else if (value.IsFloat()) {
        n = value.AsFloat();
      } else {
        if (lang::DebugMode()) LOG_WARNF("unexpected type %T in range condition.", value);
        return false;
      }
      // With gte 10 and lt 20, 10 and 12 are inside while 20 is not. A NaN fails any bound that is
      // set.
      bool in = (!bounds.gte || n >= *bounds.gte) && (!bounds.gt || n > *bounds.gt) &&
                (!bounds.lte || n <= *bounds.lte) && (!bounds.lt || n < *bounds.lt);
      if (!in) {
        if (lang::DebugMode()) LOG_WARNF("%s is not in expected range: %v", field, value);
        return false;
      }
    }
    return true;
  }
  std::string String() const override {
    lang::Map texts;
    for (const auto& [field, bounds] : fields_) texts[field] = bounds.String();
    return lang::Sprintf("range: %v", texts);
  }

 private:
  std::map<std::string, rangeValue> fields_;
};

// ---- exists ---------------------------------------------------------------------

class Exists : public Condition {
 public:
  explicit Exists(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  // Reads the event directly, since null and empty text must count as absent just like a missing
  // field. Other values are judged by their printed form, so the number 0 exists as "0". An empty
  // field list gives true.
  bool Check(ValuesMap& event) const override {
    for (const std::string& field : fields_) {
      auto value = event.GetValue(field);
      std::string text;
      if (value && !value->IsNull()) text = value->IsString() ? value->AsString() : lang::Sprintf("%v", *value);
      if (text.empty()) {
        if (lang::DebugMode()) LOG_WARNF("'%s' is empty", field);
        return false;
      }
    }
    return true;
  }
  std::string String() const override { return lang::Sprintf("exists: %v", fields_); }

 private:
  std::vector<std::string> fields_;
};

}  // namespace

// The typed copy is what Check compares; the untouched map goes along for String.
lang::Result<ConditionPtr> NewEqualsCondition(const Fields& fields) {
  auto typed = TypeFields(fields, false);
  if (!typed) return lang::Fail(typed.error());
  return Make<Equals>(std::move(*typed), fields.fields);
}

lang::Result<ConditionPtr> NewArrayLengthEqualsCondition(const Fields& fields) {
  // `true` admits ints only, which LengthEquals needs because it compares nothing but the int
  // member.
  auto typed = TypeFields(fields, true);
  if (!typed) return lang::Fail(typed.error());
  return Make<LengthEquals>(std::move(*typed), fields.fields);
}

lang::Result<ConditionPtr> NewInArrayCondition(const lang::Map& fields) {
  if (fields.empty()) return lang::Fail(lang::NewError("invalid in parameters"));
  util::MapStr flat = util::MapStr(std::make_shared<lang::Map>(fields)).Flatten();
  const lang::Map& entries = *flat.storage();
  // A value that is no list leaves the configuration unusable: say so now
  // rather than let the condition be silently false.
  for (const auto& [field, list] : entries) {
    if (!list.IsList()) return lang::Fail(lang::NewError("invalid in parameters"));
  }
  // A map that was not empty before flattening may still leave no entries, and the next line
  // dereferences begin().
  if (entries.empty()) return lang::Fail(lang::NewError("invalid in parameters"));
  return Make<InArray>(entries.begin()->first, entries.begin()->second);
}

lang::Result<ConditionPtr> NewMatcherCondition(std::string_view name, const Fields& fields) {
  std::vector<std::pair<std::string, StringMatcher>> matchers;
  for (const auto& [field, pattern] : fields.fields) {
    // Patterns must be strings already: a number is refused, not converted as in equals.
    if (!pattern.IsString()) return lang::Fail(lang::Errorf("unexpected type %T of %v", pattern, pattern));
    auto m = CompileMatcher(name, pattern.AsString());
    if (!m) return lang::Fail(m.error());
    matchers.emplace_back(field, std::move(*m));
  }
  return Make<Matcher>(std::string(name), std::move(matchers), fields.fields);
}

lang::Result<ConditionPtr> NewPrefixCondition(const lang::Map& fields) { return NewAffixCondition(true, fields); }
lang::Result<ConditionPtr> NewSuffixCondition(const lang::Map& fields) { return NewAffixCondition(false, fields); }

// Expects keys of the form field.operator and gathers the bounds of one field into one rangeValue,
// so "size.gte" and "size.lt" become a single range on "size".
lang::Result<ConditionPtr> NewRangeCondition(const Fields& fields) {
  std::map<std::string, rangeValue> ranges;
  for (const auto& [key, value] : fields.fields) {
    // The last dot separates the operator, so field names may contain dots: "http.size.gte" splits
    // into "http.size" and "gte". A key without a dot is taken as the operator, with an empty
    // field name.
    size_t dot = key.rfind('.');
    std::string op = dot == std::string::npos ? key : key.substr(dot + 1);
    std::string field = dot == std::string::npos ? "" : key.substr(0, dot);
    auto number = util::ExtractFloat(value);
    if (!number) return lang::Fail(number.error());
    // Creates the entry at the field's first bound and finds it again for later ones, which is how
    // the bounds merge.
    rangeValue& r = ranges[field];
    if (op == "gte") {
      r.gte = *number;
    } else if (op == "gt") {
      r.gt = *number;
    } else if (op == "lte") {
      r.lte = *number;
    } else if (op == "lt") {
      r.lt = *number;
    } else {
      // Fails the whole condition, so a mistyped operator cannot leave a range that silently lacks
      // a bound.
      return lang::Fail(lang::Errorf("unexpected range operator %s", op));
    }
  }
  return Make<Range>(std::move(ranges));
}

lang::Result<ConditionPtr> NewExistsCondition(const std::vector<std::string>& fields) { return Make<Exists>(fields); }

}  // namespace framework::core::conditions
