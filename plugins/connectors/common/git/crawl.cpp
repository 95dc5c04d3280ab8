/*
 * Walks a code host's repositories and hands folder, repository and item documents to the
 * connector's base. Visit handles one repository and runs the caller's content callback, in which
 * CollectPage can gather pages of items; both return false to end the listing that called them.
 * The folder tracker and the visit count live across calls, so one object serves one run.
 */
#include "plugins/connectors/common/git/crawl.h"

#include <algorithm>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"

namespace plugins::connectors::common::git {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

namespace {

}  // namespace

lang::error CheckSettings(std::string_view name, const std::string& settings, const std::string& token,
                          const std::string& owner, const core::DataSource& datasource) {
  LOG_DEBUGF("[%s connector] handling datasource: %v", name, settings);
  if (token.empty()) return errors::Errorf("token is required for datasource [%s]", datasource.Name);
  if (owner.empty()) return errors::Errorf("owner is required for datasource [%s]", datasource.Name);
  return nullptr;
}

std::set<std::string> WantedNames(const std::vector<std::string>& repos) {
  std::set<std::string> wanted;
  for (const std::string& r : repos) wanted.insert(lang::ToLowerASCII(r));
  return wanted;
}

// The context, connector and datasource are held by pointer or reference, not copied, so they must
// outlive the crawl.
RepoCrawl::RepoCrawl(ConnectorProcessorBase* base, pipeline::Context* ctx, const core::Connector& connector,
                     const core::DataSource& datasource, std::string name, const std::vector<std::string>& repos,
                     std::string processing)
    : base_(base),
      ctx_(ctx),
      connector_(connector),
      datasource_(datasource),
      name_(std::move(name)),
      wanted_(WantedNames(repos)),
      processing_(std::move(processing)) {}

bool RepoCrawl::Visit(const RepoView& repo, const std::function<core::Document()>& document,
                      const std::function<void()>& content) {
  if (global::ShuttingDown()) return false;
  // Comes before the tracking, so skipped repositories leave no folders; true keeps the listing
  // going.
  if (!wanted_.empty() && !wanted_.contains(lang::ToLowerASCII(repo.Name))) return true;
  LOG_DEBUGF(processing_, name_, repo.FullName);
  TrackGitFolders(tracker_, repo.FolderOwner, repo.Name, repo.ContentTypes);
  std::vector<core::Document> folders;
  CreateGitFolderDocuments(tracker_, datasource_, [&](core::Document d) { folders.push_back(std::move(d)); });
  if (!folders.empty()) Batch(std::move(folders));
  base_->Collect(ctx_, connector_, datasource_, document());
  content();
  ++processed_;
  // wanted_ holds distinct lower-cased names, so "App" and "app" need one visit, not two. With no
  // names given, the walk never ends early here.
  return wanted_.empty() || processed_ < wanted_.size();
}

bool RepoCrawl::CollectPage(size_t count,
                            const std::function<bool(size_t, std::vector<core::Document>&)>& convert,
                            bool collectEmpty) {
  std::vector<core::Document> docs;
  for (size_t i = 0; i < count; ++i) {
    if (global::ShuttingDown()) return false;
    // Drops what earlier items of the page added too: if item 2 stops, the documents of items 0
    // and 1 are not collected.
    if (!convert(i, docs)) return false;
  }
  if (!docs.empty() || collectEmpty) Batch(std::move(docs));
  return true;
}

void RepoCrawl::Batch(std::vector<core::Document> docs) {
  base_->BatchCollect(ctx_, connector_, datasource_, std::move(docs));
}

lang::error CrawlFailed(std::string_view name, const std::string& what, const lang::error& err) {
  LOG_ERRORF("[%s connector] %s: %v", name, what, err);
  // Tested after logging, so a failure during shutdown still leaves a log line although the run
  // reports no error.
  if (global::ShuttingDown()) return nullptr;
  return lang::Errorf("%s: %w", what, err);
}

core::Document ItemDocument(ItemFields fields, const std::vector<std::string>& categories,
                            const core::DataSource& datasource, std::string_view idSuffix) {
  // Must run before the moves below, since it reads the length of Content, which a move would
  // leave unspecified.
  core::Document doc =
      CreateDocumentWithHierarchy(fields.Key, fields.Key, fields.Title, fields.URL,
                                  static_cast<int64_t>(fields.Content.size()), categories, datasource, idSuffix);
  doc.Content = std::move(fields.Content);
  doc.Tags = std::move(fields.Tags);
  doc.Owner = std::move(fields.Owner);
  doc.Created = fields.Created;
  doc.Updated = fields.Updated;
  doc.Metadata = std::move(fields.Metadata);
  return doc;
}

}  // namespace plugins::connectors::common::git
