/*
 * Decides which hosts and clusters count as reachable. Success and failure reports update atomic
 * time stamps and, under configLock_, flip an availability flag once rate-limited votes and the
 * time since the last success allow it. Host look-ups use a recent record first, then a cached
 * probe, then a new TCP test. The cluster side builds on them: a failure report counts live hosts
 * before it marks the cluster down, and GetActiveHost picks the host to use. Traffic throttling is
 * separate and shares only the clock and the rate limiters.
 */
#include "framework/core/elastic/availability.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <utility>

#include "framework/core/elastic/clock.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/rate/rate.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/cache.h"
#include "framework/core/util/network.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::elastic {
namespace {

constexpr lang::Duration kSecond = lang::Duration::Seconds(1);
// Serves twice: as the age up to which a host record is believed and as the lifetime of a cached
// probe result.
constexpr lang::Duration kProbeFreshness = lang::Duration::Seconds(60);
constexpr lang::Duration kProbeTimeout = lang::Duration::Seconds(10);

// Engine errors that say no master node is there.
constexpr std::string_view kMasterMissingMarkers[] = {"master_not_discovered_exception"};

// The time since a stamp; a zero stamp is longer ago than any threshold.
lang::Duration Since(int64_t stamp_ns, lang::Time now) {
  if (stamp_ns == 0) return lang::Duration(std::numeric_limits<int64_t>::max());
  return lang::Duration(ToNanos(now) - stamp_ns);
}

// Asks the limiter of this category and key for one permit at `now`. With count 1, burst 1 and one
// second, a flood of reports counts about once a second. Passing `now` keeps votes on the same
// clock as the stamps.
bool Vote(std::string_view category, std::string_view key, int count, int burst, lang::Duration interval,
          lang::Time now) {
  return rate::GetRateLimiter(category, key, count, burst, interval)->AllowAt(LimiterMoment(now));
}

// Host probe results, each kept 60 s after it was put.
util::Cache<std::string>& ProbeResults() {
  // The cache is allocated once and never freed, so threads still probing while the process exits
  // do not meet a destroyed object.
  static auto* cache = new util::Cache<std::string>(kProbeFreshness, 64);  // on the process clock
  return *cache;
}

std::atomic<TCPTester*>& Tester() {
  static std::atomic<TCPTester*> tester{nullptr};
  return tester;
}

}  // namespace

// The tester is not owned here and must outlive the probes that use it; null brings back the real
// TCP test. The release store pairs with the acquire load in TestTCP, so a probing thread sees the
// tester fully built.
void SetTCPTesterForTest(TCPTester* tester) { Tester().store(tester, std::memory_order_release); }

namespace internal {
bool TestTCP(std::string_view address, lang::Duration timeout) {
  if (TCPTester* t = Tester().load(std::memory_order_acquire)) return t->Test(address, timeout);
  return util::TestTCPAddress(address, timeout);
}
}  // namespace internal

// ---- NodeAvailable --------------------------------------------------------------------

NodeAvailable::NodeAvailable(std::string host, std::string clusterID, bool available)
    : ClusterID(std::move(clusterID)), Host(std::move(host)), available_(available) {}

lang::Time NodeAvailable::LastSuccess() const { return FromNanos(lastSuccess_.load()); }
lang::Time NodeAvailable::LastCheck() const { return FromNanos(lastCheck_.load()); }

// Both stamps are written before the early return, so a host that is already up still refreshes
// them. Such a success leaves ticket_ as it is; the fresh lastSuccess_ alone keeps ReportFailure
// from marking the host down.
void NodeAvailable::ReportSuccess() {
  const lang::Time now = GetClock().Now();
  lastSuccess_.store(ToNanos(now));
  lastCheck_.store(ToNanos(now));
  if (available_.load()) return;
  std::lock_guard lock(configLock_);
  // The flag is read again under the lock, as another thread may have set it meanwhile. It stands
  // before the vote so that no permit is spent when there is nothing to change.
  if (!available_.load() && Vote("node_available", Host, 1, 1, kSecond, now)) {
    LOG_DEBUGF("vote success ticket++ for elasticsearch [%v]", Host);
    available_.store(true);
    isDead_.store(false);
    ticket_.store(0);
    LOG_INFOF("node [%v] is available", Host);
  }
}

void NodeAvailable::ReportFailure() {
  const lang::Time now = GetClock().Now();
  // A failure counts as a check too: for the next 60 s IsHostAvailable answers from this record
  // instead of probing.
  lastCheck_.store(ToNanos(now));
  std::lock_guard lock(configLock_);
  const lang::Duration since = Since(lastSuccess_.load(), now);
  if (!available_.load()) {
    // An unusable host gathers no tickets; after an hour without success it is dead.
    if (!isDead_.load() && since > lang::Duration::Hours(1)) {
      isDead_.store(true);
      LOG_DEBUGF("node [%v] is dead, lost >1 hour: %v", Host, LastSuccess());
    }
    return;
  }
  if (Host.empty()) return;
  if (!Vote("node_failure", Host, 1, 1, kSecond, now)) return;
  LOG_DEBUGF("vote failure ticket++ for elasticsearch [%v]", Host);
  const int64_t tickets = ticket_.fetch_add(1) + 1;
  // With 30 tickets and the last success 20 s ago the host goes down; with 40 tickets and a
  // success 5 s ago it stays up; after 61 s a single ticket is enough. A host that never succeeded
  // has the largest possible `since`, so its first counted failure marks it down.
  if ((tickets >= 30 && since > lang::Duration::Seconds(10)) || since > lang::Duration::Seconds(60)) {
    LOG_DEBUGF("enough failure ticket for elasticsearch [%v], mark it down", Host);
    available_.store(false);
    ticket_.store(0);
    LOG_INFOF("node [%v] is not available", Host);
  }
}

// ---- host look-ups -----------------------------------------------------------------------

std::pair<std::shared_ptr<NodeAvailable>, bool> GetHostAvailableInfo(std::string_view host) {
  // The host is unified before the look-up, as in IsHostAvailable, so both search under the same
  // key. When nothing is found the record is null and must not be dereferenced.
  std::shared_ptr<NodeAvailable> record = internal::FindHost(internal::UnifyHost(host));
  const bool found = record != nullptr;
  return {std::move(record), found};
}

bool IsHostDead(std::string_view host) {
  auto [record, found] = GetHostAvailableInfo(host);
  if (!found) {
    LOG_DEBUGF("no available info for host [%v]", host);
    // A host without a record is not dead: death needs a record that went an hour without success.
    return false;
  }
  return record->IsDead();
}

bool IsHostAvailable(std::string_view host) {
  if (host.empty()) {
    if (lang::DebugMode()) throw lang::Panic(errors::New("host is nil"));
    LOG_WARN("host is nil");
    return false;
  }
  const std::string unified = internal::UnifyHost(host);
  const lang::Time now = GetClock().Now();
  if (auto record = internal::FindHost(unified)) {
    const int64_t checked = ToNanos(record->LastCheck());
    // A record last checked 60 s ago or more is passed over, even one marked unavailable, so a
    // host that was down gets probed again.
    if (checked != 0 && Since(checked, now) < kProbeFreshness) {
      if (lang::DebugMode()) LOG_TRACE("get host info: ", record->Host, ", available: ", record->IsAvailable());
      return record->IsAvailable();
    }
  }
  if (lang::DebugMode()) LOG_TRACEF("no available info for host [%v]", host);
  // The type test tells a cached false, which is an answer, from a miss, which must go on to the
  // probe.
  if (lang::Value hit = ProbeResults().Get(unified); hit.IsBool()) {
    if (lang::DebugMode()) LOG_TRACE("hit cache:", host, ",", hit.AsBool());
    return hit.AsBool();
  }
  const std::vector<std::string> parts = util::Split(unified, ':');
  if (parts.size() != 2) return true;  // no port, or an IPv6 literal: not tested
  auto port = util::ToInt(parts[1]);
  if (!port) {
    // A malformed seed must not throw in the request path.
    LOG_WARNF("invalid port of host [%v]: %v", host, port.error());
    return false;
  }
  const bool reachable = internal::TestTCP(lang::Sprintf("%v:%v", parts[0], *port), kProbeTimeout);
  // Failures are cached as well, so later callers do not each wait up to 10 s for an unreachable
  // host. The result goes to the cache alone; the host's NodeAvailable record is not touched.
  ProbeResults().Put(unified, reachable);
  return reachable;
}

// ---- the cluster's availability ------------------------------------------------------------

bool ElasticsearchMetadata::IsAvailable() const {
  // Without a configuration, or with a disabled one, the cluster is unavailable whatever the flag
  // says. Code that has seen this return true may therefore dereference Config.
  if (!Config || !Config->Enabled) return false;
  return clusterAvailable_.load();
}

lang::Time ElasticsearchMetadata::LastSuccess() const { return FromNanos(lastSuccess_.load()); }

int64_t ElasticsearchMetadata::FailureTickets() const { return clusterFailureTicket_.load(); }

void ElasticsearchMetadata::ReportSuccess() {
  const lang::Time now = GetClock().Now();
  lastSuccess_.store(ToNanos(now));
  if (IsAvailable()) return;
  std::lock_guard lock(configLock_);
  if (IsAvailable()) return;
  const std::string name = NameForLogs();
  // Up to ten votes a second are allowed here. A refused vote leaves the cluster down until a
  // later success report gets a permit.
  const bool allowed = Vote("cluster_available", name, 10, 10, kSecond, now);
  LOG_DEBUGF("update elasticsearch [%v] to available, rate_limiter allowed:[%v]", name, allowed);
  if (allowed) {
    LOG_TRACEF("vote success ticket++ for elasticsearch [%v]", name);
    clusterAvailable_.store(true);
    clusterFailureTicket_.store(0);
    LOG_INFOF("elasticsearch [%v] is available", name);
  }
}

// Returns true when the cluster is found down or gets marked down, and false when it stays up,
// including when the vote is refused. The lock is taken twice, with the host count in between, so
// the state must be read again after the second locking.
bool ElasticsearchMetadata::ReportFailure(const lang::error& err) {
  const std::string name = NameForLogs();
  LOG_TRACEF("report failure for elasticsearch [%v]", name);
  const lang::Time now = GetClock().Now();
  {
    std::lock_guard lock(configLock_);
    if (!IsAvailable()) {
      LOG_TRACEF("elasticsearch [%v] is already in [%v] now, skip", name, false);
      return true;
    }
    if (!Vote("cluster_failure", name, 1, 1, kSecond, now)) return false;
    const lang::Duration since = Since(lastSuccess_.load(), now);
    LOG_TRACEF("vote failure ticket++ for elasticsearch [%v] ticks:[%v], time:%v", name,
               clusterFailureTicket_.load(), since > lang::Duration::Seconds(5));
    const int64_t tickets = clusterFailureTicket_.fetch_add(1) + 1;
    // Ten tickets with the last success 6 s ago go on to the checks below, nine do not; after 11 s
    // one ticket is enough.
    if (!((tickets >= 10 && since > lang::Duration::Seconds(5)) || since > lang::Duration::Seconds(10))) {
      return false;
    }
    // A missing master takes the cluster down without counting hosts, since its nodes may still
    // accept TCP connections. A null error skips this test.
    if (err && !Config->AllowAccessWhenMasterNotFound) {
      const std::string text = err.Error();
      const bool masterMissing = std::any_of(std::begin(kMasterMissingMarkers), std::end(kMasterMissingMarkers),
                                             [&text](std::string_view m) { return text.find(m) != std::string::npos; });
      if (masterMissing) {
        LOG_WARNF("master_not_discovered_exception found for [%v], mark it down", name);
        clusterAvailable_.store(false);
        clusterFailureTicket_.store(0);
        return true;
      }
    }
  }
  // Counting live hosts may run TCP tests of up to 10 s each: done without
  // the lock, so other reports of the cluster do not wait on them.
  const int alive = GetActiveHosts();
  LOG_INFOF("%v has active hosts: %v", name, alive);
  std::lock_guard lock(configLock_);
  if (!IsAvailable()) return true;  // another report marked it down meanwhile
  if (alive > 0) {
    LOG_DEBUGF("enough failure ticket for elasticsearch [%v], but still have [%v] alive nodes", name, alive);
    // The tickets are kept, so if no success comes in between, the next counted failure passes the
    // threshold again and recounts the hosts.
    return false;
  }
  LOG_DEBUGF("enough failure ticket for elasticsearch [%v], mark it down", name);
  clusterAvailable_.store(false);
  clusterFailureTicket_.store(0);
  LOG_INFOF("elasticsearch [%v] is not available", name);
  return true;
}

// The set keeps a host that is both a seed and a discovered node from counting twice, provided
// both spell it the same way.
int ElasticsearchMetadata::GetActiveHosts() {
  std::set<std::string> hosts;
  for (const std::string& h : GetSeedHosts()) {
    if (!h.empty() && IsHostAvailable(h)) hosts.insert(h);
  }
  if (Config->Discovery.Enabled) {
    if (auto nodes = Nodes.load()) {
      for (const auto& [id, node] : *nodes) {
        const std::string h = node.GetHttpPublishHost();
        // A discovered host must also have a record to be counted, whereas a seed counts on its
        // look-up alone.
        if (!h.empty() && IsHostAvailable(h) && GetHostAvailableInfo(h).second) hosts.insert(h);
      }
    }
  }
  return static_cast<int>(hosts.size());
}

// Remembers the host only when its record exists and says available; otherwise activeHost_ keeps
// its earlier value. The record is returned either way and may be null.
std::shared_ptr<NodeAvailable> ElasticsearchMetadata::FindActiveCandidate(const std::string& host) {
  auto [record, found] = GetHostAvailableInfo(host);
  if (found && record->IsAvailable()) activeHost_.store(record);
  return record;
}

// Stays with the remembered host as long as its record says available, without a new probe.
// Otherwise it tries the seeds in order, then the discovered nodes. At least one seed must be
// configured, because the fallback takes the first.
std::string ElasticsearchMetadata::GetActiveHost() {
  if (auto active = activeHost_.load(); active && active->IsAvailable()) return active->Host;
  const std::vector<std::string> seeds = GetSeedHosts();
  for (const std::string& h : seeds) {
    if (!h.empty() && IsHostAvailable(h)) {
      // A host accepted on a probe alone, with no available record, is returned but not
      // remembered, so the next call searches again.
      FindActiveCandidate(h);
      return h;
    }
  }
  if (Config->Discovery.Enabled) {
    if (auto nodes = Nodes.load()) {
      for (const auto& [id, node] : *nodes) {
        const std::string h = node.GetHttpPublishHost();
        if (!h.empty() && IsHostAvailable(h)) {
          FindActiveCandidate(h);
          return h;
        }
      }
    }
  }
  // Requests still go to the first seed, so they fail visibly.
  if (Vote("cluster_available", NameForLogs(), 1, 1, lang::Duration::Seconds(10), GetClock().Now())) {
    LOG_DEBUG("no hosts available, choose: ", seeds.front());
    ReportFailure(nullptr);
  }
  return seeds.front();
}

// Blocks the calling thread until the limiters grant the request or the wait runs out. Both
// limiters are keyed by Config->ID; `host` appears only in log lines.
void ElasticsearchMetadata::CheckNodeTrafficThrottle(std::string_view host, int64_t requests, int64_t bytes,
                                                     int64_t maxWaitInMs) {
  if (!Config->TrafficControl || !Config->TrafficControl->Enabled) return;
  TrafficControl& tc = *Config->TrafficControl;
  // The configuration is shared: its wait is read and written atomically.
  std::atomic_ref<int64_t> maxWait(tc.MaxWaitTimeInMs);
  // A wait of zero or less becomes 10000 ms; otherwise the deadline would already have passed and
  // the loop would not run.
  if (maxWait.load() <= 0) maxWait.store(10000);
  if (maxWaitInMs > 0) maxWait.store(maxWaitInMs);
  Clock& clock = GetClock();
  const lang::Time deadline = clock.Now() + lang::Duration::Milliseconds(maxWait.load()).ToChrono();
  // The limiter takes an int, so large limits are capped before the cast: 5000000000 becomes
  // 2147483647 instead of being cut to an unrelated number.
  auto perSecond = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
  while (clock.Now() < deadline) {
    if (tc.MaxQpsPerNode > 0 && requests > 0) {
      if (!rate::GetRateLimiterPerSecond(Config->ID, "req-max_qps", perSecond(tc.MaxQpsPerNode))
               ->AllowAt(LimiterMoment(clock.Now()))) {
        stats::Increment(Config->ID, {"req-max_qps_throttled"});
        if (lang::DebugMode()) LOG_DEBUGF("request qps throttle on node [%v]", host);
        clock.Sleep(kSecond);
        continue;
      }
    }
    // With no byte limit, or no bytes to send, passing the request check is enough.
    if (tc.MaxBytesPerNode <= 0 || bytes <= 0) return;
    // With a burst of 1000, a request of 5000 bytes asks for 1000 permits and one of 300 asks for
    // 300.
    rate::Limiter* bps = rate::GetRateLimiterPerSecond(Config->ID, "req-max_bps", perSecond(tc.MaxBytesPerNode));
    // A request above one second's budget waits for a full bucket, then goes:
    // the limiter never grants more than its burst.
    if (bps->AllowNAt(LimiterMoment(clock.Now()), std::min<int64_t>(bytes, bps->Burst()))) return;
    stats::Increment(Config->ID, {"req-max_bps_throttled"});
    if (lang::DebugMode()) LOG_DEBUGF("request traffic throttle on node [%v]", host);
    clock.Sleep(kSecond);
  }
  // Reached only when the deadline passes. The function returns normally, so the caller gets no
  // sign that the limit was still exceeded.
  LOG_WARN("reached max traffic control time, throttle exit");
}

}  // namespace framework::core::elastic
