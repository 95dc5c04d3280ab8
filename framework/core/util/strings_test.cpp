/*
 * Checks the text helpers of strings.h, and QueryEscape from url_escape.h, against literal
 * expected results. The larger tests hold a table of rows, and one loop compares them and prints a
 * label or the input on failure. EXPECT lets later rows run after a mismatch, while ASSERT stops a
 * test where going on would read a result that is not there. The tests share no fixture, so their
 * order does not matter.
 */
#include "framework/core/util/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/url_escape.h"

namespace framework::core::util {
namespace {

using Strings = std::vector<std::string>;

TEST(StringsTest, Tests) {
  EXPECT_TRUE(ContainStr("abc", ""));
  EXPECT_TRUE(ContainStr("abc", "bc"));
  EXPECT_FALSE(ContainsAnyInArray("abc", Strings{}));
  EXPECT_TRUE(ContainsAnyInArray("abc", Strings{"x", "b"}));
  EXPECT_TRUE(PrefixAnyInArray("abc", Strings{"x", "ab"}));
  EXPECT_FALSE(SuffixAnyInArray("abc", Strings{"ab"}));
  EXPECT_TRUE(AnyInArrayEquals(Strings{"a", "b"}, "b"));
  EXPECT_FALSE(AnyInArrayEquals(Strings{"ab"}, "a"));
  const int32_t ints[] = {1, 5};
  EXPECT_TRUE(ContainsInAnyInt32Array(5, ints));
}

TEST(StringsTest, CuttingAndTrimming) {
  // The calls run while the table is built; the loop only compares. SubString counts bytes: start
  // 2 with length 10 is cut at the end to "cdef", start -3 becomes 0 and still takes 2 bytes, and
  // one byte of a two-byte character leaves a lone \xc3. Expected texts such as "\xc3\xa9" "ba"
  // are split because a hex escape would otherwise swallow the letters that follow as digits.
  struct Row {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"sub in range", SubString("abcdef", 2, 10), "cdef"},
      {"sub negative start", SubString("abcdef", -3, 2), "ab"},
      {"sub past end", SubString("abcdef", 9, 2), ""},
      {"sub cuts multi-byte", SubString("\xc3\xa9x", 0, 1), "\xc3"},
      {"with suffix", SubStringWithSuffix("abcdef", 3, "..."), "abc..."},
      {"with suffix unchanged", SubStringWithSuffix("abcdef", 6, "..."), "abcdef"},
      {"trim unicode space", TrimSpaces("\u00a0\t x y \u3000\n"), "x y"},
      {"trim left", TrimLeftStr("prefix-x", "prefix-"), "x"},
      {"trim right once", TrimRightStr("x.gz.gz", ".gz"), "x.gz"},
      {"default", StringDefault("", "d"), "d"},
      {"reverse", ReverseString("ab\xc3\xa9"), "\xc3\xa9" "ba"},
      {"reverse invalid", ReverseString("a\xff"), "\xef\xbf\xbd" "a"},
      {"strip", StripCtlAndExtFromUTF8("a\xc3\xa9\a\t~\r\n"), "a\t~\r\n"},
      {"escape newline", EscapeNewLine("a\r\nb\n"), "a\\nb\\n"},
      {"lone CR stays", EscapeNewLine("a\rb"), "a\rb"},
      {"url encode", QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(StringsTest, CleanUserQuery) {
  // In the first row the outer blanks go, the colon and both parentheses each get a backslash, and
  // "||" gets one backslash for the pair, not one per bar.
  struct Row {
    const char *in, *want;
  } rows[] = {
      {"  title:(x || y)  ", R"(title\:\(x \|| y\))"},
      {"a+b:c", R"(a\+b\:c)"},
      {R"(a\b)", R"(a\\b)"},
      {"x && y", R"(x \&& y)"},
      {"a\t \n b", "a b"},
      {R"("q"~2 [1 TO 5] {x} ^ * ? ! = < > / -)",
       R"(\"q\"\~2 \[1 TO 5\] \{x\} \^ \* \? \! \= \< \> \/ \-)"},
  };
  for (const auto& row : rows) EXPECT_EQ(CleanUserQuery(row.in), row.want) << row.in;
}

TEST(StringsTest, RegexPatternMatch) {
  EXPECT_TRUE(RegexPatternMatch("b+c", "abbbcd"));
  EXPECT_FALSE(RegexPatternMatch("^b", "abc"));
  // An unclosed group does not compile in RE2, so this reaches the panic and not a plain false.
  EXPECT_THROW(RegexPatternMatch("(", "x"), lang::Panic);
}

TEST(StringsTest, Split) {
  // There is one part more than there are separators: ".a.." has three dots and gives four parts,
  // three of them empty.
  struct {
    std::string input;
    char sep;
    Strings want;
  } rows[] = {
      {"", '.', {""}},
      {"a", '.', {"a"}},
      {"a.b.c", '.', {"a", "b", "c"}},
      {".a..", '.', {"", "a", "", ""}},
      {"host:9200", ':', {"host", "9200"}},
  };
  for (const auto& row : rows) EXPECT_EQ(Split(row.input, row.sep), row.want) << row.input;
}

TEST(StringsTest, ConvertStringToMap) {
  // Splits into " a ", " b " and " c "; the first two are trimmed and the third is dropped.
  lang::Result<KeyValueText> kv = ConvertStringToMap(" a = b = c ", "=");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "a");
  EXPECT_EQ(kv->value, "b");
  lang::Result<KeyValueText> bad = ConvertStringToMap("ab", "=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "invalid format");
}

TEST(StringsTest, GetPathAncestors) {
  // Empty segments add no ancestor and a missing leading slash is supplied, so "a//b/" gives the
  // same kind of list as "/a/b".
  struct Row {
    const char* in;
    Strings want;
  } rows[] = {
      {"/a/b/c", {"/", "/a/", "/a/b/", "/a/b/c/"}},
      {"", {"/"}},
      {"/", {"/"}},
      {"a//b/", {"/", "/a/", "/a/b/"}},
  };
  for (const auto& row : rows) EXPECT_EQ(GetPathAncestors(row.in), row.want) << row.in;
}

TEST(StringsTest, JoiningAndPrinting) {
  EXPECT_EQ(ToString(lang::Value()), "");
  EXPECT_EQ(ToString(lang::Value("t")), "t");
  EXPECT_EQ(ToString(lang::Value(1.5)), "1.5");
  EXPECT_EQ(ToString(42), "42");
  EXPECT_EQ(JoinArray(Strings{"a", "b"}, ","), "a,b");
  // 150 items are past the limit of 100, so this takes the pooled-buffer path; the result has 150
  // letters and 149 separators, 299 bytes.
  Strings many(150, "x");
  std::string joined = JoinArray(many, "-");
  EXPECT_EQ(joined.size(), 150u + 149u);
  EXPECT_EQ(joined.substr(0, 5), "x-x-x");
  EXPECT_EQ(JoinArray(many, "-"), joined);  // the pooled buffer comes back empty

  // The null value prints as nothing but keeps its place: "a|1|" ends with its separator, and the
  // transform still receives it and gives "<>".
  const lang::Value values[] = {lang::Value("a"), lang::Value(1), lang::Value()};
  EXPECT_EQ(JoinInterfaceArray(values, "|"), "a|1|");
  EXPECT_EQ(JoinInterfaceArray(values, "|", [](std::string s) { return "<" + s + ">"; }), "<a>|<1>|<>");
  EXPECT_EQ(JoinMapString(std::map<std::string, std::string>{{"k", "v"}}, ":"), "k:v");
  // std::map iterates in key order, which makes the expected text fixed.
  EXPECT_EQ(JoinMapString(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}, "="), "a=1;b=2");
  EXPECT_EQ(JoinMapString(std::map<std::string, std::string>{}, ":"), "");
  EXPECT_EQ(PrintStringByteLines(Strings{"x", "y"}), "0:x\n1:y");
}

TEST(StringsTest, ListsOfTexts) {
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(StringArrayIntersection(Strings{"a", "b"}, Strings{"b", "c", "b"}), (Strings{"b", "b"}));
  // The first row has equal lengths and the same distinct items, but "a" occurs twice against
  // once, so only counting tells the lists apart.
  struct Row {
    Strings a, b;
    bool want;
  } rows[] = {
      {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"x", "y"}, {"y", "x"}, true},
      {{"x"}, {"x", "x"}, false},
      {{}, {}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(CompareStringArray(row.a, row.b), row.want) << row.a.size();
  EXPECT_EQ(MetricNameReplacer.Replace("jvm.mem-pool.used"), "jvm_mem_pool_used");
}

}  // namespace
}  // namespace framework::core::util
