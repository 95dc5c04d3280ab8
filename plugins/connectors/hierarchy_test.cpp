/*
 * Checks the folder-tree helpers by comparing whole results with literal tables. The first test
 * splits paths, the second builds documents and looks at their hierarchy fields and ids, and the
 * third feeds a tracker and collects what it emits. Each test builds its own datasource and
 * tracker, so they share no state and can run in any order.
 */
#include "plugins/connectors/hierarchy.h"

#include <gtest/gtest.h>

#include "framework/core/util/cert/crypto.h"

namespace plugins::connectors {
namespace {

using Strings = std::vector<std::string>;

std::string ParentPath(const core::Document& d) {
  auto v = d.System.GetValue("parent_path");
  return v ? v->AsString() : "<none>";
}

TEST(HierarchyTest, ParentFoldersOfAPath) {
  // The last element is the item and is dropped, "." vanishes and ".." removes the folder before
  // it: "a//b/../c/d.txt" shrinks to a, c, d.txt and leaves {"a", "c"}.
  struct Case {
    const char* path;
    Strings want;
  } cases[] = {
      {"a\\b\\c.txt", {"a", "b"}}, {"/a/b/c.txt", {"a", "b"}}, {"c.txt", {}}, {"", {}},
      {"/", {}},                   {"./a/./b", {"a"}},         {"a//b/../c/d.txt", {"a", "c"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(BuildParentCategoryArray(tc.path), tc.want) << tc.path;

  struct Mark {
    const char* path;
    std::set<std::string> want;
  } marks[] = {{"/a/b/c.txt", {"a", "a/b"}}, {"c.txt", {}}, {"", {}}, {"x\\y\\z", {"x", "x/y"}}};
  for (const Mark& tc : marks) {
    // A fresh set for each case, because the function only adds and earlier paths would otherwise
    // show up here.
    std::set<std::string> valid;
    MarkParentFoldersAsValid(tc.path, valid);
    EXPECT_EQ(valid, tc.want) << tc.path;
  }
}

TEST(HierarchyTest, DocumentsKeepTheirOwnHierarchyAndAStableID) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Drive";
  ds.System = framework::core::util::MapStr();
  (void)ds.System.Put("owner_id", framework::core::lang::Value("u1"));

  core::Document deep = CreateDocumentWithHierarchy("file", "file", "c.txt", "u", 3, {"a", "b"}, ds, "/a/b/c.txt");
  core::Document top = CreateDocumentWithHierarchy("file", "file", "d.txt", "u", 3, {}, ds, "/d.txt");
  EXPECT_EQ(deep.Category, "/a/b/");
  EXPECT_EQ(ParentPath(deep), "/a/b/");
  EXPECT_EQ(deep.Categories, (Strings{"a", "b"}));
  EXPECT_EQ(top.Category, "/");
  EXPECT_EQ(ParentPath(top), "/");
  EXPECT_EQ(deep.System.GetValue("owner_id")->AsString(), "u1");
  EXPECT_FALSE(ds.System.GetValue("parent_path").has_value()) << "the datasource's map is not changed";
  EXPECT_EQ(deep.Source.Type, "connector");
  EXPECT_EQ(deep.Source.ID, "ds1");
  EXPECT_EQ(deep.Source.Name, "Drive");

  EXPECT_EQ(deep.ID, framework::core::util::cert::MD5digest("ds1-/a/b/c.txt"));
  // Title, size and categories differ from `deep` here, yet the id must match: only the datasource
  // id and the suffix may feed it.
  EXPECT_EQ(deep.ID, CreateDocumentWithHierarchy("file", "", "", "", 0, {}, ds, "/a/b/c.txt").ID);
  core::DataSource other = ds;
  other.ID = "ds2";
  EXPECT_NE(deep.ID, CreateDocumentWithHierarchy("file", "", "", "", 0, {}, other, "/a/b/c.txt").ID);

  // No system map is set on this datasource, and "parent_path" must still be written.
  core::DataSource bare;
  bare.ID = "ds3";
  EXPECT_EQ(ParentPath(CreateDocumentWithHierarchy("folder", "", "x", "", 0, {"x"}, bare, "x")), "/x/");
}

TEST(HierarchyTest, GitFoldersAndItemCategories) {
  EXPECT_EQ(BuildGitItemCategories("acme", "tools", "merge_request"), (Strings{"acme", "tools", "Merge Requests"}));
  EXPECT_EQ(BuildGitItemCategories("acme", "tools", "discussion"), (Strings{"acme", "tools", "discussion"}));
  EXPECT_EQ(BuildGitRepositoryCategories("acme", "tools"), (Strings{"acme", "tools"}));

  core::DataSource ds;
  ds.ID = "ds1";
  GitFolderTracker tracker = NewGitFolderTracker();
  TrackGitFolders(tracker, "acme", "tools", {"issue", "wiki"});
  // "acme/odd/name" splits into three parts instead of two, so this repository and its content
  // type give no folder. The owner is already in the set, which leaves 1 owner + 1 repository + 2
  // types = 4 documents.
  TrackGitFolders(tracker, "acme", "odd/name", {"issue"});
  std::vector<core::Document> docs;
  CreateGitFolderDocuments(tracker, ds, [&](core::Document d) { docs.push_back(std::move(d)); });
  // Must stop the test on a mismatch, since the loop below indexes `want` by the number of
  // documents.
  ASSERT_EQ(docs.size(), 4u);
  struct Want {
    const char* title;
    const char* category;
    const char* suffix;
  } want[] = {
      {"acme", "/", "git-folder-acme"},
      {"tools", "/acme/", "git-folder-acme-tools"},
      {"Issues", "/acme/tools/", "git-folder-acme-tools-issue"},
      {"Wikis", "/acme/tools/", "git-folder-acme-tools-wiki"},
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].Title, want[i].title) << i;
    EXPECT_EQ(docs[i].Category, want[i].category) << i;
    EXPECT_EQ(docs[i].Type, "folder") << i;
    EXPECT_EQ(docs[i].Icon, "font_filetype-folder") << i;
    EXPECT_EQ(docs[i].ID, DocumentID("ds1", want[i].suffix)) << i;
  }
}

}  // namespace
}  // namespace plugins::connectors
