/*
 * Keeps what the process knows about its search clusters in four keyed tables, each behind its own
 * lock, plus one list of change listeners. Registration compares the incoming configuration with
 * the stored one and, on a difference, replaces client and configuration; metadata follows at once
 * for a known cluster, or on first demand through GetOrInitMetadata. New metadata passes through
 * SetMetadata, which stores it before telling the listeners. Host records are shared between
 * clusters and created after a connection test. Callbacks and connection tests run with no lock
 * held.
 */
#include "framework/core/elastic/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::elastic {
namespace {

// One registry: entries by text key under its own reader-writer lock.
template <class V>
class Registry {
 public:
  // Copies the value out under the shared lock, so a shared pointer keeps its object alive even if
  // another thread replaces the entry right after. An unknown key gives V(), which is null for the
  // pointer types stored here.
  V Find(const std::string& key) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? V() : it->second;
  }
  // Stores the value and gives the one it replaced.
  V Store(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    V& slot = entries_[key];
    // A new key starts with a null slot, so the swap hands back null and SetMetadata can tell
    // "create" from "update". The old value leaves through the return, so its destructor cannot
    // run while the lock is held.
    std::swap(slot, value);
    return value;
  }
  // Stores the value unless the key has one; gives what is stored.
  V StoreIfAbsent(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    // An existing entry wins and the offered value is dropped, so threads racing on one key all
    // receive the same object.
    return entries_.try_emplace(key, std::move(value)).first->second;
  }
  // Calls fn on a snapshot, so fn may use the registry.
  void Walk(const std::function<bool(const std::string&, const V&)>& fn) {
    std::vector<std::pair<std::string, V>> snapshot;
    {
      // The lock covers only the copying. Held during fn, it would deadlock as soon as fn stored
      // into the same registry. Entries stored after this point are not visited.
      std::shared_lock lock(mu_);
      snapshot.assign(entries_.begin(), entries_.end());
    }
    for (const auto& [key, value] : snapshot) {
      if (!fn(key, value)) return;
    }
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, V> entries_;
};

// Each registry lives for the whole process (never destroyed: threads may
// still look clusters up while the process exits).
Registry<std::shared_ptr<ElasticsearchConfig>>& Configs() {
  static auto* r = new Registry<std::shared_ptr<ElasticsearchConfig>>;
  return *r;
}
Registry<std::shared_ptr<API>>& Clients() {
  static auto* r = new Registry<std::shared_ptr<API>>;
  return *r;
}
Registry<std::shared_ptr<ElasticsearchMetadata>>& Metadata() {
  static auto* r = new Registry<std::shared_ptr<ElasticsearchMetadata>>;
  return *r;
}
Registry<std::shared_ptr<NodeAvailable>>& Hosts() {
  static auto* r = new Registry<std::shared_ptr<NodeAvailable>>;
  return *r;
}

struct Listeners {
  std::mutex mu;
  std::vector<MetadataChangeEvent> list;
};
Listeners& TheListeners() {
  static auto* l = new Listeners;
  return *l;
}

// Shared by RegisterInstance and GetOrInitMetadata, so both raise the same text.
[[noreturn]] void RaiseNoIdentifier(const ElasticsearchConfig& cfg) {
  throw lang::Panic(errors::Errorf("invalid elasticsearch config, id and name is not set, %v", cfg));
}

// Equal JSON forms and equal secrets: a rotated password or token is a change
// although JSON shows only the secrets' display parts.
bool SameConfig(const ElasticsearchConfig& a, const ElasticsearchConfig& b) {
  auto secrets = [](const ElasticsearchConfig& c) {
    return std::vector<std::string>{c.Token.Text(), c.BasicAuth ? c.BasicAuth->Password.Text() : "",
                                    c.AgentBasicAuth ? c.AgentBasicAuth->Password.Text() : ""};
  };
  if (secrets(a) != secrets(b)) return false;
  auto ja = lang::json::Encode(a);
  auto jb = lang::json::Encode(b);
  // If either side cannot be encoded the answer is false, so the configuration counts as changed
  // and is registered again.
  return ja && jb && *ja == *jb;
}

}  // namespace

// ---- registration ------------------------------------------------------------------------

void RegisterInstance(ElasticsearchConfig cfg, std::shared_ptr<API> client) {
  auto copy = std::make_shared<ElasticsearchConfig>(std::move(cfg));
  // The identifier is filled in before the comparison below. With only the name "prod" given
  // twice, the stored object already has ID "prod", and the second copy must have it too in order
  // to compare equal.
  if (copy->ID.empty()) {
    if (copy->Name.empty()) RaiseNoIdentifier(*copy);
    copy->ID = copy->Name;
  }
  // Must be read before the stores below: it decides both whether to skip and whether metadata is
  // made.
  std::shared_ptr<ElasticsearchConfig> registered = Configs().Find(copy->ID);
  if (registered && SameConfig(*copy, *registered)) {
    LOG_TRACE("cfg no change, skip init, ", *registered);
    return;
  }
  // The client goes in before the configuration, so a thread that finds a newly registered
  // configuration also finds a client for it. UpdateConfig stores a further copy, so the metadata
  // made from copy does not share the registered object.
  UpdateClient(*copy, std::move(client));
  UpdateConfig(*copy);
  if (registered) InitMetadata(copy, true);
}

void UpdateConfig(ElasticsearchConfig cfg) {
  // The key is copied out first, because moving cfg into the new object also moves its ID away.
  std::string id = cfg.ID;
  Configs().Store(id, std::make_shared<ElasticsearchConfig>(std::move(cfg)));
}

void UpdateClient(const ElasticsearchConfig& cfg, std::shared_ptr<API> client) {
  Clients().Store(cfg.ID, std::move(client));
}

// The order matters: cache and initial state are set before SetMetadata publishes the object, so
// look-ups and listeners never meet it half prepared.
std::shared_ptr<ElasticsearchMetadata> InitMetadata(std::shared_ptr<ElasticsearchConfig> cfg, bool available) {
  auto metadata = std::make_shared<ElasticsearchMetadata>(cfg);
  if (cfg->MetadataCacheEnabled) metadata->EnableCache();
  metadata->Init(available);
  SetMetadata(cfg->ID, metadata);
  return metadata;
}

void SetMetadata(const std::string& id, std::shared_ptr<ElasticsearchMetadata> metadata) {
  std::shared_ptr<ElasticsearchMetadata> old = Metadata().Store(id, metadata);
  const EventAction action(old ? kEventActionUpdate : kEventActionCreate);
  std::vector<MetadataChangeEvent> listeners;
  {
    // Listeners are copied and then called without the mutex, so one of them may register another
    // without deadlock. The newcomer hears only later changes.
    std::lock_guard lock(TheListeners().mu);
    listeners = TheListeners().list;
  }
  for (const MetadataChangeEvent& listener : listeners) listener(metadata, old, action);
}

void RegisterMetadataChangeEvent(MetadataChangeEvent listener) {
  if (!listener) return;
  std::lock_guard lock(TheListeners().mu);
  TheListeners().list.push_back(std::move(listener));
}

// ---- look-ups --------------------------------------------------------------------------------

std::shared_ptr<ElasticsearchConfig> GetConfig(const std::string& id) {
  std::shared_ptr<ElasticsearchConfig> cfg = GetConfigNoPanic(id);
  if (!cfg) throw lang::Panic(errors::Errorf("elasticsearch config [%v] was not found", id));
  return cfg;
}

// Only an unknown identifier is answered quietly; an empty one still throws, also for GetConfig,
// which relies on this check.
std::shared_ptr<ElasticsearchConfig> GetConfigNoPanic(const std::string& id) {
  if (id.empty()) throw lang::Panic(errors::New("elasticsearch config undefined"));
  return Configs().Find(id);
}

std::shared_ptr<API> GetClient(const std::string& id) {
  if (id.empty()) throw lang::Panic(errors::New("elasticsearch id is nil"));
  std::shared_ptr<API> client = Clients().Find(id);
  if (!client) throw lang::Panic(errors::Errorf("elasticsearch client [%v] was not found", id));
  return client;
}

std::shared_ptr<ElasticsearchMetadata> GetMetadata(const std::string& id) {
  if (id.empty()) throw lang::Panic(errors::New("elasticsearch id is nil"));
  std::shared_ptr<ElasticsearchMetadata> metadata = Metadata().Find(id);
  if (!metadata) LOG_DEBUGF("elasticsearch metadata [%v] was not found", id);
  return metadata;
}

std::shared_ptr<ElasticsearchMetadata> GetOrInitMetadata(const std::shared_ptr<ElasticsearchConfig>& cfg) {
  if (!cfg) throw lang::Panic(errors::New("invalid elasticsearch config, id and name is not set, <nil>"));
  if (cfg->ID.empty()) {
    if (cfg->Name.empty()) RaiseNoIdentifier(*cfg);
    cfg->ID = cfg->Name;
  }
  if (std::shared_ptr<ElasticsearchMetadata> metadata = GetMetadata(cfg->ID)) return metadata;
  // A cluster first seen here is unavailable until its first success.
  return InitMetadata(cfg, false);
}

std::shared_ptr<NodeAvailable> GetOrInitHost(std::string_view host, const std::string& clusterID) {
  if (host.empty()) return nullptr;
  const std::string unified = internal::UnifyHost(host);
  if (std::shared_ptr<NodeAvailable> record = Hosts().Find(unified)) return record;
  LOG_TRACEF("init host: %v", unified);
  // The test can block for a second, so it runs outside any lock. Two threads may both test a new
  // host, but StoreIfAbsent gives both the record stored first. clusterID counts only for the call
  // that creates the record.
  const bool reachable = internal::TestTCP(unified, lang::Duration::Seconds(1));
  return Hosts().StoreIfAbsent(unified, std::make_shared<NodeAvailable>(unified, clusterID, reachable));
}

// ---- walks ---------------------------------------------------------------------------------------

void WalkConfigs(const std::function<bool(const std::string&, const std::shared_ptr<ElasticsearchConfig>&)>& fn) {
  // The snapshot copies pointers, not configurations, so fn sees the registered objects
  // themselves.
  Configs().Walk(fn);
}

void WalkMetadata(const std::function<bool(const std::string&, const std::shared_ptr<ElasticsearchMetadata>&)>& fn) {
  Metadata().Walk(fn);
}

void WalkHosts(const std::function<bool(const std::string&, const std::shared_ptr<NodeAvailable>&)>& fn) {
  Hosts().Walk(fn);
}

namespace internal {

std::shared_ptr<NodeAvailable> FindHost(const std::string& host) { return Hosts().Find(host); }

std::string UnifyHost(std::string_view host) {
  // Only a whole host part is a local form: replacing "::1" or "localhost"
  // inside a text would corrupt "[fe80::1]:9200" or "localhost.corp:9200".
  if (host == "::1") return "127.0.0.1";
  for (std::string_view form : {"localhost", "[::1]"}) {
    if (host == form) return "127.0.0.1";
    if (host.size() > form.size() && host.starts_with(form) && host[form.size()] == ':') {
      return "127.0.0.1" + std::string(host.substr(form.size()));
    }
  }
  return std::string(host);
}

}  // namespace internal

}  // namespace framework::core::elastic
