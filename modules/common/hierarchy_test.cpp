/*
 * Compares paths, document identifiers and folder documents with exact expected values, and does
 * the same for the query rewriting declared in query_filter.h.
 */
#include "modules/common/hierarchy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/util/cert/crypto.h"
#include "modules/common/query_filter.h"

namespace modules::common {
namespace {

// The rows with "b/" and "/a" check that a slash already present is not doubled.
TEST(HierarchyTest, FullPaths) {
  struct {
    std::vector<std::string> folders;
    const char* want;
  } rows[] = {
      {{}, "/"}, {{"/"}, "/"}, {{""}, "/"}, {{"a", "b"}, "/a/b/"}, {{"a", "b/"}, "/a/b/"}, {{"/a"}, "/a/"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GetFullPathForCategories(row.folders), row.want) << ::testing::PrintToString(row.folders);
  }
}

TEST(HierarchyTest, DocIDIsTheDigestOfBothIdentifiers) {
  EXPECT_EQ(GetDocID("d1", "x"), framework::core::util::cert::MD5digest("d1_x"));
  // An MD5 digest has 16 bytes, hence 32 hex digits.
  EXPECT_EQ(GetDocID("d1", "x").size(), 32u);
}

// Two documents with different parents are built from one datasource before anything is checked.
// If they shared its system fields, the second path would show up in the first document, or
// `parent_path` in the datasource itself.
TEST(HierarchyTest, FolderDocumentsOwnTheirSystemFields) {
  core::DataSource ds;
  ds.ID = "ds";
  ds.Name = "Drive";
  ds.System = framework::core::util::MapStr{{"owner_id", framework::core::lang::Value("u1")}};
  core::Document a = CreateHierarchyPathFolderDoc(ds, "fa", "A", {"x"});
  core::Document b = CreateHierarchyPathFolderDoc(ds, "fb", "B", {"x", "y"});
  EXPECT_EQ(a.System.Find("parent_path")->AsString(), "/x/");
  EXPECT_EQ(b.System.Find("parent_path")->AsString(), "/x/y/");
  EXPECT_EQ(b.System.Find("owner_id")->AsString(), "u1");
  EXPECT_EQ(ds.System.Find("parent_path"), nullptr);
  EXPECT_EQ(a.ID, GetDocID("ds", "fa"));
  EXPECT_EQ(b.Category, "/x/y/");
  EXPECT_EQ(b.Type, "folder");
  EXPECT_EQ(b.Icon, "font_filetype-folder");
  EXPECT_EQ(b.Source.Type, "connector");
  EXPECT_EQ(b.Source.Name, "Drive");
  EXPECT_FALSE(CreateHierarchyPathFolderDoc(ds, "", "C", {}).ID.empty());
}

// The filter ends up under bool.filter.bool.must. A query object is kept beside it as bool.must,
// while an empty text or a plain string under "query" adds no clause; `size` and `sort` are
// carried over.
TEST(QueryFilterTest, Rewrites) {
  namespace lang = framework::core::lang;
  auto filter = lang::json::Parse(R"({"terms":{"id":["a","b"]}})");
  ASSERT_TRUE(filter);
  struct {
    const char* query;
    const char* want;
  } rows[] = {
      {"", R"({"query":{"bool":{"filter":{"bool":{"must":[{"terms":{"id":["a","b"]}}]}}}}})"},
      {R"({"query":"text","size":3})",
       R"({"query":{"bool":{"filter":{"bool":{"must":[{"terms":{"id":["a","b"]}}]}}}},"size":3})"},
      {R"({"query":{"match":{"t":"x"}},"sort":[{"a":"asc"}]})",
       R"({"query":{"bool":{"filter":{"bool":{"must":[{"terms":{"id":["a","b"]}}]}},"must":[{"match":{"t":"x"}}]}},"sort":[{"a":"asc"}]})"},
  };
  for (const auto& row : rows) {
    auto got = RewriteQueryWithFilter(row.query, *filter);
    ASSERT_TRUE(got) << row.query;
    // Compared as text, so the order of members matters too.
    EXPECT_EQ(*got, row.want) << row.query;
  }
  // Broken JSON and valid JSON that is not an object are both refused.
  EXPECT_FALSE(RewriteQueryWithFilter("{", *filter));
  EXPECT_FALSE(RewriteQueryWithFilter("[1]", *filter));
}

}  // namespace
}  // namespace modules::common
