/*
 * Runs Format over two tables: one for the brace syntax and its errors, one for how a value of
 * each listed kind is printed. Both compare whole output texts, so a change in spacing or number
 * form shows up.
 */
#include "quillmesh/prompts/internal/fstring/fstring.h"

#include <gtest/gtest.h>

namespace quillmesh::prompts::internal::fstring {
namespace {

TEST(FStringTest, Templates) {
  struct Case {
    const char* tmpl;
    const char* want;  // or the error text
  };
  const std::map<std::string, lang::Value> values{{"name", lang::Value("Ana")}, {"x", lang::Value(1)}};
  // In "{ name }{\tx\n}" both names are trimmed before the lookup, giving "Ana" and then "1".
  // "{{name}}" never looks up a name, since the doubled braces become literal ones.
  const Case cases[] = {
      {"Hello {name}!", "Hello Ana!"},
      {"{{name}} {{{name}}}", "{name} {Ana}"},
      {"{ name }{\tx\n}", "Ana1"},
      {"Hi {name", "Hi Ana"},
      {"}}", "}"},
      {"", ""},
      {"{}", "empty expression not allowed"},
      {"{  }", "empty expression not allowed"},
      {"{y}", "args not defined: y"},
      {"a}", "single '}' is not allowed"},
      {"}a", "single '}' is not allowed"},
      {"a{", "single '{' is not allowed"},
      {"żółw {name} ✓", "żółw Ana ✓"},
  };
  for (const Case& c : cases) {
    auto r = Format(c.tmpl, values);
    EXPECT_EQ(r ? *r : r.error().Error(), c.want) << c.tmpl;
  }
  // The missing name is added to the text by wrapping, and the original error must still be found
  // underneath.
  EXPECT_TRUE(lang::Is(Format("{y}", values).error(), ErrArgsNotDefined()));
}

TEST(FStringTest, ValueTexts) {
  struct Case {
    const char* name;
    lang::Value v;
    const char* want;
  };
  // A bare integer prints as "7", but inside a map or list it goes through %s and comes out as
  // "%!s(int=2)".
  const Case cases[] = {
      {"float64", lang::Value(2.5), "2.5"},
      {"integral float64", lang::Value(3.0), "3"},
      {"tenth", lang::Value(0.1), "0.1"},
      {"no exponent for small", lang::Value(1e-7), "0.0000001"},
      {"no exponent for large", lang::Value(1e21), "1000000000000000000000"},
      {"float32 at its own width", lang::Value::Float32(0.1f), "0.1"},
      {"json number", lang::Value::Number("7"), "7"},
      {"int", lang::Value(7), "7"},
      {"int8", lang::Value::Int8(-8), "-8"},
      {"uint64", lang::Value::Uint64(18446744073709551615ULL), "18446744073709551615"},
      {"bool", lang::Value(true), "true"},
      {"nil", lang::Value(), "nil"},
      {"bytes", lang::Value::Bytes("raw"), "raw"},
      {"runes", lang::Value::TypedList({lang::Value::Int32(0x17C), lang::Value::Int32('a')}, lang::Kind::Int32), "ża"},
      {"map in %s form", lang::Value(lang::Map{{"b", lang::Value(2)}, {"a", lang::Value("x")}}), "map[a:x b:%!s(int=2)]"},
      {"list in %s form", lang::Value(lang::List{lang::Value(1), lang::Value("a")}), "[%!s(int=1) a]"},
  };
  for (const Case& c : cases) {
    auto r = Format("{v}", {{"v", c.v}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmesh::prompts::internal::fstring
