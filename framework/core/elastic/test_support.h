// File: test_support.h
// Test doubles of the package's seams, for its tests and its probe:
// UnimplementedAPI, a client whose every operation throws lang::Panic
// "not implemented" (derive and define only the operations the code under
// test should call, so any other call fails loudly); ManualClock, a clock
// that moves only when told; and ReachableHosts, a TCP tester answering from
// a table. Test-only.
//
//   testing::ManualClock clock(lang::Time() + std::chrono::hours(500000));
//   elastic::SetClockForTest(&clock);
//   testing::ReachableHosts net;
//   net.Set("es1:9200", true);
//   elastic::SetTCPTesterForTest(&net);
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/clock.h"
#include "framework/core/lang/panic.h"

namespace framework::core::elastic::testing {

// Each override hands over to Unused, so the class can be instantiated while answering nothing.
// The override keyword makes the compiler reject a signature here that no longer matches API. A
// pure virtual operation added to API needs a line here as well, otherwise this class and the
// doubles that do not define the operation become abstract.
class UnimplementedAPI : public API {
 public:
  // The value-returning overrides need no return statement because Unused is [[noreturn]], so
  // control never reaches the end of the body.
  elastic::Version GetVersion() override { Unused(); }
  int GetMajorVersion() override { Unused(); }
  Answer<std::shared_ptr<InsertResponse>> Index(const std::string&, const std::string&, const lang::Value&, const lang::Value&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<InsertResponse>> Create(const std::string&, const std::string&, const lang::Value&, const lang::Value&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<InsertResponse>> Update(const std::string&, const std::string&, const lang::Value&, const lang::Value&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<GetResponse>> Get(const std::string&, const std::string&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<DeleteResponse>> Delete(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) override { Unused(); }
  Answer<bool> Exists(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<util::http::Result>> Bulk(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<CountResponse>> Count(const OptionalContext&, const std::string&, const std::string&) override { Unused(); }
  // The request arrives as a non-const reference, so a derived double can call ToJSONString, which
  // is not const, to inspect the body the code under test built.
  Answer<std::shared_ptr<SearchResponse>> Search(const std::string&, SearchRequest&) override { Unused(); }
  Answer<std::shared_ptr<SearchResponse>> QueryDSL(const OptionalContext&, const std::string&, const std::vector<util::KV>&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<SearchResponse>> SearchWithRawQueryDSL(const std::string&, const std::string&) override { Unused(); }
  // The request is a pointer here, unlike the reference in Search, so a double that reads it has
  // to consider null.
  Answer<std::string> NewScroll(const std::string&, const std::string&, int, SearchRequest*, int, int) override { Unused(); }
  // The client, request and response inside APIContext are borrowed pointers that default to null.
  // A double that uses them depends on the caller having set them and keeping them alive for the
  // call.
  Answer<std::string> NextScroll(APIContext&, const std::string&, const std::string&) override { Unused(); }
  // The operations that return lang::error throw as well. Code that ignores a returned error would
  // otherwise hide the unexpected call.
  lang::error ClearScroll(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<SearchResponse>> SearchTasksByIds(const std::vector<std::string>&) override { Unused(); }
  Answer<std::shared_ptr<ReindexResponse>> Reindex(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<DeleteByQueryResponse>> DeleteByQuery(const std::string&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<UpdateByQueryResponse>> UpdateByQuery(const std::string&, const std::string&) override { Unused(); }
  lang::error SetSearchTemplate(const std::string&, const std::string&) override { Unused(); }
  lang::error DeleteSearchTemplate(const std::string&) override { Unused(); }
  Answer<std::string> RenderTemplate(const lang::Map&) override { Unused(); }
  Answer<std::string> SearchTemplate(const lang::Map&) override { Unused(); }
  Answer<bool> ScriptExists(const std::string&) override { Unused(); }
  Answer<std::string> PutScript(const std::string&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<SearchResponse>> SearchByTemplate(const std::string&, const std::string&, const lang::Map&) override { Unused(); }
  lang::error CreateIndex(const std::string&, const lang::Map&) override { Unused(); }
  lang::error DeleteIndex(const std::string&) override { Unused(); }
  Answer<bool> IndexExists(const std::string&) override { Unused(); }
  Answer<lang::Map> GetIndex(const std::string&) override { Unused(); }
  Answer<util::MapStr> GetIndexSettings(const std::string&) override { Unused(); }
  lang::error UpdateIndexSettings(const std::string&, const lang::Map&) override { Unused(); }
  Answer<MappingAnswer> GetMapping(bool, const std::string&) override { Unused(); }
  Answer<std::string> UpdateMapping(const std::string&, const std::string&, const std::string&) override { Unused(); }
  lang::error Refresh(const std::string&) override { Unused(); }
  Answer<std::string> Flush(const std::string&) override { Unused(); }
  lang::error Forcemerge(const std::string&, int) override { Unused(); }
  Answer<std::string> FieldCaps(const std::string&) override { Unused(); }
  Answer<util::MapStr> GetIndexStats(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<Stats>> GetStats() override { Unused(); }
  Answer<RoutingTable> GetIndexRoutingTable(const std::string&) override { Unused(); }
  // With no return value to carry a failure, an empty body here would let an unexpected call pass
  // unnoticed, so the throw matters most for this one.
  void InitDefaultTemplate(const std::string&, const std::string&) override { Unused(); }
  Answer<std::string> BuildTemplate(const std::string&, const lang::Value&, const lang::Value&) override { Unused(); }
  Answer<bool> TemplateExists(const std::string&) override { Unused(); }
  Answer<std::string> PutTemplate(const std::string&, const std::string&) override { Unused(); }
  Answer<lang::Map> GetTemplate(const std::string&) override { Unused(); }
  lang::error Alias(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<std::map<std::string, AliasInfo>>> GetAliases() override { Unused(); }
  Answer<std::shared_ptr<std::map<std::string, AliasDetailInfo>>> GetAliasesDetail() override { Unused(); }
  Answer<std::shared_ptr<AliasAndIndicesResponse>> GetAliasesAndIndices() override { Unused(); }
  Answer<lang::Map> GetILMPolicy(const std::string&) override { Unused(); }
  lang::error PutILMPolicy(const std::string&, const std::string&) override { Unused(); }
  lang::error DeleteILMPolicy(const std::string&) override { Unused(); }
  // The return type is written elastic::ClusterHealth because, inside the class, the plain name
  // ClusterHealth finds this method and not the record.
  Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealth(const OptionalContext&) override { Unused(); }
  Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealthSpecEndpoint(const OptionalContext&, const std::string&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<ClusterState>> GetClusterState() override { Unused(); }
  Answer<std::shared_ptr<ClusterStats>> GetClusterStats(const OptionalContext&, const std::string&) override { Unused(); }
  Answer<std::shared_ptr<ClusterStats>> GetClusterStatsSpecEndpoint(const OptionalContext&, const std::string&, const std::string&) override { Unused(); }
  Answer<lang::Map> GetClusterSettings(const QueryValues&) override { Unused(); }
  lang::error UpdateClusterSettings(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<std::map<std::string, NodesInfo>>> GetNodes() override { Unused(); }
  Answer<std::shared_ptr<NodesInfo>> GetNodeInfo(const std::string&) override { Unused(); }
  // No Answer wraps this result or that of GetIndicesStats, so a double has no separate error to
  // return, only the pointer and the record behind it.
  std::shared_ptr<NodesStats> GetNodesStats(const std::string&, const std::string&, const std::string&) override { Unused(); }
  std::shared_ptr<IndicesStats> GetIndicesStats() override { Unused(); }
  Answer<std::shared_ptr<std::map<std::string, IndexInfo>>> GetIndices(const std::string&) override { Unused(); }
  Answer<std::shared_ptr<std::map<std::string, std::map<int, ShardInfo>>>> GetPrimaryShards() override { Unused(); }
  Answer<std::vector<CatShardResponse>> CatShards() override { Unused(); }
  Answer<std::vector<CatShardResponse>> CatShardsSpecEndpoint(const std::string&) override { Unused(); }
  Answer<std::vector<CatNodeResponse>> CatNodes(const std::string&) override { Unused(); }
  Answer<std::vector<CatAllocationResponse>> CatAllocation(const OptionalContext&) override { Unused(); }
  Answer<std::string> ClusterAllocationExplain(const OptionalContext&, const std::string&, const QueryValues&) override { Unused(); }
  Answer<std::string> GetRemoteInfo() override { Unused(); }
  lang::error StartReplication(const std::string&, const std::string&) override { Unused(); }
  lang::error StopReplication(const std::string&, const std::string&) override { Unused(); }
  lang::error PauseReplication(const std::string&, const std::string&) override { Unused(); }
  lang::error ResumeReplication(const std::string&, const std::string&) override { Unused(); }
  Answer<std::string> GetReplicationStatus(const std::string&) override { Unused(); }
  Answer<std::string> GetReplicationFollowerStats(const std::string&) override { Unused(); }
  lang::error CreateAutoFollowReplication(const std::string&, const std::string&) override { Unused(); }
  lang::error DeleteAutoFollowReplication(const std::string&, const std::string&) override { Unused(); }
  Answer<std::string> GetAutoFollowStats(const std::string&) override { Unused(); }
  Answer<std::string> GetUser(const std::string&) override { Unused(); }
  Answer<std::string> GetUsers() override { Unused(); }
  lang::error DeleteUser(const std::string&) override { Unused(); }
  lang::error PutUser(const std::string&, const std::string&) override { Unused(); }
  Answer<std::string> GetRole(const std::string&) override { Unused(); }
  Answer<std::string> GetRoles() override { Unused(); }
  lang::error DeleteRole(const std::string&) override { Unused(); }
  lang::error PutRole(const std::string&, const std::string&) override { Unused(); }
  Answer<std::string> GetPrivileges() override { Unused(); }

 protected:
  // Protected so that a derived double can also call it, for instance from its own override when
  // the arguments are not the expected ones. The exception unwinds like any other: if it leaves
  // the function of a std::thread, the process terminates.
  [[noreturn]] static void Unused() { throw lang::Panic("not implemented"); }
};

// Time stands still until Advance or Sleep moves it; any thread may read it.
class ManualClock final : public Clock {
 public:
  // The time is kept as a nanosecond count, because that fits a lock-free style of access that a
  // lang::Time object might not allow.
  explicit ManualClock(lang::Time start) : ns_(ToNanos(start)) {}
  // A single atomic load, so a reader on another thread sees the time before or after a move,
  // never a mix of both.
  lang::Time Now() override { return FromNanos(ns_.load()); }
  // Returns at once after moving the time for every user of the clock. A loop that sleeps 1 s
  // until a 30 s deadline ends after 30 rounds without waiting, but two threads that each sleep 5
  // s move the clock by 10 s in total.
  void Sleep(lang::Duration d) override { Advance(d); }
  // fetch_add keeps concurrent moves: two calls of 1 s always add 2 s, where a separate load and
  // store could lose one. The sign is not checked, so a negative duration moves time back.
  void Advance(lang::Duration d) { ns_.fetch_add(d.Nanoseconds()); }
  // Overwrites the time, and may move it backwards. ElasticTest::SetUp relies on this to bring the
  // process-wide clock back to Start() before each test, whatever earlier tests added.
  void Set(lang::Time t) { ns_.store(ToNanos(t)); }

 private:
  // The fixture's start of 480000 hours is a span of 1.728e18 ns, while int64_t reaches about
  // 9.2e18, which leaves ample room for tests to advance.
  std::atomic<int64_t> ns_;
};

// Hosts answer a TCP test as set (unknown hosts do not); counts the tests.
class ReachableHosts final : public TCPTester {
 public:
  // A later call for the same address replaces the answer, so a test can take a host down and
  // bring it back. The count of tests is kept. The address is compared as exact text, so "es1" and
  // "es1:9200" are different hosts.
  void Set(const std::string& address, bool reachable) {
    std::lock_guard lock(mu_);
    reachable_[address] = reachable;
  }
  // The duration is ignored: the answer comes from the table immediately, even for an unreachable
  // host.
  bool Test(std::string_view address, lang::Duration) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so tests of unknown and unreachable hosts count too. The key is
    // copied to a std::string because these maps cannot be searched by a string_view.
    ++tests_[std::string(address)];
    auto it = reachable_.find(std::string(address));
    // An address without an entry and one set to false give the same answer. The end check must
    // come first, since the end iterator cannot be dereferenced.
    return it != reachable_.end() && it->second;
  }
  // Gives the number of Test calls for exactly this address since the object was made. The fixture
  // holds a ReachableHosts per test, so there the counts start from zero each time.
  int Tests(const std::string& address) {
    std::lock_guard lock(mu_);
    // operator[] adds a zero entry for an address that was never tested, which is why the method
    // is not const.
    return tests_[address];
  }

 private:
  // Guards both maps, so a test may call Set or Tests while other threads call Test. No method
  // calls another while holding it, which a non-recursive mutex requires.
  std::mutex mu_;
  std::map<std::string, bool> reachable_;
  std::map<std::string, int> tests_;
};

}  // namespace framework::core::elastic::testing
