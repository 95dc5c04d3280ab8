/*
 * Checks with fixed inputs, and no GitLab server, how the connector forms API and wiki addresses,
 * which base URLs it refuses and what its settings look like in a log.
 */
#include "plugins/connectors/gitlab/gitlab.h"

#include <gtest/gtest.h>

#include "plugins/connectors/common/git/crawl.h"

namespace plugins::connectors::gitlab {
namespace {

TEST(GitLabTest, APIBaseOfBaseURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "https://gitlab.com/api/v4/"},
      {"https://git.example", "https://git.example/api/v4/"},
      {"https://git.example/", "https://git.example/api/v4/"},
      {"https://git.example/api/v4", "https://git.example/api/v4/"},
      {"https://git.example/api/v4/", "https://git.example/api/v4/"},
      {"https://git.example/sub", "https://git.example/sub/api/v4/"},
  };
  for (const Case& c : cases) EXPECT_EQ(APIBase(c.in), c.want) << c.in;
}

// The API base's whole path is replaced, so "/sub" vanishes along with "api/v4/". Slashes in a
// slug stay path separators, while a space becomes "%20".
TEST(GitLabTest, WikiAddressDropsTheInstanceSubPath) {
  struct Case {
    const char* base;
    const char* project;
    const char* slug;
    const char* want;
  } cases[] = {
      {"https://git.example/api/v4/", "team/docs", "guides/setup",
       "https://git.example/team/docs/-/wikis/guides/setup"},
      {"https://git.example/sub/api/v4/", "team/docs", "home", "https://git.example/team/docs/-/wikis/home"},
      {"http://127.0.0.1:8080/api/v4/", "g/p", "a b", "http://127.0.0.1:8080/g/p/-/wikis/a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildWikiURL(c.base, c.project, c.slug), c.want) << c.base << c.slug;
}

// A base needs an http or https scheme and may carry neither query nor fragment, as the API path
// is appended to its end.
TEST(GitLabTest, InvalidBaseURLsAreRefused) {
  for (const char* base : {"ftp://git.example", "git.example", "https://git.example/?x=1", "https://git.example/#f"}) {
    EXPECT_FALSE(NewGitLabClient("t", base, "").has_value()) << base;
  }
}

TEST(GitLabTest, SettingsAreLoggedWithTheTokenMasked) {
  Config cfg;
  cfg.Token = "glpat-very-secret";
  cfg.Owner = "team";
  // The owner is checked too, so that text which left out every setting would not pass.
  const std::string text = common::git::SettingsText(cfg);
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"owner\":\"team\""), std::string::npos) << text;
}

}  // namespace
}  // namespace plugins::connectors::gitlab
