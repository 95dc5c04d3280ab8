/*
 * Checks how a title is chosen from a decoded search result and how text is pulled out of a raw
 * block. Both tests feed JSON literals straight to the parsing helpers, so no request is made.
 */
#include "plugins/connectors/notion/notion.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"

namespace plugins::connectors::notion {
namespace {

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
// literal that fails to decode marks the test failed and prints the text.
SearchItem Item(const char* json) {
  SearchItem item;
  EXPECT_FALSE(lang::json::Decode(json, item)) << json;
  return item;
}

TEST(NotionTest, TitleComesFromTheTitleListThenTheTitleProperty) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"title list, first non-empty", R"({"title":[{"plain_text":""},{"plain_text":"DB"}]})", "DB"},
      {"title property", R"({"properties":{"Name":{"type":"title","title":[{"plain_text":"Page"}]}}})", "Page"},
      {"empty text in the title property", R"({"properties":{"Name":{"type":"title","title":[{"plain_text":""}]}}})",
       ""},
      {"non-object entries are passed over",
       R"({"properties":{"Name":{"type":"title","title":[3,{"plain_text":"T"}]}}})", "T"},
      {"no title at all", R"({"properties":{"Tags":{"type":"multi_select"}}})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractTitle(Item(c.json)), c.want) << c.name;
}

TEST(NotionTest, BlockRichTextKeepsOnlyTextElements) {
  lang::Result<lang::Value> raw =
      lang::json::Parse(R"({"type":"quote","quote":{"rich_text":[{"plain_text":"a"},{"x":1},"s",{"plain_text":"b"}]}})");
  ASSERT_TRUE(raw.has_value());
  Block block{*raw};
  EXPECT_EQ(block.Type(), "quote");
  EXPECT_EQ(block.GetRichTextSliceBy("quote"), (std::vector<std::string>{"a", "b"}));
  // The block has no "paragraph" member, so asking for the wrong type gives an empty list and no
  // failure.
  EXPECT_TRUE(block.GetRichTextSliceBy("paragraph").empty());
  // A numeric type must read as empty, not as "7".
  lang::Result<lang::Value> untyped = lang::json::Parse(R"({"type":7})");
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(Block{*untyped}.Type(), "");
}

}  // namespace
}  // namespace plugins::connectors::notion
