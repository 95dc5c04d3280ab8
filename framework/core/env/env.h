// File: env.h
// Env: the one process environment — the program's names and build stamps,
// the main configuration file and the SystemConfig loaded from it, the debug,
// daemon and service-control flags, the per-node data and log directories,
// the first-run setup flags and the run state. Around it the package keeps
// the process start time, the loaded configuration tree, the module and
// plugin entries, and a registry of service health.
//
//   auto e = env::NewEnv("ruvo", "search gateway", "1.0.0", "1", commit, date, "", "");
//   e->SetConfigFile("ruvo.yml");
//   if (lang::error err = e->InitPaths(e->GetConfigFile())) ...
//   global::RegisterEnv(e);
//   e->Init();
//
// Threads: creation, InitPaths, the first directory call and Init run on the
// start-up thread. Full loads (Init, RefreshConfig) take the load lock; the
// SystemConfig, the loaded tree and the entry maps are replaced as a whole
// (shared pointers, atomically swapped), so readers see the old or the new
// one. The run state and the health registry may be used from any thread.
// "Fatal errors" are thrown as lang::Panic carrying the error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::env {

namespace lang = framework::core::lang;

// The build record of GetVersionInfo.
struct Version {
  std::string VersionNumber;
  std::string FrameworkBuildCommitHash;
  std::string FrameworkVendorBuildCommitHash;
  std::string BuildCommitHash;
  std::string BuildDate;
  std::string BuildNumber;
};
DECLARE_RECORD(Version);

struct Application {
  std::string Name;
  std::optional<env::Version> Version;
  std::string Tagline;
};
DECLARE_RECORD(Application);

enum HealthType : int {
  HealthUnknown = 0,
  HealthGreen = 1,
  HealthYellow = 2,
  HealthRed = 3,
  HealthUnavailable = 4,
};
// "green" 1, "yellow" 2, "red" 3, "unavailable" 4, anything else 0.
HealthType GetHealthType(std::string_view text);
std::string ToString(HealthType h);

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // ---- loading ----
  // First, light load of the main file over the built-in defaults.
  lang::error InitPaths(const std::string& configFile);
  // Full load (fatal on error when configs.panic_on_config_error) and the
  // watchers, once. Returns this environment.
  Env& Init();
  // A full load of the current configuration file again.
  lang::error RefreshConfig();
  const std::string& GetConfigFile() const { return configFile_; }
  Env& SetConfigFile(std::string path);

  // ---- the current SystemConfig (replaced as a whole by each full load) ----
  std::shared_ptr<config::SystemConfig> GetSystemConfig() const { return std::atomic_load(&systemConfig_); }
  void SetSystemConfig(std::shared_ptr<config::SystemConfig> cfg) { std::atomic_store(&systemConfig_, std::move(cfg)); }

  // ---- directories and identity ----
  std::string GetDataDir();
  std::string GetLogDir();
  std::string GetConfigDir() const;
  std::string GetPluginDir();
  // node.id; throws lang::Panic "invalid instance" when empty.
  std::string GetInstanceID() const;

  // ---- names and build information ----
  const std::string& GetAppName() const { return name_; }
  const std::string& GetAppCapitalName() const { return uppercaseName_; }
  const std::string& GetAppLowercaseName() const { return lowercaseName_; }
  const std::string& GetAppDesc() const { return desc_; }
  std::string GetVersion() const;
  std::string GetBuildNumber() const;
  // The build date parsed as RFC 3339; lang::Time{} when it does not parse
  // (the welcome message then prints Go's zero time, year 0001).
  lang::Time GetBuildDate() const;
  // The build date as "2006-01-02 15:04:05", or Go's zero time
  // ("0001-01-01 00:00:00") when it does not parse.
  std::string BuildDateText() const;
  std::string GetLastCommitHash() const;
  std::string GetLastFrameworkCommitHash() const;
  std::string GetLastFrameworkVendorCommitHash() const;
  // Replaces the framework's build commits (a program built in the
  // framework's own repository has one commit for all three).
  void SetFrameworkCommits(std::string framework, std::string vendor);
  Version GetVersionInfo() const;
  Application GetApplicationInfo() const;
  std::string GetWelcomeMessage() const;
  std::string GetGoodbyeMessage() const;

  // ---- setup flags ----
  void EnableSetup(bool enable);
  void CheckSetup();
  bool SetupRequired() const { return setupRequired_; }

  // ---- run state: 0 running, 1 stopping, 2 stopped ----
  void UpdateState(int32_t state) { state_.exchange(state); }
  int32_t GetState() const { return state_.load(); }

  // ---- configuration ----
  // A copy of the http_client entry, or of the built-in client settings.
  config::HTTPClientConfig GetHTTPClientConfig(const std::string& name) const;
  // Environment-variable lookup (key, upper case, lower case; then with
  // "." replaced by "_").
  std::pair<std::string, bool> GetConfig(const std::string& key, const std::string& def) const;

  // Flags set by the application.
  std::atomic<bool> IsDebug{false};
  bool IsDaemonMode = false;
  bool ISServiceMode = false;
  std::string LoggingLevel;
  bool IgnoreOnConfigMissing = false;

 private:
  friend std::shared_ptr<Env> NewEnv(std::string, std::string, std::string, std::string, std::string, std::string,
                                     std::string, std::string);
  friend std::shared_ptr<Env> EmptyEnv();

  lang::error loadEnvFromConfigFile(const std::string& path);
  std::pair<std::string, std::string> findWorkingDir(config::SystemConfig& cfg) const;
  std::pair<std::string, std::string> getNodeWorkingDir(config::SystemConfig& cfg, const std::string& id) const;

  std::string name_, uppercaseName_, lowercaseName_, desc_, version_;
  std::string frameworkCommit_, frameworkVendorCommit_, commit_, buildDate_, buildNumber_;
  std::string configFile_, terminalHeader_, terminalFooter_;
  std::shared_ptr<config::SystemConfig> systemConfig_;
  bool init_ = false;
  std::mutex dirMu_;
  std::string workingDataDir_, workingLogDir_, pluginDir_;
  bool allowSetup_ = false, setupRequired_ = false;
  std::atomic<int32_t> state_{0};
};

using EnvPtr = std::shared_ptr<Env>;

EnvPtr NewEnv(std::string name, std::string desc, std::string version, std::string buildNumber,
              std::string commit, std::string buildDate, std::string terminalHeader, std::string terminalFooter);
// No names; the defaults with data and logs in the temporary directory, no
// log file, level "info", configuration errors not fatal.
EnvPtr EmptyEnv();

// A fresh copy of the built-in defaults.
config::SystemConfig GetDefaultSystemConfig();
lang::Time GetStartTime();

// ---- health ----
void ReportHealth(const std::string& service, HealthType health);
HealthType GetOverallHealth();
std::map<std::string, std::string> GetServicesHealth();

// ---- the loaded configuration ----
// ParseConfigSection on the loaded tree.
lang::Result<bool> ParseConfigSectionTyped(const config::Config& tree, const std::string& key, void* target,
                                           const lang::TypeInfo& type);
template <class T>
lang::Result<bool> ParseConfigSection(const config::Config& tree, const std::string& key, T* target) {
  return ParseConfigSectionTyped(tree, key, target, lang::TypeOf<T>());
}
config::Config GetLoadedConfig();
template <class T>
lang::Result<bool> ParseConfig(const std::string& key, T* target) {
  return ParseConfigSection(GetLoadedConfig(), key, target);
}
// The `modules` / `plugins` entry named `name` in lower case; null when none.
config::Config GetModuleConfig(const std::string& name);
config::Config GetPluginConfig(const std::string& name);
// The loaded tree as JSON with references as written and every SecretString
// and every key named like a password, secret, key or token masked.
lang::Result<std::string> GetConfigAsJSON();

namespace internal {
// Installs a loaded tree and rebuilds the entry maps from `cfg` (what a full
// load does at its end; tests use it directly).
void SetLoadedConfig(config::Config tree, const config::SystemConfig& cfg);
// Whether a key names a credential (password, secret, key, token).
bool IsSecretKey(std::string_view key);
// The value with credential-named entries masked, recursively.
lang::Value MaskSecrets(const lang::Value& v);
}  // namespace internal

}  // namespace framework::core::env
