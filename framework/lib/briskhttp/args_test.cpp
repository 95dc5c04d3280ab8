/*
 * Checks how a query string becomes an ordered list of pairs, how that list is changed, and how it
 * is written back out. Most cases parse or add pairs and then compare the re-encoded text, so
 * decoding, order and escaping are tested together. Later cases cover typed reads, sorting,
 * copying, and the reuse of memory once pairs are removed.
 */
#include "framework/lib/briskhttp/args.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace framework::lib::briskhttp {
namespace {

// (key, value or "<none>" for a bare key) pairs of an Args.
std::vector<std::pair<std::string, std::string>> Pairs(const Args& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const argsKV& kv : a.list()) out.emplace_back(kv.key, kv.noValue ? "<none>" : kv.value);
  return out;
}

using P = std::vector<std::pair<std::string, std::string>>;

// Pairs with neither key nor value are dropped, so "&&=&" parses to nothing, while "=v" keeps its
// empty key. Malformed escapes stay as literal text: "%zz" survives and its percent sign is
// written back as "%25".
TEST(Args, Parse) {
  struct {
    std::string_view in;
    P want;
    std::string_view encoded;
  } rows[] = {
      {"a=1&b&=2&&c=x=y", {{"a", "1"}, {"b", "<none>"}, {"", "2"}, {"c", "x=y"}}, "a=1&b&=2&c=x%3Dy"},
      {"&&=&", {}, ""},
      {"=v", {{"", "v"}}, "=v"},
      {"x", {{"x", "<none>"}}, "x"},
      {"x=", {{"x", ""}}, "x="},
      {"a+b=c%20d", {{"a b", "c d"}}, "a+b=c+d"},
      {"k=%zz&m=%4", {{"k", "%zz"}, {"m", "%4"}}, "k=%25zz&m=%254"},
      {"k=1%+", {{"k", "1%+"}}, "k=1%25%2B"},
      {"k=a;b", {{"k", "a;b"}}, "k=a%3Bb"},
      {"k=%41%2b", {{"k", "A+"}}, "k=A%2B"},
      {"", {}, ""},
  };
  for (const auto& row : rows) {
    Args a;
    a.Parse(row.in);
    EXPECT_EQ(Pairs(a), row.want) << row.in;
    EXPECT_EQ(a.QueryString(), row.encoded) << row.in;
  }
}

TEST(Args, PeekSetDel) {
  Args a;
  a.Parse("a=1&a=2");
  EXPECT_EQ(a.Peek("a"), "1");
  EXPECT_EQ(a.PeekMulti("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(a.Len(), 2);
  // Set changes the first "a" and leaves the second, whereas Del below removes both.
  a.Set("a", "3");
  EXPECT_EQ(a.String(), "a=3&a=2");
  a.Del("a");
  EXPECT_EQ(a.Len(), 0);
  EXPECT_TRUE(a.PeekMulti("a").empty());

  a.Parse("x");
  EXPECT_TRUE(a.Has("x"));
  // A non-null data pointer is how a caller tells a present key with no value from a missing key.
  EXPECT_NE(a.Peek("x").data(), nullptr);
  EXPECT_TRUE(a.Peek("x").empty());
  EXPECT_EQ(a.Peek("missing").data(), nullptr);
  // Giving a bare key a value must also clear its no-value mark, or the "=" would not be written.
  a.Set("x", "v");
  EXPECT_EQ(a.String(), "x=v");
  a.SetNoValue("x");
  a.AddNoValue("y");
  EXPECT_EQ(a.String(), "x&y");
}

TEST(Args, EncodeBytes) {
  Args a;
  a.Add("\xc3\xa4", "x/y");
  EXPECT_EQ(a.String(), "%C3%A4=x%2Fy");
}

TEST(Args, Bool) {
  struct {
    std::string_view value;
    // "yes" and "YES" count as true but "YeS" does not, so the match is not a general
    // case-insensitive one.
    bool want;
  } rows[] = {{"1", true}, {"t", true}, {"T", true}, {"y", true},   {"yes", true}, {"YES", true},
              {"true", true}, {"TRUE", true}, {"on", false}, {"0", false}, {"YeS", false}, {"", false}};
  for (const auto& row : rows) {
    Args a;
    a.Set("k", row.value);
    EXPECT_EQ(a.GetBool("k"), row.want) << row.value;
  }
  Args a;
  EXPECT_FALSE(a.GetBool("missing"));
}

TEST(Args, Numbers) {
  Args a;
  a.Parse("n=12&e=&x=1x&f=1.5");
  EXPECT_EQ(a.GetUint("n").value(), 12);
  // An empty value and a missing key give the same error.
  EXPECT_EQ(a.GetUint("e").error(), ErrNoArgValue());
  EXPECT_EQ(a.GetUint("missing").error(), ErrNoArgValue());
  EXPECT_EQ(a.GetUint("x").error().Error(), "unexpected trailing char found. Expecting 0-9");
  EXPECT_EQ(a.GetUintOrZero("x"), 0);
  EXPECT_DOUBLE_EQ(a.GetUfloat("f").value(), 1.5);
  EXPECT_EQ(a.GetUfloatOrZero("missing"), 0);
  a.SetUint("n", 9000);
  EXPECT_EQ(a.Peek("n"), "9000");
}

TEST(Args, Sort) {
  Args a;
  a.Parse("b=1&a=2&a=1");
  // The comparator is three-way. The expected order shows that it is applied to values too when
  // keys are equal.
  a.Sort([](std::string_view x, std::string_view y) { return x < y ? -1 : (x == y ? 0 : 1); });
  EXPECT_EQ(a.String(), "a=1&a=2&b=1");
}

TEST(Args, StorageReusedAfterReset) {
  Args a;
  a.Parse("alpha=first-value-long-enough-for-heap&beta=second-value-long-enough-for-heap");
  // Both values are too long for usual small-string storage, and the second is shorter, so an
  // equal pointer means the buffer was reused.
  const char* keyStorage = a.list()[0].value.data();
  a.Reset();
  a.Parse("alpha=another-value-shorter-than-it");
  EXPECT_EQ(a.list()[0].value.data(), keyStorage);
  // Removed pairs are parked and reused.
  a.Parse("a=1&b=2&c=3");
  const size_t capacity = a.list().capacity();
  a.Del("a");
  EXPECT_EQ(a.String(), "b=2&c=3");
  a.Add("d", "4");
  EXPECT_EQ(a.String(), "b=2&c=3&d=4");
  EXPECT_EQ(a.list().capacity(), capacity);
}

TEST(Args, CopyTo) {
  Args src, dst;
  src.Parse("a=1&b&c=");
  // The target starts with more pairs than the source, so a leftover fourth pair would show.
  dst.Parse("old=1&older=2&oldest=3&more=4");
  src.CopyTo(dst);
  EXPECT_EQ(Pairs(dst), Pairs(src));
  EXPECT_EQ(dst.String(), "a=1&b&c=");
}

}  // namespace
}  // namespace framework::lib::briskhttp
