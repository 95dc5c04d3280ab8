// File: crawl.h
// The form the code-hosting connectors (GitHub, GitLab, Gitea) share: the
// checks at the start of a run, the walk over an owner's repositories
// (wanted names, folder documents of everything seen so far, the repository
// document, its content types, the early end once every wanted name was
// found), the pages of items collected as one batch each, and the document
// of an issue-like item with its comments.
//
//   git::RepoCrawl crawl(this, ctx, connector, datasource, "github", cfg.Repos, "[%s connector] processing repo: %s");
//   ListRepos(..., [&](std::vector<Repository>& page) {
//     for (const Repository& r : page) {
//       if (!crawl.Visit({r.Name, r.FullName, cfg.Owner, types}, [&] { return transformRepoToDocument(r); },
//                        [&] { processIssues(r); }))
//         return false;
//     }
//     return true;
//   });
//
// Threads: a RepoCrawl belongs to one run on its pipeline's thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/core/pipeline/context.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::common::git {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

// The content-type keys of the family.
inline constexpr std::string_view kIssue = "issue";
inline constexpr std::string_view kPullRequest = "pull_request";
inline constexpr std::string_view kMergeRequest = "merge_request";
inline constexpr std::string_view kWiki = "wiki";
inline constexpr std::string_view kSnippet = "snippet";

// Logs the settings at debug level ("[%s connector] handling datasource: %v"
// with `settings`, which must not hold the token in clear) and checks the
// two required ones: "token is required for datasource [%s]", then "owner
// is required for datasource [%s]".
lang::error CheckSettings(std::string_view name, const std::string& settings, const std::string& token,
                          const std::string& owner, const core::DataSource& datasource);

// The record's JSON with its secrets as their masked display form.
template <class T>
std::string SettingsText(const T& cfg) {
  lang::Result<std::string> text = lang::json::Encode(cfg);
  return text ? *text : std::string();
}

// Lower-cased, duplicates collapsed.
std::set<std::string> WantedNames(const std::vector<std::string>& repos);

// What the walk needs of one repository.
struct RepoView {
  std::string Name;         // matched with the wanted names; the repository part of folders
  std::string FullName;     // what the debug line shows
  std::string FolderOwner;  // the owner part of folders
  std::vector<std::string> ContentTypes;
};

class RepoCrawl {
 public:
  // `processing` is the debug line's format, filled with the connector's
  // name and the full name. The base (not owned) outlives the crawl.
  RepoCrawl(ConnectorProcessorBase* base, pipeline::Context* ctx, const core::Connector& connector,
            const core::DataSource& datasource, std::string name, const std::vector<std::string>& repos,
            std::string processing);
  RepoCrawl(const RepoCrawl&) = delete;
  RepoCrawl& operator=(const RepoCrawl&) = delete;

  // One repository of a listing, in listing order; false when the listing
  // is to stop (shutdown, or every wanted name was found). A repository
  // that is not wanted is skipped. Otherwise: tracks its folders, collects
  // the folders of everything tracked so far as one batch, collects
  // `document()`, runs `content()` and counts it.
  bool Visit(const RepoView& repo, const std::function<core::Document()>& document,
             const std::function<void()>& content);

  // One page of `count` items: `convert(i, docs)` appends the documents of
  // item i (none to skip it) and returns false to stop the listing at once
  // without collecting the page. The page also stops uncollected at
  // shutdown. The documents go to BatchCollect as one batch when there is
  // at least one (also when empty with `collectEmpty`). Returns whether
  // the listing goes on.
  bool CollectPage(size_t count, const std::function<bool(size_t, std::vector<core::Document>&)>& convert,
                   bool collectEmpty = false);

  // Hands documents to the base's BatchCollect.
  void Batch(std::vector<core::Document> docs);

  const std::string& Name() const { return name_; }
  pipeline::Context* Ctx() const { return ctx_; }
  const core::DataSource& Datasource() const { return datasource_; }

 private:
  ConnectorProcessorBase* base_;
  pipeline::Context* ctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  std::string name_;
  std::set<std::string> wanted_;
  std::string processing_;
  GitFolderTracker tracker_ = NewGitFolderTracker();
  size_t processed_ = 0;
};

// The body, then "\n\n" and each comment's body in order (any record
// with a `Body` text).
template <class Comment>
std::string ItemContent(const std::string& body, const std::vector<Comment>& comments) {
  std::string content = body;
  for (const Comment& c : comments) {
    content += "\n\n";
    content += c.Body;
  }
  return content;
}

// The names of labels (any record with a `Name` text), in order.
template <class Label>
std::vector<std::string> LabelNames(const std::vector<Label>& labels) {
  std::vector<std::string> names;
  for (const Label& l : labels) names.push_back(l.Name);
  return names;
}

// A failure that ends the crawl (the owner test, a repository listing):
// logs "[<name> connector] <what>: <err>" at error level and gives the run's
// error "<what>: %w", or none when the process is shutting down (the
// failure is then the shutdown's).
lang::error CrawlFailed(std::string_view name, const std::string& what, const lang::error& err);

// The fields of an issue-like item's document.
struct ItemFields {
  std::string Key;  // the content type: the document's type and icon
  std::string Title;
  std::string URL;
  std::string Content;
  std::vector<std::string> Tags;
  std::optional<core::UserInfo> Owner;
  std::optional<lang::Time> Created;
  std::optional<lang::Time> Updated;
  core::JSONObject Metadata;
};

// The item's document: `size` is the content's length in bytes (left out
// when 0), `categories` its folder path, the id built from `idSuffix`.
core::Document ItemDocument(ItemFields fields, const std::vector<std::string>& categories,
                            const core::DataSource& datasource, std::string_view idSuffix);

}  // namespace plugins::connectors::common::git
