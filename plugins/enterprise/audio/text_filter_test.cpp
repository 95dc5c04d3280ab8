/*
 * Checks the text filter, the splitter and the grouping against literal expectations. The filter
 * is driven by a table of rows, and the other functions by single calls that cover mixed scripts,
 * invalid bytes and size limits.
 */
#include "plugins/enterprise/audio/text_filter.h"

#include <gtest/gtest.h>

namespace plugins::enterprise::audio {
namespace {

TEST(SynthesisText, FilterBlanksMarkdownAndSymbols) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each row pairs an input with the exact output, including single spaces and trimmed ends. In
  // the long token row the 22 digits reach the limit of 20 and vanish, while "short" and "end"
  // stay.
  const Row rows[] = {
      {"punctuation and inline code", "Hello, world! `x`", "Hello world"},
      {"fenced code, table, heading, link",
       "# Title\nIntro text\n```\ncode here\n```\n| a | b |\nSee [the docs](https://x.test/d) now", "Intro text See now"},
      {"list items, quotes and rules", "- item\n* star\n+ plus\n> quote\n---\nkept", "kept"},
      {"bare address", "go to https://example.com/a?b=1 please", "go to please"},
      {"long tokens", "short aaaaaaaaaaaaaaaaaaaaaaaaa end 1234567890123456789012 x", "short end x"},
      {"emoji and symbols", "good 👍 job ✓ 100%", "good job 100"},
      {"Han text and numbers", "你好，世界。第2章", "你好 世界 第2章"},
      {"everything blanked", "```only code```", ""},
  };
  // The row's name is printed on failure, which tells the rows apart.
  for (const Row& row : rows) EXPECT_EQ(FilterForSynthesize(row.in), row.want) << row.name;
}

TEST(SynthesisText, SplitAfterPunctuationAndGroupBySize) {
  EXPECT_EQ(splitByPunctuation("Hi. How are you? Fine"),
            (std::vector<std::string>{"Hi.", " How are you?", " Fine"}));
  // An opening bracket also ends a piece, so it stays with the text before it.
  EXPECT_EQ(splitByPunctuation("你好。世界「x」"), (std::vector<std::string>{"你好。", "世界「", "x」"}));
  // An invalid byte counts as one replacement character.
  EXPECT_EQ(splitByPunctuation("ab\xE4\xBD"), (std::vector<std::string>{"ab\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_TRUE(isCJKPunctuation(U'\uFF1F'));
  EXPECT_FALSE(isCJKPunctuation(U'a'));

  // 3 + 2 reaches the maximum of 5 and still fits; adding 4 would make 9, so a new group begins.
  EXPECT_EQ(groupParts({"aaa", "bb", "cccc", "d", "ee"}, 5), (std::vector<std::string>{"aaabb", "ccccd", "ee"}));
  // A piece longer than the maximum is a group of its own, not cut.
  EXPECT_EQ(groupParts({"a", "bbbbbbbb", "c"}, 4), (std::vector<std::string>{"a", "bbbbbbbb", "c"}));
  // Characters, not bytes, are counted.
  EXPECT_EQ(groupParts({"你好", "世界"}, 4), (std::vector<std::string>{"你好世界"}));
  // No pieces give no groups, not one empty group.
  EXPECT_TRUE(groupParts({}, 32).empty());
}

}  // namespace
}  // namespace plugins::enterprise::audio
