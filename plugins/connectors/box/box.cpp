/*
 * Crawls a Box account and turns its folders and files into documents. Fetch checks the
 * datasource's settings, obtains a connected client and starts one walk from the root folder, or
 * one for each user of an enterprise. The walk goes depth first, page by page, and hands each
 * document to a callback as soon as it is built. A folder that cannot be listed is counted and
 * skipped, and the count turns into an error only at the end. The set of walked folders belongs to
 * one user, while the set of sent folders and the failure count span the whole run.
 */
#include "plugins/connectors/box/box.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/connector_document.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url.h"
#include "modules/common/hierarchy.h"

namespace plugins::connectors::box {

namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace cert = framework::core::util::cert;

namespace {

constexpr size_t kSummaryBytes = 200;
// Compared with the number of path parts. An enterprise path begins with the user's name, so it
// reaches the limit one folder level earlier than a free account's.
constexpr size_t kMaxFolderDepth = 512;

// The first `limit` bytes of `text`, shortened to the last whole UTF-8
// character so that the cut never leaves half a character.
std::string_view Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut falls
  // inside a character, so end moves back to that character's first byte. With limit 200 and a
  // three-byte character at bytes 199 to 201, end goes from 200 to 199 and 199 bytes are kept. The
  // index is valid because the text is longer than limit here.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The dots come on top of the limit, so a shortened summary can have up to 203 bytes. An item
// without a description is summarised by its name.
std::string Summary(const BoxFile& item) {
  if (item.Description.empty()) return item.Name;
  if (item.Description.size() <= kSummaryBytes) return item.Description;
  return std::string(Prefix(item.Description, kSummaryBytes)) + "...";
}

}  // namespace

std::string getIconTypeFromExtension(std::string_view extension) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::string, std::string, std::less<>> kIcons = [] {
    std::map<std::string, std::string, std::less<>> icons;
    const std::pair<std::vector<std::string>, std::string> groups[] = {
        {{"doc", "docx", "docm", "dot", "dotx", "dotm"}, "docx"},
        {{"xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "xltm"}, "excel-spreadsheet"},
        {{"ppt", "pptx", "pptm", "pps", "ppsx", "ppsm", "pot", "potx", "potm"}, "powerpoint-presentation"},
        {{"pdf"}, "pdf"},
        {{"key", "keynote"}, "keynote"},
        {{"pages"}, "pages"},
        {{"numbers"}, "numbers"},
        {{"gdoc"}, "google-docs"},
        {{"gsheet"}, "google-sheets"},
        {{"gslides"}, "google-slides"},
        {{"boxnote"}, "boxnote"},
        {{"boxcanvas"}, "boxcanvas"},
        {{"url", "webloc", "website"}, "bookmark"},
    };
    for (const auto& [extensions, icon] : groups) {
      for (const std::string& ext : extensions) icons.emplace(ext, icon);
    }
    return icons;
  }();
  // The keys are lower case and have no leading dot: "DOCX" finds "docx", while ".docx" or an
  // empty extension gives "default".
  auto it = kIcons.find(lang::ToLowerASCII(extension));
  return it == kIcons.end() ? "default" : it->second;
}

// Type and id are escaped separately, so the slashes between the parts stay as separators. The
// root folder gives kWebHost followed by "/folder/0".
std::string getUrl(std::string_view type, std::string_view id) {
  return lang::Sprintf("%s/%s/%s", kWebHost, util::internal::escapePath(type),
                       util::internal::escapePath(id));
}

core::Document MakeFolderDocument(const core::DataSource& datasource, const FolderContext& folder) {
  // PathParts ends with the folder's own name, which is passed separately, so it is dropped here.
  // For the parts A, B, C the folder is C and its parents are A, B.
  std::vector<std::string> parents = folder.PathParts;
  if (!parents.empty()) parents.pop_back();
  core::Document doc = modules::common::CreateHierarchyPathFolderDoc(datasource, folder.ID, folder.Name, parents);
  doc.URL = folder.URL;
  doc.Metadata = {{"folder_type", lang::Value("folder")},
                  {"folder_id", lang::Value(folder.ID)},
                  {"platform", lang::Value("box")},
                  {"size", lang::Value(folder.Size)}};
  return doc;
}

core::Document MakeFileDocument(const core::DataSource& datasource, const BoxFile& item, const FolderContext& folder) {
  core::Document doc = core::NewConnectorDocument(datasource);
  // The ID depends only on these parts, so a later run gives the same file the same ID. With
  // datasource "d", user "7" and item "42" the digest is taken of "d-7-42", without a user of
  // "d-42". A file that two enterprise users can see therefore yields one document for each of
  // them.
  doc.ID = cert::MD5digest(folder.AsUserID.empty() ? datasource.ID + "-" + item.ID
                                                   : datasource.ID + "-" + folder.AsUserID + "-" + item.ID);
  doc.Type = item.Type;
  doc.Title = item.Name;
  doc.Icon = getIconTypeFromExtension(item.Extension);
  doc.URL = getUrl(item.Type, item.ID);
  // The path is that of the containing folder; the file's own name is not part of it.
  doc.Categories = folder.PathParts;
  doc.Category = modules::common::GetFullPathForCategories(folder.PathParts);
  (void)doc.System.Put(orm::kSystemParentPath, lang::Value(doc.Category));
  // A missing or zero date falls back to the current time, so such a file gets a new date on each
  // run. Box's single date serves as both created and updated.
  const lang::Time when = item.Date && *item.Date != lang::Time{} ? *item.Date : lang::Now();
  doc.Created = when;
  doc.Updated = when;
  doc.Content = item.Description;
  doc.Summary = Summary(item);
  // The subcategory is upper case and the tag lower case: "Pdf" gives "PDF" and "ext:pdf". Without
  // an extension the item type stands in and no "ext:" tag is added.
  doc.Subcategory = item.Extension.empty() ? item.Type : lang::ToUpperASCII(item.Extension);
  if (!item.Extension.empty()) doc.Tags.push_back("ext:" + lang::ToLowerASCII(item.Extension));
  if (!item.Type.empty()) doc.Tags.push_back(item.Type);
  doc.Owner = core::UserInfo{};
  doc.Owner->UserName = item.LastUpdatedByName;
  doc.Metadata = {{"id", lang::Value(item.ID)},
                  {"type", lang::Value(item.Type)},
                  {"item_size", lang::Value(item.ItemSize)},
                  {"description", lang::Value(item.Description)},
                  {"platform", lang::Value("box")}};
  if (!folder.AsUserID.empty()) doc.Metadata["user_id"] = lang::Value(folder.AsUserID);
  doc.Payload = {{"id", lang::Value(item.ID)},
                 {"name", lang::Value(item.Name)},
                 {"type", lang::Value(item.Type)},
                 {"item_size", lang::Value(item.ItemSize)}};
  return doc;
}

void Walk::startIndexingFilesForUser(const std::string& userID, const std::string& userName) {
  FolderContext root;
  root.ID = "0";
  // The user's name, or the id if there is no name, becomes the top path part and keeps the trees
  // of different users apart. With both empty, paths start at the account's own top folders. The
  // root's Name stays empty, so no folder document is sent for it.
  if (!userID.empty() || !userName.empty()) root.PathParts = {userName.empty() ? userID : userName};
  root.Type = "folder";
  root.URL = getUrl("folder", "0");
  root.AsUserID = userID;
  // Each user's root has the id "0", so without this the second user's walk would end at once as
  // already visited. sentFolders_ is kept on purpose of the next step: a folder is sent once per
  // run.
  walkedFolders_.clear();
  processFolderRecursively(root);
}

void Walk::processFolderRecursively(const FolderContext& folder) {
  LOG_DEBUGF("Processing folder: %s (ID: %s)", folder.Name, folder.ID);
  // A folder listed inside itself (or met twice by one user) is walked once:
  // a peer's cycle must not recurse without end.
  if (!walkedFolders_.insert(folder.ID).second) return;
  // The walk recurses; a peer's endless nesting must not exhaust the stack.
  if (folder.PathParts.size() > kMaxFolderDepth) {
    LOG_ERRORF("Failed to get folder items for %s: %v", folder.ID,
               errors::Errorf("folders nested deeper than %d", kMaxFolderDepth));
    ++failures_;
    return;
  }
  // This set is not cleared between users, so a folder shared by several gives one document, with
  // the path of the user met first. Its files are still listed for each user.
  if (!folder.Name.empty() && sentFolders_.insert(folder.ID).second) {
    collect_(MakeFolderDocument(datasource_, folder));
  }
  for (int64_t offset = 0;;) {
    lang::Result<FolderItemsResponse> page =
        client_.GetFolderItems(ctx_, folder.ID, offset, kPageLimit, folder.AsUserID);
    // Only this folder is given up: items of its earlier pages have already been handed on, and
    // the caller continues with the next sibling.
    if (!page) {
      LOG_ERRORF("Failed to get folder items for %s: %v", folder.ID, page.error());
      ++failures_;
      return;
    }
    // Subfolders are walked completely before the next page of this folder is requested.
    for (const BoxFile& item : page->Entries) processItem(item, folder);
    offset += kPageLimit;
    // The offset moves by the requested page size, not by the number of entries received. If the
    // limit were 100 and the total 250, offsets 0, 100 and 200 would be asked for and 300 would
    // end the loop. An empty page ends it too, so a total that is too high cannot keep it running.
    if (offset >= page->TotalCount || page->Entries.empty()) return;
  }
}

// Folders are descended into and files are sent; an item of another type is ignored.
void Walk::processItem(const BoxFile& item, const FolderContext& parent) {
  if (item.Type == "folder") {
    FolderContext child;
    child.ID = item.ID;
    child.Name = item.Name;
    child.PathParts = parent.PathParts;
    // The child's path includes its own name, which MakeFolderDocument relies on when it removes
    // the last part to get the parents.
    child.PathParts.push_back(item.Name);
    child.Size = item.ItemSize;
    child.Type = item.Type;
    child.URL = getUrl(item.Type, item.ID);
    // Passed down so that listings at every depth are requested for the same user and file IDs
    // contain that user.
    child.AsUserID = parent.AsUserID;
    processFolderRecursively(child);
  } else if (item.Type == "file") {
    collect_(MakeFileDocument(datasource_, item, parent));
  }
}

lang::Result<std::shared_ptr<BoxClient>> ClientForDatasource(const lang::Context& ctx, const std::string& datasourceID,
                                                             const Config& cfg, const std::string& apiBase,
                                                             std::shared_ptr<httpclient::HTTPClient> http) {
  // A cached client is reused only while the datasource still has the refresh token the client was
  // configured with. After the token is changed in the settings, a new client is built and takes
  // its place.
  if (auto cached = GetCachedClient(datasourceID); cached && (*cached)->ConfiguredRefreshToken() == cfg.RefreshToken) {
    LOG_DEBUGF("[%s connector] Using cached client for datasource: %s", kName, datasourceID);
    return *cached;
  }
  LOG_DEBUGF("[%s connector] No cached client found, creating new client for datasource: %s", kName, datasourceID);
  std::shared_ptr<BoxClient> client = NewBoxClient(cfg, apiBase, std::move(http));
  LOG_DEBUGF("[%s connector] testing connection...", kName);
  // The client is cached only after this succeeds, so one that could not connect is not handed to
  // the next run.
  if (lang::error err = client->Ping(ctx)) return lang::Fail(errors::Errorf("failed to connect to Box: %v", err));
  LOG_DEBUGF("[%s connector] connection test successful", kName);
  CacheClient(datasourceID, client);
  return client;
}

// Settings are checked before a client is created, so an incomplete datasource fails without a
// request to Box.
lang::error Processor::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                             const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%s connector] handling datasource: %s", kName, datasource.Name);
  if (cfg.ClientID.empty()) return errors::New("client_id is required for Box connector");
  if (cfg.ClientSecret.empty()) return errors::New("client_secret is required for Box connector");
  // Any value other than kEnterpriseAccount counts as a free account, and the setting is
  // normalised below before the client sees it.
  const bool enterprise = cfg.IsEnterprise == kEnterpriseAccount;
  if (enterprise) {
    if (cfg.EnterpriseID.empty()) return errors::New("enterprise_id is required for Box Enterprise Account");
  } else {
    cfg.IsEnterprise = std::string(kFreeAccount);
    if (cfg.RefreshToken.empty()) return errors::New("refresh_token is required for Box Free Account");
  }
  lang::Result<std::string> apiBase = APIBaseOf(connector.Config);
  if (!apiBase) return apiBase.error();
  const lang::Context rc = ctx->CancelContext();

  lang::Result<std::shared_ptr<BoxClient>> client =
      ClientForDatasource(rc, datasource.ID, cfg, *apiBase, httpclient::GetHttpClient(std::string(kName)));
  if (!client) return client.error();

  LOG_DEBUGF("[%s connector] start processing box files for datasource: %s", kName, datasource.Name);
  // The callback holds references to Fetch's arguments, which is fine because the walk does not
  // outlive this call. The walk also uses the client by reference, so the local shared pointer
  // must stay alive until it ends.
  Walk walk(rc, **client, datasource, [&](core::Document doc) { Collect(ctx, connector, datasource, std::move(doc)); });
  if (enterprise) {
    LOG_INFOF("[%s connector] Fetching data from Box's Enterprise Account", kName);
    lang::Result<std::vector<BoxUser>> users = (*client)->GetUsers(rc);
    // Without the user list there is nothing to walk, so this ends the run at once, unlike a
    // folder that fails.
    if (!users) return errors::Errorf("failed to get enterprise users: %v", users.error());
    LOG_INFOF("[%s connector] Found %d users in enterprise", kName, users->size());
    for (const BoxUser& user : *users) {
      LOG_DEBUGF("[%s connector] Processing files for user: %s (%s)", kName, user.Name, user.ID);
      // One Walk serves the whole list, so sent folders are remembered and failures add up across
      // users.
      walk.startIndexingFilesForUser(user.ID, user.Name);
    }
  } else {
    LOG_INFOF("[%s connector] Fetching data from Box's Free Account", kName);
    // The empty user id leaves the user out of the document IDs and metadata.
    walk.startIndexingFilesForUser("", "");
  }
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  // What could be listed has been sent; folders that could not fail the run.
  if (walk.Failures() > 0) return errors::Errorf("[box connector] crawl finished with %d errors", walk.Failures());
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto processor = std::make_shared<Processor>();
  // Init takes the processor's own address, so the object has to exist before it can be
  // initialised.
  processor->Init(cfg, processor.get());
  return processor;
}

}  // namespace plugins::connectors::box
