/*
 * Checks the typed text parser and the number readers through tables of inputs and expected texts.
 * ParseText runs ValueWithConfig and turns the outcome into one string, either the error text or
 * the value as written by Describe. A single string comparison thus covers kind, content and
 * nesting together. The number readers' own errors and limits are tested directly, since
 * parsePrimitive discards those errors and tries the next kind.
 */
#include "framework/lib/cfgtree/parse/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/lib/cfgtree/parse/number.h"

namespace framework::lib::cfgtree::parse {
namespace {

// A compact text naming each kind: uint:5 int:-5 float:9 str:"a" bool:true
// null list[..] map{k=..}.
std::string Describe(const lang::Value& v) {
  // The kind prefix is what tells "5" (uint:5) from "+5" (int:5), whose numbers are equal. Lists
  // and maps call Describe again for their elements.
  switch (v.kind()) {
    case lang::Kind::Null:
      return "null";
    case lang::Kind::Bool:
      return v.AsBool() ? "bool:true" : "bool:false";
    case lang::Kind::Uint64:
      return "uint:" + std::to_string(v.AsUint());
    case lang::Kind::Int64:
      return "int:" + std::to_string(v.AsInt());
    case lang::Kind::Float64:
      return "float:" + lang::FormatFloat(v.AsFloat(), 'g', -1, 64);
    case lang::Kind::String:
      // Quoting makes blanks at the edges of a string visible in the expected text, as in str:"1
      // ".
      return "str:" + lang::Quote(v.AsString());
    case lang::Kind::List: {
      std::string out = "list[";
      for (size_t i = 0; i < v.AsList().size(); i++) out += (i ? "," : "") + Describe(v.AsList()[i]);
      return out + "]";
    }
    case lang::Kind::Map: {
      std::string out = "map{";
      bool first = true;
      // Elements appear in the map's own iteration order. The maps expected below have one key
      // each, so no row depends on that order.
      for (const auto& [k, e] : v.AsMap()) {
        out += (first ? "" : ",") + k + "=" + Describe(e);
        first = false;
      }
      return out + "}";
    }
    default:
      return "unexpected kind";
  }
}

std::string ParseText(std::string_view text, const Config& cfg) {
  auto v = ValueWithConfig(text, cfg);
  // The prefix keeps a failure from being confused with a described value.
  if (!v) return "error: " + v.error().Error();
  return Describe(*v);
}

// Trims and leaves commas alone, with lists, dictionaries and quotes off, so the text stays one
// primitive.
constexpr Config kTrim{false, false, false, false, true, true};
// Turns on lists, dictionaries and both quote forms, and lets top-level commas split the text;
// white space is kept.
constexpr Config kCommas{true, true, true, true, false, false};

// Covers structure: which flags open which forms, where blanks survive, how separators behave and
// which reason each malformed text gives. Blanks need care when adding rows. In "[1 , 2]" the
// blank before the comma belongs to the first item, giving str:"1 ", while the one after it is
// skipped, giving uint:2. In "{a: 1}" the blank follows the colon and stays in the value.
TEST(ValueWithConfig, Table) {
  struct {
    const char* name;
    std::string_view input;
    // The last two rows use a Config with Object but not Array. The one with empty input shows
    // that the flag check comes before any parsing, since an empty text would otherwise give null.
    Config cfg;
    std::string want;
  } rows[] = {
      {"literal port", "8080", LiteralParseConfig, "uint:8080"},
      {"literal bool", "true", LiteralParseConfig, "bool:true"},
      {"literal null", "null", LiteralParseConfig, "null"},
      {"literal keeps commas", "a,b", LiteralParseConfig, "str:\"a,b\""},
      {"literal keeps brackets", "[1,2]", LiteralParseConfig, "str:\"[1,2]\""},
      {"literal empty", "", LiteralParseConfig, "null"},
      {"structured list", "[1, 2]", StructuredParseConfig, "list[uint:1,uint:2]"},
      {"structured dict", "{a:1}", StructuredParseConfig, "map{a=uint:1}"},
      {"value keeps its blank", "{a: 1}", StructuredParseConfig, "map{a=str:\" 1\"}"},
      {"item keeps its blank", "[1 , 2]", StructuredParseConfig, "list[str:\"1 \",uint:2]"},
      {"quoted key", "{'a b':x}", StructuredParseConfig, "map{a b=str:\"x\"}"},
      {"empty list", "[]", StructuredParseConfig, "null"},
      {"empty dict", "{}", StructuredParseConfig, "null"},
      {"trailing comma", "[1,]", StructuredParseConfig, "list[uint:1]"},
      {"nested", "{a:[1,{b:'x'}]}", StructuredParseConfig, "map{a=list[uint:1,map{b=str:\"x\"}]}"},
      {"later duplicate wins", "{a:1,a:2}", StructuredParseConfig, "map{a=uint:2}"},
      {"blank after dquote", "\"abc\" ", StructuredParseConfig, "error: expected ',' when parsing '\"abc\" '"},
      {"dict value blank", "{a:1 }", StructuredParseConfig, "map{a=str:\"1 \"}"},
      {"dict quoted value blank", "{a:'x' }", StructuredParseConfig,
       "error: dictionary expected ',' or '}' when parsing '{a:'x' }'"},
      {"dquote escapes", R"("a\tb\x41\u00e9\101")", StructuredParseConfig, "str:\"a\\tbAéA\""},
      {"bad escape", R"("a\qb")", StructuredParseConfig, "error: invalid syntax when parsing '\"a\\qb\"'"},
      {"squote no escapes", R"('a\n')", StructuredParseConfig, "str:\"a\\\\n\""},
      {"escaped backslash does not close", R"("a\\")", StructuredParseConfig,
       "error: Missing \" to close string  when parsing '\"a\\\\\"'"},
      {"escaped backslash, later quote", R"("a\\" b")", StructuredParseConfig, "error: invalid syntax when parsing '\"a\\\\\" b\"'"},
      {"missing squote", "'abc", StructuredParseConfig, "error: missing ' to close string when parsing ''abc'"},
      {"split at commas", "a,b", kCommas, "list[str:\"a\",str:\"b\"]"},
      {"trailing top-level comma", "a,", kCommas, "list[str:\"a\",null]"},
      {"leading comma", ",a", kCommas, "error: unexpected ',' when parsing ',a'"},
      {"trim", "  5  ", kTrim, "uint:5"},
      {"trim inside", " a b ", kTrim, "str:\"a b\""},
      {"open brace at end", "{", StructuredParseConfig, "error: expected key when parsing '{'"},
      {"open bracket at end", "[", StructuredParseConfig, "error: array closing ']' missing when parsing '['"},
      {"comma at end of list", "[1, ", StructuredParseConfig, "error: array closing ']' missing when parsing '[1, '"},
      {"bad list separator", "[\"a\"x]", StructuredParseConfig, "error: array expected ',' or ']' when parsing '[\"a\"x]'"},
      {"dict without colon", "{a}", StructuredParseConfig, "error: expected ':' when parsing '{a}'"},
      {"dict value at end", "{a:", StructuredParseConfig, "error: dictionary expected ',' or '}' when parsing '{a:'"},
      {"object needs array", "{a:1}", Config{false, true, false, false, false, false},
       "error: cfg.Array cannot be disabled when cfg.Object is enabled"},
      {"object needs array, even empty", "", Config{false, true, false, false, false, false},
       "error: cfg.Array cannot be disabled when cfg.Object is enabled"},
  };
  for (const auto& row : rows) {
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the name shows which row failed.
    EXPECT_EQ(ParseText(row.input, row.cfg), row.want) << row.name;
  }
}

// Pins the order in which a primitive is tried as null, boolean, unsigned, signed, float and
// string. LiteralParseConfig makes each input one whole primitive. Neighbouring rows mark the
// borders: 18446744073709551615 is the largest unsigned value and one more becomes a float; "010"
// is octal 8, but "09" becomes float 9; "ON" is a boolean, but "On" stays a string; "1_000" is a
// number, but "1__0" is text.
TEST(ValueWithConfig, Primitives) {
  struct {
    std::string_view input;
    std::string want;
  } rows[] = {
      {"010", "uint:8"},
      {"09", "float:9"},
      {"-5", "int:-5"},
      {"+5", "int:5"},
      {"5", "uint:5"},
      {"1_000", "uint:1000"},
      {"0x1F", "uint:31"},
      {"0b101", "uint:5"},
      {"0o17", "uint:15"},
      {"18446744073709551615", "uint:18446744073709551615"},
      {"18446744073709551616", "float:1.8446744073709552e+19"},
      {"-9223372036854775809", "float:-9.223372036854776e+18"},
      {"1.5", "float:1.5"},
      {"1e3", "float:1000"},
      {"0x1p-2", "float:0.25"},
      {"inf", "float:+Inf"},
      {"-Infinity", "float:-Inf"},
      {"NaN", "float:NaN"},
      {"t", "bool:true"},
      {"ON", "bool:true"},
      {"off", "bool:false"},
      {"On", "str:\"On\""},
      {"yes", "str:\"yes\""},
      {"1", "uint:1"},
      {"Null", "str:\"Null\""},
      {"1__0", "str:\"1__0\""},
      {"_1", "str:\"_1\""},
  };
  for (const auto& row : rows) {
    // Comparing texts also makes the NaN row possible, because a NaN never equals itself as a
    // double.
    EXPECT_EQ(ParseText(row.input, LiteralParseConfig), row.want) << row.input;
  }
}

// Checks complete messages, including the function name and the quoted input. "08" fails because
// the leading zero selects octal, "0x" because no digits follow the prefix, and "1_" because the
// underscore ends the text. 9223372036854775808 is one above the largest int64_t.
TEST(Numbers, Errors) {
  struct {
    std::string_view input;
    std::string want;
  } rows[] = {
      {"08", "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"0x", "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1_", "strconv.ParseInt: parsing \"1_\": invalid syntax"},
  };
  for (const auto& row : rows) {
    auto r = ParseInt(row.input);
    // Ends the test at once if parsing succeeded, as there would be no error to read on the next
    // line.
    ASSERT_FALSE(r.has_value()) << row.input;
    EXPECT_EQ(r.error().Error(), row.want) << row.input;
  }
  // The same digits that are out of range without a sign are valid with a minus, where they give
  // the smallest int64_t.
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  // A sign is accepted by ParseInt alone of the two integer readers, even when it is a plus.
  EXPECT_EQ(ParseUint("+5").error().Error(), "strconv.ParseUint: parsing \"+5\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e400").error().Error(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // Underflow is not an error, unlike the overflow checked just before.
  EXPECT_EQ(ParseFloat("1e-400").value(), 0.0);
  EXPECT_FALSE(ParseFloat("0x1").has_value());  // a hexadecimal mantissa needs its exponent
  // A sign is allowed before "inf" but not before "nan".
  EXPECT_FALSE(ParseFloat("+nan").has_value());
  // Of the spellings that begin with "inf", just the short word and the full "infinity" count.
  EXPECT_FALSE(ParseFloat("infin").has_value());
  // ParseBool has a fixed word list without "yes"; a single capital "T" is on it.
  EXPECT_EQ(ParseBool("yes").error().Error(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(ParseBool("T").value());
}

}  // namespace
}  // namespace framework::lib::cfgtree::parse
