/*
 * Builds one gauge event from the process's stats map and the node's identity, then saves it. New
 * turns a config subtree into a Metric, and each Collect call builds a fresh event and passes it
 * to event::Save.
 */
#include "framework/modules/metrics/instance/instance.h"

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/event/save.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::metrics::instance {

namespace global = framework::core::global;
namespace stats = framework::core::stats;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES, (Enabled, R"(config:"enabled")"));

event::Event BuildInstanceEvent() {
  auto m = stats::StatsMap();
  // An unreadable stats map is thrown, not returned, so the error Collect returns comes only from
  // Save.
  if (!m) throw lang::Panic(m.error());
  auto env = global::Env();
  event::Event e;
  e.Metadata.Category = "instance";
  e.Metadata.Name = env->GetAppLowercaseName();
  e.Metadata.Version = env->GetVersion();
  e.Metadata.Datatype = "gauge";
  util::MapStr labels;
  // Without a system config the event still goes out, with no labels.
  if (auto sys = env->GetSystemConfig()) {
    labels["id"] = lang::Value(sys->NodeConfig.ID);
    labels["name"] = lang::Value(sys->NodeConfig.Name);
    labels["ip"] = lang::Value(sys->NodeConfig.IP);
  }
  e.Metadata.Labels = labels;
  util::MapStr payload;
  payload["instance"] = m->ToValue();
  e.Fields = payload;
  return e;
}

lang::error Metric::Collect() {
  event::Event e = BuildInstanceEvent();
  return event::Save(&e);
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  // A null subtree keeps the defaults, so the collector is enabled; one that fails to unpack
  // throws.
  Config c;
  if (cfg) {
    if (lang::error err = core::config::FromConfig(cfg).Unpack(&c)) throw lang::Panic(err);
  }
  return std::make_unique<Metric>(c);
}

}  // namespace framework::modules::metrics::instance
