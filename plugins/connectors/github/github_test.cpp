/*
 * Decodes small JSON answers and checks what the connector reads from them: the state of a pull
 * request, the mark that tells pull requests from issues in the issue listing, and the document
 * made from a repository.
 */
#include "plugins/connectors/github/github.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"

namespace plugins::connectors::github {
namespace {

TEST(GitHubTest, PullRequestStateFromTheListing) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"merge time only", R"({"state":"closed","merged_at":"2024-03-01T00:00:00Z"})", "merged"},
      {"merged flag", R"({"state":"closed","merged":true})", "merged"},
      {"closed unmerged", R"({"state":"closed","merged_at":null,"merged":false})", "closed"},
      {"open", R"({"state":"open"})", "open"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that fields missing from one case keep their defaults and not
    // the values of the case before.
    PullRequest pr;
    // Decode returns an error, so false means success here.
    ASSERT_FALSE(lang::json::Decode(c.json, pr)) << c.name;
    EXPECT_EQ(pullRequestState(pr), c.want) << c.name;
  }
}

TEST(GitHubTest, IssueListingMarksPullRequests) {
  std::vector<Issue> page;
  ASSERT_FALSE(lang::json::Decode(R"([{"number":1,"body":null},{"number":2,"pull_request":{"url":"u"}}])", page));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(page[0].PullRequest.IsNull());
  // A null body leaves the string empty, so the content of an issue without text needs no special
  // case.
  EXPECT_EQ(page[0].Body, "");
  EXPECT_FALSE(page[1].PullRequest.IsNull());
}

TEST(GitHubTest, RepositoryDocumentTakesTheServiceOwnerLogin) {
  core::DataSource ds;
  ds.ID = "ds";
  Repository repo;
  ASSERT_FALSE(lang::json::Decode(R"({"id":101,"name":"tools","full_name":"Acme/tools","language":null,
      "owner":{"login":"Acme","avatar_url":"a"},"topics":["x"],"default_branch":"main"})", repo));
  core::Document doc = transformRepoToDocument(repo, ds);
  // The capital A comes from owner.login in the answer.
  EXPECT_EQ(doc.Category, "/Acme/tools/");
  EXPECT_EQ(doc.Type, "repository");
  EXPECT_EQ(doc.Title, "Acme/tools");
  EXPECT_FALSE(doc.Metadata.contains("language"));
  EXPECT_EQ(doc.Owner->UserID, "Acme");
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace plugins::connectors::github
