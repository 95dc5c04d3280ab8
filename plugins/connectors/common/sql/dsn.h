// File: dsn.h
// Pieces of data source names shared by the drivers that read URIs:
// percent-decoding, "host:port" (IPv6 in brackets) and "k=v&k=v" queries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"

namespace plugins::connectors::common::sql::internal {

namespace lang = framework::core::lang;

lang::Result<std::string> PercentDecoded(std::string_view s);
// Sets `host` and `port` from the parts present in `hostport` (either may be
// left out: "h", ":3306", "[::1]:5", "").
lang::error SplitHostPort(std::string_view hostport, std::string& host, unsigned& port);
// The decoded key=value pairs of a URI query, in order.
lang::Result<std::vector<std::pair<std::string, std::string>>> QueryPairs(std::string_view query);

}  // namespace plugins::connectors::common::sql::internal
