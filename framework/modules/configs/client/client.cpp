/*
 * Registers a managed node with its configuration manager and keeps its files and secrets in step
 * with it. Registration and sync both post JSON through Submit, which tries the configured servers
 * in order. A sync pass lists the local files, sends them with their hash, and applies the answer
 * to the key store and the configuration directory. ListenConfigChanges runs the first pass itself
 * and then leaves the rest to a background or scheduled job. One shared state holds the HTTP
 * client and the request record, each under its own mutex.
 */
#include "framework/modules/configs/client/client.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/host/host.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/task.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/files.h"
#include "framework/core/util/network.h"
#include "framework/core/util/url.h"
#include "framework/modules/configs/common/common.h"
#include "framework/modules/configs/config/config.h"

namespace framework::modules::configs::client {

namespace {

namespace fs = std::filesystem;
namespace common = framework::modules::configs::common;
namespace configfiles = framework::modules::configs::config;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace host = framework::core::host;
namespace httpclient = framework::core::api::httpclient;
namespace keystore = framework::core::keystore;
namespace kv = framework::core::kv;
namespace task = framework::core::task;
namespace util = framework::core::util;
namespace cert = framework::core::util::cert;

constexpr const char* kRegisteredBucket = "instance_registered";
// Set to true in the global registry on both successful ways out of ConnectToManager: an earlier
// registration and a new one.
constexpr const char* kManagedSuccessKey = "CONFIG_MANAGED_SUCCESS";

// The state of the sync: its client (replaced once by ListenConfigChanges),
// its request record, and whether it has started.
struct SyncState {
  // Guards `client` alone. A pass takes it inside CurrentClient while already holding `passMu`, so
  // code that holds `mu` must not go on to wait for `passMu`.
  std::mutex mu;
  std::shared_ptr<httpclient::HTTPClient> client;
  std::atomic<bool> started{false};
  std::mutex passMu;  // passes never overlap
  // Guarded by `passMu`. Its `Client` is filled once when the sync starts, while `Configs` and
  // `Hash` are renewed by each pass.
  common::ConfigSyncRequest request;
};

SyncState& State() {
  // Allocated once and never deleted, so a job still running while the process exits does not find
  // the mutexes destroyed.
  static SyncState* s = new SyncState();
  return *s;
}

std::shared_ptr<framework::core::config::SystemConfig> SystemConfig() {
  return global::Env()->GetSystemConfig();
}

bool Debug() { return global::Env()->IsDebug.load(); }

std::string Base64(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The client of the registration: the framework's default client settings.
std::shared_ptr<httpclient::HTTPClient> CurrentClient() {
  SyncState& s = State();
  std::lock_guard lock(s.mu);
  // Filled on first use, so registration works before the sync has installed its own client. If
  // creation fails the pointer stays null and the next call tries again.
  if (!s.client) {
    framework::core::config::HTTPClientConfig cfg = global::Env()->GetHTTPClientConfig("default");
    lang::Result<std::shared_ptr<httpclient::HTTPClient>> c = httpclient::NewHTTPClient(&cfg);
    if (c) s.client = *c;
  }
  // The caller gets its own reference, so a request under way keeps its client when
  // ListenConfigChanges replaces the shared one.
  return s.client;
}

// Plain http carries the files and secrets in the clear; allowed for a
// manager on this machine, else said once.
void WarnPlainHTTPOnce(const std::vector<std::string>& servers) {
  static std::once_flag once;
  // Registration and sync both call this. The flag is spent by the first call even when no server
  // qualifies, and that one call names each server that does.
  std::call_once(once, [&] {
    for (const std::string& server : servers) {
      if (internal::TravelsInClear(server)) {
        LOG_WARNF("config manager [%v] uses plain http, configs and secrets travel unencrypted", server);
      }
    }
  });
}

// Has three outcomes: a response with a null error, an error without a response, or neither when
// no server had a usable address. Callers must test both fields.
struct Submitted {
  std::string server;
  std::optional<httpclient::Response> response;
  lang::error err;
};

// Posts the body to the first server that answers, whatever its status.
Submitted Submit(const std::string& path, const std::string& body) {
  std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
  const framework::core::config::BasicAuth& auth = cfg->Configs.ManagerConfig.BasicAuth;
  std::shared_ptr<httpclient::HTTPClient> client = CurrentClient();
  Submitted out;
  if (!client) {
    out.err = errors::New("no http client for the config manager");
    return out;
  }
  for (const std::string& server : cfg->Configs.Servers) {
    lang::Result<util::URL> base = util::ParseURL(server);
    // An address that does not parse or has no host is passed over without setting an error, so a
    // list of only such addresses ends with no error and no response.
    if (!base || base->Host.empty()) continue;
    httpclient::Request req;
    req.Method = "POST";
    req.URL = base->JoinPath(path).String();
    req.Header.emplace_back("Content-Type", "application/json");
    const std::string password = auth.Password.Get();
    // Credentials are sent only when both parts are set; otherwise the request goes out without an
    // Authorization header.
    if (!auth.Username.empty() && !password.empty()) {
      req.Header.emplace_back("Authorization", "Basic " + Base64(auth.Username + ":" + password));
    }
    req.Body = body;
    lang::Result<httpclient::Response> res = client->Do(lang::Background(), req);
    if (!res) {
      // Kept in case no later server answers, so the caller sees the last transport error. With
      // two servers, a failure of the first is cleared once the second replies.
      out.err = res.error();
      continue;
    }
    out.server = server;
    out.response = std::move(*res);
    out.err = nullptr;
    return out;
  }
  return out;
}

host::Instance InstanceInfo() {
  host::Instance instance;
  host::GetInstanceInfo(instance);
  return instance;
}

std::string NowText() { return lang::FormatTime(lang::Now(), lang::kRFC3339Nano); }

// The response as logged: key-store values masked.
std::string MaskedResponse(common::ConfigSyncResponse res) {
  if (res.Secrets) {
    // The parameter is a copy of the response but shares its secrets by pointer. Masking them in
    // place would make the caller store "******" in the key store.
    auto masked = std::make_shared<common::Secrets>(*res.Secrets);
    for (auto& [key, value] : masked->Keystore) value.Value = "******";
    res.Secrets = masked;
  }
  lang::Result<std::string> text = lang::json::Encode(res);
  return text ? *text : "";
}

// A key that cannot be saved is logged and the loop moves on. The key store is fetched and saved
// for each key, so one failure does not hold back the others, and the caller is not told of it.
void SaveSecrets(const common::Secrets& secrets) {
  for (const auto& [key, value] : secrets.Keystore) {
    if (value.Type != "plaintext") continue;
    LOG_DEBUG("save keystore:", key);
    lang::Result<std::shared_ptr<keystore::Keystore>> ks = keystore::GetWriteableKeystore();
    if (!ks) {
      LOG_ERROR("error on save keystore:", key, ",", ks.error());
      continue;
    }
    (*ks)->Store(key, value.Value);
    if (lang::error err = (*ks)->Save()) LOG_ERROR("error on save keystore:", key, ",", err);
  }
}

// Applies secrets first, then deletions, then created and updated files. The first file that fails
// ends the work with its error, and steps already done are not undone. The next pass lists the
// files afresh, so the manager is sent whatever state was reached.
lang::error ApplyChanges(const common::ConfigSyncResponse& res) {
  if (res.Secrets) SaveSecrets(*res.Secrets);
  for (const auto& [key, file] : res.Configs.DeletedConfigs) {
    // The local record decides nothing here: the flag comes with the manager's entry, and an entry
    // without it is skipped, not treated as an error.
    if (!file.Managed) {
      LOG_DEBUGF("config [%s] is not managed by config manager, skip deleting", file.Name);
      continue;
    }
    if (lang::error err = configfiles::DeleteConfig(file.Name)) {
      LOG_ERRORF("error on delete config [%s]: %v", file.Name, err);
      return err;
    }
  }
  for (const auto* files : {&res.Configs.CreatedConfigs, &res.Configs.UpdatedConfigs}) {
    for (const auto& [key, file] : *files) {
      if (lang::error err = configfiles::SaveConfig(file.Name, file)) return err;
    }
  }
  std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
  // Runs last, once the deletions and saves have succeeded, so backups present by then are counted
  // too. A failed step above returns before any pruning.
  return internal::PruneBackups(cfg->PathConfig.Config, cfg->Configs.MaxBackupFiles);
}

void RunPass() {
  SyncState& s = State();
  // Held for the whole pass, including the network call, so a slow manager delays the next pass
  // instead of letting two write files at once.
  std::lock_guard pass(s.passMu);
  if (Debug()) LOG_TRACE("fetch configs from manger");
  s.request.Configs = configfiles::GetConfigs(false, false);
  lang::Result<std::string> list = lang::json::Encode(s.request.Configs);
  if (!list) throw lang::Panic(list.error());
  // Covers the encoded file list only, not the whole request, so it does not depend on the client
  // record or on its own earlier value.
  s.request.Hash = cert::MD5digest(*list);
  lang::Result<std::string> body = lang::json::Encode(s.request);
  if (!body) throw lang::Panic(body.error());
  if (Debug()) LOG_DEBUG("config sync request: ", *body);

  Submitted sent = Submit("/configs/_sync", *body);
  if (sent.err) {
    LOG_ERROR("failed to submit request to config manager,", sent.err);
    return;
  }
  // No server had a usable address. Nothing is logged and the pass ends without touching any file.
  if (!sent.response) return;

  common::ConfigSyncResponse res;
  if (lang::error err = lang::json::Decode(sent.response->Body, res)) throw lang::Panic(err);
  if (Debug()) LOG_DEBUG("config sync response: ", MaskedResponse(res));
  // Without a change the pass stops here, so neither files, secrets nor backups are touched.
  if (!res.Changed) return;
  if (lang::error err = ApplyChanges(res)) throw lang::Panic(err);
}

}  // namespace

// Returns null at once when the node is not managed. A transport failure or an empty server list
// is returned as an error. An answer that is neither 200 nor "exists" returns null but records
// nothing, so a later call registers again.
lang::error ConnectToManager() {
  std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
  if (!cfg->Configs.Managed) return nullptr;
  WarnPlainHTTPOnce(cfg->Configs.Servers);
  const std::string id = global::Env()->GetInstanceID();
  if (!cfg->Configs.AlwaysRegisterAfterRestart) {
    lang::Result<kv::OptionalBytes> earlier = kv::GetValue(kRegisteredBucket, id);
    // Needs both a successful read and a stored value. If the store cannot be read, the node
    // registers again.
    if (earlier && *earlier) {
      LOG_INFO("already registered to config manager");
      global::Register(kManagedSuccessKey, lang::Value(true));
      return nullptr;
    }
  }
  LOG_INFO("register new instance to config manager");
  if (cfg->Configs.Servers.empty()) return errors::New("no config manager was found");

  lang::Result<std::string> body = lang::json::Encode(InstanceInfo());
  if (!body) return body.error();
  Submitted sent = Submit("/instance/_register", *body);
  if (sent.err || !sent.response) {
    lang::error err = sent.err ? sent.err : errors::New("no config manager answered");
    LOG_ERROR("failed to register to config manager,", err, ",", sent.server);
    return err;
  }
  // A manager that already knows the node says so in a client error; a
  // server error page that happens to hold the word does not count.
  const int status = sent.response->StatusCode;
  // A 409 whose body says the instance exists counts as registered; a 500 with the same text does
  // not, and neither does a 404 without the word.
  const bool exists = status >= 400 && status < 500 && sent.response->Body.find("exists") != std::string::npos;
  if (status != 200 && !exists) return nullptr;
  LOG_INFOF("success register to config manager: %v", sent.server);
  // Only the presence of the entry is tested on the next start, not the time it holds. It is
  // written before the registry key, so a failed write leaves the key unset.
  if (lang::error err = kv::AddValue(kRegisteredBucket, id, NowText())) return err;
  global::Register(kManagedSuccessKey, lang::Value(true));
  return nullptr;
}

lang::error ListenConfigChanges() {
  SyncState& s = State();
  // The exchange is atomic, so of several concurrent calls just one goes on. The flag is set
  // before the managed check, so the first call uses it up either way.
  if (s.started.exchange(true)) return nullptr;
  {
    std::shared_ptr<framework::core::config::SystemConfig> cfg = SystemConfig();
    if (!cfg->Configs.Managed) return nullptr;
    WarnPlainHTTPOnce(cfg->Configs.Servers);
    framework::core::config::HTTPClientConfig clientCfg = global::Env()->GetHTTPClientConfig("configs");
    lang::Result<std::shared_ptr<httpclient::HTTPClient>> c = httpclient::NewHTTPClient(&clientCfg);
    if (!c) throw lang::Panic(c.error());
    {
      // Replaces the client registration may have created from the "default" settings. From here
      // on every request uses the "configs" settings.
      std::lock_guard lock(s.mu);
      s.client = *c;
    }
    {
      // The block ends before SyncPass is called, because the pass locks the same mutex and
      // std::mutex must not be locked twice by one thread.
      std::lock_guard pass(s.passMu);
      s.request = common::ConfigSyncRequest();
      s.request.Client = InstanceInfo();
    }
    // Runs on the caller's thread before a job is registered, so the manager's changes have been
    // tried once when this function returns.
    internal::SyncPass();

    if (cfg->Configs.ScheduledTask) {
      LOG_DEBUG("register schedule task for checking configs changes");
      task::ScheduleTask t;
      t.Description = "sync configs from manager";
      t.Type = "interval";
      // The scheduler gets the interval as its raw text, while the background job below gets a
      // parsed duration with a fallback.
      t.Interval = cfg->Configs.Interval;
      t.Task = [](const lang::Context&) { internal::SyncPass(); };
      task::RegisterScheduleTask(t);
    } else {
      LOG_DEBUG("register background task for checking configs changes");
      global::BackgroundTask job;
      job.Tag = "checking configs changes";
      job.Func = [] { internal::SyncPass(); };
      job.Interval = internal::SyncInterval(cfg->Configs.Interval);
      global::RegisterBackgroundCallback(job);
    }
  }
  return nullptr;
}

namespace internal {

bool TravelsInClear(const std::string& server) {
  lang::Result<util::URL> u = util::ParseURL(server);
  return u && u->Scheme == "http" && !util::IsLoopbackAddress(u->Hostname());
}

// "10s" gives ten seconds, while an empty or malformed text gives the 30 second fallback instead
// of an error.
lang::Duration SyncInterval(const std::string& text) {
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d ? *d : lang::Duration::Seconds(30);
}

// Turns the panics RunPass throws for bad JSON or a failed change into a log line, so neither the
// job nor the first call in ListenConfigChanges is ended by them.
void SyncPass() {
  // A failed pass is logged; the next one tries again.
  lang::RunGuarded(RunPass, [](const lang::Panic& p) { LOG_ERROR("error on sync configs from manager,", p.Text()); });
}

lang::error PruneBackups(const std::string& dir, int keep) {
  struct Backup {
    std::string path;
    int64_t mtime;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return nullptr;  // no directory, nothing to prune
  // The paths are gathered first and deleted later, so the directory tree does not change under
  // the iterator.
  for (const fs::directory_entry& entry : it) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".bak")) continue;
    struct stat st{};
    // lstat reads a symbolic link's own time, not its target's. A file that has vanished since it
    // was listed is left out of the count.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. The cast
    // comes first so that the product is computed in 64 bits.
    backups.push_back({path, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  // A negative `keep` turns pruning off. It must be tested before the cast, since size_t(-1) is
  // the largest value and would wrap the sum in the loop below.
  if (keep < 0 || backups.size() <= size_t(keep)) return nullptr;
  // Oldest first; the backup names carry their time, which breaks ties.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return std::tie(a.mtime, a.path) < std::tie(b.mtime, b.path); });
  // With five backups and `keep` 3, i = 0 and i = 1 are deleted, and 2 + 3 < 5 ends the loop. With
  // `keep` 0 all of them go. A failed deletion stops the pruning and is returned.
  for (size_t i = 0; i + size_t(keep) < backups.size(); i++) {
    LOG_DEBUG("delete config file: ", backups[i].path);
    if (lang::error err = util::FileDelete(backups[i].path)) return err;
  }
  return nullptr;
}

void ResetForTest() {
  SyncState& s = State();
  // Takes both mutexes together without risk of deadlock against a pass, which locks `passMu` and
  // then `mu`. It waits for a running pass to finish.
  std::scoped_lock lock(s.mu, s.passMu);
  s.client.reset();
  s.started = false;
  s.request = common::ConfigSyncRequest();
}

}  // namespace internal

}  // namespace framework::modules::configs::client
