#include "framework/core/config/system_config.h"

#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/network.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::config {

namespace util = framework::core::util;

namespace {

// The ":"-separated fields of the trimmed text.
std::vector<std::string> BindingFields(const std::string& binding) {
  return util::Split(util::TrimSpaces(binding), ':');
}

// The integer port of the second field; panics with the conversion error.
// A binding without any ":" has no port field, which reads as an empty one.
int BindingPortOrPanic(const std::string& binding) {
  std::vector<std::string> fields = BindingFields(binding);
  std::string port = fields.size() > 1 ? fields[1] : std::string();
  auto v = util::ToInt64(port);
  if (!v) throw lang::Panic(v.error());
  return static_cast<int>(*v);
}

std::string Schema(const TLSConfig& tls) { return tls.TLSEnabled ? "https" : "http"; }

}  // namespace

std::string NetworkConfig::GetBindingAddr() const {
  if (!Binding.empty()) {
    if (Binding.find("::") == std::string::npos) BindingPortOrPanic(Binding);
    return Binding;
  }
  if (!Host.empty() && Port > 0) return lang::Sprintf("%s:%v", Host, Port);
  throw lang::Panic(lang::Errorf("invalid network config, %v", *this));
}

int NetworkConfig::GetBindingPort() const {
  if (Port > 0) return Port;
  if (Binding.empty()) throw lang::Panic(lang::NewError("error on get binding port"));
  return BindingPortOrPanic(Binding);
}

std::string NetworkConfig::GetPublishAddr() const {
  if (!Publish.empty()) return util::GetSafetyInternalAddress(Publish);
  return util::GetSafetyInternalAddress(GetBindingAddr());
}

std::vector<std::string> ClusterConfig::GetSeeds() const {
  std::vector<std::string> out;
  const std::string self = RPCConfig.NetworkConfig.GetBindingAddr();
  for (const std::string& seed : Seeds) {
    if (seed != self) out.push_back(seed);
  }
  return out;
}

std::string NodeConfig::ToString() const { return lang::Sprintf("%s-%s", IP, Name); }

std::string APIConfig::GetSchema() const { return Schema(TLSConfig); }
std::string APIConfig::GetEndpoint() const {
  return lang::Sprintf("%s://%s", GetSchema(), NetworkConfig.GetPublishAddr());
}
std::string WebAppConfig::GetSchema() const { return Schema(TLSConfig); }
std::string WebAppConfig::GetEndpoint() const {
  return lang::Sprintf("%s://%s", GetSchema(), NetworkConfig.GetPublishAddr());
}

namespace internal {

ProxyChoice ValidateProxyWith(const HTTPClientConfig& cfg, const std::string& address,
                              const std::vector<std::string>& local_ips) {
  const HTTPClientProxyConfig& p = cfg.Proxy;
  if (!p.Enabled) return {};
  if (auto it = p.Domains.find(address); it != p.Domains.end()) return {true, it->second};
  // Loopback addresses are this machine too: a proxy could not reach them.
  const bool local = util::IsLoopbackAddress(address) || util::IsLocalAddress({address}, local_ips);
  const bool permitted = !p.Permitted.empty() && util::HasDomainSuffix(address, p.Permitted);
  if (!local || permitted) {
    const bool denied = !p.Denied.empty() && util::HasDomainSuffix(address, p.Denied);
    if (!denied && (p.Permitted.empty() || permitted)) return {true, p.DefaultProxyConfig};
  }
  return {};
}

}  // namespace internal

ProxyChoice HTTPClientConfig::ValidateProxy(const std::string& address) const {
  static std::once_flag once;
  static std::vector<std::string> local_ips;
  std::call_once(once, [] { local_ips = util::GetLocalIPs(); });
  return internal::ValidateProxyWith(*this, address, local_ips);
}

}  // namespace framework::core::config
