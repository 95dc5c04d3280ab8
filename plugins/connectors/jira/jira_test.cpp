/*
 * Calls the connector's free functions directly with hand-built values, without a Client or a
 * Plugin, and compares exact text; the issue and settings tests change one object step by step, so
 * their later checks depend on the earlier statements.
 */
#include "plugins/connectors/jira/jira.h"

#include <gtest/gtest.h>

namespace plugins::connectors::jira {
namespace {

TEST(JiraTest, ProjectKeyIsQuotedInTheJQL) {
  EXPECT_EQ(BuildJQL("DEMO"), R"(project = "DEMO" ORDER BY key ASC)");
  // A key holding JQL syntax must stay one quoted string: each `"` inside it comes out as `\"` and
  // the final `\` as `\\`. Without the second rule the trailing backslash would escape the closing
  // quote.
  EXPECT_EQ(BuildJQL(R"(A" OR project = "B\)"), R"(project = "A\" OR project = \"B\\" ORDER BY key ASC)");
}

TEST(JiraTest, HtmlToTextJoinsTextNodes) {
  EXPECT_EQ(htmlToText(""), "");
  EXPECT_EQ(htmlToText("  <p>a <b>b</b></p>\n\n<p>c</p><p>d</p> "), "a b cd") << "no separator between blocks";
  EXPECT_EQ(htmlToText("plain\ttext"), "plain text");
}

TEST(JiraTest, EndpointPathCarriesTheIssueLink) {
  core::DataSource ds;
  ds.ID = "ds";
  Config cfg;
  cfg.Endpoint = "https://jira.example/jira/?x=1";
  Issue issue;
  issue.Key = "K-1";
  issue.Fields.emplace();
  lang::Result<core::Document> doc = transformToDocument(issue, ds, cfg, true);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->URL, "https://jira.example/jira/browse/K-1");
  EXPECT_EQ(doc->Content, "");
  EXPECT_EQ(doc->Size, 0);
  EXPECT_EQ(doc->Category, "/");

  issue.Fields.reset();
  doc = transformToDocument(issue, ds, cfg, true);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Error(), "invalid issue: nil issue or fields");
}

TEST(JiraTest, SettingsChecksComeInOrder) {
  Config cfg;
  cfg.Username = "u";
  EXPECT_EQ(Validate(cfg).Error(), "endpoint is required");
  cfg.Endpoint = "https://j";
  EXPECT_EQ(Validate(cfg).Error(), "project_key is required");
  cfg.ProjectKey = "P";
  EXPECT_EQ(Validate(cfg).Error(), "token is required when username is provided");
  cfg.Username.clear();
  EXPECT_FALSE(Validate(cfg)) << "anonymous access is valid";
}

}  // namespace
}  // namespace plugins::connectors::jira
