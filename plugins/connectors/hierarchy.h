// File: hierarchy.h
// Where a document sits in its datasource's folder tree, so the interface
// can browse a datasource like a tree: the parent folders of a path, the
// three hierarchy fields of a Document (`categories`, `category` and the
// system field "parent_path"), a document with a stable identifier, and the
// tracker that code-hosting crawls use to emit owner, repository and
// content-type folders at the end.
//
//   auto cats = BuildParentCategoryArray("/a/b/c.txt");            // {"a", "b"}
//   core::Document d = CreateDocumentWithHierarchy("file", "file", "c.txt", url, 12, cats, ds, path);
//   // d.Category == "/a/b/", d.ID == MD5("<ds id>-<path>")
//
// Pure functions; a GitFolderTracker is not locked (one crawl, one thread at
// a time).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"

namespace plugins::connectors {

inline constexpr std::string_view kFolderIcon = "font_filetype-folder";

// Adds every ancestor folder of `path` to `valid` as a relative path without
// a leading "/" (/a/b/c.txt adds a and a/b); the item itself never.
void MarkParentFoldersAsValid(std::string_view path, std::set<std::string>& valid);

// The parent folder names of `path`, outermost first; empty for a path of
// one element or none. "\" counts as "/".
std::vector<std::string> BuildParentCategoryArray(std::string_view path);

// With categories: `category` and "parent_path" their full path, and
// `categories` the list; without: both "/" and `categories` left alone.
void SetDocumentHierarchy(core::Document& doc, const std::vector<std::string>& categories);

// A document of the datasource (source "connector" with its id and name, a
// copy of its system map) with the given fields and hierarchy, identified by
// the MD5 hex of "<datasource id>-<suffix>".
core::Document CreateDocumentWithHierarchy(std::string_view docType, std::string_view icon, std::string_view title,
                                           std::string_view url, int64_t size,
                                           const std::vector<std::string>& categories,
                                           const core::DataSource& datasource, std::string_view idSuffix);

// The MD5 hex of "<datasource id>-<suffix>".
std::string DocumentID(std::string_view datasourceID, std::string_view suffix);

std::vector<std::string> BuildGitRepositoryCategories(const std::string& owner, const std::string& repo);
std::vector<std::string> BuildGitContentCategories(const std::string& owner, const std::string& repo);
// [owner, repo, the folder title of the content type].
std::vector<std::string> BuildGitItemCategories(const std::string& owner, const std::string& repo,
                                                const std::string& contentType);

struct GitFolder {
  std::string Icon;
  std::string Title;
};

// Owners, "owner/repo" keys and "owner/repo/type" keys seen in one crawl.
struct GitFolderTracker {
  std::set<std::string> Organizations;
  std::set<std::string> Repositories;
  std::set<std::string> ContentTypes;
};

GitFolderTracker NewGitFolderTracker();
void TrackGitFolders(GitFolderTracker& tracker, const std::string& owner, const std::string& repo,
                     const std::vector<std::string>& contentTypes);
// Owner folders, then repository folders, then content-type folders, each
// handed to `emit` as soon as it is built. Keys that do not split into the
// expected number of parts (a repository name holding "/") are skipped.
void CreateGitFolderDocuments(const GitFolderTracker& tracker, const core::DataSource& datasource,
                              const std::function<void(core::Document)>& emit);

namespace internal {
// The table's folder of a content type; an unknown one is its own icon and
// title.
GitFolder resolveGitFolder(const std::string& contentType);
}  // namespace internal

}  // namespace plugins::connectors
