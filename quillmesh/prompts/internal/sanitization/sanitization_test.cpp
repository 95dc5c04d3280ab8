/*
 * Checks which variable names are accepted, how each kind of value comes out of the cleaning, and
 * how a bad top-level name fails the call. Most results are compared as lang::ToText text, so
 * nested lists and maps can be checked in one string such as map[inner:&lt;i&gt; n:1]. The input
 * map is read again at the end to show that the cleaning worked on a copy.
 */
#include "quillmesh/prompts/internal/sanitization/sanitization.h"

#include <gtest/gtest.h>

#include "framework/core/lang/format.h"

namespace quillmesh::prompts::internal::sanitization {
namespace {

TEST(SanitizationTest, Names) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The NUL case needs its explicit length of 3: built from the bare literal, the string would end
  // at the NUL and become the valid name "a".
  const Case cases[] = {
      {"user", true},         {"user.name", true}, {"_x1", true},     {"a.b_c.d9", true},
      {"ünïcode_ok", false},  // a first character that is not ASCII fails on its continuation bytes
      {"aé", true},           // later characters may be any letter
      {"x٣", true},           // or any digit
      {"1x", false},          {"a-b", false},      {"", false},       {"a..b", false},
      {"a.", false},          {".a", false},       {"a b", false},    {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
}

TEST(SanitizationTest, CleansByType) {
  lang::Value nested = lang::Value(lang::Map{{"inner", lang::Value("<i>")}, {"n", lang::Value(1)}});
  lang::Value bad_nested = lang::Value(lang::Map{{"ok", lang::Value("x")}, {"1bad", lang::Value("y")}});
  lang::Value mapstr = lang::Value::NewMapStr();
  mapstr.MutableMap()["k"] = lang::Value("<kept>");
  std::map<std::string, lang::Value> in{
      {"text", lang::Value("<a href='x'>\"&\"</a>")},
      {"texts", lang::Value::TypedList({lang::Value("<"), lang::Value(">")}, lang::Kind::String)},
      {"mixed", lang::Value(lang::List{lang::Value("&"), lang::Value(2), nested})},
      {"nested", nested},
      {"bad_nested", bad_nested},
      {"ints", lang::Value::TypedList({lang::Value(1)}, lang::Kind::Int)},
      {"mapstr", mapstr},
      {"num", lang::Value(2.5)},
      {"flag", lang::Value(true)},
      {"none", lang::Value()},
  };
  auto out = ValidateAndSanitize(in);
  ASSERT_TRUE(out);
  // at() throws for a key missing from the result, so an entry lost in cleaning fails the test
  // instead of passing for a null.
  auto text = [&](const char* k) { return lang::ToText(out->at(k)); };
  EXPECT_EQ(text("text"), "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;");
  EXPECT_EQ(text("texts"), "[&lt; &gt;]");
  // The element kind has to survive too: a list typed as texts must not come back as a list of
  // mixed values.
  EXPECT_EQ(out->at("texts").elem_kind(), lang::Kind::String);
  EXPECT_EQ(text("mixed"), "[&amp; 2 map[inner:&lt;i&gt; n:1]]");
  EXPECT_EQ(text("nested"), "map[inner:&lt;i&gt; n:1]");
  // One bad key empties the whole nested map, the valid "ok" included, while the call itself still
  // succeeds.
  EXPECT_EQ(text("bad_nested"), "map[]");
  EXPECT_EQ(text("ints"), "[1]");
  EXPECT_EQ(text("mapstr"), "map[k:<kept>]");  // only plain maps are nested values
  EXPECT_EQ(text("num"), "2.5");
  EXPECT_EQ(text("flag"), "true");
  EXPECT_TRUE(out->at("none").IsNull());
  // The caller's values are untouched, nested ones included.
  EXPECT_EQ(in.at("text").AsString(), "<a href='x'>\"&\"</a>");
  // The same nested value also sits inside "mixed", so this would catch cleaning that wrote
  // through to the caller's map.
  EXPECT_EQ(nested.Find("inner")->AsString(), "<i>");
}

TEST(SanitizationTest, InvalidTopLevelNameFails) {
  auto out = ValidateAndSanitize({{"good", lang::Value("x")}, {"a-b", lang::Value("y")}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Error(), "template validation failure: invalid variable name: a-b");
  // The typed error lets a caller read the refused name from Key without parsing the message.
  const auto* v = lang::As<ValidationError>(out.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Key, "a-b");
}

}  // namespace
}  // namespace quillmesh::prompts::internal::sanitization
