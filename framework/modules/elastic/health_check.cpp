// The cluster health check and the node availability check.
#include <string>

#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/event/audit.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/task/task.h"
#include "framework/core/util/object_diff.h"
#include "framework/core/util/uuid.h"
#include "framework/modules/elastic/elastic_module.h"

namespace framework::modules::elastic {

namespace coreorm = ::framework::core::orm;
namespace errors = ::framework::core::errors;
namespace event = ::framework::core::event;
namespace global = ::framework::core::global;
namespace task = ::framework::core::task;
namespace util = ::framework::core::util;

namespace {

// The first text serves a check that is still running, the second one where this round gives up
// waiting for it. The placeholders take the cluster and the elapsed time in that order.
constexpr OverrunWarnings kHealthWarnings{"health check for cluster [%s] is still running, elapsed: %v",
                                          "health check for cluster [%s] is still running, elapsed: %v, skip waiting"};
constexpr OverrunWarnings kAvailabilityWarnings{
    "check availability for node [%s] is still running, elapsed: %v",
    "check availability for node [%s] is still running, elapsed: %v, skip waiting"};

// Used when the setting for dead hosts is empty or cannot be parsed.
constexpr lang::Duration kDeadHostInterval = lang::Duration::Hours(1);

// A text that does not parse gives the same hour as an empty one and logs nothing, so a mistyped
// setting shows up just as a slow retry of dead hosts.
lang::Duration DeadHostInterval(const std::string& text) {
  if (text.empty()) return kDeadHostInterval;
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d ? *d : kDeadHostInterval;
}

lang::Duration Since(lang::Time t) {
  return lang::Duration::Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(lang::Now() - t).count());
}

std::string IndexNameOf(const coreorm::RecordRef& record) { return coreorm::GetIndexName(record); }

}  // namespace

void ElasticModule::healthCheckTick() {
  refreshClusters({&core_elastic::MetadataConfig::HealthCheck, config_.HealthCheck.Interval, false, kHealthWarnings,
                   healthMap, "init cluster health check for: [%v] [%v] [%v] [%v]", "refresh_cluster_health",
                   &ElasticModule::refreshClusterHealth});
}

// An answer counts as success when it has no error, carries a health and has status code 200; all
// else is reported to the metadata as a failure. With `force` a disabled cluster is checked too,
// and its seed hosts get their host records first.
void ElasticModule::clusterHealthCheck(const std::string& id, bool force) {
  LOG_TRACEF("execute health check for: %v", id);
  std::shared_ptr<core_elastic::ElasticsearchConfig> cfg = core_elastic::GetConfig(id);
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetOrInitMetadata(cfg);
  if (!cfg->Enabled && !force) return;
  if (force) {
    for (const std::string& host : meta->GetSeedHosts()) core_elastic::GetOrInitHost(host, id);
  }
  auto answer = core_elastic::GetClient(id)->ClusterHealth(std::nullopt);
  std::shared_ptr<core_elastic::ClusterHealth> health = answer.value;
  if (!answer.err && health && health->StatusCode == 200) {
    // The pointer is held for the whole comparison, so a swap of the health by another thread does
    // not pull the old one away.
    std::shared_ptr<const core_elastic::ClusterHealth> kept = meta->Health.load();
    bool changed = true;
    // The same status still counts as a change when the cluster was marked unavailable. Kept
    // yellow with one node and a yellow answer give false while available, but true after an
    // outage, so that the label "unavailable" is replaced by "yellow". The test needs the
    // availability from before this answer and so must stay ahead of ReportSuccess.
    if (kept && kept->NumberOfNodes != 0 && kept->Status == health->Status) changed = !meta->IsAvailable();
    if (changed || force) {
      if (cfg->Source == "elastic") updateClusterHealthStatus(id, health->Status);
      LOG_TRACEF("cluster [%v] health [%v] updated", id, health->Status);
    }
    // Stays true when no health is kept or the comparison fails, so in doubt the new health is
    // stored.
    bool differs = true;
    if (kept) {
      lang::Result<std::vector<util::Change>> diff =
          util::DiffTwoObject(lang::FromRecord(*kept), lang::FromRecord(*health));
      if (!diff) {
        LOG_ERRORF("diff cluster health error: %v", diff.error());
      } else {
        differs = !diff->empty();
      }
    }
    meta->ReportSuccess();
    // Swapped whole, so that readers see the old or the new health.
    if (differs) meta->Health.store(health);
    return;
  }
  // A cluster without an elected master can answer with a body that names the reason; that reason
  // is then reported in place of the client's error.
  if (health && health->RawResult &&
      health->RawResult->Body.find("master_not_discovered_exception") != std::string::npos) {
    meta->ReportFailure(errors::New("master_not_discovered_exception"));
  } else {
    meta->ReportFailure(answer.err);
  }
  // Availability is read after ReportFailure, so a failure that leaves the cluster available
  // writes nothing.
  if (cfg->Source == "elastic" && !meta->IsAvailable()) updateClusterHealthStatus(id, "unavailable");
}

// Writes the status into the label "health_status" of the cluster's document and records the move
// as an activity, both in the system cluster. It returns early when the document cannot be read,
// is not found or already holds the status; the last case keeps repeated forced checks from adding
// activities.
void ElasticModule::updateClusterHealthStatus(const std::string& id, const std::string& status) {
  auto system = core_elastic::GetClient(global::MustLookupString(kSystemClusterIDKey));
  // The empty record just tells the ORM which index name to look up; its fields are not used. The
  // activity index is found the same way below.
  core_elastic::ElasticsearchConfig probe;
  const std::string index = IndexNameOf(coreorm::RecordRef(&probe));
  auto got = system->Get(index, "", id);
  if (got.err) {
    LOG_ERRORF("get cluster %s error: %v", id, got.err);
    return;
  }
  if (!got.value || !got.value->Found) {
    LOG_ERRORF("cluster %s not found", id);
    return;
  }
  lang::Map source = got.value->Source;
  // The old status for the activity has three cases: no labels at all gives "unknown", labels
  // without "health_status" leave this null and the activity's "from" empty, and a stored label
  // gives its own value.
  lang::Value from;
  lang::Map labels;
  auto it = source.find("labels");
  if (it != source.end() && it->second.IsMapLike()) {
    labels = it->second.AsMap();
    auto old = labels.find("health_status");
    if (old != labels.end()) {
      if (old->second.IsString() && old->second.AsString() == status) return;
      from = old->second;
    }
  } else {
    from = lang::Value(std::string("unknown"));
  }
  labels["health_status"] = lang::Value(status);
  source["labels"] = lang::Value(labels);
  source["updated"] = lang::Value(lang::Now());
  // Indexing replaces the whole document, which is why the full source read above is sent back and
  // not just the label. A failed save is logged and the activity is still recorded.
  if (auto saved = system->Index(index, "", lang::Value(id), lang::Value(source), ""); saved.err) {
    LOG_ERRORF("save cluster health status error: %v", saved.err);
  }

  event::Activity activity;
  activity.ID = util::GetUUID();
  activity.Timestamp = lang::Now();
  activity.Metadata.Category = "elasticsearch";
  activity.Metadata.Group = "health";
  activity.Metadata.Name = "cluster_health_change";
  activity.Metadata.Type = "update";
  activity.Fields = nullptr;  // no payload unless red
  std::string name;
  if (auto n = source.find("name"); n != source.end() && n->second.IsString()) name = n->second.AsString();
  std::string fromText;
  if (from.IsString()) fromText = from.AsString();
  activity.Metadata.Labels = util::MapStr{{"cluster_id", id}, {"cluster_name", name}, {"from", fromText},
                                          {"to", status}};
  if (status == "red") {
    // The explanation is asked of the red cluster itself, not of the system cluster, with a limit
    // of ten seconds. After an error the payload still goes out with whatever value came back.
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(10));
    auto explain = core_elastic::GetClient(id)->ClusterAllocationExplain(ctx, "", {});
    if (explain.err) LOG_ERRORF("get cluster allocation explain of cluster [%s] error: %v", id, explain.err);
    activity.Fields = util::MapStr{{"cluster_health", util::MapStr{{"allocation_explain", explain.value}}}};
    cancel();
  }
  event::Activity probeActivity;
  const std::string activities = IndexNameOf(coreorm::RecordRef(&probeActivity));
  if (auto saved = system->Index(activities, "", lang::Value(activity.ID), lang::FromRecord(activity), "");
      saved.err) {
    LOG_ERROR(saved.err);
  }
}

// Start times left in the map are cleared before the task is registered, so they cannot hold back
// the first round. The task captures `this`, so the module must outlive it.
void ElasticModule::nodeAvailabilityCheck() {
  availabilityMap.Clear();
  task::ScheduleTask t;
  t.Description = "check for elasticsearch node availability";
  t.Type = "interval";
  t.Interval = config_.NodeAvailabilityCheck.Interval;
  t.Task = [this](const lang::Context&) { nodeAvailabilityTick(); };
  task::RegisterScheduleTask(t);
}

// Tests the hosts that are due with a TCP connection and reports the result to their records. Each
// path of the callback returns true, whether the host was skipped or tested.
void ElasticModule::nodeAvailabilityTick() {
  const lang::Duration deadInterval = DeadHostInterval(config_.DeadNodeAvailabilityCheckInterval);
  core_elastic::WalkHosts([&](const std::string& host, const std::shared_ptr<core_elastic::NodeAvailable>& info) {
    if (global::ShuttingDown()) return true;
    if (!info || info->ClusterID.empty()) return true;
    auto cfg = core_elastic::GetConfigNoPanic(info->ClusterID);
    if (!cfg || !cfg->Enabled) return true;
    // Stays empty for a cluster without metadata settings, leaving the module's own interval as
    // the one value given.
    std::string clusterInterval;
    if (cfg->MetadataConfigs) {
      if (!cfg->MetadataConfigs->NodeAvailabilityCheck.Enabled) return true;
      clusterInterval = cfg->MetadataConfigs->NodeAvailabilityCheck.Interval;
    }
    // A dead host waits out the longer interval: with the default hour, one last checked 20
    // minutes ago is skipped and one checked 61 minutes ago goes on to the next test.
    if (info->IsDead() && Since(info->LastCheck()).Nanoseconds() < deadInterval.Nanoseconds()) return true;
    const lang::Duration interval = TaskInterval(clusterInterval, config_.NodeAvailabilityCheck.Interval);
    if (!ApplyOverrun(StrictRule(availabilityMap.Get(host), interval, kAvailabilityWarnings, host))) return true;
    // The entry marks a check in progress. It is set before the connection attempt and deleted
    // after the report, so a later round that finds it knows the host is still being tested.
    availabilityMap.Set(host, lang::Now());
    LOG_TRACE("check availability for node: ", host);
    const bool ok = core_elastic::internal::TestTCP(host, lang::Duration::Seconds(10));
    if (lang::DebugMode()) LOG_TRACEF("availability for node [%v] : %v", host, ok);
    if (ok) {
      info->ReportSuccess();
    } else {
      info->ReportFailure();
    }
    LOG_TRACEF("node [%v], connection available: [%v] [%v]", host, ok, info->IsAvailable());
    availabilityMap.Delete(host);
    return true;
  });
}

}  // namespace framework::modules::elastic
