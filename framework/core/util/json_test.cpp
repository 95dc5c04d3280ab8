/*
 * Pins down how records, maps and null-like values turn into JSON text and back. Settings is the
 * sample record, and its tags decide both the key names and which zero fields are dropped.
 */
#include "framework/core/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace framework::core::util {
namespace {

struct Settings {
  std::string Name;
  int Port = 0;
  std::vector<std::string> Hosts;
};
DESCRIBE_RECORD(Settings, NO_BASES, (Name, R"(json:"name")"), (Port, R"(json:"port,omitempty")"),
                (Hosts, R"(json:"hosts,omitempty")"));

TEST(JsonTest, EncodingIsCompactSortedAndEscaped) {
  lang::Map m;
  m["b"] = 1;
  m["a"] = "<x>";
  EXPECT_EQ(MustToJSON(lang::Value(m)), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(MustToJSON(Settings{"s", 9200, {"h1"}}), R"({"name":"s","port":9200,"hosts":["h1"]})");
  EXPECT_EQ(*ToJSONBytes(MapStr{{"k", true}}), R"({"k":true})");
}

TEST(JsonTest, EncodingErrorsPanicOrGiveEmptyText) {
  lang::Value bad(std::nan(""));
  lang::Result<std::string> r = ToJSONBytes(bad);
  // NaN has no JSON form, so one value drives all three ways to fail: an error result, a panic and
  // empty text.
  ASSERT_FALSE(r);
  EXPECT_THROW(MustToJSON(bad), lang::Panic);
  EXPECT_EQ(ToJson(bad, false), "");
}

TEST(JsonTest, ToJsonForms) {
  EXPECT_EQ(ToJson(lang::Value(), false), "");
  EXPECT_EQ(ToJson(MapStr(nullptr), true), "");
  EXPECT_EQ(ToJson(std::optional<int>(), false), "");
  lang::Map m;
  m["a"] = 1;
  // Lines after the first start with a one-blank prefix plus one blank per level, so "a" has two
  // blanks and the closing brace has one.
  EXPECT_EQ(ToIndentJson(lang::Value(m)), "{\n  \"a\": 1\n }");
  EXPECT_EQ(ToJson(lang::Value(m), false), R"({"a":1})");
  EXPECT_EQ(ToIndentJson(Settings{"s", 0, {"h"}}), "{\n  \"name\": \"s\",\n  \"hosts\": [\n   \"h\"\n  ]\n }");
}

TEST(JsonTest, DecodingRules) {
  Settings s{"keep", 1, {}};
  // Empty input is no error here and leaves s untouched, while FromJson below rejects it.
  EXPECT_FALSE(FromJSONBytes("", s));
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Port, 1);

  lang::error empty = FromJson("", s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Error(), "unexpected end of JSON input");

  EXPECT_FALSE(FromJson(R"({"NAME":"x","port":7,"other":1})", s));
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Port, 7);

  lang::error trailing = FromJSONBytes(R"({"name":"y"} x)", s);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing.Error(), "invalid character 'x' after top-level value");

  lang::Value v;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the round trip shows that
  // integers stay exact.
  EXPECT_FALSE(FromJson(R"({"id":9007199254740993})", v));
  EXPECT_EQ(MustToJSON(v), R"({"id":9007199254740993})");
}

TEST(JsonTest, MustFromJSONBytesPanicsWithDecoderError) {
  Settings s;
  try {
    MustFromJSONBytes("{", s);
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    ASSERT_TRUE(p.Error());
    EXPECT_EQ(p.Error().Error(), "unexpected end of JSON input");
  }
  MustFromJSONBytes(R"({"name":"ok"})", s);
  EXPECT_EQ(s.Name, "ok");
}

}  // namespace
}  // namespace framework::core::util
