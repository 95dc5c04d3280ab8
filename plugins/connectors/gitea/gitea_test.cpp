/*
 * Checks two pieces of the Gitea connector without a network: how a listing cursor moves on from
 * the Link header of a response, and how a pull request with sparse fields becomes a document. The
 * first test feeds hand-made responses to the cursor; the second calls the transform directly and
 * compares the document's fields.
 */
#include "plugins/connectors/gitea/gitea.h"

#include <gtest/gtest.h>

namespace plugins::connectors::gitea {
namespace {

TEST(GiteaTest, CursorFollowsTheAnnouncedNextPage) {
  struct Case {
    const char* name;
    int page;
    rest::Header header;
    bool fails;
    bool hasNext;
    int wantPage;
  } cases[] = {
      {"next page", 1, {{"Link", R"(<https://g/api/v1/x?limit=50&page=2>; rel="next")"}}, false, true, 2},
      {"no next link", 2, {{"Link", R"(<https://g/api/v1/x?page=1>; rel="first")"}}, false, false, 2},
      {"error", 1, {{"Link", R"(<https://g/api/v1/x?page=2>; rel="next")"}}, true, false, 1},
      {"next not ahead", 3, {{"Link", R"(<https://g/api/v1/x?page=3>; rel="next")"}}, false, false, 3},
  };
  for (const Case& c : cases) {
    ListCommentsCursor cursor;
    cursor.Page = c.page;
    cursor.HasNext = true;
    rest::Response res{200, c.header, "[]"};
    cursor.OnResponse(&res, c.fails ? lang::Errorf("boom") : lang::error());
    // A next link that names page 3 while the cursor is already on page 3 ends the listing, so a
    // repeated link does not keep it going.
    EXPECT_EQ(cursor.HasNext, c.hasNext) << c.name;
    EXPECT_EQ(cursor.Page, c.wantPage) << c.name;
  }
  ListReposCursor fresh;
  EXPECT_EQ(fresh.Page, 1);
  EXPECT_EQ(fresh.PageSize, 50);
}

TEST(GiteaTest, ItemDocumentOfAPullRequestWithoutTimesOrAuthor) {
  core::DataSource ds;
  ds.ID = "ds";
  ds.Name = "gitea";
  Repository repo;
  repo.ID = 11;
  repo.Name = "tools";
  repo.FullName = "acme/tools";
  repo.Owner = User{17, "acme", ""};
  PullRequest pr;
  pr.ID = 400;
  pr.Index = 2;
  pr.Title = "t";
  pr.Labels = {{"a"}, {"b"}};
  core::Document doc = transformContentableToDocument(pr, "pull_request", "merged", {{"c1"}, {"c2"}}, repo, ds);
  EXPECT_EQ(doc.Content, "\n\nc1\n\nc2");
  // The empty body still puts a separator before the first comment: two newlines plus two
  // characters, twice, make 8 bytes.
  EXPECT_EQ(doc.Size, 8);
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(doc.Owner.has_value());
  EXPECT_FALSE(doc.Created.has_value());
  EXPECT_EQ(doc.Category, "/acme/tools/Pull Requests/");
  EXPECT_EQ(doc.Metadata.at("state").AsString(), "merged");
}

}  // namespace
}  // namespace plugins::connectors::gitea
