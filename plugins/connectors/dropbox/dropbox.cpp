/*
 * Turns the listing of a Dropbox account into index documents. Fetch checks the settings, builds a
 * client and gives WalkFolder a collector; the walk asks for one page at a time, MakeEntryDocument
 * maps each entry, and the document goes to the collector before the next entry is looked at.
 * Listing failures come back as returned errors, while a panic raised during the walk is caught in
 * Fetch and turned into one, so both end in the same crawl error.
 */
#include "plugins/connectors/dropbox/dropbox.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/connector_document.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/uuid.h"
#include "modules/common/hierarchy.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::dropbox {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

namespace {

// Missing and unreadable times give the same empty result, so a bad date leaves a document without
// that date but does not drop the entry.
std::optional<lang::Time> ParseRFC3339(const std::string& text) {
  if (text.empty()) return std::nullopt;
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text);
  if (!t) return std::nullopt;
  return *t;
}

// The folders above an entry, from its display path ("/A/B/c.pdf" gives
// A and B); none at the root.
std::vector<std::string> ParentFolders(const std::string& pathDisplay) {
  const size_t slash = pathDisplay.rfind('/');
  if (slash == std::string::npos) return {};
  // Cutting at the last slash removes the entry's own name, for folders as well: "/Projects/Q1"
  // leaves "/Projects". For "/notes.txt" nothing is left, which means the root.
  std::string parent = pathDisplay.substr(0, slash);
  if (parent.empty() || parent == "/" || parent == ".") return {};
  // Without this the split would begin with an empty part.
  if (parent.starts_with('/')) parent.erase(0, 1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t next = parent.find('/', start);
    // For "Projects/Q1" the first slash is at 8, so "Projects" is taken and the search resumes at
    // 9. No further slash is found, so "Q1" runs to the end and the loop stops.
    parts.push_back(parent.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  // Reached by a path with a doubled leading slash: "//A/b.pdf" leaves "/A" after the erase, whose
  // first part is empty. Such an entry counts as having no parents.
  if (parts.front().empty()) return {};
  return parts;
}

// Works on its own copy, so the caller's secrets stay usable for the client. An empty secret stays
// empty, which lets the log show that it was not set. If encoding fails the text is empty.
std::string MaskedConfig(Config cfg) {
  if (!cfg.ClientSecret.empty()) cfg.ClientSecret = "***";
  if (!cfg.RefreshToken.empty()) cfg.RefreshToken = "***";
  lang::Result<std::string> text = lang::json::Encode(cfg);
  return text ? *text : std::string();
}

}  // namespace

std::string getIcon(std::string_view name, bool folder) {
  if (folder) return std::string(kFolderIcon);
  static const std::map<std::string, std::string, std::less<>> kIcons = {
      {".doc", "docx"},    {".docx", "docx"},     {".ppt", "pptx"},     {".pptx", "pptx"},
      {".xls", "xlsx"},    {".xlsx", "xlsx"},     {".pdf", "pdf"},      {".gdoc", "gdoc"},
      {".paper", "paper"}, {".gsheet", "gexcel"}, {".gslides", "gppt"},
  };
  // Only the last extension counts, so "archive.tar.gz" is looked up as ".gz" and gets the
  // default. A dot in first place counts too: a file named ".pdf" gets the pdf icon.
  const size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a folder name, as in "v1.2/readme", so
  // there is no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "default";
  // The table's keys are lower case, so ".DOC" has to be lowered before it can match.
  auto it = kIcons.find(lang::ToLowerASCII(name.substr(dot)));
  return it == kIcons.end() ? "default" : it->second;
}

std::optional<core::Document> MakeEntryDocument(const core::DataSource& datasource, const Metadata& entry,
                                                const std::string& batchNumber) {
  if (entry.Name == ".DS_Store") return std::nullopt;
  // Anything not tagged "folder" is treated as a file, an empty tag included.
  const bool folder = entry.Tag == "folder";
  core::Document doc = core::NewConnectorDocument(datasource);
  // Name and path play no part here, so a renamed or moved entry keeps its document as long as its
  // id stays the same.
  doc.ID = modules::common::GetDocID(datasource.ID, entry.ID);
  doc.Type = folder ? "folder" : "file";
  doc.Title = entry.Name;
  // The listing's size is unsigned and the document's is signed; a value above INT64_MAX is held
  // at that maximum, as a plain cast would turn it negative.
  doc.Size = static_cast<int64_t>(std::min<uint64_t>(entry.Size, INT64_MAX));
  doc.Icon = getIcon(entry.Name, folder);
  doc.Created = ParseRFC3339(entry.ClientModified);
  doc.Updated = ParseRFC3339(entry.ServerModified);
  // For an entry at the root, category, categories and the parent path all stay unset.
  if (std::vector<std::string> parents = ParentFolders(entry.PathDisplay); !parents.empty()) {
    // Has to come before the move below, which empties `parents`. Projects and Q1 give
    // "/Projects/Q1/".
    doc.Category = modules::common::GetFullPathForCategories(parents);
    doc.Categories = std::move(parents);
    (void)doc.System.Put(orm::kSystemParentPath, lang::Value(doc.Category));
  }
  // The times are kept here as received, so a date that could not be parsed above can still be
  // read.
  doc.Metadata = {
      {"batch_number", lang::Value(batchNumber)},
      {"file_id", lang::Value(entry.ID)},
      {"path_display", lang::Value(entry.PathDisplay)},
      {"path_lower", lang::Value(entry.PathLower)},
      {"content_hash", lang::Value(entry.ContentHash)},
      {"rev", lang::Value(entry.Rev)},
      {"server_modified", lang::Value(entry.ServerModified)},
      {"client_modified", lang::Value(entry.ClientModified)},
      {"tag", lang::Value(entry.Tag)},
  };
  return doc;
}

lang::error WalkFolder(DropboxClient& client, const core::DataSource& datasource, const std::string& path,
                       const std::string& batchNumber, const Collector& collect) {
  std::string cursor;
  bool more = true;
  while (more && !global::ShuttingDown()) {
    // An empty cursor marks the first request, the only one that uses `path` and the page limit.
    lang::Result<ListFolderResult> page =
        cursor.empty() ? client.ListFolder(path, true, kPageLimit) : client.ListFolderContinue(cursor);
    if (!page) {
      LOG_ERRORF("Failed to list folder: %v", page.error());
      return page.error();
    }
    for (const Metadata& entry : page->Entries) {
      // Checked between entries too, so a shutdown does not wait for the rest of the page. The
      // walk then ends without an error, just as when the loop condition stops it.
      if (global::ShuttingDown()) return nullptr;
      if (std::optional<core::Document> doc = MakeEntryDocument(datasource, entry, batchNumber)) {
        // May throw. The exception leaves the walk at once, so later entries and pages are not
        // visited.
        collect(std::move(*doc));
      }
    }
    more = page->HasMore;
    cursor = page->Cursor;
    // A page that claims more but gives no cursor would start over forever.
    if (more && cursor.empty()) return errors::New("list folder error: has_more without a cursor");
  }
  return nullptr;
}

lang::error Processor::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                             const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  // The refresh token is not checked here; when it is missing, the first request of the walk
  // reports it.
  if (cfg.ClientID.empty() || cfg.ClientSecret.empty()) {
    return errors::New("client_id and client_secret are required for Dropbox connector");
  }
  LOG_TRACEF("handle dropbox's datasource: %v", MaskedConfig(cfg));
  lang::Result<Hosts> hosts = HostsOf(connector.Config);
  if (!hosts) return hosts.error();
  std::unique_ptr<DropboxClient> client =
      NewDropboxClient(cfg, *hosts, ctx->CancelContext(), httpclient::GetHttpClient(std::string(kName)));
  LOG_DEBUG("start processing dropbox files");
  // Made once per run and stored in each of its documents as "batch_number", so documents of one
  // run can be told from those of another.
  const std::string batch = util::GetUUID();
  std::string path = common::TextSetting(datasource.Connector.Config, "path");
  // The listing names the root with an empty path, so a configured "/" is translated.
  if (path == "/") path.clear();
  lang::error failure;
  try {
    failure = WalkFolder(*client, datasource, path, batch,
                         [&](core::Document doc) { Collect(ctx, connector, datasource, std::move(doc)); });
  } catch (const lang::Panic& p) {
    // In debug mode the panic goes on to the caller instead of becoming an error.
    if (lang::DebugMode()) throw;
    LOG_ERRORF("error on indexing dropbox files,%v", p.Text());
    // Keeps the panic's own error when it carries one; otherwise its text becomes the error.
    failure = p.Error() ? p.Error() : errors::New(p.Text());
  }
  LOG_DEBUG("finished processing dropbox files");
  // What was found before the failure has been sent; the run still fails.
  if (failure) return errors::Errorf("[dropbox connector] crawl failed: %v", failure);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto processor = std::make_shared<Processor>();
  // Init takes a pointer to the processor itself, so the object must exist first. Ownership stays
  // with the shared pointer that is returned.
  processor->Init(cfg, processor.get());
  return processor;
}

}  // namespace plugins::connectors::dropbox
