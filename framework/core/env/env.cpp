/*
 * Builds the process environment, loads its configuration and tracks service health. InitPaths
 * comes first and reads the main file alone over the defaults. Init then loads the first candidate
 * file that exists, and loadEnvFromConfigFile merges the config directory into its tree and ends
 * by swapping in a new snapshot through SetLoadedConfig. GetDataDir picks a node directory on
 * first use and writes the chosen id and name back into a fresh SystemConfig. Readers take the
 * SystemConfig and the loaded tree by atomic pointer load, without the load lock, while the health
 * map has its own reader-writer lock.
 */
#include "framework/core/env/env.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include "framework/core/config/loader.h"
#include "framework/core/config/watcher.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/executable.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/files.h"
#include "framework/core/util/instance_lock.h"
#include "framework/core/util/network.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/random.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/cfgtree/errors.h"

namespace framework::core::env {

namespace fs = std::filesystem;
namespace util = framework::core::util;
namespace cfgtree = framework::lib::cfgtree;

namespace {

constexpr std::string_view kFrameworkCommit = "3b1f8c0d9e2a4f6b7c8d9e0f1a2b3c4d5e6f7a8b";
constexpr std::string_view kFrameworkVendorCommit = "N/A";

// Set during static initialisation, so the uptime in the goodbye message counts from program start
// and not from Init.
const lang::Time kStartTime = lang::Now();

// Go's zero time (year 1) lies outside the nanosecond clock's range; it is
// only ever printed, so it is kept as its text.
constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00";

// Trims first so that stray whitespace does not use up the 12 characters. The 40-character
// kFrameworkCommit becomes "3b1f8c0d9e2a", while "N/A" passes through whole.
std::string Short(const std::string& hash) {
  std::string h = util::TrimSpaces(hash);
  return h.size() > 12 ? h.substr(0, 12) : h;
}
// Throws instead of exiting, so the stack unwinds and lock guards, such as the one on the load
// lock, are released on the way out.
[[noreturn]] void Fatal(lang::error err) { throw lang::Panic(std::move(err)); }

// The loaded tree and the entry maps, each replaced as a whole.
struct Loaded {
  config::Config tree;
  std::map<std::string, config::Config> modules;
  std::map<std::string, config::Config> plugins;
};
// A function-local static exists from the first call, whatever the order of static initialisation.
// It starts with an empty Loaded, so readers get a valid snapshot even before a load. Go through
// std::atomic_load and std::atomic_store, not plain access, since a reload can swap the pointer at
// the same time.
std::shared_ptr<const Loaded>& loadedSlot() {
  static std::shared_ptr<const Loaded> slot = std::make_shared<Loaded>();
  return slot;
}
// The returned pointer keeps its snapshot alive while the caller reads it, even if a reload
// installs another one meanwhile.
std::shared_ptr<const Loaded> loaded() { return std::atomic_load(&loadedSlot()); }

// Serialises full loads; readers do not take it. It is not recursive, so code running inside a
// load must not start another one.
std::mutex& loadLock() {
  static std::mutex mu;
  return mu;
}

struct Health {
  std::shared_mutex mu;
  std::map<std::string, HealthType> services;
};
Health& health() {
  static Health h;
  return h;
}

// Indexes entries by their "name" value. An entry without a readable name lands under the empty
// string, and of two entries with the same name the later one wins. Disabled entries are indexed
// too; the enabled state is only logged.
std::map<std::string, config::Config> Entries(const std::vector<cfgtree::ConfigPtr>& list, const char* kind) {
  std::map<std::string, config::Config> out;
  for (const cfgtree::ConfigPtr& entry : list) {
    config::Config c(entry);
    std::string name = c.String("name", -1).value_or("");
    LOG_TRACEF("%s: %v, enabled: %v", kind, name, c.Enabled(true));
    out[name] = c;
  }
  return out;
}

}  // namespace

// ---- creation ------------------------------------------------------------------

EnvPtr NewEnv(std::string name, std::string desc, std::string version, std::string buildNumber,
              std::string commit, std::string buildDate, std::string terminalHeader, std::string terminalFooter) {
  auto e = std::make_shared<Env>();
  // Both case variants derive from the trimmed name: " Ruvo " gives "Ruvo", "RUVO" and "ruvo". The
  // lower-case one names the default config file and a level of the node directory path, so
  // changing it moves where existing data is looked for.
  e->name_ = util::TrimSpaces(name);
  e->uppercaseName_ = lang::ToUpperASCII(e->name_);
  e->lowercaseName_ = lang::ToLowerASCII(e->name_);
  e->desc_ = util::TrimSpaces(desc);
  e->version_ = util::TrimSpaces(version);
  e->frameworkCommit_ = std::string(kFrameworkCommit);
  e->frameworkVendorCommit_ = std::string(kFrameworkVendorCommit);
  e->commit_ = util::TrimSpaces(commit);
  // Build date and number are stored as passed; the getters trim them on each read.
  e->buildDate_ = std::move(buildDate);
  e->buildNumber_ = std::move(buildNumber);
  e->terminalHeader_ = std::move(terminalHeader);
  e->terminalFooter_ = std::move(terminalFooter);
  return e;
}

EnvPtr EmptyEnv() {
  auto e = std::make_shared<Env>();
  auto cfg = std::make_shared<config::SystemConfig>(GetDefaultSystemConfig());
  const std::string tmp = fs::temp_directory_path().string();
  cfg->PathConfig.Data = tmp;
  cfg->PathConfig.Log = tmp;
  cfg->LoggingConfig.DisableFileOutput = true;
  cfg->LoggingConfig.LogLevel = "info";
  cfg->Configs.PanicOnConfigError = false;
  e->systemConfig_ = std::move(cfg);
  // InitPaths replaces the SystemConfig and derives PanicOnConfigError from this flag, so the flag
  // has to agree with the false set above.
  e->IgnoreOnConfigMissing = true;
  return e;
}

config::SystemConfig GetDefaultSystemConfig() { return config::SystemConfig{}; }
lang::Time GetStartTime() { return kStartTime; }

// Only stores the path; nothing is read until a load. With an empty path Init falls back to "./",
// the lower-case name and ".yml".
Env& Env::SetConfigFile(std::string path) {
  configFile_ = std::move(path);
  return *this;
}

// ---- loading -------------------------------------------------------------------

lang::error Env::InitPaths(const std::string& configFile) {
  // The defaults are published before the file is touched, so a missing or broken file still
  // leaves a usable SystemConfig behind.
  auto cfg = std::make_shared<config::SystemConfig>(GetDefaultSystemConfig());
  // Filled in before unpacking, so that an address given in the file can replace the detected one.
  if (auto dev = util::GetPublishNetworkDeviceInfo("")) cfg->NodeConfig.IP = dev->IP;
  cfg->Configs.PanicOnConfigError = !IgnoreOnConfigMissing;
  SetSystemConfig(cfg);
  if (util::FileExists(configFile)) {
    config::LoadResult r = config::LoadFile(configFile);
    if (r.err) return lang::Errorf("error loading configuration file: %v, %w", configFile, r.err);
    // Unpacks into a copy: if this fails halfway, the published defaults stay as they were.
    auto next = std::make_shared<config::SystemConfig>(*cfg);
    if (lang::error err = r.cfg.Unpack(next.get())) return err;
    SetSystemConfig(next);
    return nullptr;
  }
  if (IgnoreOnConfigMissing) return nullptr;
  return lang::Errorf("config file %v not found", configFile);
}

Env& Env::Init() {
  // The flag is set at the very end, so an Init that threw can be called again, while one after a
  // success does nothing.
  if (init_) return *this;
  lang::error err;
  {
    std::string file = configFile_.empty() ? "./" + lowercaseName_ + ".yml" : configFile_;
    // Tried in order: the configured file, then the default name in the current directory, then
    // beside the executable. The first that exists is the only one loaded; an error in it does not
    // move on to the next. A location that cannot be determined stays empty and is skipped.
    std::string candidates[3];
    candidates[0] = util::TryGetFileAbsPath(file, true);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) candidates[1] = (cwd / (lowercaseName_ + ".yml")).string();
    if (auto dir = lang::ExecutableDir()) candidates[2] = (fs::path(*dir) / (lowercaseName_ + ".yml")).string();
    bool found = false;
    for (int i = 0; i < 3; i++) {
      if (candidates[i].empty() || !util::FileExists(candidates[i])) continue;
      if (i > 0) LOG_WARNF("default config missing, but found in %v", candidates[i]);
      err = loadEnvFromConfigFile(candidates[i]);
      found = true;
      break;
    }
    if (!found && !IgnoreOnConfigMissing) err = lang::Errorf("config not found: %s", candidates[0]);
  }
  // Read after the load so that it sees the new settings. When no file was found, this is still
  // what InitPaths or EmptyEnv installed, so one of them has to come before Init.
  auto cfg = GetSystemConfig();
  // With PanicOnConfigError off, the error is dropped here and start-up goes on with the
  // configuration in place.
  if (err && cfg->Configs.PanicOnConfigError) Fatal(err);
  if (cfg->Configs.AutoReload) {
    if (!ISServiceMode) LOG_INFO("configuration auto reload enabled");
    std::string dir = util::TryGetFileAbsPath(cfg->PathConfig.Config, true);
    if (util::FileExists(dir)) {
      if (!ISServiceMode) LOG_INFO("watching config: ", dir);
      config::EnableWatcher(cfg->PathConfig.Config);
    }
    // A load stores its path in configFile_, so the watcher follows the candidate actually found,
    // even when that was not the configured one.
    config::EnableWatcher(configFile_);
  }
  if (!cfg->Configs.ValidConfigsExtensions.empty()) config::SetValidExtension(cfg->Configs.ValidConfigsExtensions);
  if (IsDebug) {
    // SecretString members print their display part only.
    std::string out;
    // A non-null error tests as true, hence the negation: the dump is logged only if writing it
    // succeeded.
    if (!lang::json::WriteTyped(out, cfg.get(), lang::TypeOf<config::SystemConfig>())) LOG_DEBUG(out);
  }
  init_ = true;
  return *this;
}

// The parameter refers to configFile_ itself here, so the assignment inside the load is a harmless
// self-assignment.
lang::error Env::RefreshConfig() { return loadEnvFromConfigFile(configFile_); }

// Errors fall in two classes. Failing to read or unpack the main file throws whatever the settings
// say, because PanicOnConfigError comes from that very file. Later errors, from the config
// directory, the merge or the trial unpack, go through `fail`, which throws or returns them
// according to that setting.
lang::error Env::loadEnvFromConfigFile(const std::string& path) {
  std::lock_guard lock(loadLock());
  LOG_DEBUG("loading config file:", path);
  config::LoadResult r = config::LoadFile(path);
  if (r.err) Fatal(r.err);
  auto cfg = std::make_shared<config::SystemConfig>(GetDefaultSystemConfig());
  if (lang::error err = r.cfg.Unpack(cfg.get())) Fatal(err);
  // Readers see the new SystemConfig from here on, but the loaded tree is swapped only in the last
  // step. An error returned in between leaves the previous tree and entry maps in place.
  SetSystemConfig(cfg);
  findWorkingDir(*cfg);  // for node.id and node.name; the cached directories stay
  configFile_ = path;

  config::Config tree = r.cfg;
  auto fail = [&](lang::error err) -> lang::error {
    if (cfg->Configs.PanicOnConfigError) Fatal(err);
    return err;
  };
  if (!cfg->PathConfig.Config.empty()) {
    std::string dir = util::TryGetFileAbsPath(cfg->PathConfig.Config, true);
    if (!cfg->Configs.IgnoredPath.empty()) {
      // Has to be registered before LoadPath reads the directory, so that the filter is in place
      // for that read.
      config::RegisterPathFilter(config::GenerateWildcardPathFilter(cfg->Configs.IgnoredPath));
    }
    LOG_DEBUG("loading configs from: ", dir);
    // A missing directory is no error; the main file's tree is then used alone.
    if (util::FileExists(dir)) {
      config::LoadResult d = config::LoadPath(dir);
      if (d.err) return fail(d.err);
      if (d.cfg) {
        if (lang::error err = tree.Merge(d.cfg)) return fail(err);
      }
    }
  }
  if (tree) {
    // A trial unpack into a throwaway map: a tree that cannot be unpacked is reported here, before
    // it replaces the current one.
    lang::Map check;
    if (lang::error err = tree.Unpack(&check)) return fail(err);
  }
  internal::SetLoadedConfig(tree, *cfg);
  return nullptr;
}

// ---- node directories ----------------------------------------------------------

std::pair<std::string, std::string> Env::getNodeWorkingDir(config::SystemConfig& cfg, const std::string& id) const {
  // Works on the caller's config: the id and the name are written into it. With Data "data", name
  // "ruvo" and id "n1", the data directory is data/ruvo/nodes/n1. The log path is built the same
  // way but not created here.
  cfg.NodeConfig.ID = id;
  const std::string dataDir = util::JoinPath(cfg.PathConfig.Data, lowercaseName_, "nodes", id);
  const std::string logDir = util::JoinPath(cfg.PathConfig.Log, lowercaseName_, "nodes", id);
  const std::string meta = util::JoinPath(dataDir, ".meta");
  const bool hasMeta = util::FileExists(meta);
  if (hasMeta) {
    auto text = util::FileGetContent(meta);
    if (!text) Fatal(text.error());
    // Splits the text at each comma and accepts exactly two parts: "n1,blue" sets the name to
    // "blue" over any configured one. With one part or three, the configured name stays.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t comma = text->find(',', start);
      parts.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() == 2) cfg.NodeConfig.Name = parts[1];
  }
  // Reached with no name from the config or from .meta. For a new directory the pick is then saved
  // below, so the node keeps its name across restarts.
  if (cfg.NodeConfig.Name.empty()) cfg.NodeConfig.Name = util::PickRandomName();
  if (!hasMeta) {
    std::error_code ec;
    fs::create_directories(dataDir, ec);
    if (ec) Fatal(lang::Errorf("mkdir %s: %s", dataDir, ec.message()));
    // Sets the mode explicitly because the process umask limits what create_directories grants. A
    // failure here is not treated as an error.
    fs::permissions(dataDir, fs::perms(0755), ec);
    auto w = util::FilePutContent(meta, lang::Sprintf("%v,%v", id, cfg.NodeConfig.Name));
    if (w.err) Fatal(w.err);
  }
  return {dataDir, logDir};
}

// A configured node id wins without a scan. Otherwise the existing node directories are tried in
// name order, and a new id is made when none is chosen.
std::pair<std::string, std::string> Env::findWorkingDir(config::SystemConfig& cfg) const {
  if (!cfg.NodeConfig.ID.empty()) return getNodeWorkingDir(cfg, cfg.NodeConfig.ID);
  const std::string nodes = util::JoinPath(cfg.PathConfig.Data, lowercaseName_, "nodes");
  std::string chosen;
  std::error_code ec;
  if (fs::is_directory(nodes, ec)) {
    if (IsDebug) LOG_TRACE("finding files in working dir:", nodes);
    std::vector<std::string> names;
    // The error_code overloads do not throw; an error ends the loop and is reported after it.
    for (fs::directory_iterator it(nodes, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) names.push_back(it->path().filename().string());
    }
    if (ec) Fatal(lang::Errorf("open %s: %s", nodes, ec.message()));
    // Directory iteration has no defined order. Sorting makes restarts try the same directories in
    // the same sequence.
    std::sort(names.begin(), names.end());
    int inUse = 0;
    for (const std::string& name : names) {
      if (IsDebug) LOG_TRACE("checking dir: ", name);
      const std::string lock = util::JoinPath(nodes, name, ".lock");
      // No lock file means the directory is free, so the first such one is taken.
      if (!util::FileExists(lock)) {
        chosen = name;
        break;
      }
      auto content = util::FileGetContent(lock);
      // Stays empty when the lock cannot be read, is not a number or is not above zero. Such a
      // lock is deleted and start-up stops, so the next start can find the directory unlocked.
      std::optional<int64_t> pid;
      if (content) {
        if (auto v = util::ToInt64(util::TrimSpaces(*content)); v && *v > 0) pid = *v;
      }
      if (!pid) {
        (void)util::FileDelete(lock);
        Fatal(lang::Errorf("invalid lock file: %v, deleting now", lock));
      }
      if (IsDebug) LOG_TRACEF("lock found [%v] in dir: %v", *pid, name);
      const bool alive = util::CheckProcessExists(*pid);
      if (IsDebug) LOG_TRACEF("process [%v] exists: %v", *pid, alive);
      // The recorded process is gone, so its lock is stale. It must be deleted before the
      // directory is chosen; failing that is fatal.
      if (!alive) {
        if (lang::error err = util::FileDelete(lock)) Fatal(err);
        if (IsDebug) LOG_DEBUG("dead process with broken lock file, removed: ", lock);
        chosen = name;
        break;
      }
      // A live lock is never touched.
      if (!cfg.AllowMultiInstance) {
        // Without multiple instances the scan ends here and returns the directory of the running
        // process instead of moving on to another.
        chosen = name;
        break;
      }
      inUse++;
      // Counts live locks met before a free directory turns up. With a limit of 2, one live and
      // one free directory gives the free one, while two live ones raise the count to 2 and stop
      // start-up.
      if (inUse >= cfg.MaxNumOfInstance) {
        Fatal(lang::Errorf("reach max num of instances on this node, max_num_of_instances is: %v",
                           cfg.MaxNumOfInstance));
      }
      if (IsDebug) LOG_TRACEF("data folder [%v] is in used by [%v], continue", name, *pid);
    }
  }
  // Reached when there is no nodes directory yet, when it is empty, or when each directory is in
  // use and the limit still allows another instance.
  if (chosen.empty()) chosen = util::GetUUID();
  return getNodeWorkingDir(cfg, chosen);
}

std::string Env::GetDataDir() {
  std::lock_guard lock(dirMu_);
  if (workingDataDir_.empty()) {
    // Changes a copy and then swaps it in, so threads holding the earlier SystemConfig do not see
    // it change under them. The directories are cached, so later reloads do not move them.
    auto cfg = std::make_shared<config::SystemConfig>(*GetSystemConfig());
    std::tie(workingDataDir_, workingLogDir_) = findWorkingDir(*cfg);
    SetSystemConfig(cfg);
  }
  return workingDataDir_;
}

std::string Env::GetLogDir() {
  // Fills both cached directories. It must run before the lock is taken, since GetDataDir locks
  // the same non-recursive mutex.
  GetDataDir();
  std::lock_guard lock(dirMu_);
  return workingLogDir_;
}

std::string Env::GetConfigDir() const {
  const std::string& dir = GetSystemConfig()->PathConfig.Config;
  std::string abs = util::TryGetFileAbsPath(dir, true);
  return util::FileExists(abs) ? abs : dir;
}

std::string Env::GetPluginDir() {
  std::lock_guard lock(dirMu_);
  // The first answer is cached, so a later reload with a different plugin path does not change it.
  if (pluginDir_.empty()) {
    const std::string& p = GetSystemConfig()->PathConfig.Plugin;
    pluginDir_ = p.empty() ? "./plugins" : p;
  }
  return pluginDir_;
}

std::string Env::GetInstanceID() const {
  auto cfg = GetSystemConfig();
  // The id comes from the config file or from the directory choice. After InitPaths alone, without
  // an id in the file, this throws until GetDataDir or a full load has run.
  if (!cfg || cfg->NodeConfig.ID.empty()) Fatal(lang::NewError("invalid instance"));
  return cfg->NodeConfig.ID;
}

// ---- names and messages --------------------------------------------------------

std::string Env::GetVersion() const { return util::TrimSpaces(version_); }
std::string Env::GetBuildNumber() const { return util::TrimSpaces(buildNumber_); }
lang::Time Env::GetBuildDate() const {
  auto t = lang::ParseTime(lang::kRFC3339, util::TrimSpaces(buildDate_));
  return t ? *t : lang::Time{};
}
void Env::SetFrameworkCommits(std::string framework, std::string vendor) {
  frameworkCommit_ = std::move(framework);
  frameworkVendorCommit_ = std::move(vendor);
}
std::string Env::GetLastCommitHash() const { return Short(commit_); }
std::string Env::GetLastFrameworkCommitHash() const { return Short(frameworkCommit_); }
std::string Env::GetLastFrameworkVendorCommitHash() const { return Short(frameworkVendorCommit_); }

Version Env::GetVersionInfo() const {
  // Positional initialisation of six strings: the order must match the fields of Version, because
  // a swap would still compile. The commits go out as stored, not cut to 12 characters.
  return Version{version_, frameworkCommit_, frameworkVendorCommit_, commit_, buildDate_, buildNumber_};
}
Application Env::GetApplicationInfo() const { return Application{name_, GetVersionInfo(), desc_}; }

std::string Env::BuildDateText() const {
  // Parses again instead of calling GetBuildDate, whose lang::Time{} result would not tell a
  // failed parse from a real time. The layout string is Go's reference time, not a sample date.
  auto t = lang::ParseTime(lang::kRFC3339, util::TrimSpaces(buildDate_));
  return t ? lang::FormatTime(*t, "2006-01-02 15:04:05") : std::string(kZeroTimeText);
}

std::string Env::GetWelcomeMessage() const {
  std::string s = terminalHeader_;
  // For name "ruvo", version "1.0.0" and build "1" the lines begin "[RUVO] " and the second goes
  // on "1.0.0#1, " before the date and three short commits. No newline ends the text.
  s += "[" + uppercaseName_ + "] " + desc_ + "\n";
  s += "[" + uppercaseName_ + "] " + GetVersion() + "#" + GetBuildNumber() + ", " +
       BuildDateText() + ", " + GetLastCommitHash() + ", " +
       GetLastFrameworkCommitHash() + ", " + GetLastFrameworkVendorCommitHash();
  return s;
}

std::string Env::GetGoodbyeMessage() const {
  lang::Duration up(std::chrono::duration_cast<std::chrono::nanoseconds>(lang::Now() - kStartTime));
  std::string s = lang::Sprintf("[%s] %s, uptime: %s\n\n", uppercaseName_, GetVersion(), up);
  if (!IsDaemonMode) s += terminalFooter_;
  return s;
}

// ---- setup flags ----------------------------------------------------------------

void Env::EnableSetup(bool enable) {
  allowSetup_ = enable;
  // Enabling checks at once, and that calls GetDataDir, so it can already choose and create the
  // node directory.
  if (enable) CheckSetup();
}

void Env::CheckSetup() {
  if (!allowSetup_) return;
  // The presence of .setup_lock in the data directory marks setup as done. When setup is not
  // allowed, the early return leaves this flag at its last value, initially false.
  setupRequired_ = !util::FileExists(util::JoinPath(GetDataDir(), ".setup_lock"));
}

// ---- configuration ---------------------------------------------------------------

config::HTTPClientConfig Env::GetHTTPClientConfig(const std::string& name) const {
  auto cfg = GetSystemConfig();
  if (cfg) {
    auto it = cfg->HTTPClientConfig.find(name);
    // A configured entry is returned as it is; the built-in values below do not fill its gaps and
    // apply only to unknown names.
    if (it != cfg->HTTPClientConfig.end()) return it->second;
  }
  config::HTTPClientConfig c;
  c.ReadTimeout = "60s";
  c.WriteTimeout = "60s";
  c.ReadBufferSize = 102400;
  c.WriteBufferSize = 102400;
  c.MaxConnectionPerHost = 1000;
  return c;
}

std::pair<std::string, bool> Env::GetConfig(const std::string& key, const std::string& def) const {
  // At most two rounds. "path.data" is tried as path.data, PATH.DATA and path.data, then as
  // path_data, PATH_DATA and path_data. After the replacement no dot is left, so the next miss
  // returns the default with false. A variable set to an empty string still counts as found.
  std::string k = key;
  while (true) {
    for (const std::string& name : {k, lang::ToUpperASCII(k), lang::ToLowerASCII(k)}) {
      if (const char* v = std::getenv(name.c_str())) return {v, true};
    }
    if (k.find('.') == std::string::npos) return {def, false};
    std::replace(k.begin(), k.end(), '.', '_');
  }
}

// ---- health ----------------------------------------------------------------------

HealthType GetHealthType(std::string_view text) {
  // Matching is exact, so "Green" gives HealthUnknown. These words must stay in step with
  // ToString.
  if (text == "green") return HealthGreen;
  if (text == "yellow") return HealthYellow;
  if (text == "red") return HealthRed;
  if (text == "unavailable") return HealthUnavailable;
  return HealthUnknown;
}

std::string ToString(HealthType h) {
  switch (h) {
    case HealthGreen: return "green";
    case HealthYellow: return "yellow";
    case HealthRed: return "red";
    case HealthUnavailable: return "unavailable";
    // Covers HealthUnknown and also integers outside the enum.
    default: return "unknown";
  }
}

void ReportHealth(const std::string& service, HealthType h) {
  std::unique_lock lock(health().mu);
  // One entry per service; a newer report replaces the older one.
  health().services[service] = h;
}

HealthType GetOverallHealth() {
  std::shared_lock lock(health().mu);
  // Takes the highest value, so it depends on the enum rising with severity. Starting at green
  // means an empty registry is green and HealthUnknown (0) does not count: green, red and unknown
  // give red.
  HealthType out = HealthGreen;
  for (const auto& [_, h] : health().services) {
    if (h > out) out = h;
  }
  return out;
}

std::map<std::string, std::string> GetServicesHealth() {
  std::shared_lock lock(health().mu);
  std::map<std::string, std::string> out;
  for (const auto& [name, h] : health().services) out[name] = ToString(h);
  return out;
}

// ---- the loaded configuration ------------------------------------------------------

config::Config GetLoadedConfig() { return loaded()->tree; }

// Has three outcomes: true when the section was unpacked, false with the target untouched when the
// key is missing, and an error for a null tree or a failed lookup or unpack. Callers can thus keep
// their defaults on false.
lang::Result<bool> ParseConfigSectionTyped(const config::Config& tree, const std::string& key, void* target,
                                           const lang::TypeInfo& type) {
  if (!tree) return lang::Fail(lang::NewError("cfg is nil"));
  auto child = tree.Child(key, -1);
  if (!child) {
    if (lang::Is(child.error(), cfgtree::ReasonMissingField)) {
      LOG_DEBUGF("config key: %s not found", key);
      return false;
    }
    return lang::Fail(child.error());
  }
  LOG_TRACEF("found config key: %s ", key);
  if (lang::error err = cfgtree::UnpackTyped(child->tree(), target, type, config::Config::UnpackOptions({}))) {
    return lang::Fail(err);
  }
  return true;
}

config::Config GetModuleConfig(const std::string& name) {
  // Holding the snapshot keeps the iterator below valid even if a reload swaps the slot during the
  // lookup.
  auto l = loaded();
  auto it = l->modules.find(lang::ToLowerASCII(name));
  return it == l->modules.end() ? config::Config() : it->second;
}

config::Config GetPluginConfig(const std::string& name) {
  auto l = loaded();
  auto it = l->plugins.find(lang::ToLowerASCII(name));
  return it == l->plugins.end() ? config::Config() : it->second;
}

lang::Result<std::string> GetConfigAsJSON() {
  config::Config tree = GetLoadedConfig();
  lang::Map m;
  if (tree) {
    // NoResolve keeps references as written in the config, so the values they point to do not
    // reach the output. A null tree is no error and leaves the map empty.
    if (lang::error err = tree.Unpack(&m, {cfgtree::NoResolve})) return lang::Fail(err);
  }
  std::string out;
  // Masks a rebuilt value just before writing, so the loaded configuration keeps its real values.
  if (lang::error err = lang::json::Write(out, internal::MaskSecrets(lang::Value(std::move(m))))) {
    return lang::Fail(err);
  }
  return out;
}

namespace internal {

void SetLoadedConfig(config::Config tree, const config::SystemConfig& cfg) {
  // Everything is built aside and published by one store, so no reader can pair a new tree with
  // old entry maps. The maps come from cfg, not from the merged tree.
  auto next = std::make_shared<Loaded>();
  next->tree = std::move(tree);
  next->plugins = Entries(cfg.Plugins, "plugin");
  next->modules = Entries(cfg.Modules, "module");
  std::atomic_store(&loadedSlot(), std::shared_ptr<const Loaded>(std::move(next)));
}

// The first four words match anywhere in the lower-cased key, but "key" only at its end: "API_KEY"
// and "token_ttl" are masked, "key_file" is not.
bool IsSecretKey(std::string_view key) {
  std::string k = lang::ToLowerASCII(std::string(key));
  return k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
         k.find("secret") != std::string::npos || k.find("token") != std::string::npos || k.ends_with("key");
}

// Returns a new value and leaves its argument alone. Strings are checked by content for the secret
// separator, map entries by key name first, and lists item by item.
lang::Value MaskSecrets(const lang::Value& v) {
  if (v.IsString()) {
    // A secret resolved into the tree keeps its display part only.
    if (v.AsString().find(cfgtree::kSecretSeparator) != std::string::npos) {
      return lang::Value(cfgtree::DecodeSecretString(v.AsString()).first);
    }
    return v;
  }
  if (v.IsList()) {
    lang::List items;
    for (const lang::Value& item : v.AsList()) items.push_back(MaskSecrets(item));
    return lang::Value(std::move(items));
  }
  if (v.IsMapLike()) {
    lang::Map out;
    for (const auto& [k, item] : v.AsMap()) {
      // A credential name masks the whole entry, even a map or list, without descending into it.
      // Null stays null, so an unset secret can be told from a set one: password "x" is masked,
      // token null is not.
      out[k] = (IsSecretKey(k) && !item.IsNull()) ? lang::Value(std::string(cfgtree::kSecretMask)) : MaskSecrets(item);
    }
    return lang::Value(std::move(out));
  }
  return v;
}

}  // namespace internal

// The tags fix the JSON names separately from the C++ names, so a member can be renamed without
// changing the output, but its name in this list must follow.
DESCRIBE_RECORD(Version, NO_BASES,
  (VersionNumber, R"(json:"number,omitempty")"),
  (FrameworkBuildCommitHash, R"(json:"framework_hash,omitempty")"),
  (FrameworkVendorBuildCommitHash, R"(json:"vendor_hash,omitempty")"),
  (BuildCommitHash, R"(json:"build_hash,omitempty")"),
  (BuildDate, R"(json:"build_date,omitempty")"),
  (BuildNumber, R"(json:"build_number,omitempty")"));

DESCRIBE_RECORD(Application, NO_BASES,
  (Name, R"(json:"name,omitempty")"),
  (Version, R"(json:"version,omitempty")"),
  (Tagline, R"(json:"tagline,omitempty")"));

}  // namespace framework::core::env
