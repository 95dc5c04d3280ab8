// File: network.h
// The local machine's addresses and TCP reachability: which address a node
// publishes, whether a port is free or answers, whether an address is local
// and which domain it falls under.
//
// Addresses are "host:port" texts (IPv4 dotted or a host name); a text
// holding "::" is taken as an IPv6 address and passed through unchanged where
// said. "The machine's own addresses" are its non-loopback IPv4 interface
// addresses, in interface order. Functions documented as aborting throw
// lang::Panic with the text given. All functions may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::util {

// The machine's host name; "" when it cannot be read.
std::string GetHostName();

// The first own IPv4 address; "can't get intranet ip" when there is none.
lang::Result<std::string> GetIntranetIP();

// All own IPv4 addresses in order; empty when they cannot be read.
std::vector<std::string> GetLocalIPs();

struct NetworkDeviceInfo {
  std::string Name;  // the interface, e.g. "eth0"
  std::string IP;    // dotted IPv4
  std::string Mask;  // dotted form of its network mask
};

// The first own IPv4 address, interface by interface, whose dotted text the
// regular expression `pattern` (RE2, unanchored) matches; any when the
// pattern is empty. "no publishable network device found" when there is none.
// Aborts when the interfaces cannot be listed or the pattern is invalid.
lang::Result<NetworkDeviceInfo> GetPublishNetworkDeviceInfo(std::string_view pattern);

// "%d.%d.%d.%d" of the mask's bytes; aborts with
// "ipv4Mask: len must be 4 bytes" for any other length.
std::string Ipv4MaskString(std::span<const uint8_t> mask);

// The address with a host "0.0.0.0" replaced by GetIntranetIP (empty when
// there is none); addresses with "::" or without ":" are returned unchanged.
std::string GetSafetyInternalAddress(std::string_view address);

// The address with its port replaced by the first free one from that port on
// (GetAvailablePort); the host stays. Addresses with "::" are returned
// unchanged; an address without ":" aborts with
// "invalid address, eg ip:port, <address>".
std::string AutoGetAddress(std::string_view address);

// The first of the 500 ports from `port` on that can be listened on at `ip`;
// aborts with "no ports available" when none can.
int GetAvailablePort(std::string_view ip, int port);

// Whether a TCP listener can be opened on ip:port (it is closed at once; an
// empty ip means every interface).
bool TestListenOnTCPPort(std::string_view ip, int port);

// TestTCPAddress of host + ":" + port.
bool TestTCPPort(std::string_view host, int port, lang::Duration timeout);

// Whether a TCP connection to the address opens within the timeout. Tests of
// one address are spaced about a second apart, process-wide: a test asked for
// sooner sleeps one second first.
bool TestTCPAddress(std::string_view address, lang::Duration timeout);

// Tries to connect every 100 ms until a connection opens (null) or more than
// `timeout` has passed since the start (error "timeout").
lang::error WaitServerUp(std::string_view address, lang::Duration timeout);

// Every "localhost" rewritten to "127.0.0.1"; failing that every "[::1]";
// failing that every "::1". Only the first form found is rewritten.
std::string UnifyLocalAddress(std::string_view address);

// Whether some address that is not a bare loopback form ("127.0.0.1",
// "localhost", "::1", ... after UnifyLocalAddress) nor "0.0.0.0" begins with
// one of the prefixes (typically GetLocalIPs()).
bool IsLocalAddress(const std::vector<std::string>& addresses, const std::vector<std::string>& prefixes);

// Whether the address, or its host without the port, equals one of the
// domains, or the host ends with "." followed by one of them.
bool HasDomainSuffix(std::string_view address, const std::vector<std::string>& domains);

// Whether the address (with or without a port) names the loopback interface:
// "localhost", 127.0.0.0/8 or ::1. Proxy decisions treat these as local too.
bool IsLoopbackAddress(std::string_view address);

}  // namespace framework::core::util
