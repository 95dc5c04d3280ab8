/*
 * Drives the version parser and comparison with tables, whose failure messages name the row or the
 * pair compared. Accepted inputs are checked part by part and in printed form, refused ones by
 * their full error text. The ordering table puts each pair through Compare, LessThan and AtLeast,
 * so a disagreement between them shows up. The remaining tests cover the suffix rule in Compare,
 * the With operations and an absent version.
 */
#include "framework/core/util/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::core::util {
namespace {

TEST(ParseSemanticTest, AcceptedForms) {
  struct {
    std::string name;
    std::string input;
    // The printed form, not the input: blanks, a leading "v" and one snapshot suffix are gone from
    // it.
    std::string want;
    // Holds uint64_t because the last row uses 18446744073709551615, the largest component that
    // parses.
    std::vector<uint64_t> components;
    std::string pre;
    std::string build;
  } rows[] = {
      {"plain", "7.10.2", "7.10.2", {7, 10, 2}, "", ""},
      {"leading v", "v7.10.2", "7.10.2", {7, 10, 2}, "", ""},
      {"blanks around", "  7.10.2  ", "7.10.2", {7, 10, 2}, "", ""},
      {"snapshot dropped", "7.10.2_SNAPSHOT", "7.10.2", {7, 10, 2}, "", ""},
      {"pre and build", "8.0.0-rc1+build.5", "8.0.0-rc1+build.5", {8, 0, 0}, "rc1", "build.5"},
      {"build only with v", "v1.2.3+b", "1.2.3+b", {1, 2, 3}, "", "b"},
      {"zero-led alphanumeric id", "1.2.3-0a", "1.2.3-0a", {1, 2, 3}, "0a", ""},
      {"zero components", "0.0.0-0", "0.0.0-0", {0, 0, 0}, "0", ""},
      {"max uint64", "18446744073709551615.0.1", "18446744073709551615.0.1",
       {18446744073709551615ull, 0, 1}, "", ""},
  };
  for (const auto& row : rows) {
    lang::Result<Version> v = ParseSemantic(row.input);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. Stopping here also keeps the lines below from reading an absent version.
    ASSERT_TRUE(v.has_value()) << row.name << ": " << v.error().Error();
    EXPECT_EQ(v->String(), row.want) << row.name;
    EXPECT_EQ(v->Components(), row.components) << row.name;
    EXPECT_EQ(v->PreRelease(), row.pre) << row.name;
    EXPECT_EQ(v->BuildMetadata(), row.build) << row.name;
    EXPECT_EQ(v->Major(), row.components[0]) << row.name;
    EXPECT_EQ(v->Minor(), row.components[1]) << row.name;
    EXPECT_EQ(v->Patch(), row.components[2]) << row.name;
  }
}

// Together the rows reach all six failure returns of ParseVersionText: no match, wrong count,
// zero-led component, overflow, bad tail and zero-led pre-release number.
TEST(ParseSemanticTest, ErrorTexts) {
  struct {
    std::string name;
    std::string input;
    std::string want;
  } rows[] = {
      {"not a version", "abc", R"(could not parse "abc" as version)"},
      {"empty", "", R"(could not parse "" as version)"},
      {"two components", "7.10", R"(illegal version string "7.10")"},
      {"four components", "7.10.2.1", R"(illegal version string "7.10.2.1")"},
      {"zero-prefixed component", "7.01.2", R"(illegal zero-prefixed version component "01" in "7.01.2")"},
      {"zero-prefixed pre-release", "1.2.3-01",
       R"(illegal zero-prefixed version component "01" in "1.2.3-01")"},
      {"zero-prefixed later id", "1.2.3-rc.007",
       R"(illegal zero-prefixed version component "007" in "1.2.3-rc.007")"},
      {"lone dash", "1.2.3-", R"(could not parse pre-release/metadata (-) in version "1.2.3-")"},
      {"bad character", "1.2.3-r_c", R"(could not parse pre-release/metadata (-r_c) in version "1.2.3-r_c")"},
      {"too large", "1.99999999999999999999.3",
       R"(illegal non-numeric version component "99999999999999999999" in "1.99999999999999999999.3": )"
       R"(strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
      // The snapshot suffix is removed once only; the quoted text is the stripped one.
      {"double snapshot", "7.10.2_SNAPSHOT_SNAPSHOT",
       R"(could not parse pre-release/metadata (_SNAPSHOT) in version "7.10.2_SNAPSHOT")"},
  };
  for (const auto& row : rows) {
    lang::Result<Version> v = ParseSemantic(row.input);
    ASSERT_FALSE(v.has_value()) << row.name << ": parsed as " << v->String();
    // Compared in full, so a change of wording, quoting or nesting in a message fails the row.
    EXPECT_EQ(v.error().Error(), row.want) << row.name;
  }
}

TEST(VersionCompareTest, Ordering) {
  struct {
    std::string a;
    std::string b;
    // The result for a against b. "alpha.10" above "alpha.9" shows comparison by value, since
    // bytes would put "1" below "9". The long numbers in the last row exceed uint64_t and are
    // ordered by their digit counts, 20 and 21.
    int want;
  } rows[] = {
      {"1.2.3-alpha", "1.2.3", -1},
      {"1.2.3", "1.2.3-alpha", 1},
      {"1.2.3-alpha.1", "1.2.3-alpha.2", -1},
      {"1.2.3-alpha.10", "1.2.3-alpha.9", 1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", 1},  // texts in byte order: "b" > "1"
      {"1.2.3-rc.1", "1.2.3-beta.11", 1},
      {"1.2.3+a", "1.2.3+b", 0},
      {"1.2.3-rc1+a", "1.2.3-rc1+zzz", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"7.10.2", "7.10.2", 0},
      {"1.2.3-x.99999999999999999999", "1.2.3-x.100000000000000000000", -1},
  };
  for (const auto& row : rows) {
    std::string name = row.a + " vs " + row.b;
    lang::Result<Version> a = ParseSemantic(row.a);
    lang::Result<Version> b = ParseSemantic(row.b);
    ASSERT_TRUE(a && b) << name;
    // Compare parses the text of b again, while the two checks below use the parsed b; both routes
    // end in CompareVersions.
    lang::Result<int> c = a->Compare(row.b);
    ASSERT_TRUE(c.has_value()) << name << ": " << c.error().Error();
    EXPECT_EQ(*c, row.want) << name;
    EXPECT_EQ(a->LessThan(*b), row.want == -1) << name;
    // Equal versions count as at least, so a want of 0 or 1 gives true.
    EXPECT_EQ(a->AtLeast(*b), row.want != -1) << name;
  }
}

TEST(VersionCompareTest, CompareParsesWithoutSnapshotRule) {
  lang::Result<Version> v = ParseSemantic("7.10.2");
  ASSERT_TRUE(v);
  // ParseSemantic would accept this text. Compare leaves the suffix on, and a rest that starts
  // with "_" fits neither the "-" nor the "+" group.
  lang::Result<int> c = v->Compare("7.10.2_SNAPSHOT");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Error(),
            R"(could not parse pre-release/metadata (_SNAPSHOT) in version "7.10.2_SNAPSHOT")");
  lang::Result<int> bad = v->Compare("7.10");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), R"(illegal version string "7.10")");
}

TEST(VersionWithTest, ReplacesOnePart) {
  // Every part is filled, so a With call that lost one of the others would show in the printed
  // text.
  lang::Result<Version> rc = ParseSemantic("1.2.3-rc1+b7");
  ASSERT_TRUE(rc);
  struct {
    std::string name;
    Version got;
    std::string want;
  } rows[] = {
      {"WithMajor", rc->WithMajor(9), "9.2.3-rc1+b7"},
      {"WithMinor", rc->WithMinor(5), "1.5.3-rc1+b7"},
      {"WithPatch", rc->WithPatch(0), "1.2.0-rc1+b7"},
      {"WithPreRelease", rc->WithPreRelease("beta"), "1.2.3-beta+b7"},
      {"WithPreRelease empty", rc->WithPreRelease(""), "1.2.3+b7"},
      {"WithBuildMetadata", rc->WithBuildMetadata("x.1"), "1.2.3-rc1+x.1"},
  };
  // An empty pre-release takes its dash along: "1.2.3+b7", not "1.2.3-+b7".
  for (const auto& row : rows) EXPECT_EQ(row.got.String(), row.want) << row.name;
  // The source stays as it was.
  EXPECT_EQ(rc->String(), "1.2.3-rc1+b7");
}

TEST(VersionStringTest, AbsentVersion) {
  // This is the free function for optionals, not the member, which needs a version to be called
  // on.
  EXPECT_EQ(String(std::optional<Version>()), "<nil>");
  EXPECT_EQ(String(std::optional<Version>(*ParseSemantic("1.2.3"))), "1.2.3");
}

}  // namespace
}  // namespace framework::core::util
