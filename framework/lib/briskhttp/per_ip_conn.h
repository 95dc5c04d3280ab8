// File: per_ip_conn.h
// perIPConnCounter counts the open connections of each client address, so
// that the server can refuse a connection beyond its per-address limit;
// perIPConn wraps a counted connection so that closing it takes the count
// down again.
//
//   const ipKey ip = connIPKey(*conn);        // ipKey{} when not counted
//   if (counter.Register(ip) > limit) { counter.Unregister(ip); refuse(); }
//   ConnPtr wrapped = acquirePerIPConn(conn, ip, counter);
//
// An IPv4 address is its 32-bit number, first octet most significant, and
// IPv6 addresses are counted by their full 128 bits (an IPv4-mapped IPv6
// address counts as its IPv4 form). A peer address that is not a TCP
// address gives the zero key, which the server does not count.
//
// The counter is thread-safe; a wrapper is used by one connection's thread
// at a time, and its counter must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {

// A client address as a counter key: IPv4 in `lo` (hi = 0), IPv6 in both.
struct ipKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const ipKey&) const = default;
  bool IsZero() const { return hi == 0 && lo == 0; }
};

struct ipKeyHash {
  size_t operator()(const ipKey& k) const { return std::hash<uint64_t>()(k.hi * 0x9E3779B97F4A7C15ULL ^ k.lo); }
};

// The key of an IPv4 number.
inline ipKey ip4Key(uint32_t ip) { return ipKey{0, ip}; }
// The key of an address text without port or brackets ("10.0.0.5", "::1");
// nullopt when the text is no IP address.
std::optional<ipKey> parseIPKey(std::string_view ip);
// The host of a "host:port" address text, brackets removed ("[::1]:80"
// gives "::1"); the whole text when it has no port.
std::string_view addrHost(std::string_view address);
// The key of a connection's remote address: the zero key for an address
// that is not a TCP address or holds no IP.
ipKey connIPKey(const Conn& c);

class perIPConnCounter {
 public:
  perIPConnCounter() = default;
  perIPConnCounter(const perIPConnCounter&) = delete;
  perIPConnCounter& operator=(const perIPConnCounter&) = delete;

  // Adds one to the address's count; gives the new count.
  int Register(ipKey ip);
  int Register(uint32_t ip) { return Register(ip4Key(ip)); }
  // Takes one off. Throws "BUG: perIPConnCounter.Register() wasn't called"
  // before any Register, and "BUG: negative per-ip counter=%d for ip=%d"
  // when the count would go below zero.
  void Unregister(ipKey ip);
  void Unregister(uint32_t ip) { Unregister(ip4Key(ip)); }
  // The current count (0 for an address never registered).
  int Count(ipKey ip);

 private:
  std::mutex lock_;
  std::unique_ptr<std::unordered_map<ipKey, int, ipKeyHash>> m_;
};

// A counted connection: every operation but Close goes to the wrapped one.
class perIPConn final : public Conn, public connWrapper {
 public:
  perIPConn(ConnPtr c, ipKey ip, perIPConnCounter* counter) : conn_(std::move(c)), ip_(ip), counter_(counter) {}
  ~perIPConn() override;

  // Closes the wrapped connection and takes the count down (once); gives
  // the close error.
  lang::error Close() override;
  IOResult Read(std::span<char> p) override { return conn_->Read(p); }
  IOResult Write(std::string_view p) override { return conn_->Write(p); }
  lang::error SetDeadline(lang::Time t) override { return conn_->SetDeadline(t); }
  lang::error SetReadDeadline(lang::Time t) override { return conn_->SetReadDeadline(t); }
  lang::error SetWriteDeadline(lang::Time t) override { return conn_->SetWriteDeadline(t); }
  const AddrPtr& LocalAddr() const override { return conn_->LocalAddr(); }
  const AddrPtr& RemoteAddr() const override { return conn_->RemoteAddr(); }

  // The wrapped connection.
  Conn* wrappedConn() const override { return conn_.get(); }

 private:
  ConnPtr conn_;
  ipKey ip_;
  perIPConnCounter* counter_;
  std::once_flag closed_;
  lang::error closeErr_;
};

// A wrapper counted under ip in counter.
ConnPtr acquirePerIPConn(ConnPtr c, ipKey ip, perIPConnCounter& counter);

}  // namespace framework::lib::briskhttp
