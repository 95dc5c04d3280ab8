/*
 * Pins down how the run-time value functions and IsSuperset treat each kind of input, mostly
 * through tables. A row gives a name, an input and the expected outcome; one loop feeds the rows
 * to the function under test and prints the row's name when a check fails. Inputs come from
 * lang::Value factories, which fix the exact Go kind, or from the Json helper, which yields
 * decoded numbers, lists and objects. The tests share no state, so their order does not matter.
 */
#include "framework/core/util/dynamic_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include "framework/core/lang/json.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/superset.h"

namespace framework::core::util {
namespace {

struct Probe {
  std::string Name;
};
// The record overload of GetTypeAndPackageName accepts only a DescribedRecord, so Probe needs this
// description before the names test can pass it in.
DESCRIBE_RECORD(Probe, NO_BASES, (Name, R"(json:"name")"));

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. On a parse
// failure the test is marked failed and a null value comes back, so the empty result is not
// dereferenced.
lang::Value Json(std::string_view text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : lang::Value();
}

// 2^64-1 has no exact double: the expected literal and the converted value both round to 2^64,
// which is why plain equality holds in that row. Texts are parsed strictly, so even a leading
// blank is an error.
TEST(ExtractFloatTest, ByKind) {
  struct {
    std::string name;
    lang::Value input;
    double want;  // NaN: an error is expected
    // Empty when the extraction must succeed; the loop picks its branch by this field.
    std::string error;
  } rows[] = {
      {"int", lang::Value(3), 3, ""},
      {"uint64 max", lang::Value::Uint64(UINT64_MAX), 18446744073709551615.0, ""},
      {"float32 widened", lang::Value::Float32(1.5f), 1.5, ""},
      {"float64", lang::Value(2.25), 2.25, ""},
      {"json number", Json("7.5"), 7.5, ""},
      {"text", lang::Value("2.5"), 2.5, ""},
      {"text exponent", lang::Value("-1e3"), -1000, ""},
      {"text not a number", lang::Value("abc"), NAN, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"text with blank", lang::Value(" 1"), NAN, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"text out of range", lang::Value("1e400"), NAN, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"bool", lang::Value(true), NAN, "unknown type bool passed to ExtractFloat"},
      {"null", lang::Value(), NAN, "unknown type <nil> passed to ExtractFloat"},
  };
  for (const auto& row : rows) {
    lang::Result<double> got = ExtractFloat(row.input);
    // The branch cannot be chosen by comparing `want` with NaN, since NaN is unequal to
    // everything, itself included.
    if (row.error.empty()) {
      // ASSERT leaves the test here on failure, so the next line does not read a value that is
      // absent.
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().Error();
      EXPECT_EQ(*got, row.want) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().Error(), row.error) << row.name;
    }
  }
}

TEST(ExtractFloatTest, SpecialTexts) {
  EXPECT_TRUE(std::isinf(*ExtractFloat(lang::Value("+Inf"))));
  EXPECT_TRUE(std::isinf(*ExtractFloat(lang::Value("-infinity"))));
  // A parsed "NaN" is a success whose value is NaN, so callers must look at has_value(), not at
  // the number, to detect a failure.
  EXPECT_TRUE(std::isnan(*ExtractFloat(lang::Value("NaN"))));
  // Infinity may carry a sign, NaN may not.
  EXPECT_FALSE(ExtractFloat(lang::Value("-nan")).has_value());
  // Hexadecimal mantissa with a binary exponent: 0x1.8 is 1 + 8/16 = 1.5, and p1 doubles it to 3.
  EXPECT_EQ(*ExtractFloat(lang::Value("0x1.8p1")), 3.0);
  EXPECT_FALSE(ExtractFloat(lang::Value("0x18")).has_value());  // Go wants a p exponent
  EXPECT_EQ(*ExtractFloat(lang::Value("1e-400")), 0.0);            // underflow is no error
}

// 9007199254740993 is 2^53+1, which a double would round to 9007199254740992, so that row passes
// only while a decoded integer is read without going through a double. 1e19 is a whole number but
// lies above the int64 maximum of about 9.22e18, hence an error rather than a wrapped result.
TEST(ExtractIntTest, ByKind) {
  struct {
    std::string name;
    lang::Value input;
    int64_t want;
    // When false, `want` is only a filler and is not compared.
    bool ok;
  } rows[] = {
      {"int8", lang::Value::Int8(-5), -5, true},
      {"uint max reads as -1", lang::Value::Uint64(UINT64_MAX), -1, true},
      {"whole float", lang::Value(4.0), 4, true},
      {"whole float32", lang::Value::Float32(-2.0f), -2, true},
      {"json integer beyond 2^53 is exact", Json("9007199254740993"), 9007199254740993LL, true},
      {"fraction", lang::Value(4.5), 0, false},
      {"infinity", lang::Value(std::numeric_limits<double>::infinity()), 0, false},
      {"beyond int64", lang::Value(1e19), 0, false},
      {"text", lang::Value("4"), 0, false},
      {"bool", lang::Value(false), 0, false},
      {"null", lang::Value(), 0, false},
  };
  for (const auto& row : rows) {
    lang::Result<int64_t> got = ExtractInt(row.input);
    ASSERT_EQ(got.has_value(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(*got, row.want) << row.name;
    } else {
      // The expected text is built from the input's own Go type; null is spelled out separately as
      // <nil>.
      EXPECT_EQ(got.error().Error(),
                "unknown type " + (row.input.IsNull() ? std::string("<nil>") : row.input.GoType()) +
                    " passed to ExtractInt")
          << row.name;
    }
  }
  // Repeats one message as a fixed literal, so the wording is also checked independently of
  // GoType().
  EXPECT_EQ(ExtractInt(lang::Value(4.5)).error().Error(), "unknown type float64 passed to ExtractInt");
}

TEST(ExtractStringAndBoolTest, NoConversions) {
  EXPECT_EQ(*ExtractString(lang::Value("x")), "x");
  EXPECT_EQ(ExtractString(lang::Value(1)).error().Error(), "unknown type int passed to ExtractString");
  // Bytes are their own kind, reported as []uint8, and are refused even when they hold readable
  // characters.
  EXPECT_EQ(ExtractString(lang::Value::Bytes("x")).error().Error(),
            "unknown type []uint8 passed to ExtractString");
  EXPECT_TRUE(*ExtractBool(lang::Value(true)));
  EXPECT_EQ(ExtractBool(lang::Value("true")).error().Error(), "unknown type string passed to ExtractBool");
  EXPECT_EQ(ExtractBool(lang::Value(1)).error().Error(), "unknown type int passed to ExtractBool");
}

// This conversion has no error path: text, booleans, null and lists all give 0, even the text
// "12". Truncation goes toward zero, so -2.9 becomes -2 and not -3. One second reads as 1000000000
// because a duration counts nanoseconds.
TEST(InterfaceToIntTest, ByKind) {
  struct {
    std::string name;
    lang::Value input;
    int64_t want;
  } rows[] = {
      {"negative float truncates toward zero", lang::Value(-2.9), -2},
      {"float32", lang::Value::Float32(7.9f), 7},
      {"uint bits", lang::Value::Uint64(UINT64_MAX), -1},
      {"int16", lang::Value::Int16(-300), -300},
      {"duration is an int64", lang::Value(lang::Duration::Seconds(1)), 1000000000},
      {"text", lang::Value("12"), 0},
      {"bool", lang::Value(true), 0},
      {"null", lang::Value(), 0},
      {"list", Json("[1]"), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(InterfaceToInt(row.input), row.want) << row.name;
}

// Null is ruled out first, so null and 0 differ although both would read as 0. Values of the same
// type that are equal match directly; the rest are compared through InterfaceToInt. Hence "a" and
// "b" match as 0 and 0, "5" matches 0, but "5" does not match 5.
TEST(CompareIntegerTest, Table) {
  struct {
    std::string name;
    lang::Value a, b;
    bool want;
  } rows[] = {
      {"int and float", lang::Value(1), lang::Value(1.0), true},
      {"3 and 3.7", lang::Value(3), lang::Value(3.7), true},
      {"texts read as 0", lang::Value("a"), lang::Value("b"), true},
      {"equal texts", lang::Value("a"), lang::Value("a"), true},
      {"null and 0", lang::Value(), lang::Value(0), false},
      {"0 and null", lang::Value(0), lang::Value(), false},
      {"different ints", lang::Value(1), lang::Value::Int64(2), false},
      {"int64 and uint8", lang::Value::Int64(9), lang::Value::Uint8(9), true},
      {"text and number", lang::Value("5"), lang::Value(5), false},
      {"text and zero", lang::Value("5"), lang::Value(0), true},
      {"json number and float", Json("2"), lang::Value(2.0), true},
  };
  for (const auto& row : rows) EXPECT_EQ(CompareInteger(row.a, row.b), row.want) << row.name;
}

// The kind of the searched value selects the rule. The text "5" needs an equal text, so the number
// 5 is passed over. A number goes through CompareInteger: 0 is found in a list holding "x", which
// reads as 0, and 2 is found as 2.5 truncated.
TEST(ContainsAnyInAnyIntArrayTest, Table) {
  struct {
    std::string name;
    lang::Value v;
    lang::List items;
    bool want;
  } rows[] = {
      {"text vs number list", lang::Value("5"), {lang::Value(5)}, false},
      {"number vs text list", lang::Value(5), {lang::Value("5")}, false},
      {"zero vs text list", lang::Value(0), {lang::Value("x")}, true},
      {"text found", lang::Value("b"), {lang::Value(1), lang::Value("a"), lang::Value("b")}, true},
      {"number found as float", lang::Value(2), {lang::Value(1), lang::Value(2.5)}, true},
      {"empty list", lang::Value(1), {}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(ContainsAnyInAnyIntArray(row.v, row.items), row.want) << row.name;
}

// The match is on the exact type, not on being an integer: int8, int16 and uint16 give -1 even for
// the value 3. The uint64 row also yields -1, but there it is the bit pattern of 2^64-1.
TEST(GetInt64ValueTest, ByExactType) {
  struct {
    std::string name;
    lang::Value input;
    int64_t want;
  } rows[] = {
      {"float 3.99", lang::Value(3.99), 3},
      {"float32", lang::Value::Float32(-1.5f), -1},
      {"json number", Json("12"), 12},
      {"int64", lang::Value::Int64(1LL << 40), 1LL << 40},
      {"int32", lang::Value::Int32(-7), -7},
      {"int", lang::Value(5), 5},
      {"uint64", lang::Value::Uint64(UINT64_MAX), -1},
      {"uint32", lang::Value::Uint32(4), 4},
      {"int16", lang::Value::Int16(3), -1},
      {"int8", lang::Value::Int8(3), -1},
      {"uint16", lang::Value::Uint16(3), -1},
      {"text", lang::Value("3"), -1},
      {"null", lang::Value(), -1},
  };
  for (const auto& row : rows) EXPECT_EQ(GetInt64Value(row.input), row.want) << row.name;
}

// Only the generic types that JSON decoding produces count. A MapStr, a map[string]string and a
// []string are refused although they are maps and lists in shape.
TEST(KindTestsTest, MapsAndLists) {
  MapStr ms;
  struct {
    std::string name;
    lang::Value input;
    bool is_map;
    bool is_array;
  } rows[] = {
      {"decoded object", Json(R"({"a":1})"), true, false},
      {"MapStr", ms.ToValue(), false, false},
      {"map[string]string", lang::Value::TypedMap({{"a", lang::Value("b")}}, lang::Kind::String), false, false},
      {"decoded array", Json("[1,2]"), false, true},
      {"[]string", lang::Value::TypedList({lang::Value("a")}, lang::Kind::String), false, false},
      {"text", lang::Value("x"), false, false},
      {"null", lang::Value(), false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TypeIsMap(row.input), row.is_map) << row.name;
    EXPECT_EQ(TypeIsArray(row.input), row.is_array) << row.name;
  }
}

TEST(GetTypeAndPackageNameTest, Names) {
  TypeAndPackageName rec = GetTypeAndPackageName(Probe{"x"}, false);
  EXPECT_EQ(rec.Package, "framework/core/util");
  EXPECT_EQ(rec.Name, "Probe");
  EXPECT_EQ(GetTypeAndPackageName(Probe{}, true).Name, "probe");
  // The same record wrapped in a value must give the same name as the record overload above.
  EXPECT_EQ(GetTypeAndPackageName(lang::FromRecord(Probe{}), true).Name, "probe");

  // The declared type decides here, not the underlying kind: a duration is named Duration in
  // package time although InterfaceToInt reads it as an int64. Lists, plain maps and null have no
  // declared name, so both fields stay empty.
  struct {
    std::string name;
    lang::Value input;
    std::string pkg, type;
  } rows[] = {
      {"int", lang::Value(1), "", "int"},
      {"json number", Json("1"), "", "float64"},
      {"text", lang::Value("x"), "", "string"},
      {"MapStr", MapStr().ToValue(), "framework/core/util", "MapStr"},
      // declared in mapstr.h, described in mapstr.cpp
      {"header record", lang::FromRecord(KeyValue{}), "framework/core/util", "KeyValue"},
      {"time", lang::Value(lang::Time()), "time", "Time"},
      {"duration", lang::Value(lang::Duration::Seconds(1)), "time", "Duration"},
      {"list", Json("[]"), "", ""},
      {"plain map", Json("{}"), "", ""},
      {"null", lang::Value(), "", ""},
  };
  for (const auto& row : rows) {
    TypeAndPackageName got = GetTypeAndPackageName(row.input, false);
    EXPECT_EQ(got.Package, row.pkg) << row.name;
    EXPECT_EQ(got.Name, row.type) << row.name;
  }
}

// The first argument is the one that must contain the second: {1} against {1, 2} is false, and an
// empty second set is contained in any first one, even an empty one.
TEST(IsSupersetTest, Table) {
  using Set = std::unordered_set<int>;
  struct {
    std::string name;
    Set a, b;
    bool want;
  } rows[] = {
      {"empty b", {1, 2}, {}, true},
      {"both empty", {}, {}, true},
      {"b larger", {1}, {1, 2}, false},
      {"equal", {1, 2}, {2, 1}, true},
      {"disjoint", {1}, {3}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsSuperset(row.a, row.b), row.want) << row.name;
  // The function also has to accept ordered sets and elements other than int.
  EXPECT_TRUE(IsSuperset(std::set<std::string>{"read", "write"}, std::set<std::string>{"read"}));
}

}  // namespace
}  // namespace framework::core::util
