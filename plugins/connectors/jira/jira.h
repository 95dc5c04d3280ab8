// File: jira.h
// The Jira connector ("jira"): the issues of one project through Jira's
// REST API version 2, optionally with their comments folded into the text
// and one document per attachment. Every run is a full crawl under stable
// ids.
//
//   jira:
//     endpoint: "https://jira.example/jira"   # REST calls go below its path
//     project_key: "DEMO"
//     username: "ann"          # with token: basic authentication
//     token: "..."             # alone: a bearer token; neither: anonymous
//     index_comments: true
//     index_attachments: false
//
// The search is ordered by key, so paging by `startAt` neither skips nor
// repeats issues that change while the crawl runs.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time, under the pipeline's context.
#pragma once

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

namespace plugins::connectors::jira {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "jira";
inline constexpr int kPageSize = 100;

struct Config {
  std::string Endpoint;
  std::string ProjectKey;
  std::string Username;
  framework::core::config::SecretString Token;
  bool IndexComments = false;
  bool IndexAttachments = false;
};
DECLARE_RECORD(Config);

// The first failing check of the settings. A free function, so that
// unpacking does not run it: a failure is the run's "invalid config" error.
lang::error Validate(const Config& cfg);

struct User {
  std::string DisplayName;
  std::string AccountID;
};
DECLARE_RECORD(User);

struct Project {
  std::string Key;
  std::string Name;
};
DECLARE_RECORD(Project);

struct Comment {
  std::string Body;
  std::optional<User> Author;
};
DECLARE_RECORD(Comment);

struct Comments {
  std::vector<Comment> Comments;
};
DECLARE_RECORD(Comments);

struct Attachment {
  std::string ID;
  std::string Filename;
  std::optional<User> Author;
  std::string Created;
  std::string Content;
};
DECLARE_RECORD(Attachment);

struct IssueFields {
  std::string Summary;
  std::string Description;
  std::optional<jira::Project> Project;
  std::string Created;
  std::string Updated;
  std::optional<User> Reporter;
  std::vector<std::string> Labels;
  std::optional<Comments> Comment;
  std::vector<jira::Attachment> Attachment;
};
DECLARE_RECORD(IssueFields);

struct Issue {
  std::string ID;
  std::string Key;
  std::optional<IssueFields> Fields;
  // The issue as Jira sent it.
  lang::Value Raw;
  // Each attachment as Jira sent it, in the order of Fields->Attachment.
  std::vector<lang::Value> RawAttachments;
};

struct SearchPage {
  std::vector<Issue> Issues;
  int Total = 0;
};

// The fields every search asks for, in this order.
inline constexpr std::string_view kSearchFields =
    "summary,description,issuetype,project,status,priority,reporter,assignee,created,updated,labels,resolution,"
    "comment,attachment";

class Client {
 public:
  Client(rest::Client api, std::string endpoint, std::string datasource)
      : api_(std::move(api)), endpoint_(std::move(endpoint)), datasource_(std::move(datasource)) {}

  lang::Result<Project> GetProject(const lang::Context& ctx, const std::string& key) const;
  lang::Result<SearchPage> SearchIssues(const lang::Context& ctx, const std::string& jql, int startAt,
                                        int maxResults) const;

 private:
  rest::Client api_;
  std::string endpoint_;
  std::string datasource_;
};

// Basic authentication with both credentials, a bearer token with the token
// alone, none without a token.
lang::Result<Client> NewJiraClient(const std::string& endpoint, const std::string& username,
                                   const std::string& token, const std::string& datasource);

// `project = "KEY" ORDER BY key ASC`, the key quoted as a JQL string.
std::string BuildJQL(std::string_view projectKey);

// The text nodes of the HTML, trimmed, runs of white space made one blank.
std::string htmlToText(std::string_view html);

lang::Result<core::Document> transformToDocument(const Issue& issue, const core::DataSource& datasource,
                                                 const Config& cfg, bool indexComments);
lang::Result<core::Document> transformAttachmentToDocument(const Issue& issue, const Attachment* attachment,
                                                           const lang::Value& raw,
                                                           const core::DataSource& datasource, const Config& cfg);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "jira".
void Register();

}  // namespace plugins::connectors::jira
