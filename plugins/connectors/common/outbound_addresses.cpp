/*
 * Decides which addresses a datasource's connector may reach and tests lists of hosts against that
 * decision. OutboundAddressRule returns null for an unrestricted datasource, else a predicate over
 * one numeric address. CheckDirectHosts resolves each host and applies the predicate to the
 * addresses found; URIHosts makes such a list from a connection URI. Entries keep their port until
 * HostPart strips it just before the lookup, so error messages show a host as it was written.
 */
#include "plugins/connectors/common/outbound_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"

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
    // Dropping an unreadable entry only shortens the list of admitted networks; the remaining
    // entries still count.
    auto network = crawler::ParseCIDR(text);
    if (network) {
      networks.push_back(*network);
    } else {
      LOG_WARNF("connector.outbound.allowed_networks: %v", network.error());
    }
  }
  return networks;
}

// The host without a port: "db:5432" -> "db", "[::1]:5" -> "::1"; a bare
// IPv6 address ("::1", two colons or more) stays whole.
std::string_view HostPart(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // In "[::1]:5" the closing bracket is at index 4, so 3 characters from index 1 give "::1".
    // Without a closing bracket the rest of the text is taken.
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// Every numeric address the resolver gives for `host`.
lang::Result<std::vector<std::string>> ResolvedAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return lang::Fail(lang::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    }
    // The buffer is still empty for a family other than IPv4 and IPv6 or when the conversion
    // failed; such an entry is left out.
    if (ip[0] != 0) addresses.emplace_back(ip);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

std::vector<std::string> URIHosts(std::string_view uri) {
  if (const size_t scheme = uri.find("://"); scheme != std::string_view::npos) uri = uri.substr(scheme + 3);
  uri = uri.substr(0, std::min(uri.find_first_of("/?#"), uri.size()));
  if (const size_t at = uri.rfind('@'); at != std::string_view::npos) uri = uri.substr(at + 1);
  std::vector<std::string> hosts;
  // The "<=" gives an empty authority one empty entry, and "a:1," a second, empty one.
  // CheckDirectHosts looks an empty entry up as localhost.
  for (size_t start = 0; start <= uri.size();) {
    const size_t comma = std::min(uri.find(',', start), uri.size());
    hosts.emplace_back(uri.substr(start, comma - start));
    start = comma + 1;
  }
  return hosts;
}

lang::error CheckDirectHosts(const std::function<bool(std::string_view ip)>& rule,
                             const std::vector<std::string>& hosts) {
  if (!rule) return nullptr;
  for (const std::string& entry : hosts) {
    // Comes before the lookup because a socket path is not a name the resolver could answer for.
    if (entry.starts_with('/')) {
      return lang::Errorf("%s is a local socket, which this datasource may not reach", entry);
    }
    const std::string host(HostPart(entry));
    // An entry such as ":5432" names no host, so it is judged by the addresses of localhost
    // instead of being skipped.
    auto addresses = ResolvedAddresses(host.empty() ? std::string("localhost") : host);
    if (!addresses) return addresses.error();
    for (const std::string& ip : *addresses) {
      // One refused address refuses the whole list, even when the host's other addresses pass,
      // since nothing here controls which of them a driver will pick.
      if (!rule(ip)) {
        return lang::Errorf("%s resolves to the internal address %s, which this datasource may not reach", entry,
                            ip);
      }
    }
  }
  return nullptr;
}

std::function<bool(std::string_view ip)> OutboundAddressRule(const core::DataSource& datasource) {
  if (modules::common::OwnedByAdministrator(datasource.GetOwnerID()) &&
      modules::common::OwnedByAdministrator(datasource.LastChangedBy)) {
    return nullptr;
  }
  // Networks and identifier are captured by value, so the rule may outlive the datasource. It
  // keeps the networks read here; a later change of the setting shows only in a newly made rule.
  return [allowed = ConfiguredNetworks(), id = datasource.ID](std::string_view ip) {
    if (crawler::AddressAllowed(ip, allowed)) return true;
    LOG_WARNF("datasource [%v] may not fetch from internal address %v", id, std::string(ip));
    return false;
  };
}

}  // namespace plugins::connectors::common
