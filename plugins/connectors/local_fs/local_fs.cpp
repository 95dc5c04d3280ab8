/*
 * Turns the configured paths into file and folder documents. Fetch reduces the paths to ones that
 * do not lie below each other, then runs one Scan for each. A Scan sends a matching file as soon
 * as the walk meets it and marks the folders above it in valid_, while each folder it reads goes
 * into dirs_. Folders are sent only after the walk has ended without an error, because a folder
 * qualifies through files at any depth. The lexical path functions further down serve both the
 * marking and the categories.
 */
#include "plugins/connectors/local_fs/local_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url.h"
#include "modules/common/hierarchy.h"
#include "modules/common/local_folders.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::local_fs {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

DESCRIBE_RECORD(Config, NO_BASES, (Paths, R"(config:"paths" json:"paths")"),
                (Extensions, R"(config:"extensions" json:"extensions")"));

namespace {

std::string Clean(std::string_view path) { return framework::core::util::PathClean(path); }

// Empty pieces are passed over, so "/a//b/" and "a/b" both give "a", "b". The leading "/" is lost,
// so a caller that cares about absolute paths must check for it separately, as RelPath does.
std::vector<std::string> Elements(std::string_view cleaned) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string_view::npos) end = cleaned.size();
    if (end > start) out.emplace_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Trim(std::string_view path) { return std::string(lang::Trim(path, "/")); }

// Trailing slashes are dropped first, though never the last remaining character: "/a/b/" gives
// "b", "///" gives "/" and an empty path gives ".".
std::string BaseName(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Go's filepath.Join of a directory and one name.
std::string Join(std::string_view dir, std::string_view name) {
  // Without this case the added "/" would turn a relative name into an absolute one: "a" would
  // become "/a".
  if (dir.empty()) return Clean(name);
  return Clean(std::string(dir) + "/" + std::string(name));
}

std::string ErrnoText(int e) { return std::strerror(e); }

// Both flags stay false for a device, pipe or socket; Walk relies on that to ignore such a root.
struct Info {
  bool dir = false;
  bool regular = false;
  int64_t size = 0;
  lang::Time modified{};
};

Info InfoOf(const struct stat& st) {
  Info info;
  info.dir = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are added before the cast, so the fraction of a second survives as far
  // as lang::Time can hold it.
  info.modified = lang::Time(std::chrono::duration_cast<lang::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// The resolved path, or empty when it cannot be resolved.
std::string RealPath(const std::string& path) { return modules::common::ResolveLocalPath(path).value_or(""); }

// One configured root's walk.
class Scan {
 public:
  // The connector, datasource and extensions are kept as references and must outlive the Scan. The
  // root is copied exactly as configured, so a trailing "/" shows up in the root folder's url and
  // comparisons have to clean it first.
  Scan(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
       const std::set<std::string>& extensions, std::string root)
      : plugin_(plugin),
        ctx_(ctx),
        connector_(connector),
        datasource_(datasource),
        extensions_(extensions),
        root_(std::move(root)) {}

  void Run() {
    lang::error err = WalkRoot();
    if (err) {
      LOG_ERRORF("[%v connector] Error walking the path %q for data source [%s]: %v\n", kName, root_,
                 datasource_.Name, err);
      // The root's files are missing from the index: the sync shows it.
      common::ConnectorProcessorBase::ReportFailedItem(datasource_, err.Error());
      // Leaving here sends no folder documents for this root, since dirs_ and valid_ may cover
      // only part of the tree. Files met before the error have already been sent.
      return;
    }
    // The map is ordered by path, so a parent goes out before its children: "/d" before "/d/a".
    for (const auto& [path, info] : dirs_) {
      // The marks are cleaned paths, but the root's key in dirs_ may end in "/", so the key is
      // cleaned for the lookup.
      if (valid_.contains(Clean(path))) {
        Save(path, info);
      } else {
        LOG_DEBUGF("[%s connector] Skipping empty folder: %s (no files with matching extensions)", kName, path);
      }
    }
  }

 private:
  lang::error WalkRoot() {
    // The root may itself be a link to a directory; nothing below it is
    // followed.
    struct stat st{};
    if (::stat(root_.c_str(), &st) != 0) {
      lang::error err = errors::Errorf("lstat %s: %s", root_, ErrnoText(errno));
      LOG_WARNF("[%v connector] Error accessing path %q: %v", kName, root_, err);
      return err;
    }
    // Must be set before the walk starts, because VisitLink measures each link's target against
    // it. If it is empty, every link is skipped.
    rootReal_ = RealPath(root_);
    return Walk(root_, InfoOf(st));
  }

  // Goes depth first. A folder that cannot be read ends the whole walk, as the error is passed up
  // through each level; an entry whose lstat fails is only logged and passed over.
  lang::error Walk(const std::string& path, const Info& info) {
    if (!info.dir) {
      // A root naming a device or a pipe is no document either.
      if (info.regular) VisitFile(path, info);
      return nullptr;
    }
    std::vector<std::string> names;
    if (lang::error err = ReadNames(path, &names)) {
      LOG_WARNF("[%v connector] Error accessing path %q: %v", kName, path, err);
      return err;
    }
    dirs_.emplace(path, info);
    for (const std::string& name : names) {
      const std::string child = Join(path, name);
      struct stat st{};
      // lstat describes the link itself. With stat a link to a folder would look like a plain
      // folder, and one pointing upwards would send the recursion round in a loop.
      if (::lstat(child.c_str(), &st) != 0) {
        LOG_WARNF("[%v connector] Failed to get file info for %q: %v", kName, child, ErrnoText(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        VisitLink(child);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (lang::error err = Walk(child, InfoOf(st))) return err;
        continue;
      }
      // Sockets, pipes and devices are not documents: opening one could block
      // the reader of the raw content.
      if (S_ISREG(st.st_mode)) VisitFile(child, InfoOf(st));
      else LOG_DEBUGF("[%v connector] Skipping %q: not a regular file", kName, child);
    }
    return nullptr;
  }

  static lang::error ReadNames(const std::string& path, std::vector<std::string>* names) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errors::Errorf("open %s: %s", path, ErrnoText(errno));
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it has to be zero before each call.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
      // Storing the name may have changed errno, so it is cleared again before the next readdir.
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int failed = errno;
    ::closedir(dir);
    if (failed != 0) return errors::Errorf("readdirent %s: %s", path, ErrnoText(failed));
    // readdir promises no order; sorting makes the sequence of documents repeatable for an
    // unchanged tree.
    std::sort(names->begin(), names->end());
    return nullptr;
  }

  // The resolved target decides whether the link counts, but VisitFile receives the link's own
  // path. The extension, title and url therefore come from the link, while size and times come
  // from the target. A target that matches by itself is also sent under its own path.
  void VisitLink(const std::string& path) {
    const std::string real = RealPath(path);
    struct stat st{};
    // The final test also fills `st`, which the code below reads; the earlier ones keep an empty
    // path from reaching IsWithinFolder.
    if (real.empty() || rootReal_.empty() || !modules::common::IsWithinFolder(real, rootReal_) || ::stat(real.c_str(), &st) != 0) {
      LOG_WARNF("[%v connector] Skipping symbolic link %q: it does not lead to a file below %q", kName, path, root_);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      LOG_DEBUGF("[%v connector] Skipping symbolic link %q: links to folders are not followed", kName, path);
      return;
    }
    VisitFile(path, InfoOf(st));
  }

  // A file that is not admitted leaves no mark, which is how a folder holding only such files ends
  // up unsent.
  void VisitFile(const std::string& path, const Info& info) {
    if (!MatchesExtension(path, extensions_)) return;
    markParentFoldersAsValid(path, root_, valid_);
    Save(path, info);
  }

  // Shared by files and folders. The path serves as the document's url, and the file system's
  // modification time stands for both creation and update.
  void Save(const std::string& path, const Info& info) {
    const bool isRoot = Clean(path) == Clean(root_);
    std::vector<std::string> categories = buildParentCategoryArray(path, root_);
    // The root folder is titled with its whole path, others with their last element: under root
    // "/data/docs" the titles are "data/docs" for the root and "a" for "/data/docs/a".
    const std::string title = info.dir && isRoot ? Trim(root_) : BaseName(path);
    core::Document doc = CreateDocumentWithHierarchy(info.dir ? "folder" : "file", info.dir ? kFolderIcon : "file",
                                                     title, path, info.size, categories, datasource_, path);
    // No categories means the item is the root itself or lies directly under a root of "/". Its
    // category is then the directory part of its path, such as "/data" for "/data/docs".
    if (categories.empty()) doc.Category = internal::DirName(path);
    doc.Created = info.modified;
    doc.Updated = info.modified;
    doc.Metadata["url_is_raw_content"] = lang::Value(true);
    plugin_->Collect(ctx_, connector_, datasource_, std::move(doc));
  }

  Plugin* plugin_;
  pipeline::Context* ctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  const std::set<std::string>& extensions_;
  const std::string root_;
  std::string rootReal_;
  std::map<std::string, Info> dirs_;
  std::set<std::string> valid_;
};

}  // namespace

namespace internal {

// The cut keeps the slash, so "/x" gives "/" instead of an empty path. A trailing slash counts as
// a separator: "a/b/" gives "a/b", and a bare "x" gives ".".
std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

// Drops the elements both paths share, climbs out of what is left of the base with "..", then
// descends into the target. From "/a/b" to "/a/c/d" one element is shared, so the result is
// "../c/d". Nothing is looked up on disk.
lang::Result<std::string> RelPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  const std::string target = Clean(targetPath);
  if (target == base) return std::string(".");
  // A base of "." has no elements to climb out of; kept as is, it would add a false "..".
  if (base == ".") base.clear();
  const bool baseAbs = base.starts_with('/');
  const bool targetAbs = target.starts_with('/');
  if (baseAbs != targetAbs) {
    return lang::Fail(errors::Errorf("Rel: can't make %s relative to %s", targetPath, basePath));
  }
  std::vector<std::string> b = Elements(base);
  std::vector<std::string> t = Elements(target == "." ? std::string() : target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::vector<std::string> out;
  for (size_t i = common; i < b.size(); ++i) {
    // Climbing back out of ".." would need the name of a directory that the text does not give, so
    // the request fails.
    if (b[i] == "..") return lang::Fail(errors::Errorf("Rel: can't make %s relative to %s", targetPath, basePath));
    out.emplace_back("..");
  }
  for (size_t i = common; i < t.size(); ++i) out.push_back(t[i]);
  if (out.empty()) return std::string(".");
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  return joined;
}

}  // namespace internal

// Works on a copy of each entry, so the settings stay as configured. "PDF" and ".pdf" end up as
// the same member.
std::set<std::string> BuildExtensionSet(const std::vector<std::string>& extensions) {
  std::set<std::string> set;
  for (std::string ext : extensions) {
    if (!ext.starts_with('.')) ext.insert(ext.begin(), '.');
    set.insert(lang::ToLowerASCII(ext));
  }
  return set;
}

// Only the last dot of the last path element counts: "a.tar.txt" has ".txt", and "/x.txt/Makefile"
// has none. A name without a dot looks up the empty string, which BuildExtensionSet never
// produces.
bool MatchesExtension(std::string_view path, const std::set<std::string>& set) {
  if (set.empty()) return true;
  std::string_view name = path;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return set.contains(dot == std::string_view::npos ? std::string() : lang::ToLowerASCII(name.substr(dot)));
}

bool isPathDescendant(std::string_view path, std::string_view ancestor) {
  const std::string p = Clean(path);
  std::string a = Clean(ancestor);
  if (p == a) return false;
  // The closing slash makes the prefix test respect element borders; otherwise "/data/docs" would
  // count as lying below "/data/doc".
  if (!a.ends_with('/')) a += '/';
  if (p.starts_with(a)) return true;
  a.pop_back();
  // Needed for an ancestor such as ".", since no cleaned path starts with "./". "a/b" relative to
  // "." stays "a/b" and counts, while "../a" leads out and does not.
  lang::Result<std::string> rel = internal::RelPath(a, p);
  return rel && !rel->starts_with("..") && *rel != ".";
}

std::vector<std::string> deduplicatePaths(const std::vector<std::string>& paths) {
  // A single path comes back uncleaned, so later code must not expect a cleaned root.
  if (paths.size() < 2) return paths;
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string clean = Clean(path);
    if (seen.insert(clean).second) unique.push_back(std::move(clean));
  }
  // Sorting puts "/a" ahead of "/a/x", so the loop below looks for ancestors only among earlier
  // entries. It has to check all of them, not just the neighbour: "/a-b" sorts between those two.
  std::sort(unique.begin(), unique.end());
  std::vector<std::string> kept;
  for (size_t i = 0; i < unique.size(); ++i) {
    bool descendant = false;
    for (size_t j = 0; j < i && !descendant; ++j) {
      if (isPathDescendant(unique[i], unique[j])) {
        LOG_DEBUGF("[%v connector] Skipping descendant path %s (ancestor: %s)", kName, unique[i], unique[j]);
        descendant = true;
      }
    }
    if (!descendant) kept.push_back(unique[i]);
  }
  return kept;
}

std::vector<std::string> buildParentCategoryArray(std::string_view path, std::string_view root) {
  if (Clean(path) == Clean(root)) return {};
  std::vector<std::string> list;
  if (std::string trimmed = Trim(root); !trimmed.empty()) list.push_back(std::move(trimmed));
  lang::Result<std::string> rel = internal::RelPath(root, path);
  if (!rel) {
    LOG_WARNF("[%v connector] Failed to get relative path for %q from base %q: %v", kName, path, root, rel.error());
    return list;
  }
  if (Clean(*rel) == ".") return list;
  for (const std::string& part : Elements(*rel)) {
    if (part != ".") list.push_back(part);
  }
  // Removes the item's own name, leaving its folders. For root "/data/docs" and file
  // "/data/docs/a/b/c.txt" the list ends as "data/docs", "a", "b".
  if (!list.empty()) list.pop_back();
  return list;
}

// For "/d/a/b/c.txt" under "/d" this marks "/d/a/b", "/d/a" and finally "/d". If the root is the
// file itself, the climb marks folders above it, but dirs_ is empty then, so none is sent.
void markParentFoldersAsValid(std::string_view filePath, std::string_view root, std::set<std::string>& valid) {
  // Compared cleaned, so a root written with a trailing "/" still stops the
  // climb (and is itself found valid).
  const std::string top = Clean(root);
  std::string dir = internal::DirName(filePath);
  while (dir != top && dir != "." && dir != "/") {
    valid.insert(dir);
    const std::string parent = internal::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  // The loop stops before the root, so the root is added here; this also covers a file lying
  // directly in it.
  valid.insert(top);
}

// Returns no error even when a root fails: Run reports that failure itself and the remaining roots
// are still scanned.
lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%s connector] handling datasource: %v", kName, lang::BorrowRecord(cfg));
  const std::set<std::string> extensions = BuildExtensionSet(cfg.Extensions);
  const std::vector<std::string> paths = deduplicatePaths(cfg.Paths);
  LOG_DEBUGF("[%s connector] Original paths: %v, deduplicated paths: %v", kName, cfg.Paths, paths);
  // Only folders the datasource may read now (see common::ReadableLocalFolders).
  const std::vector<std::string> readable = modules::common::ReadableLocalFolders(datasource);
  for (const std::string& path : paths) {
    if (global::ShuttingDown()) break;
    // A path that does not resolve is left to the walk, which reports it.
    if (modules::common::ResolveLocalPath(path) && !modules::common::ContainedLocalPath(path, readable)) {
      LOG_WARNF("[%s connector] Skipping path %q: not among the folders local datasources may read", kName, path);
      continue;
    }
    LOG_DEBUGF("[%s connector] Scanning path: %s for data source: %s", kName, path, datasource.Name);
    // Each root gets a fresh Scan, so marks and folders of one root never mix with another's. The
    // referenced `extensions` lives in this frame until the run is over.
    Scan(this, ctx, connector, datasource, extensions, path).Run();
  }
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::local_fs
