// File: gitlab.h
// The GitLab connector ("gitlab"): the projects of one group or user on a
// GitLab instance, and optionally their issues and merge requests with their
// notes, their wiki pages and their snippets, as documents under folders of
// namespace, project and content type. Every run is a full crawl under
// stable ids; nothing is kept between runs.
//
//   gitlab:
//     base_url: "https://gitlab.example"   # "api/v4/" is added; empty: gitlab.com
//     token: "glpat-..."                   # sent as "PRIVATE-TOKEN"
//     owner: "team/sub"                    # a group's full path, or a user
//     repos: ["Docs"]                      # project names, any letter case
//     index_issues: true
//     index_merge_requests: true
//     index_wikis: true
//     index_snippets: true
//     http_client: "gitlab"                # a named client of `http_client`
//
// A failed group test (other than 404, which means a user) or project
// listing fails the run with the answer's status in the error; failures of
// the item listings are logged and the crawl goes on.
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
#include "plugins/connectors/errors.h"

namespace plugins::connectors::gitlab {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "gitlab";
inline constexpr std::string_view kPublicURL = "https://gitlab.com/";
inline constexpr int kPerPage = 100;
// The code of a missing item's notes.
inline constexpr ErrorCode kCodeNotFound = 404;

struct Config {
  std::string BaseURL;
  framework::core::config::SecretString Token;
  std::string Owner;
  std::vector<std::string> Repos;
  bool IndexIssues = false;
  bool IndexMergeRequests = false;
  bool IndexWikis = false;
  bool IndexSnippets = false;
  std::string HTTPClient;
};
DECLARE_RECORD(Config);

struct BasicUser {
  int64_t ID = 0;
  std::string Username;
  std::string Name;
  std::string AvatarURL;
};
DECLARE_RECORD(BasicUser);

struct Namespace {
  int64_t ID = 0;
  std::string Name;
  std::string Path;
  std::string Kind;
  std::string FullPath;
};
DECLARE_RECORD(Namespace);

struct ProjectLinks {
  std::string Self;
  std::string Issues;
  std::string MergeRequests;
  std::string RepoBranches;
  std::string Labels;
  std::string Events;
  std::string Members;
  std::string ClusterAgents;
};
DECLARE_RECORD(ProjectLinks);

struct Project {
  int64_t ID = 0;
  std::string Name;
  std::string Path;
  std::string NameWithNamespace;
  std::string PathWithNamespace;
  std::string Description;
  std::string WebURL;
  std::string AvatarURL;
  std::vector<std::string> Topics;
  std::string Visibility;
  std::string MergeMethod;
  int64_t StarCount = 0;
  int64_t ForksCount = 0;
  std::string DefaultBranch;
  std::string SSHURLToRepo;
  std::string HTTPURLToRepo;
  std::string ReadmeURL;
  ::plugins::connectors::gitlab::Namespace Namespace;
  std::optional<BasicUser> Owner;
  lang::Value ForkedFromProject;
  std::optional<ProjectLinks> Links;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
};
DECLARE_RECORD(Project);

// What issues and merge requests share.
struct Item {
  int64_t ID = 0;
  int64_t IID = 0;
  int64_t ProjectID = 0;
  std::string Title;
  std::string Description;
  std::string State;
  std::string WebURL;
  std::vector<std::string> Labels;
  int64_t Upvotes = 0;
  int64_t Downvotes = 0;
  std::optional<BasicUser> Author;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
};
DECLARE_RECORD(Item);

struct Note {
  std::string Body;
};
DECLARE_RECORD(Note);

struct WikiPage {
  std::string Format;
  std::string Slug;
  std::string Title;
  std::string Content;
  std::string Encoding;
};
DECLARE_RECORD(WikiPage);

struct SnippetFile {
  std::string Path;
  std::string RawURL;
};
DECLARE_RECORD(SnippetFile);

struct Snippet {
  int64_t ID = 0;
  std::string Title;
  std::string FileName;
  std::string Description;
  std::string Visibility;
  BasicUser Author;
  std::optional<lang::Time> CreatedAt;
  std::optional<lang::Time> UpdatedAt;
  int64_t ProjectID = 0;
  std::string WebURL;
  std::string RawURL;
  std::vector<SnippetFile> Files;
  std::string RepositoryStorage;
};
DECLARE_RECORD(Snippet);

// The API base of a `base_url`: "/" appended when missing, then "api/v4/"
// unless the path already ends with it; the public instance when empty.
std::string APIBase(const std::string& baseURL);

// A client with "PRIVATE-TOKEN" over the named HTTP client (`http_client`;
// the default one for an empty or unknown name).
lang::Result<rest::Client> NewGitLabClient(const std::string& token, const std::string& baseURL,
                                           const std::string& httpClient);

// True for 200, false for 404; any other answer is the error.
lang::Result<bool> isGroupOwner(const lang::Context& ctx, const rest::Client& client, const std::string& owner);

enum class ItemKind { kIssue, kMergeRequest };

// The listings hand each page to `callback` (which returns whether to go
// on) and return the first request error, or a code-3 error when the
// context is done before a page.
lang::error ListProjects(const lang::Context& ctx, const rest::Client& client, const std::string& owner, bool group,
                         const std::function<bool(std::vector<Project>&)>& callback);
lang::error ListItems(const lang::Context& ctx, const rest::Client& client, int64_t projectID, ItemKind kind,
                      const std::function<bool(std::vector<Item>&)>& callback);
lang::error ListProjectSnippets(const lang::Context& ctx, const rest::Client& client, int64_t projectID,
                                const std::function<bool(std::vector<Snippet>&)>& callback);
// One request for every page with its content.
lang::Result<std::vector<WikiPage>> ListWikiPages(const lang::Context& ctx, const rest::Client& client,
                                                  int64_t projectID);

// Every note of one item: a code-3 error (and no notes) when the context is
// done before a page, the notes so far and a code-404 error for a 404
// answer, the notes so far and the error for any other failure.
struct Notes {
  std::vector<Note> Items;
  lang::error Err;
};
Notes ListComments(const lang::Context& ctx, const rest::Client& client, int64_t projectID, ItemKind kind,
                   int64_t iid);

// The page's web address: the API base with its path replaced by
// "/<path_with_namespace>/-/wikis/<slug>".
std::string BuildWikiURL(const std::string& apiBase, const std::string& pathWithNamespace, const std::string& slug);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "gitlab".
void Register();

core::Document transformProjectToDocument(const Project& project, const core::DataSource& datasource);
core::Document transformItemToDocument(const Item& item, ItemKind kind, const std::vector<Note>& notes,
                                       const Project& project, const core::DataSource& datasource);
core::Document transformWikiToDocument(const WikiPage& page, const Project& project, const std::string& apiBase,
                                       const core::DataSource& datasource);
core::Document transformSnippetToDocument(const Snippet& snippet, const Project& project,
                                          const core::DataSource& datasource);

}  // namespace plugins::connectors::gitlab
