// File: networks.h
// Which addresses a crawler may connect to: never the server's own
// networks (loopback, private, link-local, unspecified, multicast) unless a
// network given by the caller admits them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace quillmesh::tools::internal::crawler {

namespace lang = framework::core::lang;

// An IPv4 or IPv6 network; IPv4 is kept as its IPv4-mapped IPv6 form.
struct Network {
  std::array<unsigned char, 16> address{};
  int prefix = 0;  // of the 128 bits
  bool Contains(const std::array<unsigned char, 16>& ip) const;
};

// "10.0.0.0/8", "fc00::/7", or a single address. Fails with "invalid CIDR
// address: TEXT".
lang::Result<Network> ParseCIDR(std::string_view text);

// Whether a numeric address may be connected to: admitted by one of
// `allowed`, or in none of the refused ranges. Text that is no address is refused.
bool AddressAllowed(std::string_view ip, const std::vector<Network>& allowed);

}  // namespace quillmesh::tools::internal::crawler
