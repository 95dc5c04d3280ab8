#include "quillmesh/tools/internal/crawler/networks.h"

#include <arpa/inet.h>

#include <charconv>

#include "framework/core/lang/format.h"

namespace quillmesh::tools::internal::crawler {

namespace {

using Bytes = std::array<unsigned char, 16>;

bool ParseIP(std::string_view text, Bytes& out) {
  std::string s(text);
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out = {};
    out[10] = out[11] = 0xFF;
    std::copy(v4, v4 + 4, out.begin() + 12);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

bool IsMappedV4(const Bytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i]) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// The ranges no crawl may reach unless admitted.
const std::vector<Network>& Refused() {
  static const std::vector<Network> nets = [] {
    std::vector<Network> n;
    for (const char* cidr : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                             "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::/128", "::1/128", "fc00::/7",
                             "fe80::/10", "ff00::/8"}) {
      n.push_back(*ParseCIDR(cidr));
    }
    return n;
  }();
  return nets;
}

}  // namespace

bool Network::Contains(const Bytes& ip) const {
  int bits = prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

lang::Result<Network> ParseCIDR(std::string_view text) {
  auto bad = [&] { return lang::Fail(lang::Errorf("invalid CIDR address: %s", std::string(text))); };
  size_t slash = text.find('/');
  Network n;
  if (!ParseIP(text.substr(0, slash), n.address)) return bad();
  bool v4 = IsMappedV4(n.address) && text.find(':') == std::string_view::npos;
  int max = v4 ? 32 : 128;
  int prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars may stop early, so "/8x" is refused by the check on end.
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || prefix < 0 || prefix > max) return bad();
  }
  n.prefix = v4 ? prefix + 96 : prefix;
  return n;
}

bool AddressAllowed(std::string_view ip, const std::vector<Network>& allowed) {
  Bytes b;
  if (!ParseIP(ip, b)) return false;
  for (const Network& n : allowed) {
    if (n.Contains(b)) return true;
  }
  for (const Network& n : Refused()) {
    if (n.Contains(b)) return false;
  }
  return true;
}

}  // namespace quillmesh::tools::internal::crawler
