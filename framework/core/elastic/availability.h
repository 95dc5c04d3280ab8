// File: availability.h
// Host availability: one NodeAvailable record per engine host ("host:port"),
// changed by votes. Reported failures count tickets, and a host goes down
// only when enough tickets and enough time without success have gathered;
// reported successes bring it back. Each vote is rate-limited to one a
// second per host, so a storm of failing requests counts as one ticket a
// second. The cluster-wide flag of ElasticsearchMetadata works the same way
// (metadata.h).
//
//   auto node = elastic::GetOrInitHost("es1:9200", "prod");   // registry.h
//   node->ReportFailure();
//   if (!elastic::IsHostAvailable("es1:9200")) ...
//
// Host texts are looked up in the form GetOrInitHost stores them: a local
// host part ("localhost", "[::1]", "::1") is read as "127.0.0.1". Times come from
// the clock of clock.h. All functions may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/lang/duration.h"

namespace framework::core::elastic {

namespace lang = framework::core::lang;

class NodeAvailable {
 public:
  NodeAvailable(std::string host, std::string clusterID, bool available);
  NodeAvailable(const NodeAvailable&) = delete;
  NodeAvailable& operator=(const NodeAvailable&) = delete;

  const std::string ClusterID;  // the cluster that created the record
  const std::string Host;       // "host:port", local forms unified

  // A failed contact: one ticket per granted vote; down after 30 tickets
  // with no success for 10 s, or on any granted vote after 60 s without
  // success; an unavailable host without success for an hour turns dead.
  void ReportFailure();
  // A successful contact: an unavailable or dead host comes back when its
  // vote is granted.
  void ReportSuccess();

  lang::Time LastSuccess() const;
  lang::Time LastCheck() const;
  int64_t FailureTickets() const { return ticket_.load(); }
  bool IsAvailable() const { return available_.load(); }
  bool IsDead() const { return isDead_.load(); }

 private:
  std::atomic<int64_t> ticket_{0};
  std::atomic<bool> available_;
  std::atomic<bool> isDead_{false};
  std::atomic<int64_t> lastCheck_{0};    // nanoseconds; 0: never
  std::atomic<int64_t> lastSuccess_{0};  // nanoseconds; 0: never
  std::mutex configLock_;
};

// The host's record and whether there is one.
std::pair<std::shared_ptr<NodeAvailable>, bool> GetHostAvailableInfo(std::string_view host);
// The record's IsDead; false (and a debug line) without a record.
bool IsHostDead(std::string_view host);
// Whether the host can be used: the record's flag when it was checked in the
// last 60 s, else a TCP test of up to 10 s whose result is kept 60 s. A host
// without a single ":" (no port, an IPv6 literal) is usable untested. An
// empty host throws lang::Panic "host is nil" in debug mode and is unusable
// otherwise; a port that is no number is unusable (with a warning).
bool IsHostAvailable(std::string_view host);

// How reachability is tested: a TCP connection opened within the limit and
// closed at once. Tests install their own.
class TCPTester {
 public:
  virtual ~TCPTester() = default;
  virtual bool Test(std::string_view address, lang::Duration timeout) = 0;
};
// Replaces the tester for the whole process; null restores the real one.
// Only while no other thread tests hosts.
void SetTCPTesterForTest(TCPTester* tester);

namespace internal {
// A TCP test through the tester in force.
bool TestTCP(std::string_view address, lang::Duration timeout);
}  // namespace internal

}  // namespace framework::core::elastic
