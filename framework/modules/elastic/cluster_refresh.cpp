// The shared tick of the per-cluster refreshes (health, state, settings).
#include "framework/core/elastic/registry.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/log.h"
#include "framework/core/task/task.h"
#include "framework/modules/elastic/elastic_module.h"

namespace framework::modules::elastic {

namespace global = ::framework::core::global;
namespace task = ::framework::core::task;

namespace {
const lang::ContextKey<lang::Value> kRefreshClusterIDKey{"id"};
}  // namespace

void ElasticModule::refreshClusters(const ClusterRefresh& how) {
  core_elastic::WalkConfigs([&](const std::string& id, const std::shared_ptr<core_elastic::ElasticsearchConfig>& c) {
    LOG_TRACE("walk metadata: ", id);
    // A skipped cluster still returns true, like every path of this callback, so that one cluster
    // does not decide for the rest.
    if (global::ShuttingDown() || !c) return true;
    LOG_TRACEF(how.trace, id, c->ID, c->Name, c->Enabled);
    if (!c->Enabled) return true;
    std::string clusterInterval;
    if (c->MetadataConfigs) {
      // The member pointer picks the health, state or settings section of the cluster's own
      // configuration. Without that section clusterInterval stays empty.
      const core_elastic::TaskConfig& check = (*c->MetadataConfigs).*how.check;
      if (!check.Enabled) return true;
      clusterInterval = check.Interval;
    }
    const lang::Duration interval = TaskInterval(clusterInterval, how.moduleInterval);
    const std::optional<lang::Time> mark = how.marks.Get(id);
    const Overrun decision = how.strict ? StrictRule(mark, interval, how.warnings, c->Name)
                                        : TolerantRule(mark, interval, how.warnings, c->Name);
    if (!ApplyOverrun(decision)) return true;
    // Set before the task starts, so that a tick arriving meanwhile sees this refresh as running.
    how.marks.Set(id, lang::Now());
    lang::Context ctx = lang::WithValue(lang::Background(), kRefreshClusterIDKey, lang::Value(id));
    // Captures the marks and the member pointer, not how itself: how is a temporary of the tick
    // and may be gone when the task runs.
    task::RunWithContext(
        how.task,
        [this, &marks = how.marks, refresh = how.refresh](const lang::Context& ctx) -> lang::error {
          const std::string clusterID = task::MustGetString(ctx, kRefreshClusterIDKey);
          (this->*refresh)(clusterID);
          // Reached once the refresh has returned; if it throws, the mark stays and later ticks
          // judge by its age.
          marks.Delete(clusterID);
          return nullptr;
        },
        ctx);
    return true;
  });
}

}  // namespace framework::modules::elastic
