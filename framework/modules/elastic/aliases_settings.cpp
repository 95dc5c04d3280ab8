// The alias refresh and the cluster settings refresh.
#include <map>
#include <string>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/task/task.h"
#include "framework/core/util/object_diff.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/metadata_queue.h"

namespace framework::modules::elastic {

namespace coreorm = ::framework::core::orm;
namespace event = ::framework::core::event;
namespace global = ::framework::core::global;
namespace task = ::framework::core::task;

namespace {

constexpr OverrunWarnings kSettingsWarnings{
    "collect cluster settings for cluster [%s] is still running, elapsed: %v",
    "collect cluster settings for cluster [%s] is still running, elapsed: %v, skip waiting"};

// Joins with commas and keeps the list's order, so the same names in another order give another
// text.
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out;
}

bool AliasesChanged(const std::map<std::string, core_elastic::AliasInfo>* held,
                    const std::map<std::string, core_elastic::AliasInfo>& now) {
  // With nothing held yet, the first answer counts as a change and gets stored.
  if (!held) return true;
  for (const auto& [name, alias] : now) {
    auto it = held->find(name);
    // The sizes are compared beside the joined text, and a moved write index counts as a change
    // even when the list of indices is the same.
    if (it == held->end() || it->second.Index.size() != alias.Index.size() ||
        it->second.WriteIndex != alias.WriteIndex || Joined(it->second.Index) != Joined(alias.Index)) {
      return true;
    }
  }
  return false;
}

// The broad type of a value as the strict comparison sees it.
int TypeClass(const lang::Value& v) {
  // Integers and floats share class 4, so 1 against 1.0 is not a change of type; text and bytes
  // share class 3 likewise. Null falls into 6, but SameTypes deals with nulls before it asks.
  if (v.IsMapLike()) return 1;
  if (v.IsList()) return 2;
  if (v.IsString() || v.IsBytes()) return 3;
  if (v.IsNumeric()) return 4;
  if (v.IsBool()) return 5;
  return 6;
}

// False when a path present on both sides holds values of different types.
bool SameTypes(const lang::Value& a, const lang::Value& b) {
  // A null fits any type, so a setting going from null to a value is left for the diff to report.
  if (a.IsNull() || b.IsNull()) return true;
  if (TypeClass(a) != TypeClass(b)) return false;
  if (a.IsMapLike()) {
    for (const auto& [key, value] : a.AsMap()) {
      // Keys held on one side only are skipped. For example {"a":1,"b":2} against {"a":5} passes,
      // while {"a":1} against {"a":"1"} fails.
      if (const lang::Value* other = b.Find(key); other && !SameTypes(value, *other)) return false;
    }
  } else if (a.IsList()) {
    const lang::List& la = a.AsList();
    const lang::List& lb = b.AsList();
    // Compares up to the shorter length; added or removed elements are no type difference.
    for (size_t i = 0; i < la.size() && i < lb.size(); ++i) {
      if (!SameTypes(la[i], lb[i])) return false;
    }
  }
  return true;
}

lang::error StoreSettings(const std::string& id, const lang::Map& settings) {
  std::string json;
  // Written as JSON first, so a failure here leaves the stored copy as it was.
  if (lang::error err = lang::json::Write(json, lang::Value(settings))) return err;
  return kv::AddValue(kClusterSettingsBucket, id, json);
}

}  // namespace

void ElasticModule::refreshAllClusterAlias(bool force) {
  core_elastic::WalkMetadata([force](const std::string&, const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta) {
    if (meta) updateAliases(meta, force);
    return true;
  });
}

void ElasticModule::updateAliases(const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta, bool force) {
  // A forced refresh also asks clusters marked as not available.
  if (!force && !meta->IsAvailable()) return;
  auto got = core_elastic::GetClient(meta->Config->ID)->GetAliases();
  // The error is logged but does not end the refresh by itself; the missing value checked next
  // does.
  if (got.err) LOG_ERRORF("[%v], %v", meta->Config->Name, got.err);
  if (!got.value) return;
  std::shared_ptr<const std::map<std::string, core_elastic::AliasInfo>> held = meta->Aliases.load();
  if (!AliasesChanged(held.get(), *got.value)) return;
  // Swapped whole, so that readers see the old or the new map.
  meta->Aliases.store(got.value);
  LOG_TRACEF("cluster aliases [%v] updated", meta->Config->Name);
}

void ElasticModule::registerClusterSettingsRefreshTask() {
  // Drops marks left from an earlier registration, which would otherwise make the first tick take
  // a refresh for still running.
  settingsMap.Clear();
  internal::RegisterInterval("elasticsearch settings refresh", config_.ClusterSettingsCheck.Interval,
                             [this](const lang::Context&) { settingsRefreshTick(); });
}

void ElasticModule::settingsRefreshTick() {
  // The per-cluster switch and interval are passed as a member pointer, and true selects the
  // strict overrun rule. The marks live in settingsMap, apart from those of the state refresh.
  refreshClusters({&core_elastic::MetadataConfig::ClusterSettingsCheck, config_.ClusterSettingsCheck.Interval, true,
                   kSettingsWarnings, settingsMap, "init settings refresh task: [%v] [%v] [%v] [%v]",
                   "refresh_cluster_settings", &ElasticModule::updateClusterSettings});
}

void ElasticModule::updateClusterSettings(const std::string& id) {
  // A task queued before the module stopped may still run; it ends here.
  if (stopped_.load()) return;
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetMetadata(id);
  // Change tracking is kept for clusters whose source is "elastic"; others are passed over without
  // a request.
  if (!meta || !meta->IsAvailable() || meta->Config->Source != "elastic") return;
  LOG_TRACE("update cluster settings:", id);
  auto got = core_elastic::GetClient(id)->GetClusterSettings({});
  if (got.err) {
    LOG_ERRORF("failed to get cluster settings for [%v], err: %v", id, got.err);
    meta->ReportFailure(got.err);
    return;
  }
  const lang::Map& settings = got.value;
  std::optional<std::string> copy;
  lang::Result<kv::OptionalBytes> read = kv::GetValue(kClusterSettingsBucket, id);
  if (!read) {
    // A failed read is treated like a missing copy: it is logged, and the copy is looked for in
    // the system cluster next.
    LOG_ERRORF("failed to get kv %s of [%v] : %v", kClusterSettingsBucket, id, read.error());
  } else if (read->has_value()) {
    copy = **read;
  }
  if (!copy) {
    lang::Result<std::optional<std::string>> loaded = loadClusterSettingsFromES(id);
    if (!loaded) {
      LOG_ERRORF("failed to load cluster settings from es [%v] : %v", id, loaded.error());
    } else {
      copy = *loaded;
    }
  }
  // Without an earlier copy there is nothing to compare with, so the settings are stored as the
  // starting point and no change is recorded.
  if (!copy) {
    (void)StoreSettings(id, settings);
    return;
  }
  lang::Result<lang::Value> before = lang::json::Parse(*copy);
  // A copy that does not parse, or is no map (such as "null"), is compared as an empty map, so the
  // current settings appear as additions.
  lang::Value old = before && before->IsMapLike() ? *before : lang::Value(lang::Map{});
  const lang::Value current(settings);
  if (!SameTypes(old, current)) return;
  lang::Result<std::vector<util::Change>> diff = util::DiffTwoObject(old, current);
  // A failed diff ends the run in the same way as an empty one: no activity and no write.
  if (!diff || diff->empty()) return;
  event::Activity activity = NewActivity(
      "metadata", "cluster_settings_change", "update",
      util::MapStr{{"cluster_id", lang::Value(id)}, {"cluster_name", lang::Value(meta->Config->Name)}}, &*diff,
      util::MapStr{{"settings", current}});
  // The activity goes out before the new copy is stored. If the push fails, the throw skips the
  // store, so the old copy remains and a later run can find the same change again.
  if (lang::error err = PushActivity(activity)) throw lang::Panic(err);
  (void)StoreSettings(id, settings);
}

lang::Result<std::optional<std::string>> ElasticModule::loadClusterSettingsFromES(const std::string& id) {
  auto system = core_elastic::GetClient(global::MustLookupString(kSystemClusterIDKey));
  // Sorted by timestamp, newest first, with size 1, the search brings back the latest match alone.
  lang::Map query{
      {"size", lang::Value(int64_t(1))},
      {"query", lang::Value(lang::Map{
                    {"bool", lang::Value(lang::Map{
                                 {"must", lang::Value(lang::List{lang::Value(lang::Map{
                                              {"term", lang::Value(lang::Map{
                                                           {"metadata.cluster_id",
                                                            lang::Value(lang::Map{{"value", lang::Value(id)}})}})}})})}})}})},
      {"sort", lang::Value(lang::List{lang::Value(lang::Map{
                   {"timestamp", lang::Value(lang::Map{{"order", lang::Value("desc")}})}})})}};
  std::string body;
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(query)))) return lang::Fail(err);
  // Left empty; it serves only to look up the name of the index that holds activities.
  event::Activity probe;
  auto found = system->SearchWithRawQueryDSL(coreorm::GetIndexName(coreorm::RecordRef(&probe)), body);
  if (found.err) return lang::Fail(found.err);
  if (!found.value) return lang::Fail(lang::NewError("no response"));
  // No hit is not a failure: the empty optional lets the caller store the current settings as its
  // first copy. The check on the list also guards front() below, which needs at least one element.
  if (found.value->GetTotal() == 0 || found.value->Hits.Hits.empty()) return std::optional<std::string>();
  const lang::Map& source = found.value->Hits.Hits.front().Source;
  // Stays null when the payload has no "settings", and is then written as "null", which the caller
  // treats as an empty map.
  lang::Value settings;
  if (auto p = source.find("payload"); p != source.end() && p->second.IsMapLike()) {
    if (const lang::Value* s = p->second.Find("settings")) settings = *s;
  }
  std::string json;
  if (lang::error err = lang::json::Write(json, settings)) return lang::Fail(err);
  return std::optional<std::string>(json);
}

}  // namespace framework::modules::elastic
