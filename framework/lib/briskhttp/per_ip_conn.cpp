/*
 * Turns a connection's remote address into a fixed-size key and counts open connections under that
 * key. connIPKey cuts the host out with addrHost and parses it with parseIPKey. Making a perIPConn
 * does not count anything, so Register must come first with the same key; the wrapper then calls
 * Unregister once, from Close or else from its destructor.
 */
#include "framework/lib/briskhttp/per_ip_conn.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp {

std::optional<ipKey> parseIPKey(std::string_view ip) {
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  // inet_pton needs text that ends in NUL, which a string_view does not promise; the size check
  // above leaves room for that byte.
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  in_addr a4{};
  if (inet_pton(AF_INET, buf, &a4) == 1) return ip4Key(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  const uint8_t* b = a6.s6_addr;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof(kMapped)) == 0) {
    return ip4Key(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | uint32_t(b[15]));
  }
  ipKey k;
  for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | b[i];
  return k;
}

std::string_view addrHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end != std::string_view::npos) return address.substr(1, end - 1);
  }
  const size_t colon = address.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

ipKey connIPKey(const Conn& c) {
  const AddrPtr& a = c.RemoteAddr();
  if (a == nullptr || a->network != "tcp") return ipKey{};
  return parseIPKey(addrHost(a->address)).value_or(ipKey{});
}

int perIPConnCounter::Register(ipKey ip) {
  std::lock_guard lock(lock_);
  if (!m_) m_ = std::make_unique<std::unordered_map<ipKey, int, ipKeyHash>>();
  return ++(*m_)[ip];
}

void perIPConnCounter::Unregister(ipKey ip) {
  std::lock_guard lock(lock_);
  if (!m_) throw lang::Panic("BUG: perIPConnCounter.Register() wasn't called");
  int& n = (*m_)[ip];
  const int next = n - 1;
  // Tested before the store: with n = 0, next is -1 and the count stays 0 when this throws.
  if (next < 0) {
    throw lang::Panic(lang::Sprintf("BUG: negative per-ip counter=%d for ip=%d", next, ip.hi == 0 ? ip.lo : ip.hi));
  }
  n = next;
}

int perIPConnCounter::Count(ipKey ip) {
  std::lock_guard lock(lock_);
  if (!m_) return 0;
  auto it = m_->find(ip);
  return it == m_->end() ? 0 : it->second;
}

perIPConn::~perIPConn() {
  // A wrapper dropped without Close still gives its count back.
  std::call_once(closed_, [&] { counter_->Unregister(ip_); });
}

lang::error perIPConn::Close() {
  // The close error is kept because later calls skip this block and still have to return it.
  std::call_once(closed_, [&] {
    closeErr_ = conn_->Close();
    counter_->Unregister(ip_);
  });
  return closeErr_;
}

ConnPtr acquirePerIPConn(ConnPtr c, ipKey ip, perIPConnCounter& counter) {
  return std::make_shared<perIPConn>(std::move(c), ip, &counter);
}

}  // namespace framework::lib::briskhttp
