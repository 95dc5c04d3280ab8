/*
 * Compares compiled patterns with texts in a table, then checks tree building through the values
 * it returns and through the nodes themselves. The cases aim at places where a wrong answer is
 * easy: retreat from a literal branch that ends too early, escapes, empty runs of a star, node
 * splits and a wildcard at the root.
 */
#include "framework/core/radix/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::core::radix {
namespace {

// In the row "dead end then other pattern" the text "xy" first uses up the literal node "xy"
// shared by the first two patterns, which ends no pattern; the star then takes "x" and its other
// child "y" matches. The rows with 300 characters stay cheap because failed pairs of node and
// offset are remembered.
TEST(PatternTest, Matching) {
  struct {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
    bool want;
  } rows[] = {
      {"star matches empty", {"*"}, "", true},
      {"star matches anything", {"*"}, "a/b/c", true},
      {"two stars need a character", {"**"}, "", false},
      {"two stars match one", {"**"}, "a", true},
      {"two stars match many", {"**"}, "abc", true},
      {"trailing star accepts empty run", {"a*"}, "a", true},
      {"trailing stars absorb at least one", {"a**"}, "a", false},
      {"trailing stars with a character", {"a**"}, "ab", true},
      {"suffix at end", {"*.yml"}, "config/a.yml", true},
      {"suffix in the middle", {"*.yml"}, "config/a.yml.bak", false},
      {"star crosses slashes", {"*/b.yml"}, "/etc/ruvo/config/b.yml", true},
      {"dead end then other pattern", {"*xy1", "*xy2", "*y"}, "xy", true},
      {"literal then star", {"xy1", "xy2", "x*"}, "xy", true},
      {"escaped star is literal", {"a\\*b"}, "a*b", true},
      {"escaped star is not a wildcard", {"a\\*b"}, "axb", false},
      {"escaped backslash", {"a\\\\b"}, "a\\b", true},
      {"backslash before letter is dropped", {"\\ab"}, "ab", true},
      {"trailing backslash ignored", {"ab\\"}, "ab", true},
      {"exact only", {"a"}, "ab", false},
      {"case sensitive", {"a"}, "A", false},
      {"no patterns", {}, "a", false},
      {"no patterns, empty text", {}, "", false},
      {"empty pattern ignored", {""}, "", false},
      {"shared prefix first", {"abc", "abd", "ab"}, "abc", true},
      {"shared prefix second", {"abc", "abd", "ab"}, "abd", true},
      {"shared prefix itself", {"abc", "abd", "ab"}, "ab", true},
      {"shared prefix shorter", {"abc", "abd", "ab"}, "a", false},
      {"wildcard root then literal", {"*x", "y"}, "ax", true},
      {"wildcard root then literal, literal", {"*x", "y"}, "y", true},
      {"wildcard root then literal, neither", {"*x", "y"}, "ay", false},
      {"middle star", {"a*c"}, "abbbc", true},
      {"middle star empty run", {"a*c"}, "ac", true},
      {"middle star wrong end", {"a*c"}, "abcd", false},
      {"two middle stars", {"a*b*c"}, "a-b-c", true},
      {"star after split", {"abc", "ab*"}, "abzz", true},
      {"many stars fail", {"*a*a*a*a*a*a*a*a*a*a*b"}, std::string(300, 'a'), false},
      {"many stars succeed", {"*a*a*a*a*a*a*a*a*a*a*b"}, std::string(300, 'a') + "b", true},
  };
  for (const auto& row : rows) {
    Pattern p = Compile(row.patterns);
    EXPECT_EQ(p.Match(row.text), row.want) << row.name;
  }
}

// Forward order starts with a wildcard root and later puts an empty static one above it; reverse
// order starts with the literal "a*" and splits it. Only agreement between the two trees is
// checked, not the answers themselves.
TEST(PatternTest, OrderOfInsertionDoesNotMatter) {
  const std::vector<std::string> patterns = {"*xy1", "*xy2", "*y", "x*", "abc", "ab", "a\\*"};
  const std::vector<std::string> texts = {"xy", "xy1", "zy", "xq", "abc", "ab", "a*", "a", "q"};
  std::vector<std::string> reversed(patterns.rbegin(), patterns.rend());
  Pattern forward = Compile(patterns);
  Pattern backward = Compile(reversed);
  for (const std::string& t : texts) EXPECT_EQ(forward.Match(t), backward.Match(t)) << t;
}

TEST(PatternTrieTest, ValuesAndReplacement) {
  PatternTrie t;
  EXPECT_TRUE(t.Add("*.yml", lang::Value("yaml")).IsNull());
  EXPECT_TRUE(t.Add("ab", lang::Value(1)).IsNull());
  EXPECT_TRUE(t.Add("abc", lang::Value(2)).IsNull());
  lang::Value v;
  // The literal branch "ab" is tried first and fails on the dot, so the search falls back to the
  // star.
  ASSERT_TRUE(t.Lookup("a.yml", &v));
  EXPECT_EQ(v, lang::Value("yaml"));
  ASSERT_TRUE(t.Lookup("ab", &v));
  EXPECT_EQ(v, lang::Value(1));
  ASSERT_TRUE(t.Lookup("abc", &v));
  EXPECT_EQ(v, lang::Value(2));
  EXPECT_FALSE(t.Lookup("abd", &v));

  lang::Value old = t.Add("ab", lang::Value(3));
  EXPECT_EQ(old, lang::Value(1));
  ASSERT_TRUE(t.Lookup("ab", &v));
  EXPECT_EQ(v, lang::Value(3));
  EXPECT_TRUE(t.Add("", lang::Value(9)).IsNull());
  // The root is an empty static node by now, but no pattern ends there, so the empty text must
  // still miss.
  EXPECT_FALSE(t.Lookup(""));
}

// Adding "abd" cuts "abc" after two characters. The star must move down with "c"; left on "ab" it
// would also match texts such as "abx".
TEST(PatternTrieTest, SplitKeepsTheTailIntact) {
  PatternTrie t;
  t.Add("abc*", lang::Value("a"));
  t.Add("abd", lang::Value("b"));
  const pnode* root = t.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->s, "ab");
  EXPECT_FALSE(root->end);
  ASSERT_EQ(root->childidx, "cd");
  EXPECT_EQ(root->child[0]->s, "c");
  ASSERT_NE(root->child[0]->wcard, nullptr);
  EXPECT_TRUE(root->child[0]->wcard->end);
  EXPECT_EQ(root->child[0]->wcard->typ, pnode::kWildcard);
  EXPECT_EQ(root->child[1]->s, "d");
  EXPECT_TRUE(root->child[1]->end);
}

}  // namespace
}  // namespace framework::core::radix
