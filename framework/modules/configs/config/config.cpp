/*
 * Turns names into paths below the configuration directory and reads, writes or deletes the files
 * there. Each path goes through validateFile before its file is opened or changed. Saving and
 * deleting then take one shared lock, set the old file aside when soft delete is on, and finish
 * the change. Listing takes no lock; it reads each file and derives its version and managed state
 * from header lines inside the content, the same lines that SaveConfig stamps.
 */
#include "framework/modules/configs/config/config.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"

namespace framework::modules::configs::config {

namespace {

namespace fs = std::filesystem;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace util = framework::core::util;

// The program's own source files never count as configuration.
constexpr const char* kSourceExtensions[] = {".cpp", ".cc", ".h", ".hpp"};

const RE2& VersionPattern() {
  static const RE2 re(R"(#MANAGED_CONFIG_VERSION:\s*(?P<version>\d+))");
  return re;
}

// The colon must follow "#MANAGED" directly, so a "#MANAGED_CONFIG_VERSION: 3" line is not
// mistaken for this header.
const RE2& ManagedPattern() {
  static const RE2 re(R"(#MANAGED:\s*(?P<managed>\w+))");
  return re;
}

// Writes and deletes of the API and of the manager's sync never interleave.
std::mutex& FilesMu() {
  static std::mutex mu;
  return mu;
}

// The configuration is fetched anew at each use instead of being kept, and the global environment
// must be registered first.
std::shared_ptr<framework::core::config::SystemConfig> SystemConfig() {
  return global::Env()->GetSystemConfig();
}

// Makes a path absolute and removes "." and ".." by text alone, without resolving links. The
// trailing slash goes too, so "/c/conf/" and "/c/conf" compare equal in validateFile; the root "/"
// keeps its slash.
std::string AbsClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal().string();
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ConfigDirAbs() { return AbsClean(global::Env()->GetConfigDir()); }

// Puts the time in milliseconds between the full path and ".bak": "/c/a.yml" at 1000 ms becomes
// "/c/a.yml.1000.bak". The backup stays in the same directory, so a rename is enough to make it.
std::string BackupName(const std::string& path) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(lang::Now().time_since_epoch()).count();
  return lang::Sprintf("%v.%v.bak", path, ms);
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link whose target is missing still counts as existing and
  // can be renamed or deleted.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

lang::error validateFile(const std::string& file, const std::string& dir) {
  // A path ending in a slash has an empty file name and is refused along with the hidden names.
  const std::string base = fs::path(file).filename().string();
  bool bad = base.empty() || base.front() == '.';
  for (const char* ext : kSourceExtensions) bad = bad || base.ends_with(ext);
  if (bad) return errors::New("invalid config filename");

  const std::string abs = AbsClean(file);
  std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
  const std::vector<std::string>& exts = cfg->Configs.ValidConfigsExtensions;
  // An empty list means that any extension is accepted.
  if (!exts.empty()) {
    const size_t dot = base.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    // A listed entry only has to occur within the extension, so both "yml" and ".yml" admit
    // "a.yml". A name without a dot has an empty extension, which no non-empty entry matches.
    const bool listed = std::any_of(exts.begin(), exts.end(),
                                    [&](const std::string& e) { return ext.find(e) != std::string::npos; });
    if (!listed) return errors::Errorf("invalid config file: %s, only support: %v", abs, exts);
  }

  // Inside means strictly below the directory, once links are resolved.
  const std::string absDir = AbsClean(dir);
  if (abs == absDir || !util::IsFileWithinFolder(abs, absDir)) {
    return errors::Errorf("invalid config file: %s, outside of path: %v", abs, absDir);
  }
  return nullptr;
}

int64_t ParseVersion(const std::string& content) {
  std::string digits;
  if (!RE2::PartialMatch(content, VersionPattern(), &digits)) return -1;
  int64_t v = 0;
  // RE2 refuses digits that do not fit into 64 bits. Such a version, for example
  // 99999999999999999999, becomes the largest int64 value, so the file still counts as versioned
  // and therefore managed by default.
  if (!RE2::PartialMatch(digits, R"(^(\d+)$)", &v)) {
    LOG_ERRORF("invalid config version: %v", digits);
    return std::numeric_limits<int64_t>::max();
  }
  return v;
}

// Rewrites every version header in place, or appends one on a new line when there is none: "b: 1"
// with version 3 gives "b: 1", a newline and "#MANAGED_CONFIG_VERSION: 3". Stamping twice
// therefore does not pile up headers.
std::string SetVersionHeader(const std::string& content, int64_t version) {
  const std::string header = lang::Sprintf("#MANAGED_CONFIG_VERSION: %d", version);
  std::string out = content;
  if (RE2::GlobalReplace(&out, VersionPattern(), header) > 0) return out;
  return content + "\n" + header;
}

std::string SetManagedHeader(const std::string& content, bool managed) {
  const std::string header = lang::Sprintf("#MANAGED: %v", managed);
  std::string out = content;
  if (RE2::GlobalReplace(&out, ManagedPattern(), header) > 0) return out;
  return content + "\n" + header;
}

lang::Result<common::ConfigFile> GetConfigFromFile(const std::string& dir, const std::string& file) {
  if (lang::error err = validateFile(file, dir)) return lang::Fail(err);
  struct stat st{};
  // stat follows links, so a link to a regular file is accepted once validateFile has passed it.
  // Directories are refused here.
  if (::stat(file.c_str(), &st) != 0) return lang::Fail(util::PathError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return lang::Fail(errors::Errorf("not a regular file: %s", file));
  lang::Result<std::string> content = util::FileGetContent(file);
  if (!content) return lang::Fail(content.error());

  common::ConfigFile out;
  // The name is relative to the directory: "/c/sub/a.yml" below "/c" becomes "sub/a.yml", the form
  // that SaveConfig and DeleteConfig take.
  fs::path rel = fs::path(AbsClean(file)).lexically_relative(AbsClean(dir));
  out.Name = rel.empty() ? fs::path(file).filename().string() : rel.string();
  out.Location = file;
  out.Content = std::move(*content);
  out.Updated = st.st_mtim.tv_sec;
  out.Size = st.st_size;
  out.Version = ParseVersion(out.Content);
  std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
  // A version above 0 makes the file managed; 0 or a missing header leaves it to the configured
  // default. An explicit managed header read below overrides both, so version 3 with "#MANAGED:
  // false" is unmanaged, while words other than true and false change nothing.
  out.Managed = out.Version > 0 || cfg->Configs.ConfigFileManagedByDefault;
  std::string word;
  if (RE2::PartialMatch(out.Content, ManagedPattern(), &word)) {
    word = util::TrimSpaces(lang::ToLowerASCII(word));
    if (word == "true") out.Managed = true;
    if (word == "false") out.Managed = false;
  }
  return out;
}

common::ConfigList GetConfigs(bool returnContent, bool managedOnly) {
  const std::string dir = ConfigDirAbs();
  common::ConfigList list;

  const std::string mainFile = global::Env()->GetConfigFile();
  if (!mainFile.empty()) {
    const std::string mainAbs = AbsClean(mainFile);
    struct stat st{};
    if (::stat(mainAbs.c_str(), &st) == 0) {
      // The main file is read even when contents are not wanted, so an unreadable one is reported
      // in either case.
      lang::Result<std::string> content = util::FileGetContent(mainAbs);
      if (!content) throw lang::Panic(content.error());
      auto main = std::make_shared<common::ConfigFile>();
      main->Name = fs::path(mainAbs).filename().string();
      main->Location = mainAbs;
      main->Updated = st.st_mtim.tv_sec;
      main->Size = st.st_size;
      main->Readonly = true;
      if (returnContent) main->Content = std::move(*content);
      list.Main = std::move(main);
    } else if (errno != ENOENT) {
      throw lang::Panic(util::PathError("stat", mainAbs, errno));
    }
  }

  std::error_code ec;
  // A missing directory is not an error: the list then holds at most the main file.
  if (!fs::is_directory(dir, ec)) return list;
  std::vector<std::string> paths;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw lang::Panic(util::PathError("open", dir, ec.value()));
  for (const fs::directory_entry& entry : it) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());

  for (const std::string& path : paths) {
    lang::Result<common::ConfigFile> file = GetConfigFromFile(dir, path);
    // Subdirectories, hidden files and other entries that fail the checks end up here and are left
    // out silently, so one bad file does not spoil the listing.
    if (!file) continue;
    if (managedOnly && !file->Managed) continue;
    // The content can be dropped only now, because the version and managed state were read from
    // it.
    if (!returnContent) file->Content.clear();
    std::string name = file->Name;
    list.Configs[name] = std::move(*file);
  }
  return list;
}

lang::error SaveConfig(const std::string& name, const common::ConfigFile& file) {
  if (!file.Managed) return SaveConfigStr(name, file.Content);
  // The version is stamped before the managed line, which fixes their order when both are
  // appended.
  return SaveConfigStr(name, SetManagedHeader(SetVersionHeader(file.Content, file.Version), true));
}

lang::error SaveConfigStr(const std::string& name, const std::string& content) {
  const std::string dir = ConfigDirAbs();
  const std::string path = util::JoinPath(dir, name);
  LOG_INFO("write config file: ", path);
  LOG_TRACE("file content: ", content.size(), " bytes");
  if (lang::error err = validateFile(path, dir)) return err;

  std::lock_guard lock(FilesMu());
  // The check and the rename happen under the lock, so no other save or delete can slip in
  // between. If the backup fails, the function returns with the old file still in place.
  if (Exists(path) && SystemConfig()->Configs.SoftDelete) {
    if (lang::error err = util::Rename(path, BackupName(path))) return err;
  }
  std::error_code ec;
  // Lets a name such as "sub/a.yml" be saved before "sub" exists.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return util::PathError("mkdir", fs::path(path).parent_path().string(), ec.value());
  return util::WriteFileAtomic(path, content);
}

lang::error DeleteConfig(const std::string& name) {
  const std::string dir = ConfigDirAbs();
  const std::string path = util::JoinPath(dir, name);
  LOG_INFO("delete config file: ", path);
  if (lang::error err = validateFile(path, dir)) return err;

  std::lock_guard lock(FilesMu());
  // Deleting a missing file is an error, not a no-op; callers that accept absence must handle it.
  if (!Exists(path)) return errors::Errorf("file not exists: %s", path);
  if (SystemConfig()->Configs.SoftDelete) return util::Rename(path, BackupName(path));
  return util::FileDelete(path);
}

}  // namespace framework::modules::configs::config
