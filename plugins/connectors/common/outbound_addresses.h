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
// ConnectorProcessorBase puts the rule in the run's cancellable context
// (curlcore::kAddressRule) for the whole Fetch, so every connector's
// transfers made under ctx->CancelContext() apply it, whichever HTTP client
// they go through; a connector need not name it.
//
// Connectors that reach their peers by other means (database drivers, SMB)
// name the hosts they will connect to (ConnectorAPI::DirectHosts), and
// ConnectorProcessorBase resolves each and refuses the run before the
// connector starts when one of its addresses, or a local socket, breaks the
// rule (CheckDirectHosts).
//
// A datasource an administrator owns (or the system's) and that no one else
// changed last (DataSource::LastChangedBy) fetches anywhere.
// The setting is read on every call; the rule may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

#include "core/datasource.h"

namespace plugins::connectors::common {

// Null for an administrator's datasource; otherwise the address check
// described above. A network in the setting that does not parse is logged
// and skipped.
std::function<bool(std::string_view ip)> OutboundAddressRule(const core::DataSource& datasource);

// Null when `rule` is null or admits every address of every host; else
// "HOST resolves to the internal address IP, which this datasource may not
// reach", "HOST is a local socket, which this datasource may not reach" (an
// entry starting with "/") or the lookup's failure. A host may carry a
// port ("db:5432", "[::1]:5432"); the port is not looked at.
// The hosts of a connection URI: "bolt://u:p@db:7687/x" -> {"db:7687"};
// "mongodb://a:1,b:2/db" -> {"a:1", "b:2"}; a text without "://" is taken
// as the authority itself.
std::vector<std::string> URIHosts(std::string_view uri);

lang::error CheckDirectHosts(const std::function<bool(std::string_view ip)>& rule,
                             const std::vector<std::string>& hosts);

}  // namespace plugins::connectors::common
