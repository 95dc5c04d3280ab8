/*
 * Answers the node's own endpoints: its address, version, health and instance record. Each handler
 * reads the current state from the global environment, the health reports or the host, builds its
 * reply locally and sends it as a text line or as JSON. Only Health looks at the system cluster,
 * through the identifier in the global registry and that cluster's metadata.
 */
#include "framework/core/config/system_config.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/host/host.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"
#include "framework/core/util/strings.h"
#include "framework/modules/api/api_module.h"

namespace framework::modules::api {

namespace {

namespace elastic = framework::core::elastic;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace host = framework::core::host;
namespace util = framework::core::util;

void WriteText(httpserver::ResponseWriter& w, const std::string& text) {
  coreapi::WriteHeader(w, 200);
  (void)w.Write(text + "\n");
}

void WriteJSONReply(httpserver::ResponseWriter& w, const std::string& body) {
  // Set before the body is written, because headers changed after the status has been sent do not
  // reach the client.
  w.Header().Set("Content-Type", "application/json");
  coreapi::WriteBytes(w, body, 200);
}

// The system cluster's health text; empty while none is registered or known.
std::string SystemClusterHealth() {
  lang::Value id = global::Lookup(kSystemClusterIDKey);
  // The registry may hold nothing, another type or an empty string under the key, and all three
  // mean that there is no cluster to report.
  if (!id.IsString() || id.AsString().empty()) return "";
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::GetMetadata(std::string(id.AsString()));
  if (!meta) return "";
  std::shared_ptr<const elastic::ClusterHealth> health = meta->Health.load();
  return health ? health->Status : "";
}

}  // namespace

void WhoAmI(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  std::shared_ptr<core::config::SystemConfig> cfg = global::Env()->GetSystemConfig();
  WriteText(w, cfg ? cfg->APIConfig.NetworkConfig.GetPublishAddr() : "");
}

void Version(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  WriteText(w, util::TrimSpaces(global::Env()->GetVersion()));
}

// The status is the worse of the services' overall health and the cluster's. With services green
// and the cluster yellow the reply says yellow; with a red service and a green cluster it stays
// red.
void Health(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  const env::HealthType overall = env::GetOverallHealth();
  util::MapStr reply{{"status", env::ToString(overall)}};
  // A local copy, so adding "system_cluster" below does not turn the cluster into a reported
  // service.
  std::map<std::string, std::string> services = env::GetServicesHealth();
  // While setup is still required the cluster is not looked up, even if one is registered, and so
  // it cannot affect the status.
  if (global::Env()->SetupRequired()) {
    reply["setup_required"] = true;
  } else if (std::string cluster = SystemClusterHealth(); !cluster.empty()) {
    services["system_cluster"] = cluster;
    if (env::GetHealthType(cluster) > overall) reply["status"] = cluster;
  }
  if (!services.empty()) {
    util::MapStr entries;
    for (const auto& [name, text] : services) entries[name] = text;
    reply["services"] = entries;
  }
  WriteJSONReply(w, util::MustToJSONBytes(reply));
}

void Info(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  host::OSFacts os = host::GetOSInfo();
  // Without the operating system's facts there is no reply, while a processor that cannot be read
  // is only logged.
  if (os.err) throw lang::Panic(os.err);
  auto described = std::make_shared<host::HostInfo>();
  described->Name = os.Hostname;
  described->OS = host::OSInfo{os.Platform, os.KernelArch, os.KernelVersion};

  host::CPUInfo cpu = host::GetCPUInfo();
  if (cpu.err) {
    LOG_DEBUG("get cpu info error: ", cpu.err);
    // Drops whatever was filled in before the error. The three processor entries are still
    // written, with their default values.
    cpu = host::CPUInfo();
  }
  described->Hardware = std::make_shared<host::HardwareInfo>();
  described->Hardware->Processor =
      util::MapStr{{"physical_core", cpu.PhysicalCores}, {"logic_core", cpu.LogicalCores}, {"model", cpu.ModelName}}
          .ToValue();

  host::Instance instance;
  host::GetInstanceInfo(instance);
  // Set after GetInstanceInfo so that the host described here is the one that goes into the reply.
  instance.Host = described;
  WriteJSONReply(w, util::MustToJSONBytes(instance));
}

}  // namespace framework::modules::api
