// File: outbound_addresses.h
// Which addresses a connector may fetch for a datasource. An address that a
// non-administrator typed into a datasource must not turn the server
// against its own networks, so the fetches of such a datasource refuse
// loopback, private, link-local, unspecified and multicast addresses (the
// crawler's rule, crawler::AddressAllowed), checked on every connection
// after name resolution and on every redirect, except for the networks the
// setting admits:
//
//   connector:
//     outbound:
//       allowed_networks: ["10.20.0.0/16"]   # empty (the default): none
//
//   http::Request req = http::NewGetRequest(url);
//   req.AllowAddress = OutboundAddressRule(datasource);   // null: no limit
//
// A datasource an administrator owns (or the system's) fetches anywhere.
// The setting is read on every call; the rule may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/datasource.h"

namespace plugins::connectors::common {

// Null for an administrator's datasource; otherwise the address check
// described above. A network in the setting that does not parse is logged
// and skipped.
std::function<bool(std::string_view ip)> OutboundAddressRule(const core::DataSource& datasource);

}  // namespace plugins::connectors::common
