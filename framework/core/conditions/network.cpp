// The network condition: named address classes and CIDR networks, matched
// against IPv4 and IPv6 addresses held in fields.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/conditions/conditions.h"
#include "framework/core/conditions/internal.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::conditions {

namespace util = framework::core::util;

namespace {

// An address as Go's net.IP holds it after To4: four bytes for IPv4 (IPv4-
// mapped IPv6 texts included), sixteen for IPv6.
struct IP {
  // IPv4 uses the first four bytes and the rest stay zero, so index past b[3] only when v4 is
  // false.
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  size_t size() const { return v4 ? 4 : 16; }
};

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    // The address sits in bytes 12 to 15 of the mapped form. It has to move to the front before
    // the tail is cleared, or the memset would wipe it.
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

struct Net {
  IP base;
  int bits = 0;  // -1: a network that holds no address

  bool Contains(const IP& ip) const {
    if (bits < 0 || ip.v4 != base.v4) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(ip.b.data(), base.b.data(), full) != 0) return false;
    // This return also guards the index below: a /128 has full = 16, one past the end of the
    // array.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (ip.b[full] & mask) == (base.b[full] & mask);
  }
};

// Go's net.ParseCIDR, with its error text.
lang::Result<Net> ParseCIDR(const std::string& text) {
  auto bad = [&text] { return lang::Fail(lang::Errorf("invalid CIDR address: %s", text)); };
  size_t slash = text.find('/');
  if (slash == std::string::npos) return bad();
  // Everything after the first slash must be digits, so a second slash fails in the loop below.
  auto ip = ParseIP(text.substr(0, slash));
  std::string digits = text.substr(slash + 1);
  if (!ip || digits.empty()) return bad();
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
    // Checking inside the loop keeps a long run of digits from overflowing bits.
    if (bits > 128) return bad();
  }
  // A mapped IPv4 text keeps the IPv6 prefix length, as Go's parser does.
  bool mapped_v4 = ip->v4 && text.substr(0, slash).find(':') != std::string::npos;
  int max = ip->v4 && !mapped_v4 ? 32 : 128;
  if (bits > max) return bad();
  if (mapped_v4) {
    if (bits < 96) return Net{*ip, -1};  // its mask does not fit an IPv4 address
    bits -= 96;
  }
  return Net{*ip, bits};
}

bool IsLoopback(const IP& ip) { return ip.v4 ? ip.b[0] == 127 : ip.b == IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}.b; }
bool IsUnspecified(const IP& ip) {
  for (size_t i = 0; i < ip.size(); i++) {
    if (ip.b[i] != 0) return false;
  }
  return true;
}
bool IsMulticast(const IP& ip) { return ip.v4 ? (ip.b[0] & 0xf0) == 0xe0 : ip.b[0] == 0xff; }
// The IPv6 mask keeps the top two bits of the second byte, which accepts fe80 to febf and rejects
// fec0.
bool IsLinkLocalUnicast(const IP& ip) {
  return ip.v4 ? ip.b[0] == 169 && ip.b[1] == 254 : ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;
}
// The low nibble of the second byte is the scope and the high nibble holds flags, which are
// ignored: ff01::1 and ff11::1 both pass. IPv4 has no such class here.
bool IsInterfaceLocalMulticast(const IP& ip) { return !ip.v4 && ip.b[0] == 0xff && (ip.b[1] & 0x0f) == 0x01; }
bool IsLinkLocalMulticast(const IP& ip) {
  return ip.v4 ? ip.b[0] == 224 && ip.b[1] == 0 && ip.b[2] == 0 : ip.b[0] == 0xff && (ip.b[1] & 0x0f) == 0x02;
}
bool IsBroadcast(const IP& ip) { return ip.v4 && ip.b[0] == 255 && ip.b[1] == 255 && ip.b[2] == 255 && ip.b[3] == 255; }
bool IsGlobalUnicast(const IP& ip) {
  return !IsBroadcast(ip) && !IsUnspecified(ip) && !IsLoopback(ip) && !IsMulticast(ip) && !IsLinkLocalUnicast(ip);
}
// Masking with 0xf0 takes 172.16 to 172.31. For IPv6 the first byte must be 0xfd, so fc00::1 is
// not private.
bool IsPrivate(const IP& ip) {
  if (ip.v4) return ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16) || (ip.b[0] == 192 && ip.b[1] == 168);
  return ip.b[0] == 0xfd;
}
bool IsPublic(const IP& ip) {
  return !IsPrivate(ip) && !IsLoopback(ip) && !IsUnspecified(ip) && !IsBroadcast(ip) && !IsLinkLocalUnicast(ip) &&
         !IsLinkLocalMulticast(ip) && !IsInterfaceLocalMulticast(ip);
}

using AddressTest = std::function<bool(const IP&)>;

// The named classes, fixed once.
const std::map<std::string, AddressTest, std::less<>>& NamedClasses() {
  static const std::map<std::string, AddressTest, std::less<>> classes = {
      {"loopback", IsLoopback},
      {"global_unicast", IsGlobalUnicast},
      {"unicast", IsGlobalUnicast},
      {"link_local_unicast", IsLinkLocalUnicast},
      {"interface_local_multicast", IsInterfaceLocalMulticast},
      {"link_local_multicast", IsLinkLocalMulticast},
      {"multicast", IsMulticast},
      {"unspecified", IsUnspecified},
      {"private", IsPrivate},
      {"public", IsPublic},
  };
  return classes;
}

// One field's matcher: one or more named tests, any of which must hold.
struct NetworkMatcher {
  std::vector<std::pair<std::string, AddressTest>> tests;

  // With no tests this is false, so a field given an empty list matches no address.
  bool Contains(const IP& ip) const {
    for (const auto& [name, test] : tests) {
      if (test(ip)) return true;
    }
    return false;
  }
  std::string String() const {
    std::string out;
    for (const auto& [name, test] : tests) {
      if (!out.empty()) out += " OR ";
      out += name;
    }
    return out;
  }
};

// Class names are looked up before CIDR parsing. They contain no slash, so no network text can be
// hidden by one. The text is kept beside the test for String to print.
lang::Result<std::pair<std::string, AddressTest>> MakeTest(const std::string& name) {
  const auto& classes = NamedClasses();
  if (auto it = classes.find(name); it != classes.end()) return std::make_pair(name, it->second);
  auto net = ParseCIDR(name);
  if (!net) {
    return lang::Fail(lang::Errorf(
        "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
        "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.: %v",
        net.error()));
  }
  // The network is captured by value because the test outlives this call.
  return std::make_pair(name, AddressTest([n = *net](const IP& ip) { return n.Contains(ip); }));
}

class Network : public Condition {
 public:
  explicit Network(std::vector<std::pair<std::string, NetworkMatcher>> fields) : fields_(std::move(fields)) {}

  // Fields are joined by AND and the first one that fails ends the check. A missing field, a value
  // that is not a string and an unparsable address all give false, not an error. With no fields
  // the result is true.
  bool Check(ValuesMap& event) const override {
    for (const auto& [field, matcher] : fields_) {
      lang::Value value;
      if (!internal::LookUp(event, field, value, /*warn=*/false)) return false;
      std::optional<IP> ip;
      if (value.IsString()) ip = ParseIP(value.AsString());
      if (!ip) {
        if (lang::DebugMode()) LOG_DEBUGF("Invalid IP address in field=%v for network condition", field);
        return false;
      }
      if (!matcher.Contains(*ip)) return false;
    }
    return true;
  }
  std::string String() const override {
    std::string out = "network:(";
    for (size_t i = 0; i < fields_.size(); i++) {
      if (i > 0) out += " AND ";
      out += fields_[i].first + ":" + fields_[i].second.String();
    }
    return out + ")";
  }

 private:
  std::vector<std::pair<std::string, NetworkMatcher>> fields_;
};

}  // namespace

// Each flattened field takes one string or a list of strings. All names are turned into tests
// here, so a bad name or type fails the construction and Check never has to parse a network.
lang::Result<ConditionPtr> NewNetworkCondition(const lang::Map& fields) {
  util::MapStr flat = util::MapStr(std::make_shared<lang::Map>(fields)).Flatten();
  std::vector<std::pair<std::string, NetworkMatcher>> matchers;
  for (const auto& [field, operand] : *flat.storage()) {
    auto wrongType = [&field](const lang::Value& v) {
      return lang::Fail(lang::Errorf(
          "network condition attempted to set '%v' -> '%v' and encountered unexpected type '%T', only strings or "
          "[]strings are allowed",
          field, v, v));
    };
    std::vector<std::string> names;
    if (operand.IsString()) {
      names.push_back(operand.AsString());
    } else if (operand.IsList()) {
      for (const lang::Value& item : operand.AsList()) {
        // The item is reported, not the whole list, so the message shows the offending element and
        // its type.
        if (!item.IsString()) return wrongType(item);
        names.push_back(item.AsString());
      }
    } else {
      return wrongType(operand);
    }
    NetworkMatcher matcher;
    for (const std::string& name : names) {
      auto test = MakeTest(name);
      if (!test) return lang::Fail(test.error());
      matcher.tests.push_back(std::move(*test));
    }
    matchers.emplace_back(field, std::move(matcher));
  }
  return internal::Make<Network>(std::move(matchers));
}

}  // namespace framework::core::conditions
