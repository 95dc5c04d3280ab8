/*
 * Places connector documents in a folder tree: paths or git names become category lists, and these
 * are written onto documents together with an id derived from the datasource and a suffix. For git
 * sources, TrackGitFolders first collects owners, repositories and content types in a tracker held
 * by the caller, and CreateGitFolderDocuments then emits one folder document for each usable
 * entry. Folder titles and item categories both come through resolveGitFolder, so items land under
 * the folder that was emitted for them.
 */
#include "plugins/connectors/hierarchy.h"

#include <map>

#include "core/connector_document.h"
#include "framework/core/lang/format.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/url.h"
#include "modules/common/hierarchy.h"

namespace plugins::connectors {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

namespace {

// "\" made "/", cleaned, split; empty and "." elements dropped.
std::vector<std::string> PathElements(std::string_view path) {
  // For example "\a\b" becomes "/a/b"; the split yields "", "a" and "b", and the empty part before
  // the first slash is dropped.
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string clean = framework::core::util::PathClean(slashed);
  std::vector<std::string> out;
  size_t start = 0;
  // The last part sets start to size + 1, which ends the loop; "<=" still lets an empty string
  // pass once, giving an empty part that is dropped.
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string part = clean.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

const std::map<std::string, GitFolder, std::less<>>& GitFolders() {
  static const std::map<std::string, GitFolder, std::less<>> table{
      {"issue", {std::string(kFolderIcon), "Issues"}},
      {"pull_request", {std::string(kFolderIcon), "Pull Requests"}},
      {"merge_request", {std::string(kFolderIcon), "Merge Requests"}},
      {"wiki", {std::string(kFolderIcon), "Wikis"}},
      {"snippet", {std::string(kFolderIcon), "Snippets"}},
  };
  return table;
}

// Empty parts are kept, unlike in PathElements, so the count of parts is the count of slashes plus
// one: "a//b" gives three. The callers rely on that count to check a key.
std::vector<std::string> SplitSlash(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    parts.push_back(key.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Adds each ancestor folder of the path but not its last element: "a/b/c.txt" inserts "a" and
// "a/b". Entries already in the set stay, so one set can gather the folders of many paths.
void MarkParentFoldersAsValid(std::string_view path, std::set<std::string>& valid) {
  if (path.empty()) return;
  std::vector<std::string> parts = PathElements(path);
  std::string running;
  // Written as i + 1 < size because size() - 1 would wrap round to a huge number for an empty
  // list.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    running = running.empty() ? parts[i] : running + "/" + parts[i];
    valid.insert(running);
  }
}

// "a/b/c.txt" gives {"a", "b"}. A path with a single element gives an empty list, which
// SetDocumentHierarchy takes as the root.
std::vector<std::string> BuildParentCategoryArray(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string> parts = PathElements(path);
  if (parts.size() <= 1) return {};
  parts.pop_back();
  return parts;
}

// Category and the parent path in System must hold the same text, so both are set here in each
// case. With no categories both become "/", and Categories is left as it was.
void SetDocumentHierarchy(core::Document& doc, const std::vector<std::string>& categories) {
  // Only a nil map is replaced, so system values set earlier survive.
  if (doc.System.IsNil()) doc.System = util::MapStr();
  if (!categories.empty()) {
    const std::string full = modules::common::GetFullPathForCategories(categories);
    doc.Category = full;
    doc.Categories = categories;
    (void)doc.System.Put(orm::kSystemParentPath, lang::Value(full));
    return;
  }
  (void)doc.System.Put(orm::kSystemParentPath, lang::Value("/"));
  doc.Category = "/";
}

// Equal input gives an equal id, so a later run finds the same document again; "ds1" and
// "git-folder-acme" are hashed as "ds1-git-folder-acme".
std::string DocumentID(std::string_view datasourceID, std::string_view suffix) {
  return util::cert::MD5digest(lang::Sprintf("%s-%s", datasourceID, suffix));
}

// Title, address and categories play no part in the id, so the suffix must be unique within the
// datasource, or two documents get the same id.
core::Document CreateDocumentWithHierarchy(std::string_view docType, std::string_view icon, std::string_view title,
                                           std::string_view url, int64_t size,
                                           const std::vector<std::string>& categories,
                                           const core::DataSource& datasource, std::string_view idSuffix) {
  core::Document doc = core::NewConnectorDocument(datasource);
  doc.Type = docType;
  doc.Icon = icon;
  doc.Title = title;
  doc.URL = url;
  doc.Size = size;
  SetDocumentHierarchy(doc, categories);
  doc.ID = DocumentID(datasource.ID, idSuffix);
  return doc;
}

std::vector<std::string> BuildGitRepositoryCategories(const std::string& owner, const std::string& repo) {
  return {owner, repo};
}

std::vector<std::string> BuildGitContentCategories(const std::string& owner, const std::string& repo) {
  return {owner, repo};
}

// For ("acme", "app", "issue") this gives {"acme", "app", "Issues"}: the last element is the
// folder's title, not the raw content type.
std::vector<std::string> BuildGitItemCategories(const std::string& owner, const std::string& repo,
                                                const std::string& contentType) {
  return {owner, repo, internal::resolveGitFolder(contentType).Title};
}

namespace internal {
// An unknown content type is no error: its own text serves as both icon and title.
GitFolder resolveGitFolder(const std::string& contentType) {
  auto it = GitFolders().find(contentType);
  if (it == GitFolders().end()) return {contentType, contentType};
  return it->second;
}
}  // namespace internal

GitFolderTracker NewGitFolderTracker() { return {}; }

// Names are joined with "/" and split again in CreateGitFolderDocuments, so none of them may
// contain a slash itself.
void TrackGitFolders(GitFolderTracker& tracker, const std::string& owner, const std::string& repo,
                     const std::vector<std::string>& contentTypes) {
  tracker.Organizations.insert(owner);
  tracker.Repositories.insert(lang::Sprintf("%s/%s", owner, repo));
  for (const std::string& type : contentTypes) tracker.ContentTypes.insert(lang::Sprintf("%s/%s/%s", owner, repo, type));
}

// Emits from the top down, owners, then repositories, then content types, so that a parent's group
// goes out before its children's. The tracker is only read, and must be filled before this call.
void CreateGitFolderDocuments(const GitFolderTracker& tracker, const core::DataSource& datasource,
                              const std::function<void(core::Document)>& emit) {
  for (const std::string& owner : tracker.Organizations) {
    emit(CreateDocumentWithHierarchy("folder", kFolderIcon, owner, "", 0, {}, datasource,
                                     lang::Sprintf("git-folder-%s", owner)));
  }
  for (const std::string& key : tracker.Repositories) {
    std::vector<std::string> parts = SplitSlash(key);
    // A key that doesn't split into exactly owner and repository yields no document.
    if (parts.size() != 2) continue;
    emit(CreateDocumentWithHierarchy("folder", kFolderIcon, parts[1], "", 0, {parts[0]}, datasource,
                                     lang::Sprintf("git-folder-%s-%s", parts[0], parts[1])));
  }
  for (const std::string& key : tracker.ContentTypes) {
    std::vector<std::string> parts = SplitSlash(key);
    if (parts.size() != 3) continue;
    // "acme/app/issue" gives the title "Issues" under {"acme", "app"}, while the id suffix keeps
    // the raw type: "git-folder-acme-app-issue". Changing a title therefore leaves the id alone.
    GitFolder folder = internal::resolveGitFolder(parts[2]);
    emit(CreateDocumentWithHierarchy("folder", folder.Icon, folder.Title, "", 0, {parts[0], parts[1]}, datasource,
                                     lang::Sprintf("git-folder-%s-%s-%s", parts[0], parts[1], parts[2])));
  }
}

}  // namespace plugins::connectors
