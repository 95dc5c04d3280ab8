/*
 * Exercises Value, which carries a Go-like kind along with its data: kinds and type names,
 * equality, copying, number conversion, wrong-kind access and lookup. The larger case sets are
 * tables whose row name is streamed into the failure message, so a broken row can be told from its
 * neighbours. Type names and panic texts are expected in Go's spelling, character for character.
 * Copies of maps and lists share their storage while clones do not, and the later tests build on
 * that difference.
 */
#include "framework/core/lang/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "framework/core/lang/panic.h"

namespace lang = framework::core::lang;
using lang::Kind;
using lang::Value;

namespace {

TEST(ValueTest, KindsAndGoTypes) {
  struct {
    const char* name;
    Value v;
    Kind kind;
    // The full type and the underlying kind part ways for named types: a duration is time.Duration
    // but int64, a MapStr is util.MapStr but map. A Number has a Kind of its own, yet both names
    // say float64.
    const char* go_type;
    const char* kind_name;
  } rows[] = {
      {"null", Value(), Kind::Null, "<nil>", "invalid"},
      {"bool", Value(true), Kind::Bool, "bool", "bool"},
      {"int literal", Value(1), Kind::Int, "int", "int"},
      {"int8", Value::Int8(-1), Kind::Int8, "int8", "int8"},
      {"int16", Value::Int16(1), Kind::Int16, "int16", "int16"},
      {"int32", Value::Int32(1), Kind::Int32, "int32", "int32"},
      {"int64 long", Value(7L), Kind::Int64, "int64", "int64"},
      {"uint", Value::Uint(1), Kind::Uint, "uint", "uint"},
      {"uint8", Value::Uint8(1), Kind::Uint8, "uint8", "uint8"},
      {"uint32 literal", Value(1u), Kind::Uint32, "uint32", "uint32"},
      {"uint64", Value::Uint64(1), Kind::Uint64, "uint64", "uint64"},
      {"float32", Value(1.5f), Kind::Float32, "float32", "float32"},
      {"float64", Value(1.5), Kind::Float64, "float64", "float64"},
      {"json number", Value::Number("1.5"), Kind::Number, "float64", "float64"},
      {"string", Value("x"), Kind::String, "string", "string"},
      {"bytes", Value::Bytes("x"), Kind::Bytes, "[]uint8", "slice"},
      {"duration", Value(lang::Duration::Seconds(1)), Kind::Duration, "time.Duration", "int64"},
      {"time", Value(lang::Time()), Kind::Time, "time.Time", "struct"},
      {"list", Value(lang::List{}), Kind::List, "[]interface {}", "slice"},
      {"typed list", Value::TypedList({Value("a")}, Kind::String), Kind::List, "[]string", "slice"},
      {"map", Value::NewMap(), Kind::Map, "map[string]interface {}", "map"},
      {"typed map", Value::TypedMap({}, Kind::String), Kind::Map, "map[string]string", "map"},
      {"mapstr", Value::NewMapStr(), Kind::MapStr, "util.MapStr", "map"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.v.kind(), row.kind) << row.name;
    EXPECT_EQ(row.v.GoType(), row.go_type) << row.name;
    EXPECT_EQ(lang::KindName(row.v.kind()), row.kind_name) << row.name;
  }
}

TEST(ValueTest, KindTests) {
  // A Number counts as a float even when its digits are whole, as "3" is here; the text does not
  // decide the kind.
  EXPECT_TRUE(Value::Number("3").IsFloat());
  EXPECT_FALSE(Value::Number("3").IsInteger());
  EXPECT_TRUE(Value::Uint16(3).IsUnsignedInt());
  EXPECT_TRUE(Value::NewMap().IsMapLike());
  EXPECT_TRUE(Value::NewMapStr().IsMapLike());
  // IsMapLike takes in both map kinds, while IsPlainMap leaves MapStr out.
  EXPECT_TRUE(Value::NewMap().IsPlainMap());
  EXPECT_FALSE(Value::NewMapStr().IsPlainMap());
  // Only map[string]interface{} and MapStr are nested maps; map[string]string is not.
  EXPECT_FALSE(Value::TypedMap({}, Kind::String).IsMapLike());
  // kind() is Kind::Map for this value too, so looking at the kind alone would give the wrong
  // answer; the element kind has to count as well.
  EXPECT_FALSE(Value::TypedMap({}, Kind::String).IsPlainMap());
}

TEST(ValueTest, Equality) {
  // m1 and m2 are built separately, so they can only be equal by content. m3 differs in one string
  // inside the nested list, which a shallow comparison would miss.
  lang::Map m1{{"a", Value(1)}, {"b", Value(lang::List{Value("x")})}};
  lang::Map m2{{"a", Value(1)}, {"b", Value(lang::List{Value("x")})}};
  lang::Map m3{{"a", Value(1)}, {"b", Value(lang::List{Value("y")})}};
  // Kinds must match, with one exception: Number and Float64 compare as float64. So
  // 9007199254740993 (2^53 + 1) equals 9007199254740992, because both round to the same double.
  // Float32 and Int get no such treatment, and lists with the same items differ when their element
  // kinds do.
  struct {
    const char* name;
    Value a, b;
    bool want;
  } rows[] = {
      {"null null", Value(), Value(), true},
      {"int 1 vs float 1", Value(1), Value(1.0), false},
      {"int vs int64", Value(1), Value::Int64(1), false},
      {"int vs int", Value(5), Value(5), true},
      {"number vs float64", Value::Number("1"), Value(1.0), true},
      {"number 1.0 vs number 1", Value::Number("1.0"), Value::Number("1"), true},
      {"number vs float32", Value::Number("1"), Value(1.0f), false},
      {"number vs int", Value::Number("1"), Value(1), false},
      {"big numbers compare as float64", Value::Number("9007199254740993"), Value::Number("9007199254740992"), true},
      {"string vs bytes", Value("a"), Value::Bytes("a"), false},
      {"strings", Value("a"), Value(std::string("a")), true},
      {"maps deep", Value(m1), Value(m2), true},
      {"maps differ", Value(m1), Value(m3), false},
      {"map vs mapstr", Value::NewMap(), Value::NewMapStr(), false},
      {"list elem kinds", Value::TypedList({Value("a")}, Kind::String), Value(lang::List{Value("a")}), false},
      {"lists", Value(lang::List{Value(1), Value()}), Value(lang::List{Value(1), Value()}), true},
      {"list lengths", Value(lang::List{Value(1)}), Value(lang::List{Value(1), Value(1)}), false},
      {"time zones", Value::TimeIn(lang::Time(), 3600), Value(lang::Time()), false},
      {"durations", Value(lang::Duration(5)), Value(lang::Duration(5)), true},
      {"bool", Value(true), Value(false), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.a == row.b, row.want) << row.name;
    // Equality must not depend on the order of the operands, which matters most for the rows that
    // mix Number with another kind.
    EXPECT_EQ(row.b == row.a, row.want) << row.name << " (swapped)";
  }
}

TEST(ValueTest, NumberBehavesAsFloat64AndKeepsDigits) {
  // 2^53 + 1 is the first whole number a double cannot hold: the text must keep its final 3 while
  // AsFloat gives ...992.
  Value n = Value::Number("9007199254740993");
  EXPECT_EQ(n.NumberText(), "9007199254740993");
  EXPECT_DOUBLE_EQ(n.AsFloat(), 9007199254740992.0);
  Value long_text = Value::Number("123456789012345678901234567890.5");
  Value copy = long_text;
  // Moving out of the copy must leave long_text, from which it was copied, with all its digits.
  Value moved = std::move(copy);
  EXPECT_EQ(moved.NumberText(), "123456789012345678901234567890.5");
  EXPECT_EQ(long_text.NumberText(), "123456789012345678901234567890.5");
  Value short_copy = n;
  // Replacing n with a value of another kind must not reach the copy taken just before.
  n = Value("replaced");
  EXPECT_EQ(short_copy.NumberText(), "9007199254740993");
  // NumberText on another kind gives an empty string, unlike the As getters, which panic.
  EXPECT_EQ(Value("x").NumberText(), "");
}

TEST(ValueTest, CopyMoveAndAssignAcrossStorageForms) {
  // Short strings and digits live inside the Value, longer ones are shared.
  const std::vector<Value> samples = {
      Value(std::string(15, 's')), Value(std::string(16, 'l')), Value::Bytes(std::string(3, 'b')),
      Value::Bytes(std::string(40, 'B')), Value::Number(std::string(23, '1')), Value::Number(std::string(24, '2')),
      Value(lang::List{Value("x")}), Value(7), Value(), Value(lang::Map{{"k", Value(std::string(20, 'v'))}}),
  };
  // Each ordered pair of samples is tried, including a sample with itself, so assignment has to
  // drop one storage form and take on another in both directions.
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t j = 0; j < samples.size(); ++j) {
      Value a = samples[i];
      Value b = samples[j];
      a = b;
      EXPECT_EQ(a, samples[j]) << i << "<-" << j;
      Value c = std::move(a);
      EXPECT_EQ(c, samples[j]) << i << "<-" << j << " moved";
      // c held sample j until now; going back to sample i makes the opposite change of form on the
      // same object.
      c = samples[i];
      EXPECT_EQ(c, samples[i]) << i << "<-" << j << " reassigned";
      Value d(samples[i]);
      d = std::move(c);
      EXPECT_EQ(d, samples[i]) << i << "<-" << j << " move-assigned";
    }
  }
  // The loop compares Values only with Values; these lines check the stored text and size against
  // plain strings and numbers.
  EXPECT_EQ(Value(std::string(16, 'l')).AsString(), std::string(16, 'l'));
  EXPECT_EQ(Value::Number(std::string(24, '2')).NumberText(), std::string(24, '2'));
  EXPECT_EQ(Value::Bytes(std::string(3, 'b')).Size(), 3u);
}

TEST(ValueTest, NumberToIntegers) {
  // A conversion succeeds when the written value is whole and fits the target, however it is
  // spelled: 12.30e1 is 123, while 1e-1 is 0.1 and fails. The result must be exact, so going
  // through a double would break the first row. 9223372036854775808 is one past the int64 maximum
  // but fits uint64; 18446744073709551616 fits neither. Zero stays zero under a huge exponent.
  struct {
    const char* digits;
    bool int_ok;
    int64_t int_want;
    bool uint_ok;
    uint64_t uint_want;
  } rows[] = {
      {"9007199254740993", true, 9007199254740993LL, true, 9007199254740993ULL},
      {"1e2", true, 100, true, 100},
      {"1.0", true, 1, true, 1},
      {"12.30e1", true, 123, true, 123},
      {"0.1e1", true, 1, true, 1},
      {"-0", true, 0, true, 0},
      {"1.5", false, 0, false, 0},
      {"1e-1", false, 0, false, 0},
      {"-1", true, -1, false, 0},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), false, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), true, 9223372036854775807ULL},
      {"9223372036854775808", false, 0, true, 9223372036854775808ULL},
      {"18446744073709551615", false, 0, true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0, false, 0},
      {"1e400", false, 0, false, 0},
      {"0e999999", true, 0, true, 0},
  };
  for (const auto& row : rows) {
    Value v = Value::Number(row.digits);
    int64_t i = 0;
    uint64_t u = 0;
    EXPECT_EQ(v.NumberToInt64(i), row.int_ok) << row.digits;
    // The output is compared only after a success; nothing is expected of it when the conversion
    // fails.
    if (row.int_ok) {
      EXPECT_EQ(i, row.int_want) << row.digits;
    }
    EXPECT_EQ(v.NumberToUint64(u), row.uint_ok) << row.digits;
    if (row.uint_ok) {
      EXPECT_EQ(u, row.uint_want) << row.digits;
    }
  }
  int64_t i = 0;
  EXPECT_FALSE(Value(5).NumberToInt64(i)) << "only Numbers convert";
}

TEST(ValueTest, WrongKindPanics) {
  struct {
    const char* name;
    std::function<void()> get;
    // The wanted type is the wide one the getter stands for, so AsInt names int64 and AsUint
    // uint64. Null reads "nil" here, though GoType spells it "<nil>". An int is not turned into a
    // uint or a float on the way.
    const char* want;
  } rows[] = {
      {"string as bool", [] { (void)Value("x").AsBool(); }, "interface conversion: interface {} is string, not bool"},
      {"null as string", [] { (void)Value().AsString(); }, "interface conversion: interface {} is nil, not string"},
      {"float as int", [] { (void)Value(1.5).AsInt(); }, "interface conversion: interface {} is float64, not int64"},
      {"int as uint", [] { (void)Value(1).AsUint(); }, "interface conversion: interface {} is int, not uint64"},
      {"int as float", [] { (void)Value(1).AsFloat(); }, "interface conversion: interface {} is int, not float64"},
      {"map as list", [] { (void)Value::NewMap().AsList(); },
       "interface conversion: interface {} is map[string]interface {}, not []interface {}"},
  };
  for (const auto& row : rows) {
    try {
      row.get();
      // This failure is not fatal, so the remaining rows still run. An exception of another type
      // is not caught here and ends the test.
      ADD_FAILURE() << row.name << ": no panic";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), row.want) << row.name;
    }
  }
}

TEST(ValueTest, CopySharesCloneCopiesDeeply) {
  Value inner = Value::NewMapStr();
  inner.MutableMap()["x"] = 1;
  Value outer = Value::NewMap();
  // The stored copy shares its map with inner, so a later write through inner shows up inside
  // outer.
  outer.MutableMap()["inner"] = inner;
  outer.MutableMap()["list"] = Value::TypedList({Value("a")}, Kind::String);

  Value shared = outer;
  // The clone must be taken before the two writes below, or it would contain them as well.
  Value clone = outer.Clone();
  inner.MutableMap()["x"] = 2;
  outer.Find("list")->MutableList().push_back(Value("b"));

  EXPECT_EQ(shared.Find("inner")->Find("x")->AsInt(), 2) << "copies share";
  EXPECT_EQ(clone.Find("inner")->Find("x")->AsInt(), 1) << "clones do not";
  EXPECT_EQ(clone.Find("list")->Size(), 1u);
  EXPECT_TRUE(clone.Find("inner")->IsMapStr()) << "kinds are kept";
  // Losing the element kind would change the clone's Go type from []string to []interface {}.
  EXPECT_EQ(clone.Find("list")->elem_kind(), Kind::String);
}

// Empty strings, lists and maps count as zero, but a map with one key does not, even if that key
// holds null. A Number is judged by its value: "0.5" is not zero, so cutting it down to an integer
// would be wrong.
TEST(ValueTest, IsZero) {
  struct {
    const char* name;
    Value v;
    bool want;
  } rows[] = {
      {"null", Value(), true},
      {"false", Value(false), true},
      {"true", Value(true), false},
      {"0", Value(0), true},
      {"uint 0", Value::Uint64(0), true},
      {"1", Value(1), false},
      {"0.0", Value(0.0), true},
      {"number 0", Value::Number("0"), true},
      {"number 0.5", Value::Number("0.5"), false},
      {"empty string", Value(""), true},
      {"string", Value("a"), false},
      {"empty list", Value(lang::List{}), true},
      {"empty map", Value::NewMap(), true},
      {"map", Value(lang::Map{{"a", Value()}}), false},
      {"duration 0", Value(lang::Duration()), true},
      {"time zero", Value(lang::Time()), true},
  };
  for (const auto& row : rows) EXPECT_EQ(row.v.IsZero(), row.want) << row.name;
}

TEST(ValueTest, FindAndSize) {
  Value m(lang::Map{{"a", Value(1)}, {"b", Value("xyz")}});
  // Stops the test here if the key is missing, before the next line dereferences the pointer.
  ASSERT_NE(m.Find("a"), nullptr);
  EXPECT_EQ(m.Find("a")->AsInt(), 1);
  EXPECT_EQ(m.Find("zz"), nullptr);
  // Looking up a key in something that is not a map gives nullptr as well, not a panic.
  EXPECT_EQ(Value("x").Find("a"), nullptr);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.Find("b")->Size(), 3u);
  // Size counts map entries or string characters; a scalar such as 5 has size 0.
  EXPECT_EQ(Value(5).Size(), 0u);
}

TEST(ValueTest, ConcurrentReadersOfSharedValue) {
  Value doc = Value::NewMap();
  // All writes happen before the first thread starts. The threads use doc without a lock, which
  // holds only as long as they just read it.
  for (int i = 0; i < 100; ++i) doc.MutableMap()["k" + std::to_string(i)] = Value::Number(std::to_string(i));
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        Value copy = doc;
        Value clone = copy.Clone();
        // Mismatches are counted in an atomic over 8 threads of 200 rounds each and checked once
        // at the end.
        if (!(clone == doc)) ++bad;
      }
    });
  }
  // The threads hold references to doc and bad. bad is declared after threads and so destroyed
  // before it, which means the join cannot be left to the jthread destructors.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
