// Client extensions and developers: the repository rebuild, counted reads
// and downloads, and the search.
#include <filesystem>
#include <system_error>
#include <vector>

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/files.h"
#include "framework/core/util/random.h"
#include "framework/modules/security/search.h"
#include "modules/common/app_config.h"
#include "plugins/enterprise/store/package.h"
#include "plugins/enterprise/store/records.h"
#include "plugins/enterprise/store/store.h"
#include "plugins/enterprise/store/store_internal.h"

namespace plugins::enterprise::store {

namespace {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace fs = std::filesystem;

// A failed parse throws only when the system config asks for a panic on config errors; otherwise
// the caller goes on with what `cfg` holds, which for an untouched field is its default.
StoreConfig ReadStoreConfig() {
  StoreConfig cfg;
  lang::Result<bool> found = env::ParseConfig("store", &cfg);
  if (!found && global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(found.error());
  return cfg;
}

// Directory iteration has no fixed order, so sorting by file name makes each rebuild visit the
// folders in the same order. When iteration fails, the entries read so far are returned and `ec`
// is set, so callers must check it before using the list.
std::vector<fs::directory_entry> SortedEntries(const std::string& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// A missing, unreadable or invalid developer.json doesn't stop the rebuild: the developer then
// gets just the folder name. The fallback is a new object, so nothing from a half-decoded file
// gets in.
Developer ReadDeveloper(const fs::path& folder, const std::string& name) {
  const fs::path file = folder / "developer.json";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    lang::Result<std::string> text = util::FileGetContent(file.string());
    if (!text) {
      LOG_WARNF("cannot read developer.json for %s: %v", name, text.error());
    } else {
      Developer dev;
      if (lang::error err = lang::json::Decode(*text, dev)) {
        LOG_WARNF("invalid developer.json for %s: %v", name, err);
      } else {
        return dev;
      }
    }
  }
  Developer dev;
  dev.Name = name;
  return dev;
}

// `cfg` refers into the StoreConfig held by rebuildExtensionIndex, so a run must not outlive that
// call.
struct RebuildRun {
  orm::ContextRef ctx;
  const ExtensionConfig& cfg;
  std::string assetBase;
  std::string packageBase;
  bool overwriteFiles = false;
  bool resetStats = false;
};

// One extension folder E of developer D; a skipped one is logged.
void IndexExtension(const RebuildRun& run, const Developer& developer, const std::string& d, const fs::path& folder) {
  const std::string e = folder.filename().string();
  const std::string pluginFile = (folder / "plugin.json").string();
  lang::Result<std::string> text = util::FileGetContent(pluginFile);
  if (!text) {
    LOG_ERRORF("failed to read %s: %v", pluginFile, text.error());
    return;
  }
  AppExtension ext;
  if (lang::error err = lang::json::Decode(*text, ext)) {
    LOG_ERRORF("failed to unmarshal plugin.json: %v", err);
    return;
  }
  ext.Developer = developer;
  // Derived from the two folder names, so a rebuild reaches the same record again: folders "acme"
  // and "clock" give the MD5 of "acme_clock".
  ext.ID = util::cert::MD5digest(d + "_" + e);
  if (ext.Version.Number.empty()) ext.Version.Number = "0.1";
  ext.Url.Code = lang::Sprintf("%s/%s/%s", kExtensionSourceRepository, d, e);
  // Encoded before the icon and screenshot paths become URLs, so the plugin.json in the package
  // keeps those paths as the repository has them.
  std::string packed;
  if (lang::error err = lang::json::Write(packed, lang::FromRecord(ext))) throw lang::Panic(err);

  // Folder "My Clock" with version "1.2" gives "my-clock-1.2.zip".
  const std::string fileName = lang::Sprintf("%v-%v.zip", cleanupName(e), ext.Version.Number);
  lang::Result<std::string> packagePath = PackageFilePath(run.cfg.PackagePath, d, ext.ID, fileName);
  if (!packagePath) {
    LOG_ERRORF("failed to place the package of %v/%v: %v", d, e, packagePath.error());
    return;
  }
  std::error_code ec;
  // plugin.json is rewritten first because zipFolder packs it from disk. An existing package skips
  // both steps unless `overwrite_files` is set, but the record is saved either way. The file name
  // holds the version, so a new version gets a new package.
  if (run.overwriteFiles || !fs::exists(*packagePath, ec)) {
    if (lang::error err = util::WriteFileAtomic(pluginFile, packed)) {
      LOG_ERRORF("failed to write extension plugin.json: %v", err);
      throw lang::Panic(err);
    }
    if (lang::error err = zipFolder(folder.string(), *packagePath)) {
      LOG_ERRORF("failed to zip extension plugin.json: %v", err);
      throw lang::Panic(err);
    }
    LOG_INFOF("generate extension package: %v", *packagePath);
  } else {
    LOG_DEBUGF("extension package(%v) already exists, skip download", *packagePath);
  }

  // From here on `ext` is only meant for the index. Relative values such as "icon.png" become URLs
  // under the assets folder of the extension, or of the developer for the avatar.
  if (ext.Developer) ext.Developer->Avatar = buildAssetURL(run.assetBase, d, "", ext.Developer->Avatar);
  ext.Icon = buildAssetURL(run.assetBase, d, e, ext.Icon);
  for (Command& c : ext.Commands) c.Icon = buildAssetURL(run.assetBase, d, e, c.Icon);
  for (Screenshot& s : ext.Screenshots) s.URL = buildAssetURL(run.assetBase, d, e, s.URL);
  ext.Url.Download = JoinURLPath(run.packageBase, {d, ext.ID, fileName});

  // Drops counters that came from plugin.json, so a file in the repository can't set them.
  ext.Stats.reset();
  if (run.resetStats) ext.Stats = ExtensionStats{};  // counters start again from zero
  if (lang::error err = orm::Upsert(run.ctx, &ext)) {
    LOG_ERRORF("failed to save store: %v/%v, %v", d, e, err);
    throw lang::Panic(err);
  }
}

// A read with direct access, scope 1 and without touching `updated`.
orm::ContextRef CountingContext(httpserver::Request& r) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess().PermissionScope(1);
  ctx->Set(orm::kNotAutoUpdateUpdatedField, true);
  return ctx;
}

enum class Counter { kViews, kInstalls };

// The extension with one more view or install; null when missing.
std::optional<AppExtension> CountExtension(httpserver::Request& r, const std::string& id, Counter counter) {
  auto ctx = CountingContext(r);
  AppExtension ext;
  ext.ID = id;
  lang::Result<bool> found = orm::GetV2(ctx, &ext);
  // A failed read and a missing record look the same to the caller.
  if (!found || !*found) return std::nullopt;
  if (!ext.Stats) ext.Stats = ExtensionStats{};
  (counter == Counter::kViews ? ext.Stats->Views : ext.Stats->Installs) += 1;
  // Write access is added only after the read. If the save fails, the reader still gets the
  // extension, with the raised count.
  ctx->DirectWriteAccess();
  if (lang::error err = orm::Upsert(ctx, &ext)) LOG_ERRORF("failed to update extension stats: %v, %v", id, err);
  return ext;
}

}  // namespace

// Walks the developer folders of `RepoPath` and the extension folders in each, saving a developer
// before its extensions. An unreadable repository folder or a failed save panics and ends the run,
// with the earlier folders already saved; an extension whose plugin.json can't be read or whose
// package can't be placed is logged and skipped.
void rebuildExtensionIndex(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const StoreConfig cfg = ReadStoreConfig();
  if (!cfg.Extension.Enabled) return api::WriteError(w, "extension disabled", 500);
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  // Without a configured base URL the server's own endpoint is used. If that is missing too, the
  // base stays empty and links become host-relative, such as "/extensions/acme/assets/logo.png".
  std::string assetBase = cfg.Extension.BaseURL;
  if (assetBase.empty()) {
    auto settings = modules::common::AppConfig();
    if (settings->ServerInfo) assetBase = settings->ServerInfo->Endpoint;
  }
  RebuildRun run{ctx, cfg.Extension, assetBase, PackageBase(assetBase, cfg.Extension.PackageBaseURL),
                 api::GetBoolOrDefault(r, "overwrite_files", false), api::GetBoolOrDefault(r, "reset_stats", false)};

  std::error_code ec;
  auto developers = SortedEntries(cfg.Extension.RepoPath, ec);
  if (ec) {
    lang::error err = lang::Errorf("open %s: %v", cfg.Extension.RepoPath, ec.message());
    LOG_ERRORF("failed to read base folder: %v", err);
    throw lang::Panic(err);
  }
  for (const auto& entry : developers) {
    if (!entry.is_directory(ec)) continue;
    const std::string d = entry.path().filename().string();
    Developer developer = ReadDeveloper(entry.path(), d);
    // The folder name wins over an ID in developer.json, because asset URLs and package paths are
    // built from it.
    developer.ID = d;
    if (lang::error err = orm::Upsert(ctx, &developer)) {
      LOG_ERRORF("failed to save developer: %v, %v", d, err);
      throw lang::Panic(err);
    }
    auto extensions = SortedEntries(entry.path().string(), ec);
    // Costs only this developer's extensions; the developer record is already saved.
    if (ec) {
      LOG_WARNF("failed to read %s: %v", entry.path().string(), ec.message());
      ec.clear();
      continue;
    }
    for (const auto& ext : extensions) {
      // An "assets" folder beside the extensions holds the developer's own files; buildAssetURL
      // points there when it is given no extension.
      if (!ext.is_directory(ec) || ext.path().filename() == "assets") continue;
      if (!fs::exists(ext.path() / "plugin.json", ec)) continue;
      IndexExtension(run, developer, d, ext.path());
    }
  }
  api::WriteHeader(w, 200);
}

// Counts nothing, unlike the extension read. A failed read is answered as not found too.
void getDeveloperInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess().PermissionScope(1);
  Developer dev;
  dev.ID = id;
  lang::Result<bool> found = orm::GetV2(ctx, &dev);
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  api::WriteGetOKJSON(w, lang::Value(id), lang::FromRecord(dev));
}

// A read that also writes: the answer already includes this view.
void getExtensionInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  std::optional<AppExtension> ext = CountExtension(r, id, Counter::kViews);
  if (!ext) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  api::WriteGetOKJSON(w, lang::Value(id), lang::FromRecord(*ext));
}

// The install counts at the redirect, whether or not the client then fetches the package. The
// target is the URL stored by the rebuild.
void downloadExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  std::optional<AppExtension> ext = CountExtension(r, id, Counter::kInstalls);
  if (!ext) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  api::Redirect(w, r, ext->Url.Download);
}

void searchExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  lang::Result<std::string> payload = internal::SearchStore(r, lang::FromRecord(AppExtension{}));
  if (!payload) return api::Error(w, payload.error());
  api::WriteBytes(w, *payload, 200);
}

}  // namespace plugins::enterprise::store
