// The node refresh: each cluster's node set, the cached copy of clusters
// without discovery, the node records of stored clusters and the "unknown"
// mark of clusters whose nodes cannot be read.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/event/audit.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/object_diff.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/metadata_queue.h"
#include "framework/modules/elastic/metadata_records.h"

namespace framework::modules::elastic {

namespace coreorm = ::framework::core::orm;
namespace event = ::framework::core::event;
namespace global = ::framework::core::global;
namespace rate = ::framework::core::rate;

// The cached node set of a cluster whose live list discovery does not replace.
struct CachedNodes {
  std::map<std::string, core_elastic::NodesInfo> Nodes;
  // Set when the copy is written and not renewed by rounds that find no change, so an unchanged
  // copy still grows old.
  lang::Time Timestamp{};
};
DECLARE_RECORD(CachedNodes);
DESCRIBE_RECORD(CachedNodes, NO_BASES,
  (Nodes,     R"(json:"nodes")"),
  (Timestamp, R"(json:"timestamp")"));

namespace {

using NodeMap = std::map<std::string, core_elastic::NodesInfo>;

// The limit is inclusive: a copy exactly 60 s old is still compared against, one of 61 s is not.
constexpr lang::Duration kCachedNodesMaxAge = lang::Duration::Seconds(60);

// Held through the whole search, compare and save of saveNodeMetadata. Two refreshes interleaving
// there could both see the old records and report the same change twice.
std::mutex nodeMetadataLock;
std::mutex unknownLock;
// Ids of clusters whose "unknown_node_status" event has been pushed and whose nodes have not been
// read since; guarded by unknownLock.
std::set<std::string> unknownClusters;

// A panic while the address is worked out yields an empty host. Two nodes without a usable address
// therefore compare as equal, and updateNodeInfo registers no host for them.
std::string PublishHost(const core_elastic::NodesInfo& n) {
  std::string host;
  lang::RunGuarded([&] { host = n.GetHttpPublishHost(); }, [](const lang::Panic&) {});
  return host;
}

// Equal sizes plus finding each new id in the old map prove that the ids are the same: {n1, n2}
// against {n1, n3} passes the size test but fails on n3. Beyond the ids just the publish host
// counts, so a new version or role alone is no change. A null previous map counts as changed.
bool NodeSetChanged(const NodeMap* previous, const NodeMap& nodes) {
  if (!previous || previous->size() != nodes.size()) return true;
  for (const auto& [nodeID, info] : nodes) {
    auto it = previous->find(nodeID);
    if (it == previous->end() || PublishHost(it->second) != PublishHost(info)) return true;
  }
  return false;
}

util::MapStr NodeLabels(const core_elastic::NodesInfo& n, const std::string& status) {
  lang::List roles;
  for (const auto& r : n.Roles) roles.push_back(lang::Value(r));
  return util::MapStr{{"transport_address", lang::Value(n.TransportAddress)},
                      {"ip", lang::Value(n.Ip)},
                      {"version", lang::Value(n.Version)},
                      {"roles", lang::Value(roles)},
                      {"status", lang::Value(status)}};
}

lang::error SaveRecord(const coreorm::RecordRef& record) {
  coreorm::ContextRef ctx = coreorm::NewContext();
  ctx->DirectAccess();
  return coreorm::Save(ctx, record);
}

// A failed save is logged and dropped, so losing an activity does not stop the node records from
// being processed.
void SaveActivity(event::Activity activity) {
  if (lang::error err = SaveRecord(coreorm::RecordRef(&activity))) {
    LOG_ERRORF("failed to save activity %v: %v", RecordToMap(activity), err);
  }
}

}  // namespace

// Runs unforced, so a cluster that is not available is marked unknown instead of being asked for
// its nodes. The cluster's own discovery flag decides whether its live list may be replaced.
void ElasticModule::refreshAllClusterMetadata() {
  core_elastic::WalkMetadata([this](const std::string&, const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta) {
    if (global::ShuttingDown() || !meta) return true;
    LOG_TRACE("update elasticsearch's metadata:", meta->Config->Name);
    updateNodeInfo(meta, false, meta->Config->Discovery.Enabled);
    return true;
  });
}

// Reads the nodes, picks a reference list (the live one, or a fresh cached copy without discovery)
// and acts on a difference: records are saved for stored clusters, then either the live list or
// the cached copy is replaced. Force skips the availability test and also lets the live list be
// replaced without discovery.
void ElasticModule::updateNodeInfo(const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta, bool force,
                                   bool discovery) {
  if (stopped_.load()) return;
  LOG_TRACE("update node info");
  const std::shared_ptr<core_elastic::ElasticsearchConfig>& cfg = meta->Config;
  const std::string id = cfg->ID;
  if (!force && !meta->IsAvailable()) {
    setNodeUnknown(id);
    LOG_DEBUGF("elasticsearch [%v] is not available, skip update node info", cfg->Name);
    return;
  }
  auto got = core_elastic::GetClient(id)->GetNodes();
  // An empty answer is treated as a failure. Passed on as a real node set, it would make
  // saveNodeMetadata mark each stored node of the cluster unavailable.
  if (got.err || !got.value || got.value->empty()) {
    if (rate::GetRateLimiterPerSecond(id, "get_nodes_failure_on_error", 1)->Allow()) {
      LOG_ERRORF("elasticsearch [%v] failed to get nodes info, err: %v", cfg->Name, got.err);
    }
    setNodeUnknown(id);
    return;
  }
  std::shared_ptr<const NodeMap> nodes = got.value;
  bool changed = false;
  if (cfg->Source == "elastic") {
    std::lock_guard lock(unknownLock);
    // Leaving the unknown state counts as a change even if the nodes are the same as before, so
    // the stored records are checked again after an outage.
    changed = unknownClusters.erase(id) > 0;
  }
  std::shared_ptr<const NodeMap> previous = meta->Nodes.load();
  if (!discovery) {
    lang::Result<kv::OptionalBytes> cached = kv::GetCompressedValue(kNodeMetadataBucket, id);
    if (!cached) {
      if (lang::DebugMode()) LOG_DEBUGF("read node metadata error: %v", cached.error());
      return;
    }
    CachedNodes copy;
    // A copy that is absent, undecodable, empty or too old leaves the live list as the reference.
    // As that list is not replaced in this mode, a node found since start would look new on each
    // round without the copy.
    if (cached->has_value() && !lang::json::Decode(**cached, copy) && !copy.Nodes.empty() &&
        lang::Now() - copy.Timestamp <= std::chrono::nanoseconds(kCachedNodesMaxAge.Nanoseconds())) {
      previous = std::make_shared<const NodeMap>(std::move(copy.Nodes));
    }
  }
  if (!changed) changed = NodeSetChanged(previous.get(), *nodes);
  if (changed) {
    if (config_.ORMConfig.Enabled && cfg->Source == "elastic") {
      if (lang::error err = saveNodeMetadata(*nodes, id)) {
        if (rate::GetRateLimiterPerSecond(id, "save_nodes_metadata_on_error", 1)->Allow()) {
          LOG_ERRORF("elasticsearch [%v] failed to save nodes info: %v", cfg->Name, err);
        }
      }
    }
    // A forced run without discovery replaces the list too, but registers no hosts below.
    if (discovery || force) {
      // Swapped whole, so that readers see the old or the new list.
      meta->Nodes.store(nodes);
      // Raised after the list is stored, so whoever sees the new number does not find the old list
      // behind it.
      meta->NodesTopologyVersion.fetch_add(1);
      LOG_TRACEF("cluster nodes [%v] updated", cfg->Name);
      if (discovery) {
        for (const auto& [nodeID, info] : *nodes) {
          const std::string host = PublishHost(info);
          if (!host.empty()) core_elastic::GetOrInitHost(host, id);
        }
      }
    } else {
      // Holds the full new set with the current time; the next rounds compare against it for 60 s,
      // as the live list stays as it was.
      CachedNodes copy{*nodes, lang::Now()};
      lang::Result<std::string> text = lang::json::Encode(copy);
      lang::error err = text ? kv::AddValueCompress(kNodeMetadataBucket, id, *text) : text.error();
      if (err) LOG_ERRORF("save node metadata error: %v", err);
    }
  }
  LOG_TRACE(cfg->Name, "nodes changed:", changed);
}

// Drops the cached copy first, for clusters of any source, so that the next successful read is
// compared with the live list. The event is for clusters of source "elastic" and goes out once per
// outage.
void ElasticModule::setNodeUnknown(const std::string& id) {
  (void)kv::DeleteKey(kNodeMetadataBucket, id);
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetMetadata(id);
  if (!meta || meta->Config->Source != "elastic") return;
  std::lock_guard lock(unknownLock);
  if (unknownClusters.contains(id)) return;
  // The push happens under the lock and before the insert. If it fails, the panic leaves the id
  // unrecorded and the next failed read tries again; the other order would silence the cluster
  // until its nodes were read.
  if (lang::error err = PushMetadataEvent("unknown_node_status", util::MapStr{{"operation", lang::Value("update")}},
                                          util::MapStr{{"cluster_id", lang::Value(id)}})) {
    throw lang::Panic(err);
  }
  unknownClusters.insert(id);
}

// Brings the stored node records in line with the given set in two passes: present nodes are
// created or updated, then stored nodes that are no longer present are marked unavailable. The
// returned error covers building the query and searching; failures of single records and panics
// are logged.
lang::error ElasticModule::saveNodeMetadata(const std::map<std::string, core_elastic::NodesInfo>& nodes,
                                            const std::string& id) {
  std::shared_ptr<core_elastic::ElasticsearchConfig> cfg = core_elastic::GetConfig(id);
  std::lock_guard lock(nodeMetadataLock);
  lang::error result;
  lang::RunGuarded(
      [&] {
        // Both terms must match, so records of other clusters or categories are not mistaken for
        // missing nodes. At most 1000 records are requested.
        coreorm::Query q;
        lang::Map query{
            {"size", lang::Value(int64_t(1000))},
            {"query",
             lang::Value(lang::Map{{"bool", lang::Value(lang::Map{{"must", lang::Value(lang::List{
                 lang::Value(lang::Map{{"term", lang::Value(lang::Map{{"metadata.cluster_id",
                     lang::Value(lang::Map{{"value", lang::Value(id)}})}})}}),
                 lang::Value(lang::Map{{"term", lang::Value(lang::Map{{"metadata.category",
                     lang::Value(lang::Map{{"value", lang::Value("elasticsearch")}})}})}})})}})}})}};
        if (lang::error err = lang::json::Write(q.RawQuery, lang::Value(std::move(query)))) {
          result = err;
          return;
        }
        NodeConfig probe;
        lang::Result<coreorm::Result> found = coreorm::Search(coreorm::RecordRef(&probe), q);
        if (!found) {
          result = found.error();
          return;
        }
        struct Stored {
          // Kept as a raw value because null, string and other kinds lead to different paths
          // below.
          lang::Value id;
          lang::Value record;
          bool missing = false;
        };
        std::map<std::string, Stored> stored;
        for (const lang::Value& r : found->Result) {
          const lang::Value nodeID = ValueAt(r, {"metadata", "node_id"});
          if (!r.IsMapLike() || !nodeID.IsString()) continue;
          // Keyed by node id, so of several records for one node the last one in the result is
          // used.
          stored[nodeID.AsString()] = Stored{ValueAt(r, {"id"}), r, !nodes.contains(nodeID.AsString())};
        }
        const util::MapStr clusterLabels{{"cluster_id", lang::Value(id)}, {"cluster_name", lang::Value(cfg->Name)}};
        for (const auto& [nodeID, info] : nodes) {
          const lang::Value state = RecordToMap(info);
          NodeConfig record;
          record.Timestamp = lang::Now();
          record.Metadata.ClusterID = id;
          record.Metadata.ClusterName = cfg->Name;
          record.Metadata.Host = info.Host;
          record.Metadata.NodeID = nodeID;
          record.Metadata.NodeName = info.Name;
          record.Metadata.Category = "elasticsearch";
          record.Metadata.Labels = NodeLabels(info, "available");
          record.Payload = util::MapStr{{"node_state", state}};
          std::string operation = "create";
          std::vector<util::Change> diff;
          auto it = stored.find(nodeID);
          // A stored record without an id is handled like no record and gets the computed id
          // below.
          if (it != stored.end() && !it->second.id.IsNull()) {
            operation = "update";
            const lang::Value& old = it->second.record;
            const lang::Value storedState = ValueAt(old, {"payload", "node_state"});
            if (it->second.id.IsString() && storedState.IsMapLike()) {
              lang::Result<std::vector<util::Change>> d = util::DiffTwoObject(storedState, state);
              if (d) diff = std::move(*d);
              // Nothing is written when the state is equal and the status is already "available".
              // A node that came back with the same state has status "unavailable", gets past this
              // test and is saved.
              if (diff.empty() && ValueAt(old, {"metadata", "labels", "status"}) == lang::Value("available")) continue;
            }
            const lang::Value oldLabels = ValueAt(old, {"metadata", "labels"});
            if (oldLabels.IsMapLike()) {
              const lang::Value status = ValueAt(oldLabels, {"status"});
              // Reports the return of a node. It is separate from the state change activity below,
              // which is left out if the diff is empty.
              if (status == lang::Value("unavailable") || status == lang::Value("N/A")) {
                util::MapStr labels = clusterLabels.Clone();
                (void)labels.Put("to", lang::Value("available"));
                (void)labels.Put("node_id", lang::Value(nodeID));
                (void)labels.Put("node_name", lang::Value(info.Name));
                SaveActivity(NewActivity("health", "node_health_change", "update", labels, nullptr, nullptr));
              }
              for (const auto& [key, value] : oldLabels.AsMap()) {
                // Labels that NodeLabels does not set are carried over, while freshly built ones
                // win: old {status: unavailable, zone: a} becomes {status: available, zone: a}
                // plus the other new labels.
                if (!record.Metadata.Labels.Find(key)) record.Metadata.Labels[key] = value;
              }
            }
            // Reusing the stored id makes the save replace that record instead of adding a second
            // one.
            if (it->second.id.IsString()) record.ID = it->second.id.AsString();
          } else {
            // The id depends just on cluster and node, so creating the same node again, say after
            // a search that missed it, lands on the same record.
            record.ID = util::cert::MD5digest(lang::Sprintf("%s:%s", id, nodeID));
          }
          if (lang::error err = SaveRecord(coreorm::RecordRef(&record))) LOG_ERROR(err);
          // A pure status change, with operation "update" and an empty diff, has been reported as
          // a health change and adds no state change.
          if (operation == "create" || !diff.empty()) {
            util::MapStr labels = clusterLabels.Clone();
            (void)labels.Put("node_id", lang::Value(record.ID));
            (void)labels.Put("node_uuid", lang::Value(nodeID));
            (void)labels.Put("node_name", lang::Value(info.Name));
            SaveActivity(NewActivity("metadata", "node_state_change", operation, labels, &diff,
                                     util::MapStr{{"node_state", state}}));
          }
        }
        for (const auto& [nodeID, s] : stored) {
          if (!s.missing) continue;
          std::string text;
          NodeConfig record;
          // The search result is an untyped value; writing it as JSON and decoding it gives a
          // typed record that keeps the stored id, state and labels.
          lang::error err = lang::json::Write(text, s.record);
          if (!err) err = lang::json::Decode(text, record);
          if (err) {
            LOG_ERRORF("invalid node record of [%v]: %v", nodeID, err);
            continue;
          }
          // Put needs a map to work on, and a stored record may carry no labels.
          if (record.Metadata.Labels.IsNil()) record.Metadata.Labels = util::MapStr();
          const lang::Value* status = record.Metadata.Labels.Find("status");
          // Already marked in an earlier round: a node that stays away is neither saved nor
          // reported again.
          if (status && *status == lang::Value("unavailable")) continue;
          (void)record.Metadata.Labels.Put("status", lang::Value("unavailable"));
          record.Timestamp = lang::Now();
          if (lang::error err = SaveRecord(coreorm::RecordRef(&record))) LOG_ERROR(err);
          util::MapStr labels = clusterLabels.Clone();
          (void)labels.Put("to", lang::Value("unavailable"));
          (void)labels.Put("node_id", lang::Value(record.Metadata.NodeID));
          (void)labels.Put("node_uuid", lang::Value(nodeID));
          (void)labels.Put("node_name", lang::Value(record.Metadata.NodeName));
          SaveActivity(NewActivity("health", "node_health_change", "update", labels, nullptr, nullptr));
        }
      },
      [](const lang::Panic& p) { LOG_ERROR(p.Text()); });
  // Still null after a panic, which the handler above has logged.
  return result;
}

}  // namespace framework::modules::elastic
