#include "plugins/connectors/common/outbound_addresses.h"

#include <string>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/record_macro.h"
#include "modules/common/administrators.h"
#include "quillmesh/tools/internal/crawler/networks.h"

namespace plugins::connectors::common {

namespace {

namespace crawler = quillmesh::tools::internal::crawler;

struct OutboundSettings {
  std::vector<std::string> AllowedNetworks;
};
DECLARE_RECORD(OutboundSettings);
DESCRIBE_RECORD(OutboundSettings, NO_BASES,
  (AllowedNetworks, R"(config:"allowed_networks" json:"allowed_networks")"));

std::vector<crawler::Network> ConfiguredNetworks() {
  OutboundSettings settings;
  (void)framework::core::env::ParseConfig("connector.outbound", &settings);
  std::vector<crawler::Network> networks;
  for (const std::string& text : settings.AllowedNetworks) {
    auto network = crawler::ParseCIDR(text);
    if (network) {
      networks.push_back(*network);
    } else {
      LOG_WARNF("connector.outbound.allowed_networks: %v", network.error());
    }
  }
  return networks;
}

}  // namespace

std::function<bool(std::string_view ip)> OutboundAddressRule(const core::DataSource& datasource) {
  if (modules::common::OwnedByAdministrator(datasource.GetOwnerID())) return nullptr;
  return [allowed = ConfiguredNetworks(), id = datasource.ID](std::string_view ip) {
    if (crawler::AddressAllowed(ip, allowed)) return true;
    LOG_WARNF("datasource [%v] may not fetch from internal address %v", id, std::string(ip));
    return false;
  };
}

}  // namespace plugins::connectors::common
