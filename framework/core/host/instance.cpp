// File: instance.cpp
#include <utility>

#include "framework/core/host/host.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/duration.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/json.h"
#include "framework/core/util/network.h"
#include "framework/core/util/strings.h"

namespace framework::core::host {

namespace http = framework::core::util::http;

lang::Result<util::MapStr> Instance::GetVersion() const {
  auto req = http::NewGetRequest(GetEndpoint() + "/_info");
  // The context bounds the request to three seconds, so a silent node cannot hold the caller;
  // cancel() then releases it once the request is over.
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(3));
  req.Context = ctx;
  auto res = http::ExecuteRequest(req);
  cancel();
  // The transport error goes first and unchanged, since there may be no result to look at.
  if (res.err) return lang::Fail(res.err);
  if (!res.result) return lang::Fail(lang::NewError("unknow agent version"));
  if (res.result->StatusCode == 404) return lang::Fail(lang::NewError("unknow agent version"));
  util::MapStr body;
  if (lang::error err = util::FromJson(res.result->Body, body)) return lang::Fail(err);
  const lang::Value* version = body.Find("version");
  if (version == nullptr || !version->IsMapLike()) return lang::Fail(lang::NewError("unknow agent version"));
  util::MapStr out;
  // version points into body, which ends with this call, so its members are copied into a map the
  // caller owns.
  for (const auto& [k, v] : version->AsMap()) out[k] = v;
  return out;
}

void GetInstanceInfo(Instance& target) { GetInstanceInfo(target, *global::Env()); }

void GetInstanceInfo(Instance& target, const env::Env& e, const HostFacts& facts) {
  auto cfg = e.GetSystemConfig();
  // A default configuration stands in when there is none, so the reads below need no null checks.
  if (!cfg) cfg = std::make_shared<config::SystemConfig>();
  // Everything is gathered in a fresh Instance, so members not set here, such as Status and
  // Services, are back at their defaults after the final move.
  Instance info;
  info.ID = cfg->NodeConfig.ID;
  info.Name = cfg->NodeConfig.Name;
  info.Application = e.GetApplicationInfo();
  info.Labels = cfg->NodeConfig.Labels;
  info.Tags = cfg->NodeConfig.Tags;

  std::string major_ip;
  // Without a matching device major_ip stays empty, which is not an error.
  if (auto dev = util::GetPublishNetworkDeviceInfo(cfg->NodeConfig.MajorIpPattern)) major_ip = dev->IP;
  info.Endpoint = cfg->APIConfig.GetEndpoint();

  std::vector<std::string> ips = util::GetLocalIPs();
  if (!ips.empty()) LOG_DEBUGF("major ip: %s, ips: %v", major_ip, util::JoinArray(ips, ", "));
  info.Network.IP = std::move(ips);
  info.Network.MajorIP = major_ip;

  // Host is set before the facts are known: if GetOSInfo fails, the target still gets a non-null
  // Host with empty fields.
  info.Host = std::make_shared<HostInfo>();
  if (OSFacts os = GetOSInfo(facts); !os.err) {
    info.Host->Name = os.Hostname;
    info.Host->OS.Name = os.Platform;
    info.Host->OS.Architecture = os.KernelArch;
    info.Host->OS.Version = os.KernelVersion;
  }
  target = std::move(info);
}

}  // namespace framework::core::host
