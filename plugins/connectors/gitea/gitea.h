// File: gitea.h
// The Gitea connector ("gitea"): the repositories of one organisation or
// user on a Gitea instance, and optionally their issues and pull requests
// with their comments, as documents under folders of owner, repository and
// content type. Every listing keeps its place in a page cursor (pages of
// 50). Every run is a full crawl under stable ids.
//
//   gitea:
//     base_url: "https://gitea.example"   # requests go below "/api/v1"; empty: gitea.com
//     token: "..."                        # sent as "Authorization: token ..."
//     owner: "acme"
//     repos: ["tools"]
//     index_issues: true
//     index_pull_requests: true
//     index_wikis: false                  # accepted, not read
//
// Creating the client asks the instance for its version, so an unreachable
// instance fails the run there. A failed organisation test (other than 404,
// which means a user) or repository listing fails the run with the answer's
// status in the error; item and comment failures are logged.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::gitea {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "gitea";
inline constexpr std::string_view kPublicURL = "https://gitea.com";
inline constexpr std::string_view kAPIRoot = "/api/v1";
inline constexpr int kPageSize = 50;

struct Config {
  std::string BaseURL;
  framework::core::config::SecretString Token;
  std::string Owner;
  std::vector<std::string> Repos;
  bool IndexIssues = false;
  bool IndexPullRequests = false;
  bool IndexWikis = false;
};
DECLARE_RECORD(Config);

struct User {
  int64_t ID = 0;
  std::string UserName;
  std::string AvatarURL;
};
DECLARE_RECORD(User);

struct Repository {
  int64_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string HTMLURL;
  std::string Description;
  bool Private = false;
  bool Fork = false;
  int64_t Stars = 0;
  int64_t Watchers = 0;
  int64_t Forks = 0;
  int64_t OpenIssues = 0;
  std::string DefaultBranch;
  std::optional<User> Owner;
  std::optional<lang::Time> Created;
  std::optional<lang::Time> Updated;
};
DECLARE_RECORD(Repository);

struct Label {
  std::string Name;
};
DECLARE_RECORD(Label);

// What issues and pull requests share: the view their documents are made
// from.
struct contentable {
  int64_t ID = 0;
  int64_t Index = 0;
  std::string Title;
  std::string Body;
  std::string State;
  int64_t Comments = 0;
  std::string HTMLURL;
  std::vector<Label> Labels;
  std::optional<User> Poster;
  std::optional<lang::Time> Created;
  std::optional<lang::Time> Updated;
};
DECLARE_RECORD(contentable);

using Issue = contentable;

struct PullRequest : contentable {
  bool HasMerged = false;
};
DECLARE_RECORD(PullRequest);

struct Comment {
  std::string Body;
};
DECLARE_RECORD(Comment);

// The position of a listing. Every cursor starts at page 1 with pages of 50.
struct ListOptions {
  std::string Owner;
  std::string Repo;
  int Page = 1;
  int PageSize = kPageSize;
  bool HasNext = false;

  // After each request: with no error and a next page above 0 announced,
  // moves to it and sets HasNext; otherwise clears HasNext.
  void OnResponse(const rest::Response* response, const lang::error& err);
  void SetNextPage(int page) { Page = page; }
};

struct ListReposCursor : ListOptions {
  bool IsOrg = false;
};
struct ListIssuesCursor : ListOptions {};
struct ListPullRequestsCursor : ListOptions {};
struct ListCommentsCursor : ListOptions {
  int64_t Index = 0;
};

// The client for the base address (trailing "/" removed; the public
// instance when empty) with "Authorization: token <token>". Asks for the
// version first: its failure is the error.
lang::Result<rest::Client> NewGiteaClient(const lang::Context& ctx, const std::string& baseURL,
                                          const std::string& token);

// True for 200, false for 404; any other answer is the error.
lang::Result<bool> isOrgUser(const lang::Context& ctx, const rest::Client& client, const std::string& owner);

// One page each, the cursor advanced. ListIssues and ListPullRequests
// return the code-3 error without a request when the context is done.
lang::Result<std::vector<Repository>> ListRepos(const lang::Context& ctx, const rest::Client& client,
                                                ListReposCursor& cursor);
lang::Result<std::vector<Issue>> ListIssues(const lang::Context& ctx, const rest::Client& client,
                                            ListIssuesCursor& cursor);
lang::Result<std::vector<PullRequest>> ListPullRequests(const lang::Context& ctx, const rest::Client& client,
                                                        ListPullRequestsCursor& cursor);

// Every comment of one item, page after page: no comments and the code-3
// error when the context is done before a page; the comments so far and
// the error when a request fails.
struct Comments {
  std::vector<Comment> Items;
  lang::error Err;
};
Comments ListComments(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                      const std::string& repo, int64_t index);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "gitea".
void Register();

core::Document transformRepoToDocument(const Repository& repo, const core::DataSource& datasource);
core::Document transformContentableToDocument(const contentable& item, std::string_view key, const std::string& state,
                                              const std::vector<Comment>& comments, const Repository& repo,
                                              const core::DataSource& datasource);

}  // namespace plugins::connectors::gitea
