// File: github.h
// The GitHub connector ("github"): the repositories of one user or
// organisation on GitHub's public API, and optionally their issues and pull
// requests with their conversation comments, as documents under folders of
// owner, repository and content type. Every run is a full crawl under
// stable ids; nothing is kept between runs.
//
//   github:
//     token: "ghp_..."               # sent as "Authorization: Bearer ..."
//     owner: "acme"
//     repos: ["tools"]               # names, any letter case; empty: all
//     index_issues: true
//     index_pull_requests: true
//
// A failed owner lookup or repository listing (bad credentials, a rate
// limit not waited out, a server failing after retries) fails the run with
// the answer's status in the error; failures of issue, pull-request and
// comment listings are logged and the crawl goes on.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::github {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "github";
inline constexpr std::string_view kAPIURL = "https://api.github.com";
inline constexpr int kPerPage = 100;

struct Config {
  framework::core::config::SecretString Token;
  std::string Owner;
  std::vector<std::string> Repos;
  bool IndexIssues = false;
  bool IndexPullRequests = false;
};
DECLARE_RECORD(Config);

// The parts of the API's answers the connector reads.
struct User {
  std::string Login;
  std::string Type;
  std::string AvatarURL;
};
DECLARE_RECORD(User);

struct Repository {
  int64_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string HTMLURL;
  std::string Description;
  std::vector<std::string> Topics;
  bool Private = false;
  bool Fork = false;
  int64_t StargazersCount = 0;
  int64_t WatchersCount = 0;
  int64_t ForksCount = 0;
  int64_t OpenIssuesCount = 0;
  std::string DefaultBranch;
  std::optional<std::string> Language;
  User Owner;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
};
DECLARE_RECORD(Repository);

struct Label {
  std::string Name;
};
DECLARE_RECORD(Label);

// What issues and pull requests share: the one view their documents are
// made from.
struct Contentable {
  int64_t ID = 0;
  int64_t Number = 0;
  std::string Title;
  std::string Body;
  std::string State;
  std::string HTMLURL;
  std::string AuthorAssociation;
  ::plugins::connectors::github::User User;
  std::vector<Label> Labels;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
};
DECLARE_RECORD(Contentable);

struct Issue : Contentable {
  // Present (non-null) only on the pull requests the issue listing returns.
  lang::Value PullRequest;
};
DECLARE_RECORD(Issue);

struct PullRequest : Contentable {
  bool Merged = false;
  std::optional<lang::Time> MergedAt;
};
DECLARE_RECORD(PullRequest);

struct Comment {
  std::string Body;
};
DECLARE_RECORD(Comment);

// A client of the public API with "Authorization: Bearer <token>", over the
// named HTTP client "github".
rest::Client NewGitHubClient(const std::string& token);

// Page callbacks return whether to go on; the listings return the first
// request error.
lang::error ListRepos(const lang::Context& ctx, const rest::Client& client, const User& user,
                      const std::function<bool(std::vector<Repository>&)>& callback);
lang::error ListIssues(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                       const std::string& repo, const std::function<bool(std::vector<Issue>&)>& callback);
lang::error ListPullRequests(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                             const std::string& repo, const std::function<bool(std::vector<PullRequest>&)>& callback);
// Every comment of the item; on an error (logged at warning level) those
// read so far.
std::vector<Comment> ListComments(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                                  const std::string& repo, int64_t number);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "github".
void Register();

core::Document transformRepoToDocument(const Repository& repo, const core::DataSource& datasource);
// "merged" when the listing says so (`merged`, or a merge time), else the
// service's state.
std::string pullRequestState(const PullRequest& pr);
core::Document transformContentableToDocument(const Contentable& item, std::string_view key, const std::string& state,
                                              const std::vector<Comment>& comments, const Repository& repo,
                                              const core::DataSource& datasource);

}  // namespace plugins::connectors::github
