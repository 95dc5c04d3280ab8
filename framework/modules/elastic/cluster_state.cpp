// The cluster state refresh: the held state of each cluster, the known index
// states of stored clusters with their change records, and routing snapshots.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/event/event.h"
#include "framework/core/event/save.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/task/task.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/object_diff.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/metadata_queue.h"
#include "framework/modules/elastic/metadata_records.h"

namespace framework::modules::elastic {

namespace coreorm = ::framework::core::orm;
namespace event = ::framework::core::event;
namespace global = ::framework::core::global;
namespace task = ::framework::core::task;

namespace {

constexpr OverrunWarnings kStateWarnings{
    "refresh cluster state for cluster [%s] is still running, elapsed: %v",
    "refresh cluster state for cluster [%s] is still running, elapsed: %v, skip waiting"};

// One lock for every cluster's save of its known index states.
std::mutex indexMetadataLock;

// A value that is no string, null included, is simply unequal.
bool IsText(const lang::Value& v, std::string_view text) { return v.IsString() && v.AsString() == text; }

// Brings signed, unsigned and floating values to double so that versions of different number types
// compare. Text such as "7" is refused, and out is then left untouched.
bool AsNumber(const lang::Value& v, double& out) {
  if (v.IsSignedInt()) {
    out = static_cast<double>(v.AsInt());
  } else if (v.IsUnsignedInt()) {
    out = static_cast<double>(v.AsUint());
  } else if (v.IsFloat()) {
    out = v.AsFloat();
  } else {
    return false;
  }
  return true;
}

// Changes under these keys come and go with shard movements and policy runs;
// they say nothing about the index itself.
bool IsNoiseChange(const util::Change& c) {
  // An empty path concerns the whole value and is kept as a real change.
  if (c.Path.empty()) return false;
  const std::string& first = c.Path.front();
  for (std::string_view prefix : {"in_sync_allocations", "primary_terms", "ilm"}) {
    // Matches by prefix, so any first key that begins with "ilm" is dropped. "version" below must
    // match whole.
    if (first.rfind(prefix, 0) == 0) return true;
  }
  return first == "version";
}

// The shape in which one index is kept in the store; loadIndexMetadataFromES builds the same three
// keys, and SaveIndexMetadataLocked reads them back.
util::MapStr Entry(const lang::Value& id, const lang::Value& indexState, const lang::Value& health) {
  return util::MapStr{{"id", id}, {"index_state", indexState}, {"health", health}};
}

// Leaves the record's ID unset: a deletion takes the stored id, while a create or update takes the
// digest.
IndexConfig NewIndexRecord(const core_elastic::ElasticsearchConfig& cfg, const std::string& name,
                           const lang::Value& indexState, util::MapStr labels) {
  IndexConfig r;
  r.Timestamp = lang::Now();
  r.Metadata.ClusterID = cfg.ID;
  // For cluster "c1" and index "logs" this is "c1:logs", the same text the record digest is made
  // from.
  r.Metadata.IndexID = lang::Sprintf("%s:%s", cfg.ID, name);
  r.Metadata.IndexName = name;
  r.Metadata.ClusterName = cfg.Name;
  r.Metadata.Labels = std::move(labels);
  r.Metadata.Aliases = ValueAt(indexState, {"aliases"});
  r.Metadata.Category = "elasticsearch";
  r.Fields = util::MapStr{{"index_state", indexState}};
  return r;
}

// Pushes the record message and then its activity; failures are logged.
void PushIndexChange(const std::string& operation, const IndexConfig& record, const event::Activity& activity) {
  // The two pushes are independent: a failed record message is logged and the activity is still
  // tried.
  if (lang::error err = PushMetadataEvent("index_state_change", util::MapStr{{"operation", lang::Value(operation)}},
                                          util::MapStr{{"index_state", RecordToMap(record)}})) {
    LOG_ERROR(err);
  }
  if (lang::error err = PushActivity(activity)) LOG_ERROR(err);
}

lang::error StoreKnownStates(const std::string& id, const std::string& json) {
  // Stored compressed, so it has to be read with GetCompressedValue.
  return kv::AddValueCompress(kIndexMetadataBucket, id, json);
}

// The body of saveIndexMetadata, run under the lock.
void SaveIndexMetadataLocked(const core_elastic::ClusterState& state, const std::string& id) {
  // Works in two passes. The first walks the stored states: untouched indices are carried over,
  // vanished ones are recorded as deleted, and changed ones are left for the second. The second
  // walks the cluster's current indices and records creations and updates. Both fill next, which
  // replaces the stored value at the end.
  std::shared_ptr<core_elastic::ElasticsearchConfig> cfg = core_elastic::GetConfig(id);
  auto listed = core_elastic::GetClient(id)->GetIndices("");
  // Health comes from this listing and not from the cluster state. Going on without it would
  // record empty health values, so the save ends here.
  if (listed.err) {
    LOG_ERROR(listed.err);
    return;
  }
  std::map<std::string, core_elastic::IndexInfo> infos;
  if (listed.value) infos = *listed.value;

  lang::Result<kv::OptionalBytes> stored = kv::GetCompressedValue(kIndexMetadataBucket, id);
  if (!stored) {
    LOG_ERROR(stored.error());
    return;
  }
  // With no stored value this stays empty, and each index of the state is then recorded as
  // created.
  lang::Map known;
  if (stored->has_value()) {
    lang::Result<lang::Value> parsed = lang::json::Parse(**stored);
    if (!parsed || !parsed->IsMapLike()) {
      // A stored value that is no JSON map ends the save; going on would announce known indices as
      // new and overwrite the value.
      LOG_ERROR("data:", **stored);
      return;
    }
    known = parsed->AsMap();
  }
  const lang::Map noIndices;
  const lang::Map& indices = state.Metadata ? state.Metadata->Indices : noIndices;
  // An index listed with a null state counts as gone.
  auto present = [&](const std::string& name) {
    auto it = indices.find(name);
    return it != indices.end() && !it->second.IsNull();
  };

  lang::Map next;
  std::set<std::string> unchanged;
  bool dirty = false;

  for (const auto& [name, entry] : known) {
    if (!entry.IsMapLike()) continue;
    const lang::Value health = ValueAt(entry, {"health"});
    const lang::Value storedState = ValueAt(entry, {"index_state"});
    if (present(name)) {
      const lang::Value& current = indices.find(name)->second;
      double storedVersion = 0, currentVersion = 0;
      // An entry is unchanged when its health is known and not "unavailable", its version is not
      // behind and the uuid is the same. With version 7 stored and 7 current it is carried over.
      // An index deleted and made again may return with version 1, where 7 >= 1 holds, but its new
      // uuid sends it to the second pass.
      if (!health.IsNull() && !IsText(health, "unavailable") &&
          AsNumber(ValueAt(storedState, {"version"}), storedVersion) && AsNumber(ValueAt(current, {"version"}), currentVersion) &&
          storedVersion >= currentVersion &&
          ValueAt(storedState, {"settings", "index", "uuid"}) == ValueAt(current, {"settings", "index", "uuid"})) {
        next[name] = entry;
        unchanged.insert(name);
      }
      // A changed index gets no entry in next here; the second pass writes it.
      continue;
    }
    // Its deletion is already recorded, or its health was never known. The entry is carried over
    // without another record.
    if (health.IsNull() || IsText(health, "unavailable")) {
      next[name] = entry;
      continue;
    }
    // The index is gone from the cluster, so the record is built from the last stored state, with
    // just the labels telling of the deletion.
    IndexConfig record =
        NewIndexRecord(*cfg, name, storedState,
                       util::MapStr{{"version", ValueAt(storedState, {"version"})},
                                    {"state", lang::Value("delete")},
                                    {"index_uuid", ValueAt(storedState, {"settings", "index", "uuid"})},
                                    {"health_status", lang::Value("unavailable")}});
    const lang::Value storedID = ValueAt(entry, {"id"});
    // The deletion bears the id of the stored entry, so it refers to the same record. An id that
    // is no string leaves the record's own ID as it is.
    if (storedID.IsString()) record.ID = storedID.AsString();
    event::Activity activity = NewActivity(
        "metadata", "index_state_change", "delete",
        util::MapStr{{"cluster_id", lang::Value(cfg->ID)}, {"index_name", lang::Value(name)},
                     {"cluster_name", lang::Value(cfg->Name)}},
        nullptr, util::MapStr{{"index_state", storedState}});
    PushIndexChange("delete", record, activity);
    // The entry stays with health "unavailable" instead of being removed. The next run then takes
    // the branch above, so the deletion is announced once, and an index that returns is recognised
    // as a creation.
    next[name] = lang::Value(Entry(storedID, storedState, lang::Value("unavailable")));
    dirty = true;
  }

  for (const auto& [name, indexState] : indices) {
    if (unchanged.contains(name)) continue;
    std::string health;
    // An index in the state but not in the listing gets an empty health.
    if (auto it = infos.find(name); it != infos.end()) health = it->second.Health;
    // Depends on the cluster id and index name alone, so later updates of an index, even one made
    // again under the same name, get the same record id.
    const std::string digest = util::cert::MD5digest(lang::Sprintf("%s:%s", cfg->ID, name));
    IndexConfig record =
        NewIndexRecord(*cfg, name, indexState,
                       util::MapStr{{"version", ValueAt(indexState, {"version"})},
                                    {"state", ValueAt(indexState, {"state"})},
                                    {"index_uuid", ValueAt(indexState, {"settings", "index", "uuid"})},
                                    {"health_status", lang::Value(health)}});
    record.ID = digest;
    const util::MapStr activityLabels{{"cluster_id", lang::Value(cfg->ID)},
                                      {"index_name", lang::Value(name)},
                                      {"cluster_name", lang::Value(cfg->Name)}};
    // Stands for an index not stored before and for one stored as "unavailable" that is back;
    // neither has a list of changes, so kept stays empty.
    std::string type = "create";
    std::vector<util::Change> kept;
    // Set before the comparisons below, so that the branches that continue without a record still
    // store the new state.
    next[name] = lang::Value(Entry(lang::Value(digest), indexState, lang::Value(health)));
    auto storedIt = known.find(name);
    if (storedIt != known.end() && !storedIt->second.IsNull()) {
      // The first pass skipped such an entry. The return ends the save as a whole, and the stored
      // value stays as it was.
      if (!storedIt->second.IsMapLike()) {
        LOG_ERRORF("invalid index metadata of [%v]: %v", name, storedIt->second);
        return;
      }
      const lang::Value storedHealth = ValueAt(storedIt->second, {"health"});
      if (!IsText(storedHealth, "unavailable")) {
        lang::Result<std::vector<util::Change>> diff =
            util::DiffTwoObject(ValueAt(storedIt->second, {"index_state"}), indexState);
        // The version moved but the states show no difference, or could not be compared. The new
        // state is stored and nothing is announced.
        if (!diff || diff->empty()) {
          dirty = true;
          continue;
        }
        for (util::Change& c : *diff) {
          if (!IsNoiseChange(c)) kept.push_back(std::move(c));
        }
        // Only noise is left, for example a version going from 7 to 8 along with "primary_terms".
        // Storing the new state keeps the same noise from being compared again.
        if (kept.empty()) {
          dirty = true;
          continue;
        }
        // Reached only with a kept change of state. A move from "green" to "yellow" then gives an
        // activity of its own, ahead of the one for the state.
        if (storedHealth.IsString() && storedHealth.AsString() != health) {
          // Works on a clone, so that "from" and "to" do not appear in the labels of the state
          // activity below.
          util::MapStr labels = activityLabels.Clone();
          (void)labels.Put("from", storedHealth);
          (void)labels.Put("to", lang::Value(health));
          event::Activity healthChange = NewActivity("metadata", "index_health_change", "update", labels, nullptr,
                                                     nullptr);
          // Unlike the pushes in PushIndexChange, a failure here ends the save before anything is
          // stored, so the stored states remain those of the last completed save.
          if (lang::error err = PushActivity(healthChange)) {
            LOG_ERROR(err);
            return;
          }
        }
        type = "update";
      }
    }
    event::Activity activity = NewActivity("metadata", "index_state_change", type, activityLabels.Clone(), &kept,
                                           util::MapStr{{"index_state", indexState}});
    PushIndexChange(type, record, activity);
    dirty = true;
  }

  // If every index was carried over, next says nothing new and the write is spared.
  if (dirty) {
    std::string json;
    if (lang::error err = lang::json::Write(json, lang::Value(next))) {
      LOG_ERROR(err);
      return;
    }
    // The store comes after the pushes. When it fails, the old states remain and the next save
    // finds the same changes again.
    if (lang::error err = StoreKnownStates(id, json)) LOG_ERROR(err);
  }
}

// Puts the table under "elasticsearch" and then under key, so index and node snapshots differ by
// name, labels and that one key.
event::Event Snapshot(const std::string& name, util::MapStr labels, const std::string& key, lang::Value table) {
  event::Event ev;
  ev.Metadata.Category = "elasticsearch";
  ev.Metadata.Name = name;
  ev.Metadata.Datatype = "snapshot";
  ev.Metadata.Labels = std::move(labels);
  ev.Fields = util::MapStr{{"elasticsearch", lang::Value(util::MapStr{{key, std::move(table)}})}};
  return ev;
}

}  // namespace

void ElasticModule::registerClusterStateRefreshTask() {
  // Old marks would make the first tick believe that a refresh is still running.
  stateMap.Clear();
  internal::RegisterInterval("elasticsearch state refresh", config_.MetadataRefresh.Interval,
                             [this](const lang::Context&) { stateRefreshTick(); });
}

void ElasticModule::stateRefreshTick() {
  // Passes false and so gets the tolerant overrun rule, where the settings refresh asks for the
  // strict one.
  refreshClusters({&core_elastic::MetadataConfig::MetadataRefresh, config_.MetadataRefresh.Interval, false,
                   kStateWarnings, stateMap, "init meta refresh task: [%v] [%v] [%v] [%v]", "refresh_cluster_state",
                   &ElasticModule::refreshClusterState});
}

void ElasticModule::updateClusterState(const std::string& id, bool force) {
  if (stopped_.load()) return;
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetMetadata(id);
  // Force lifts the availability check, but a cluster without metadata is passed over either way.
  if (!meta || (!force && !meta->IsAvailable())) return;
  auto answer = core_elastic::GetClient(id)->GetClusterState();
  if (answer.err) {
    // A failed answer may still carry the raw reply, which is added to the log; both pointers can
    // be null.
    std::string body;
    if (answer.value && answer.value->RawResult) body = answer.value->RawResult->Body;
    LOG_ERRORF("failed to get [%v] state: %v, got response: %s", id, answer.err, body);
    return;
  }
  if (!answer.value) return;
  std::shared_ptr<const core_elastic::ClusterState> state = answer.value;
  std::shared_ptr<const core_elastic::ClusterState> held = meta->ClusterState.load();
  bool changed = false;
  if (!held) {
    LOG_TRACEF("cluster state updated from nothing to [%v]", state->Version);
    // Only a higher version counts as a change. With 12 held, an answer of 12 leaves the held
    // state in place.
    changed = true;
  } else if (held->Version < state->Version) {
    LOG_TRACEF("cluster state updated from version [%v] to [%v]", held->Version, state->Version);
    changed = true;
  }

  // Known index states and routing snapshots are kept for clusters of source "elastic"; others
  // just get their held state replaced.
  const bool stored = meta->Config->Source == "elastic";
  if (stored) {
    // Read even when the version has not moved, because a missing value must be rebuilt without
    // waiting for the next change of the cluster.
    lang::Result<kv::OptionalBytes> read = kv::GetCompressedValue(kIndexMetadataBucket, id);
    lang::error err = read ? nullptr : read.error();
    const bool hasValue = read && read->has_value();
    // Runs on a new version, or when the read worked and found nothing. A failed read with an
    // unchanged version does nothing.
    if (changed || (!err && !hasValue)) {
      // With no state held yet the stored value is rebuilt too, even if one exists, so that the
      // comparison starts from the records in the system cluster.
      if (!held || !hasValue) {
        lang::Result<std::string> rebuilt = loadIndexMetadataFromES(id);
        if (!rebuilt) {
          // Nothing is stored then: an empty value would stop every later
          // save, while no value rebuilds again at the next tick.
          LOG_ERRORF("failed to load index metadata from es: %v", rebuilt.error());
          err = rebuilt.error();
        } else {
          // Replaces err, so an earlier read error no longer counts once the rebuilt value is
          // stored.
          err = StoreKnownStates(id, *rebuilt);
          if (err) LOG_ERRORF("failed to save index metadata: %v", err);
        }
      }
      // Must follow the store above, because the save reads the known states back from there.
      // After an error it is left out, as it would compare with a value that is missing or out of
      // date.
      if (!err) saveIndexMetadata(*state, id);
    }
  }
  // Comes last and does not depend on err: a failed save of the index states does not keep the new
  // cluster state from readers.
  if (changed) {
    if (stored) saveRoutingTable(*state, id);
    // Swapped whole, so that readers see the old or the new state.
    meta->ClusterState.store(state);
  }
}

lang::Result<std::string> ElasticModule::loadIndexMetadataFromES(const std::string& id) {
  auto system = core_elastic::GetClient(global::MustLookupString(kSystemClusterIDKey));
  // Left empty; it only supplies the name of the index that holds these records.
  IndexConfig probe;
  lang::Map query{
      {"size", lang::Value(int64_t(1000))},
      {"query", lang::Value(lang::Map{
                    {"bool", lang::Value(lang::Map{
                                 {"must", lang::Value(lang::List{lang::Value(lang::Map{
                                              {"term", lang::Value(lang::Map{
                                                           {"metadata.cluster_id",
                                                            lang::Value(lang::Map{{"value", lang::Value(id)}})}})}})})}})}})}};
  std::string body;
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(query)))) return lang::Fail(err);
  auto found = system->SearchWithRawQueryDSL(coreorm::GetIndexName(coreorm::RecordRef(&probe)), body);
  if (found.err) return lang::Fail(found.err);
  lang::Map known;
  if (found.value) {
    for (const auto& hit : found.value->Hits.Hits) {
      const lang::Value source(hit.Source);
      const lang::Value name = ValueAt(source, {"metadata", "index_name"});
      // The map is keyed by index name, so a record without one has no place in it.
      if (!name.IsString()) continue;
      // The hit's id is kept as "id", which a later deletion puts on its record. Two hits with the
      // same index name leave the one that comes later.
      known[name.AsString()] = lang::Value(lang::Map{{"index_state", ValueAt(source, {"payload", "index_state"})},
                                                     {"health", ValueAt(source, {"metadata", "labels", "health_status"})},
                                                     {"id", lang::Value(hit.ID)}});
    }
  }
  // Without hits this gives "{}" and not an empty text, so the save can parse it and treats the
  // cluster's indices as new.
  std::string json;
  if (lang::error err = lang::json::Write(json, lang::Value(std::move(known)))) return lang::Fail(err);
  return json;
}

void ElasticModule::saveIndexMetadata(const core_elastic::ClusterState& state, const std::string& id) {
  // The save reads the stored states, compares and writes them back. Two at once for one cluster
  // could announce a change twice or overwrite each other's result.
  std::lock_guard lock(indexMetadataLock);
  // Catches a panic within the save and logs it, so the caller still saves the routing table and
  // stores the new state.
  lang::RunGuarded([&] { SaveIndexMetadataLocked(state, id); },
                   [](const lang::Panic& p) { LOG_ERROR(p.Text()); });
}

void ElasticModule::saveRoutingTable(const core_elastic::ClusterState& state, const std::string& id) {
  if (!state.RoutingTable) return;
  std::map<std::string, lang::List> byNode;
  // Remembers the nodes in the order they are first met, while byNode sorts them by key.
  std::vector<std::string> nodeOrder;
  for (const auto& [index, table] : state.RoutingTable->Indices) {
    event::Event ev = Snapshot("index_routing_table",
                               util::MapStr{{"cluster_id", lang::Value(id)}, {"index_name", lang::Value(index)}},
                               "index_routing_table", RecordToMap(table));
    // A failed save is logged and the loop goes on, so one index does not cost the others their
    // snapshot.
    if (lang::error err = event::Save(&ev)) LOG_ERROR(err);
    for (const auto& [shard, copies] : table.Shards) {
      for (const auto& copy : copies) {
        // A copy without a node is assigned nowhere: it stays in the snapshot of its index but
        // belongs to no node. With a primary on "n1" and an unassigned replica, the list of "n1"
        // gets one entry.
        if (copy.Node.empty()) continue;
        // Creates the node's list at the first copy and finds it again for later ones; fresh is
        // true just that once, so a node enters nodeOrder without repeats.
        auto [it, fresh] = byNode.try_emplace(copy.Node);
        if (fresh) nodeOrder.push_back(copy.Node);
        it->second.push_back(RecordToMap(copy));
      }
    }
  }
  // Runs after the loop over the indices, since a node's list is complete only when the shards of
  // every index have been seen.
  for (const std::string& node : nodeOrder) {
    event::Event ev = Snapshot("node_routing_table",
                               util::MapStr{{"cluster_id", lang::Value(id)}, {"node_id", lang::Value(node)}},
                               "node_routing_table", lang::Value(byNode[node]));
    if (lang::error err = event::Save(&ev)) LOG_ERROR(err);
  }
}

}  // namespace framework::modules::elastic
