/*
 * Configures and starts the elastic module: it turns the configuration into registered cluster
 * clients, sets up the ORM and key-value handlers on the system cluster, and launches the health
 * and metadata tasks. Setup or SetupWith has to run before Start, which works from the config they
 * keep. Clusters come from the configuration file first and, if remote configs are on, from
 * records in the system cluster, with their credentials looked up there too. Start registers these
 * before it walks the clusters, so both kinds get their first metadata load. A later change of the
 * file section goes through the same path as the first load.
 */
#include "framework/modules/elastic/elastic_module.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "framework/core/api/registration.h"
#include "framework/core/config/watcher.h"
#include "framework/core/credential/credential.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/event/audit.h"
#include "framework/core/event/event.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/task/task.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/metadata_records.h"
#include "framework/modules/elastic/orm/elastic_orm.h"

namespace framework::modules::elastic {

namespace coreapi = ::framework::core::api;
namespace config = ::framework::core::config;
namespace credential = ::framework::core::credential;
namespace coreorm = ::framework::core::orm;
namespace env = ::framework::core::env;
namespace event = ::framework::core::event;
namespace global = ::framework::core::global;
namespace task = ::framework::core::task;

namespace {

// Once per process: the start-time templates and schemas, and InitSchema.
std::atomic<bool> templatesInitialised{false};
// Kept apart from the template flag because InitSchema checks and sets it itself, whoever calls
// it.
std::atomic<bool> schemaInitialised{false};

// Carries the cluster id into the health check task started for each cluster.
const lang::ContextKey<lang::Value> kClusterIDKey{"id"};

// Unpacks the section "elasticsearch"; an unpack error panics only when the
// configuration says so.
std::vector<core_elastic::ElasticsearchConfig> loadFileBasedElasticConfig() {
  std::vector<core_elastic::ElasticsearchConfig> list;
  lang::Result<bool> found = env::ParseConfig("elasticsearch", &list);
  if (!found) {
    if (global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(found.error());
    LOG_ERROR(found.error());
  }
  return list;
}

std::mutex defaultPrefixMu;
// Hands out a reference, so callers hold defaultPrefixMu while they use it. The static is built on
// first use, which avoids any dependence on initialisation order between source files.
std::string& DefaultPrefixSlot() {
  static std::string prefix = orm::ORMConfig{}.IndexPrefix;
  return prefix;
}

}  // namespace

// Setup copies the prefix into its config, so a change made after that has no effect on a module
// already set up.
void SetDefaultIndexPrefix(std::string prefix) {
  std::lock_guard lock(defaultPrefixMu);
  DefaultPrefixSlot() = std::move(prefix);
}

// Returns a copy made under the lock, so the caller can keep it without holding the mutex.
std::string DefaultIndexPrefix() {
  std::lock_guard lock(defaultPrefixMu);
  return DefaultPrefixSlot();
}

void ElasticModule::Setup() {
  ModuleConfig cfg;
  // Filled in before parsing, so that a prefix in the section can replace it.
  cfg.ORMConfig.IndexPrefix = DefaultIndexPrefix();
  lang::Result<bool> present = env::ParseConfig("elastic", &cfg);
  if (!present) {
    if (global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(present.error());
    // A tolerated error counts as present, so a system cluster id that was unpacked before the
    // failure still gets registered below.
    present = true;
  }
  // Start looks this id up for the ORM handler, the store and the remote configs.
  if (*present && !cfg.Elasticsearch.empty()) global::Register(kSystemClusterIDKey, lang::Value(cfg.Elasticsearch));
  SetupWith(std::move(cfg), loadFileBasedElasticConfig());
}

// The part of set-up that reads no configuration, so a caller can pass in ready values. Disabled
// clusters are logged but still handed on with the rest.
void ElasticModule::SetupWith(ModuleConfig cfg, std::vector<core_elastic::ElasticsearchConfig> clusters) {
  config_ = std::move(cfg);
  for (const auto& c : clusters) {
    if (!c.Enabled) LOG_DEBUG("elasticsearch ", c.Name, " is not enabled");
  }
  // Has to be a copy, as the next line moves the list away.
  fileClusters_ = clusters;
  initElasticInstances(std::move(clusters), "file");
}

void ElasticModule::initElasticInstances(std::vector<core_elastic::ElasticsearchConfig> list,
                                         const std::string& source) {
  for (auto& c : list) {
    // Set before the instance is made, so the registered config carries it. The source matters
    // later: a "file" cluster gets its state held, but no index change messages.
    c.Source = source;
    (void)adapter::InitElasticInstanceWithoutMetadata(c);
  }
}

// Brings the module up in dependency order: handlers, templates and schemas, remote clusters,
// store, first metadata load, then the periodic tasks. A schema or store failure ends it with a
// panic, while a failed metadata load of one cluster is just logged.
lang::error ElasticModule::Start() {
  stopped_.store(false);
  if (config_.ORMConfig.Enabled) {
    const std::string id = global::MustLookupString(kSystemClusterIDKey);
    auto handler = std::make_shared<orm::ElasticORM>(core_elastic::GetClient(id), config_.ORMConfig);
    coreorm::Register("elastic", handler);
  }
  if (config_.StoreConfig.Enabled) {
    const std::string id = global::MustLookupString(kSystemClusterIDKey);
    storeHandler = std::make_shared<ElasticStore>(core_elastic::GetClient(id), config_.StoreConfig);
    kv::Register("elastic", storeHandler);
  }
  // The flag is set after both calls, so if InitSchema panics the next Start tries again.
  if (config_.ORMConfig.Enabled && !templatesInitialised.load()) {
    orm::InitTemplate(config_.ORMConfig, false);
    InitSchema();
    templatesInitialised.store(true);
  }
  // The loader asks the ORM for index names, so it follows the ORM set-up; it precedes the walk
  // below so that remote clusters are loaded as well.
  if (config_.RemoteConfigs) initElasticInstances(loadESBasedElasticConfig(), "elastic");
  if (storeHandler) {
    if (lang::error err = storeHandler->Open()) throw lang::Panic(err);
  }
  if (!config_.SkipInitMetadataOnStart) {
    core_elastic::WalkConfigs([this](const std::string& id, const std::shared_ptr<core_elastic::ElasticsearchConfig>& c) {
      // During shutdown the walk does no work for the remaining clusters.
      if (global::ShuttingDown() || !c) return true;
      std::string text;
      (void)lang::json::Write(text, lang::FromRecord(*c));
      LOG_TRACE("init cluster: ", id, text);
      LOG_TRACEF("init elasticsearch config: %v", c->Name);
      // A cluster without metadata skips this first load but still gets its health check below.
      if (std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetMetadata(id)) {
        // One cluster's failed first load (an unknown-node push that failed)
        // must not end the start of the others; the periodic tasks retry.
        lang::RunGuarded(
            [&] {
              updateNodeInfo(meta, true, c->Discovery.Enabled);
              updateAliases(meta, true);
              updateClusterState(id, true);
            },
            [&](const lang::Panic& p) { LOG_ERRORF("failed to load metadata of [%v]: %v", id, p.Text()); });
      }
      // The id travels in the context because the task may run after this callback has returned,
      // when the reference to id need no longer be valid.
      lang::Context ctx = lang::WithValue(lang::Background(), kClusterIDKey, lang::Value(id));
      task::RunWithContext(
          "cluster_health_check",
          [this](const lang::Context& ctx) -> lang::error {
            clusterHealthCheck(task::MustGetString(ctx, kClusterIDKey), true);
            return nullptr;
          },
          ctx);
      return true;
    });
  }
  if (config_.HealthCheck.Enabled) {
    // Cleared before the check is registered, so a new start does not build on health results of
    // an earlier run.
    healthMap.Clear();
    internal::RegisterInterval("cluster health check", config_.HealthCheck.Interval, [this](const lang::Context&) {
      healthCheckTick();
    });
  }
  if (config_.NodeAvailabilityCheck.Enabled) nodeAvailabilityCheck();
  LOG_TRACEF("metadata refresh enabled:%v", config_.MetadataRefresh.Enabled);
  // Without this switch the nodes, aliases and state loaded above are not refreshed by these
  // periodic tasks.
  if (config_.MetadataRefresh.Enabled) {
    registerClusterStateRefreshTask();
    internal::RegisterInterval("elasticsearch nodes discovery", "60s",
                               [this](const lang::Context&) { refreshAllClusterMetadata(); });
    internal::RegisterInterval("elasticsearch alias discovery", "30s",
                               [this](const lang::Context&) { refreshAllClusterAlias(false); });
  }
  if (config_.ClusterSettingsCheck.Enabled) registerClusterSettingsRefreshTask();
  // The callback captures no module pointer; initElasticInstances is static, so it can be called
  // without one. An empty new section or one that does not unpack leaves the registered clusters
  // as they are.
  config::NotifyOnConfigSectionChange("elasticsearch", [](const config::Config&, const config::Config& now) {
    auto apply = [&] {
      if (!now) return;
      std::vector<core_elastic::ElasticsearchConfig> list;
      if (lang::error err = now.Unpack(&list)) {
        LOG_ERROR(err);
        return;
      }
      initElasticInstances(std::move(list), "file");
    };
    // In debug mode a panic passes through to the caller; otherwise it is caught and logged below,
    // so that a bad change does not escape from the notification.
    if (lang::DebugMode()) return apply();
    try {
      apply();
    } catch (...) {
      LOG_ERROR("error on apply config change,", lang::CurrentPanic().Text());
    }
  });
  return nullptr;
}

// Registers the record types under their index names first, since coreorm::InitSchema then works
// on what is registered. The flag is set last, so a failure leaves the way open for another
// attempt.
void ElasticModule::InitSchema() {
  if (schemaInitialised.load() || !config_.ORMConfig.InitSchema) return;
  coreorm::MustRegisterSchemaWithIndexName(core_elastic::ElasticsearchConfig{}, "cluster");
  coreorm::MustRegisterSchemaWithIndexName(NodeConfig{}, "node");
  coreorm::MustRegisterSchemaWithIndexName(IndexConfig{}, "index");
  coreorm::MustRegisterSchemaWithIndexName(event::Event{}, "metrics");
  coreorm::MustRegisterSchemaWithIndexName(event::Activity{}, "activities");
  if (lang::error err = coreorm::InitSchema()) throw lang::Panic(lang::Errorf("failed to init schema, %v", err));
  schemaInitialised.store(true);
}

// Reads cluster configs from the system cluster, then fills in basic auth from the credentials
// they point to. A failed search gives an empty list; a record that cannot be converted is logged
// and skipped.
std::vector<core_elastic::ElasticsearchConfig> ElasticModule::loadESBasedElasticConfig() {
  std::vector<core_elastic::ElasticsearchConfig> list;
  auto client = core_elastic::GetClient(global::MustLookupString(kSystemClusterIDKey));
  // An empty record that serves only to find the index name for its type.
  core_elastic::ElasticsearchConfig probe;
  // There is no query, so it matches all documents, but at most 1000 come back.
  auto found = client->SearchWithRawQueryDSL(coreorm::GetIndexName(coreorm::RecordRef(&probe)),
                                             R"({"from":0,"size":1000})");
  if (found.err || !found.value) {
    LOG_ERROR(found.err);
    return list;
  }
  std::vector<std::string> credentialIDs;
  for (const auto& hit : found.value->Hits.Hits) {
    std::string text;
    core_elastic::ElasticsearchConfig c;
    if (lang::error err = lang::json::Write(text, lang::Value(hit.Source))) {
      LOG_ERROR(err);
      continue;
    }
    if (lang::error err = lang::json::Decode(text, c)) {
      LOG_ERROR(err);
      continue;
    }
    // Set after decoding, so the document id wins over any id inside the source.
    c.ID = hit.ID;
    // Collects each credential id once: clusters using a, a and b lead to a lookup of a and b.
    if (!c.CredentialID.empty() &&
        std::find(credentialIDs.begin(), credentialIDs.end(), c.CredentialID) == credentialIDs.end()) {
      credentialIDs.push_back(c.CredentialID);
    }
    list.push_back(std::move(c));
  }
  if (!credentialIDs.empty()) {
    lang::List ids;
    for (const auto& id : credentialIDs) ids.push_back(lang::Value(id));
    // For ids a and b the query part becomes {"bool":{"must":[{"terms":{"_id":["a","b"]}}]}}, so
    // one search fetches the credentials of all clusters.
    lang::Map query{{"from", lang::Value(int64_t(0))},
                    {"size", lang::Value(int64_t(1000))},
                    {"query", lang::Value(lang::Map{{"bool", lang::Value(lang::Map{{"must", lang::Value(lang::List{
                        lang::Value(lang::Map{{"terms", lang::Value(lang::Map{{"_id", lang::Value(ids)}})}})})}})}})}};
    std::string body;
    (void)lang::json::Write(body, lang::Value(std::move(query)));
    credential::Credential probeCredential;
    auto creds = client->SearchWithRawQueryDSL(coreorm::GetIndexName(coreorm::RecordRef(&probeCredential)), body);
    // A failed lookup does not drop the clusters; they are returned with the settings they were
    // decoded with.
    if (creds.err || !creds.value) {
      LOG_ERROR(creds.err);
    } else {
      std::map<std::string, credential::Credential> byID;
      for (const auto& hit : creds.value->Hits.Hits) {
        std::string text;
        credential::Credential cred;
        // Both calls return an error that is true on failure, so a record failing either step is
        // skipped and its clusters keep their own settings.
        if (lang::json::Write(text, lang::Value(hit.Source)) || lang::json::Decode(text, cred)) continue;
        cred.ID = hit.ID;
        byID.emplace(hit.ID, std::move(cred));
      }
      for (auto& c : list) {
        auto it = byID.find(c.CredentialID);
        // Only basic credentials apply to a cluster setting.
        if (c.CredentialID.empty() || it == byID.end() || it->second.Type != "basic_auth") continue;
        lang::Result<std::shared_ptr<config::BasicAuth>> auth = it->second.DecodeBasicAuth();
        if (!auth) {
          LOG_ERROR(auth.error());
          continue;
        }
        // The decoded result can be null even without an error, so it is checked before it
        // replaces the cluster's BasicAuth.
        if (*auth) c.BasicAuth = **auth;
      }
    }
  }
  // Counts the hits, not the list: with three hits of which one does not decode, it logs 3 and
  // returns 2.
  LOG_INFOF("loading [%v] remote configs", static_cast<int64_t>(found.value->Hits.Hits.size()));
  return list;
}

// Makes the module known to the framework and adds the two read endpoints; the module is set up
// and started separately.
void Register() {
  module::RegisterSystemModule(std::make_shared<ElasticModule>());
  coreapi::HandleAPIMethod(coreapi::GET, "/elasticsearch/metadata", GetMetadata);
  coreapi::HandleAPIMethod(coreapi::GET, "/elasticsearch/hosts", GetHosts);
}

namespace internal {
// The interval is a duration text such as "30s", passed on as it is.
void RegisterInterval(const std::string& description, const std::string& interval,
                      std::function<void(const lang::Context&)> fn) {
  task::ScheduleTask t;
  t.Description = description;
  t.Type = "interval";
  t.Interval = interval;
  t.Task = std::move(fn);
  task::RegisterScheduleTask(t);
}

// Lets several tests in one process each run the template and schema steps, which the flags would
// otherwise skip after the first.
void ResetOnceFlagsForTest() {
  templatesInitialised.store(false);
  schemaInitialised.store(false);
}
}  // namespace internal

}  // namespace framework::modules::elastic
