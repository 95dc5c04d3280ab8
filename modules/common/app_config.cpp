/*
 * Builds the settings tree from the file section and the key-value bucket, and publishes it
 * through one shared pointer that is replaced as a whole. AppConfig loads that pointer and builds
 * a tree when it is null. SetAppConfig writes the parts first and then rebuilds, so the new tree
 * is read back from the store and the file rather than taken from its argument. The save mutex
 * orders writers; readers do not take it.
 */
#include "modules/common/app_config.h"

#include <atomic>
#include <mutex>
#include <string>

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace modules::common {

namespace {

namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

// Read and replaced whole through the shared_ptr atomic functions: the
// standard library's std::atomic<std::shared_ptr> of this toolchain unlocks a
// load with relaxed order, which leaves the read unordered against the next
// store (ThreadSanitizer reports it); the functions take a lock instead.
std::shared_ptr<const core::Config>& Current() {
  static std::shared_ptr<const core::Config> tree;
  return tree;
}

std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

std::string AppVersion() {
  auto e = global::Env();
  return e ? e->GetVersion() : std::string();
}

bool ManagedMode() {
  auto e = global::Env();
  if (!e) return false;
  auto cfg = e->GetSystemConfig();
  return cfg && cfg->WebAppConfig.Security.Managed;
}

// The stored JSON under `key`; absent when missing or unreadable.
std::optional<std::string> Stored(std::string_view key) {
  auto value = kv::GetValue(kDefaultSettingBucket, key);
  if (!value || !*value) return std::nullopt;
  return **value;
}

// Replaces `part` by the stored record when the key is there and decodes.
template <class T>
void OverlayPart(std::string_view key, std::optional<T>& part) {
  std::optional<std::string> json = Stored(key);
  if (!json) return;
  // Decoding into a fresh record keeps `part` untouched on failure. On success the record replaces
  // the part whole, so the file's values for that part are not merged in. A stored "null" decodes
  // as well and gives a present part with default fields.
  T record{};
  if (lang::json::Decode(*json, record)) return;  // undecodable: the part stays
  part = std::move(record);
}

core::Config BuildTree() {
  auto fromFile = AppConfigFromFile();
  // A section that does not fit gives an empty tree without a server part; stored settings can
  // still fill it.
  core::Config tree = fromFile ? *fromFile : core::Config{};
  std::optional<std::string> server = Stored(kDefaultServerConfigKey);
  // The saved server part is the gate for the other four: without it they are ignored and the tree
  // is the file's alone.
  if (server) {
    core::ServerInfo stored;
    if (tree.ServerInfo) stored.Store = tree.ServerInfo->Store;
    if (!lang::json::Decode(*server, stored)) {
      // The number comes from the running application, so one kept in an older saved record does
      // not survive an upgrade.
      stored.Version.Number = AppVersion();
      tree.ServerInfo = std::move(stored);
    }
    OverlayPart(kDefaultAppSettingsKey, tree.AppSettings);
    OverlayPart(kDefaultSearchSettingsKey, tree.SearchSettings);
    OverlayPart(kDefaultModelKey, tree.DefaultModel);
    OverlayPart(kDefaultDocumentProcessingKey, tree.DocumentProcessing);
    // The stored server part may have replaced the file's in `tree` by now, so the file's values
    // come from a new read.
    auto again = AppConfigFromFile();
    if (again && again->ServerInfo && tree.ServerInfo) {
      const core::ServerInfo& file = *again->ServerInfo;
      core::ServerInfo& out = *tree.ServerInfo;
      if (ManagedMode()) {
        out.Managed = true;
        out.AuthProvider = file.AuthProvider;
        out.Provider = file.Provider;
        out.Endpoint = file.Endpoint;
        out.Public = file.Public;
        out.Version = file.Version;
      }
      out.EncodeIconToBase64 = file.EncodeIconToBase64;
      out.Store = file.Store;
    }
  }
  // Has to run last: the endpoint may have come from the file or the store, and the rule needs the
  // final one.
  if (tree.ServerInfo) tree.ServerInfo->AuthProvider.SSO.URL = LoginPageURL(*tree.ServerInfo);
  return tree;
}

std::shared_ptr<const core::Config> Reload() {
  auto tree = std::make_shared<const core::Config>(BuildTree());
  std::atomic_store(&Current(), tree);
  return tree;
}

template <class T>
std::string PartJSON(const std::optional<T>& part) {
  if (!part) return "null";
  auto json = lang::json::Encode(*part);
  if (!json) throw lang::Panic(json.error());
  return *json;
}

}  // namespace

lang::Result<core::Config> AppConfigFromFile() {
  core::Config tree;
  // Set before parsing, so these values remain when the section is missing or does not mention
  // them.
  tree.ServerInfo.emplace();
  tree.ServerInfo->Version.Number = AppVersion();
  tree.ServerInfo->Updated = lang::Now();
  auto present = env::ParseConfig("ruvo", &tree);
  if (!present) return lang::Fail(lang::NewError("invalid config"));
  return tree;
}

std::string LoginPageURL(const core::ServerInfo& server) {
  const std::string& url = server.AuthProvider.SSO.URL;
  std::string_view endpoint = server.Endpoint;
  // The comparison uses the endpoint as written; trailing slashes are dropped only for building
  // the default. An empty endpoint is a prefix of any URL, so a URL not starting with "/" is then
  // kept, while an empty URL gives "/#/login".
  if (!url.empty() && url[0] != '/' && url.starts_with(endpoint)) return url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/#/login";
}

std::shared_ptr<const core::Config> AppConfig() {
  std::shared_ptr<const core::Config> tree = std::atomic_load(&Current());
  if (!tree) tree = Reload();
  if (!tree) throw lang::Panic("invalid ruvo config");
  return tree;
}

void SetAppConfig(const core::Config& config) {
  std::lock_guard lock(SaveMutex());
  // All five parts are encoded before the first write, so a part that fails to encode throws with
  // the store unchanged.
  const std::pair<std::string_view, std::string> parts[] = {
      {kDefaultServerConfigKey, PartJSON(config.ServerInfo)},
      {kDefaultAppSettingsKey, PartJSON(config.AppSettings)},
      {kDefaultSearchSettingsKey, PartJSON(config.SearchSettings)},
      {kDefaultModelKey, PartJSON(config.DefaultModel)},
      {kDefaultDocumentProcessingKey, PartJSON(config.DocumentProcessing)},
  };
  for (const auto& [key, json] : parts) {
    if (lang::error err = kv::AddValue(kDefaultSettingBucket, key, json)) throw lang::Panic(err);
  }
  // Still under the lock: otherwise a slower rebuild from an earlier save could replace the tree
  // of a later one.
  Reload();
}

namespace internal {
void ResetAppConfigForTest() { std::atomic_store(&Current(), std::shared_ptr<const core::Config>()); }
}  // namespace internal

}  // namespace modules::common
