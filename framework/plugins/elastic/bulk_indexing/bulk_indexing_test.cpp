#include "framework/plugins/elastic/bulk_indexing/bulk_indexing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/locker.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/plugins/elastic/bulk_indexing/slicing.h"

namespace framework::plugins::elastic::bulk_indexing {
namespace {

namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

// ---- an in-memory queue with positioned consumers ---------------------------------

// Message i sits at position i * step of segment 0.
struct StoredQueue {
  std::vector<std::string> data;
  // The step also decides who owns a message, because slices are chosen by position: with step 2
  // all positions are even, and with step 1 neighbours go to different slices.
  int64_t step = 10;
  // Past the last message: where the reader stands (and the writer writes)
  // when it is not right behind that message.
  std::optional<queue::Offset> end;
  queue::Offset At(size_t i) const {
    // An index past the data answers `end` when it is set, else the place right behind the last
    // message: three messages with step 10 give 0,30.
    if (i >= data.size() && end) return *end;
    return queue::NewOffset(0, static_cast<int64_t>(i) * step);
  }
};

class MemoryQueues;

// Holds a read index but no messages: each fetch looks the queue up again under the lock and so
// sees messages added since. The MemoryQueues object must outlive it, as qs_ does not own it.
class MemoryConsumer : public queue::ConsumerAPI {
 public:
  MemoryConsumer(MemoryQueues* qs, std::string queueID, std::string consumerID, size_t next)
      : qs_(qs), queueID_(std::move(queueID)), consumerID_(std::move(consumerID)), next_(next) {}
  FetchResult FetchMessages(queue::Context& ctx, int count) override;
  lang::error CommitOffset(const queue::Offset& offset) override;
  lang::error ResetOffset(int64_t, int64_t) override { return nullptr; }
  lang::error Close() override { return nullptr; }

 private:
  MemoryQueues* qs_;
  std::string queueID_;
  std::string consumerID_;
  size_t next_;
};

// Does real work for what the drain uses: consumers, offsets and stored messages. Most other calls
// succeed without effect, and asking for a producer fails. The data members are public so that
// tests can change them while holding `mu`.
class MemoryQueues : public queue::AdvancedQueueAPI {
 public:
  std::string Name() override { return "memory"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu);
    queues[id].data.emplace_back(data);
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  lang::Result<queue::ConsumerAPIPtr> AcquireConsumer(const queue::QueueConfigPtr& q,
                                                      const queue::ConsumerConfigPtr& c) override {
    std::lock_guard lock(mu);
    // Recorded when a consumer is opened, so an empty list shows that no worker got as far as
    // reading.
    acquired.push_back(c->Key());
    const StoredQueue& s = queues[q->ID];
    const queue::Offset at = committed[c->ID];
    // Turns the committed offset back into an index: position 20 with step 10 resumes at message
    // 2. A later segment lies behind all stored messages, so reading resumes at the end.
    size_t next = at.Segment > 0 ? s.data.size() : static_cast<size_t>(at.Position / s.step);
    return queue::ConsumerAPIPtr(std::make_shared<MemoryConsumer>(this, q->ID, c->ID, next));
  }
  lang::error ReleaseConsumer(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                              const queue::ConsumerAPIPtr&) override {
    return nullptr;
  }
  lang::Result<queue::ProducerAPIPtr> AcquireProducer(const queue::QueueConfigPtr&) override {
    return lang::Fail(lang::NewError("no producer"));
  }
  lang::error ReleaseProducer(const queue::QueueConfigPtr&, const queue::ProducerAPIPtr&) override { return nullptr; }
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr& c) override {
    std::lock_guard lock(mu);
    return committed[c->ID];
  }
  lang::Result<bool> CommitOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr& c,
                                  const queue::Offset& o) override {
    std::lock_guard lock(mu);
    // Sets the offset without adding to `history`; Commits lists just what went through
    // MemoryConsumer::CommitOffset.
    committed[c->ID] = o;
    return true;
  }
  lang::error DeleteOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&) override { return nullptr; }
  queue::Offset LatestOffset(const queue::QueueConfigPtr& q) override {
    std::lock_guard lock(mu);
    const StoredQueue& s = queues[q->ID];
    // Uses At, so a set `end` counts as the latest offset, and a consumer that stopped right
    // behind the last message is still short of it.
    return s.At(s.data.size());
  }

  std::vector<queue::Offset> Commits(const std::string& consumerID) {
    std::lock_guard lock(mu);
    return history[consumerID];
  }

  // Not recursive: a test that holds it must not call Commits, Push or the offset methods, which
  // lock it themselves.
  std::mutex mu;
  std::map<std::string, StoredQueue> queues;
  std::map<std::string, queue::Offset> committed;       // consumer id -> offset
  // Consumer id -> its commits in order, so that a test can tell a commit in mid-batch from the
  // final one.
  std::map<std::string, std::vector<queue::Offset>> history;
  std::vector<std::string> acquired;                    // consumer keys
  // The error of the next fetch that returns messages (once).
  std::string fetchError;
};

queue::ConsumerAPI::FetchResult MemoryConsumer::FetchMessages(queue::Context& ctx, int count) {
  FetchResult out;
  std::lock_guard lock(qs_->mu);
  const StoredQueue& s = qs_->queues[queueID_];
  ctx.UpdateInitOffset(0, static_cast<int64_t>(next_) * s.step, 0);
  // A `count` of 0 or less sets no limit and returns everything that is left.
  while (next_ < s.data.size() && (count <= 0 || out.Messages.size() < static_cast<size_t>(count))) {
    queue::Message m;
    m.Offset = s.At(next_);
    // Computed from the step and not through At: the last message's next offset stays 0,30 even
    // when the reader itself stands at 1,0. DrainedWorkerCommitsWhereTheReaderStands depends on
    // this difference.
    m.NextOffset = queue::NewOffset(0, static_cast<int64_t>(next_ + 1) * s.step);
    m.Data = s.data[next_];
    m.Size = static_cast<int64_t>(m.Data.size());
    out.Messages.push_back(std::move(m));
    ++next_;
  }
  ctx.NextOffset = s.At(next_);
  // The error comes together with messages, as with a reader that meets the end of the data while
  // it still has some to hand over. An empty fetch does not use it up, and it is given once.
  if (!out.Messages.empty() && !qs_->fetchError.empty()) {
    out.Err = lang::NewError(qs_->fetchError);
    qs_->fetchError.clear();
  }
  return out;
}

lang::error MemoryConsumer::CommitOffset(const queue::Offset& offset) {
  std::lock_guard lock(qs_->mu);
  qs_->committed[consumerID_] = offset;
  // Both are written under one lock, so `committed` agrees with the last entry made here.
  qs_->history[consumerID_].push_back(offset);
  return nullptr;
}

// ---- a recording engine -------------------------------------------------------------

struct SentRequest {
  std::string host;
  std::string cluster;
  std::string source;  // the cluster configuration's
  std::string body;
  std::vector<std::string> ids;
};

// Answers in place of the bulk processor and keeps a copy of each request. Workers on several pool
// threads may call it at once, so `sent_` is guarded, and Sent returns a copy.
class RecordingEngine {
 public:
  BulkSender Sender() {
    // The function captures `this`, so the engine has to outlive any processor that may still
    // send.
    return [this](const lang::Context&, const std::string&, elastic::ElasticsearchMetadata& meta,
                  const std::string& host, elastic::BulkBuffer* buffer) {
      std::lock_guard lock(mu_);
      // Recorded before the refusal is looked at, so Sent counts refused requests too.
      sent_.push_back({host, meta.Config->ID, meta.Config->Source, std::string(buffer->GetMessageBytes()), buffer->MessageIDs});
      elastic::BulkOutcome out;
      if (!refuse.empty()) {
        out.Err = lang::NewError(refuse);
        out.Status = refuseStatus;
        return out;
      }
      // Allows the worker to go on and commit. The refusal above leaves it unset, which is what
      // keeps the offset where it was.
      out.Continue = true;
      // The result reports the whole buffer as stored, so the success totals equal the messages
      // sent.
      const int n = buffer->GetMessageCount();
      out.StatusCount[200] = n;
      elastic::BulkResult r;
      r.Summary.Success.Count = n;
      r.Summary.Success.Size = buffer->GetMessageSize();
      out.Result = r;
      return out;
    };
  }
  std::vector<SentRequest> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::string refuse;  // set before the run: every request fails with this error
  int refuseStatus = 0;  // and this HTTP status (0: no answer came)

 private:
  std::mutex mu_;
  std::vector<SentRequest> sent_;
};

// Asking the cluster for a node fails, so a test knows just the nodes it puts into the metadata
// itself.
class NoNodesAPI : public elastic::testing::UnimplementedAPI {
 public:
  elastic::Answer<std::shared_ptr<elastic::NodesInfo>> GetNodeInfo(const std::string& id) override {
    return {nullptr, lang::NewError("node [" + id + "] not found")};
  }
};

// ---- fixture -----------------------------------------------------------------------

class BulkIndexingTest : public elastic::testing::ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    auto e = env::NewEnv("ruvo", "tests", "0.11.0", "1", "", "", "", "");
    auto cfg = std::make_shared<framework::core::config::SystemConfig>(env::GetDefaultSystemConfig());
    cfg->NodeConfig.ID = "node-under-test";
    e->SetSystemConfig(cfg);
    global::RegisterEnv(e);
    // These registries are shared by the whole process. Without the reset, queues, consumers and
    // locks of an earlier test could reach this one.
    kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetFightingListForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    queues = std::make_shared<MemoryQueues>();
    queue::RegisterDefaultHandler(queues);
    net.Set(kHost, true);
    net.Set(kOtherHost, true);
    net.Set("10.0.0.5:9200", true);
  }

  // A registered, available cluster whose only seed is `host`.
  std::shared_ptr<elastic::ElasticsearchMetadata> Cluster(const std::string& id, const std::string& host) {
    auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
    cfg->ID = id;
    cfg->Name = id;
    cfg->Enabled = true;
    cfg->Hosts = {host};
    elastic::UpdateClient(*cfg, std::make_shared<NoNodesAPI>());
    return elastic::InitMetadata(cfg, true);
  }

  queue::QueueConfigPtr Queue(const std::string& name, lang::Map labels, const std::vector<std::string>& data,
                              int64_t step = 10) {
    auto q = std::make_shared<queue::QueueConfig>();
    q->Name = name;
    // Name and ID are the same text, so tests use one string for the selector, the lock key and
    // the stored data.
    q->ID = name;
    q->ReplaceLabels(framework::core::util::MapStr(std::make_shared<lang::Map>(std::move(labels))));
    queue::RegisterConfig(q);
    std::lock_guard lock(queues->mu);
    // Replaces whatever was stored under this ID, and leaves `end` unset so that the queue ends
    // right behind its last message.
    queues->queues[q->ID] = StoredQueue{data, step, std::nullopt};
    return q;
  }

  // A processor over the queues named `keys`, sending to `engine`.
  std::shared_ptr<BulkIndexingProcessor> Processor(const std::string& yaml, const std::vector<std::string>& keys) {
    auto parsed = framework::core::config::NewConfigWithYAML(yaml, "test.yml");
    EXPECT_TRUE(parsed.has_value()) << yaml;
    Config c;
    if (parsed) {
      EXPECT_FALSE(parsed->Unpack(&c)) << yaml;
    }
    // Turns Process into a single pass that returns when the queues are drained; with the detector
    // on it would run until canceled. The detector test builds its processor through New for that
    // reason.
    c.DetectActiveQueue = false;
    // Limits the processor to the queues of the calling test.
    c.QueueSelector.Keys = keys;
    auto p = std::make_shared<BulkIndexingProcessor>(std::move(c));
    p->SetBulkSender(engine.Sender());
    return p;
  }

  std::shared_ptr<pipeline::Context> Run(BulkIndexingProcessor& p) {
    // The context is returned because it carries the outcome: Process itself reports no error even
    // when a worker has failed.
    auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
    EXPECT_FALSE(p.Process(ctx.get()));
    return ctx;
  }

  queue::Offset Committed(const std::string& queueID, const std::string& group) {
    // Rebuilds the consumer's ID from queue, group and consumer name, so it finds an offset only
    // when the processor formed the same names. Without a commit the answer is a default offset.
    auto c = queue::NewConsumerConfig(queueID, group, "consumer-001");
    std::lock_guard lock(queues->mu);
    return queues->committed[c->ID];
  }
  std::vector<queue::Offset> Commits(const std::string& queueID, const std::string& group) {
    return queues->Commits(queue::NewConsumerConfig(queueID, group, "consumer-001")->ID);
  }

  static constexpr const char* kHost = "es-a:9200";
  static constexpr const char* kOtherHost = "es-b:9200";
  std::shared_ptr<MemoryQueues> queues;
  RecordingEngine engine;
};

std::string Doc(const std::string& id, size_t pad = 0) {
  // Two lines, action and source, each ended by a line feed. `pad` lengthens the source by exactly
  // that many bytes, which lets a test set the size of a message.
  return R"({"index":{"_index":"docs","_id":")" + id + R"("}})" + "\n" + R"({"v":")" + std::string(pad, 'x') +
         R"("})" + "\n";
}

std::vector<std::string> Docs(int n, size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(Doc("d" + std::to_string(i), pad));
  return out;
}

// ---- host choice -----------------------------------------------------------------------

TEST_F(BulkIndexingTest, HostChoiceByQueueLabels) {
  struct Case {
    std::string name;
    lang::Map labels;
    bool skipInfoMissing;
    std::string wantHost;  // "" = no worker
  };
  // The cluster knows one node, whose publish address carries its name.
  const std::string cluster = Unique("hosts");
  // The seed host is what the cluster falls back to, so kHost in the results means that no node
  // was chosen by label.
  auto meta = Cluster(cluster, kHost);
  auto nodes = std::make_shared<std::map<std::string, elastic::NodesInfo>>();
  (*nodes)["n1"].Name = "node-a";
  (*nodes)["n1"].Http.PublishAddress = "node-a/10.0.0.5:9200";
  meta->Nodes.store(nodes);
  auto state = std::make_shared<elastic::ClusterState>();
  state->RoutingTable.emplace();
  // The replica is listed first and sits on "n2", which the cluster does not know. A choice of the
  // first copy instead of the primary would find no host and, with skipping on, send nothing.
  elastic::IndexShardRouting replica, primary;
  replica.Primary = false;
  replica.Node = "n2";
  primary.Primary = true;
  primary.Node = "n1";
  state->RoutingTable->Indices["docs"].Shards["0"] = {replica, primary};
  meta->ClusterState.store(state);

  const Case cases[] = {
      {"unknown node, skip", {{"level", "node"}, {"node_id", "nope"}}, true, ""},
      {"unknown node, fall back", {{"level", "node"}, {"node_id", "nope"}}, false, kHost},
      {"known node", {{"level", "node"}, {"node_id", "n1"}}, true, "10.0.0.5:9200"},
      {"shard primary", {{"level", "shard"}, {"index", "docs"}, {"shard", "0"}}, true, "10.0.0.5:9200"},
      {"partition primary", {{"level", "partition"}, {"index", "docs"}, {"shard", "0"}}, true, "10.0.0.5:9200"},
      {"unknown shard, skip", {{"level", "shard"}, {"index", "docs"}, {"shard", "7"}}, true, ""},
      {"no level", {}, true, kHost},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new queue per case, so that no case inherits the lock, offset or consumer of the one
    // before.
    const std::string name = Unique("q") + "-" + std::to_string(n++);
    lang::Map labels = c.labels;
    labels["elasticsearch"] = cluster;
    auto q = Queue(name, labels, {Doc("a")});
    // The engine is shared by all cases; comparing with the earlier count isolates the request of
    // this one.
    const size_t before = engine.Sent().size();
    // With an idle timeout of 0 the worker does not sit out the default span once its queue is
    // empty, which keeps these tests short.
    auto p = Processor(c.skipInfoMissing ? "skip_info_missing: true\nidle_timeout_in_seconds: 0\n"
                                         : "idle_timeout_in_seconds: 0\n",
                       {name});
    Run(*p);
    auto sent = engine.Sent();
    if (c.wantHost.empty()) {
      EXPECT_EQ(sent.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back().host, c.wantHost) << c.name;
  }
}

TEST_F(BulkIndexingTest, QueueHeldByAnotherNodeIsLeftAlone) {
  const std::string cluster = Unique("locked");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}}, Docs(2));
  // Uses the bucket and key that HandleQueueConfig asks for, under another node's name.
  auto other = framework::core::locker::Hold("queue_handler_singleton", q, "another-node",
                                             lang::Duration::Seconds(60), true);
  ASSERT_TRUE(other && *other);
  auto p = Processor("idle_timeout_in_seconds: 0\n", {q});
  Run(*p);
  EXPECT_TRUE(engine.Sent().empty());
  // The lock is asked for before a consumer is opened, so a refused queue leaves no trace in the
  // backend.
  EXPECT_TRUE(queues->acquired.empty());
  // Our own holds renew the lock: a queue this node holds is drained.
  ASSERT_FALSE(framework::core::locker::Release("queue_handler_singleton", q, "another-node"));
  Run(*p);
  EXPECT_EQ(engine.Sent().size(), 1u);
}

TEST_F(BulkIndexingTest, QueueLabelWinsOverProcessorCluster) {
  const std::string labelled = Unique("labelled"), configured = Unique("configured");
  Cluster(labelled, kHost);
  Cluster(configured, kOtherHost);
  const std::string a = Unique("qa"), b = Unique("qb");
  Queue(a, {{"elasticsearch", labelled}}, {Doc("1")});
  // Has a label, but none named "elasticsearch", so the processor's setting decides.
  Queue(b, {{"other", "x"}}, {Doc("2")});
  auto p = Processor("elasticsearch: " + configured + "\nidle_timeout_in_seconds: 0\n", {a, b});
  Run(*p);
  ASSERT_EQ(engine.Sent().size(), 2u);
  // The two workers run at the same time and may send in either order, hence a set here and a
  // match by document id below.
  std::set<std::string> clusters{engine.Sent()[0].cluster, engine.Sent()[1].cluster};
  EXPECT_EQ(clusters, (std::set<std::string>{labelled, configured}));
  for (const auto& s : engine.Sent()) {
    EXPECT_EQ(s.cluster, s.body.find("\"1\"") != std::string::npos ? labelled : configured) << s.body;
  }
}

TEST_F(BulkIndexingTest, UnregisteredClusterUsesTheConfiguredRecord) {
  const std::string cluster = Unique("inline");
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}}, {Doc("1")});
  // The cluster is neither initialised nor registered, so the look-up ends at this inline record.
  // It gives a name but no id, and the constructor copies the name into the id, which the check on
  // `cluster` relies on.
  auto p = Processor("idle_timeout_in_seconds: 0\nelasticsearch_config:\n  name: " + cluster +
                         "\n  enabled: true\n  hosts: [\"" + kHost + "\"]\n",
                     {q});
  Run(*p);
  ASSERT_EQ(engine.Sent().size(), 1u);
  EXPECT_EQ(engine.Sent()[0].cluster, cluster);
  EXPECT_EQ(engine.Sent()[0].source, "bulk_indexing");
}

// ---- limits and commits ------------------------------------------------------------------

TEST_F(BulkIndexingTest, ByteLimitIsCrossedNotReached) {
  const std::string cluster = Unique("bytes");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  // Each message is 512 bytes and ends with a line feed: two make exactly 1 KiB.
  std::vector<std::string> data;
  for (int i = 0; i < 5; i++) {
    // Built once without padding to learn the fixed size, then again with the missing bytes filled
    // up to 512.
    std::string d = Doc("b" + std::to_string(i));
    d = Doc("b" + std::to_string(i), 512 - d.size());
    ASSERT_EQ(d.size(), 512u);
    data.push_back(d);
  }
  Queue(q, {{"elasticsearch", cluster}}, data);
  auto p = Processor("idle_timeout_in_seconds: 0\nbulk:\n  batch_size_in_kb: 1\n", {q});
  Run(*p);
  auto sent = engine.Sent();
  // Two messages make 1024 bytes, which reaches the limit but does not exceed it. The third makes
  // 1536 and triggers the send; the last two go out when the queue is drained.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ids.size(), 3u) << "a buffer of exactly the limit waits for the next message";
  EXPECT_EQ(sent[0].body.size(), 1536u);
  EXPECT_EQ(sent[1].ids.size(), 2u);
  // The limit commit covers the messages before the one that crossed it.
  auto commits = Commits(q, "group-001");
  ASSERT_GE(commits.size(), 2u);
  // The third message crossed the limit and sits at 0,20, so the commit stops in front of it
  // although it has been sent. After a restart it would be sent again rather than lost.
  EXPECT_EQ(commits[0].String(), "0,20");
  EXPECT_EQ(commits.back().String(), "0,50");
}

TEST_F(BulkIndexingTest, DocumentLimitAndMidBatchCommit) {
  const std::string cluster = Unique("docs");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  // More than one request's worth, and the fetch limit of 2000 allows all 1100 in a single fetch,
  // so the first commit falls inside a fetched batch.
  Queue(q, {{"elasticsearch", cluster}}, Docs(1100));
  auto p = Processor("idle_timeout_in_seconds: 0\nconsumer:\n  fetch_max_messages: 2000\n"
                     "bulk:\n  batch_size_in_docs: 1000\n",
                     {q});
  Run(*p);
  auto sent = engine.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ids.size(), 1001u) << "the 1001st document triggers the send";
  EXPECT_EQ(sent[1].ids.size(), 99u);
  auto commits = Commits(q, "group-001");
  ASSERT_EQ(commits.size(), 2u);
  // Next offset of message 999, the one before the 1001st.
  EXPECT_EQ(commits[0].String(), "0,10000");
  EXPECT_EQ(commits[1].String(), "0,11000");
  // A second call's totals start from zero.
  {
    std::lock_guard lock(queues->mu);
    for (const std::string& d : Docs(10)) queues->queues[q].data.push_back(d);
  }
  // The same processor goes on from 0,11000 and finds just the ten new messages.
  auto ctx = Run(*p);
  std::string success;
  ASSERT_FALSE(lang::json::Write(success, ctx->Get("bulk_indexing.success")));
  // The first 11 characters end after two digits. Totals carried over from the first run would be
  // 1110 and read "11" here, so the comparison also catches a missing reset.
  EXPECT_EQ(success.substr(0, 11), R"({"count":10)");
}

TEST_F(BulkIndexingTest, ContextTotalsAndCappedErrorLists) {
  auto p = Processor("", {});
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  // Three results with six messages each: the list takes six of the first, four of the second and
  // none of the third, while the success count still grows to 3 * 2 = 6.
  for (int r = 0; r < 3; r++) {
    elastic::BulkResult result;
    result.Summary.Success.Count = 2;
    for (int i = 0; i < 6; i++) result.ErrorMsgs.push_back("r" + std::to_string(r) + "-" + std::to_string(i));
    p->updateContext(ctx.get(), &result);
  }
  auto msgs = ctx->GetStringArray("bulk_indexing.error_msgs");
  ASSERT_TRUE(msgs.found);
  EXPECT_EQ(msgs.value, (std::vector<std::string>{"r0-0", "r0-1", "r0-2", "r0-3", "r0-4", "r0-5", "r1-0", "r1-1",
                                                  "r1-2", "r1-3"}));
  std::string success;
  ASSERT_FALSE(lang::json::Write(success, ctx->Get("bulk_indexing.success")));
  EXPECT_EQ(success, R"({"count":6})");
}

// Covers a list with room, one filled in part, one exactly full, one already over the limit, which
// is not shortened, and nothing to add.
TEST(AppendStrArr, NeverBeyondTheLimit) {
  struct Case {
    std::vector<std::string> have, more;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"a", "b"}, 10, {"a", "b"}},
      {{"a"}, {"b", "c", "d"}, 3, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"d"}, 3, {"a", "b", "c"}},
      {{"a", "b", "c", "d"}, {"e"}, 3, {"a", "b", "c", "d"}},
      {{"a"}, {}, 3, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(appendStrArr(c.have, c.limit, c.more), c.want);
}

// ---- slices ------------------------------------------------------------------------------

TEST_F(BulkIndexingTest, SliceSeeingOnlyOthersMessagesStillCommits) {
  const std::string cluster = Unique("starve");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  // Every position is even: slice 1 of 2 owns no message.
  Queue(q, {{"elasticsearch", cluster}}, Docs(6), 2);
  auto p = Processor("idle_timeout_in_seconds: 0\nnum_of_slices: 2\n", {q});
  Run(*p);
  // Six messages with step 2 end at 12. Slice 1 sends nothing but must still move its offset
  // there, or its consumer would keep lagging and the queue would never look drained.
  EXPECT_EQ(Committed(q, "group-001-" + q + "-0").String(), "0,12");
  EXPECT_EQ(Committed(q, "group-001-" + q + "-1").String(), "0,12");
  // All messages belong to slice 0, and they fit into one request.
  for (const auto& s : engine.Sent()) EXPECT_EQ(s.ids.size(), 6u);
}

TEST_F(BulkIndexingTest, DrainedWorkerCommitsWhereTheReaderStands) {
  const std::string cluster = Unique("segment");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  // The writer went on in segment 1 (a queue reopened after a partly
  // written segment): the end of the data is 1,0, not the last message's
  // next offset 0,30.
  Queue(q, {{"elasticsearch", cluster}}, Docs(3));
  {
    std::lock_guard lock(queues->mu);
    queues->queues[q].end = queue::NewOffset(1, 0);
  }
  auto p = Processor("idle_timeout_in_seconds: 0\n", {q});
  Run(*p);
  // Had the worker committed the last message's next offset, 0,30, it would stay short of the
  // latest offset 1,0, and the queue would seem to have lag although nothing is left to read.
  EXPECT_EQ(Committed(q, "group-001").String(), "1,0");
  EXPECT_FALSE(queue::HasLag(queue::GetConfigByKey(q)));
}

TEST_F(BulkIndexingTest, SimpleSlicedGroupNames) {
  const std::string q = Unique("q");
  auto p = Processor("num_of_slices: 3\nconsumer:\n  simple_sliced_group: true\n", {});
  // The simple form leaves out the queue's ID. With a single slice, as in the third check, no
  // suffix is added at all.
  EXPECT_EQ(p->getConsumerConfig(q, "consumer-001", 2, 3)->Group, "group-001-2");
  auto plain = Processor("num_of_slices: 3\n", {});
  EXPECT_EQ(plain->getConsumerConfig(q, "consumer-001", 2, 3)->Group, "group-001-" + q + "-2");
  EXPECT_EQ(plain->getConsumerConfig(q, "consumer-001", 0, 1)->Group, "group-001");
  auto fetch = Processor("consumer:\n  fetch_max_messages: 7\n", {});
  // A fetch setting above 0 must replace the registered one.
  EXPECT_EQ(fetch->getConsumerConfig(q, "c", 0, 1)->FetchMaxMessages, 7);
}

TEST_F(BulkIndexingTest, OnlyEnabledSlicesStart) {
  const std::string cluster = Unique("some");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}}, Docs(8), 1);  // positions 0 .. 7
  // Slices count from 0, so 4 does not exist among four and is ignored. Slice 1 owns positions 1
  // and 5, slice 3 owns 3 and 7; the other four messages are left unsent.
  auto p = Processor("idle_timeout_in_seconds: 0\nnum_of_slices: 4\nslices: [1, 3, 4]\n", {q});
  Run(*p);
  // Read without the lock, which is fine once Run has returned and no worker is left.
  std::set<std::string> groups(queues->acquired.begin(), queues->acquired.end());
  EXPECT_EQ(groups, (std::set<std::string>{"group-001-" + q + "-1-consumer-001", "group-001-" + q + "-3-consumer-001"}));
  ASSERT_EQ(engine.Sent().size(), 2u);
  for (const auto& s : engine.Sent()) EXPECT_EQ(s.ids.size(), 2u);
}

TEST(KeepForSlice, DocumentsFollowTheHashOfTheirId) {
  Hasher h;
  // Known XXH32 values with seed 0.
  EXPECT_EQ(h.Sum32(""), 0x02CC5D05u);
  EXPECT_EQ(h.Sum32("abc"), 0x32D153FFu);

  // Pick ids whose hashes fall on known slices of 2.
  std::vector<std::string> even, odd;
  // Searches for ids by their hash instead of fixing them, until each half has two; this gives
  // every document a known slice.
  for (int i = 0; even.size() < 2 || odd.size() < 2; i++) {
    std::string id = "id" + std::to_string(i);
    (h.Sum32(id) % 2 == 0 ? even : odd).push_back(id);
  }
  // A delete has no source line. A splitter that expected one would take the next action for it
  // and shift all that follows.
  const std::string delEven = R"({"delete":{"_index":"docs","_id":")" + even[0] + R"("}})";
  const std::string idxOdd = R"({"index":{"_index":"docs","_id":")" + odd[0] + R"("}})";
  const std::string idxEven = R"({"index":{"_index":"docs","_id":")" + even[1] + R"("}})";
  const std::string noID = R"({"index":{"_index":"docs"}})";
  queue::Message m;
  m.Offset = queue::NewOffset(0, 7);  // odd position: documents without _id go to slice 1
  m.Data = delEven + "\n" + idxOdd + "\n{\"src\":\"odd\"}\n" + idxEven + "\n{\"src\":\"even\"}\n" + noID +
           "\n{\"src\":\"none\"}\n";

  framework::core::elastic::BulkBufferPool pool("bulk_indexing_slicing_test", 0, 0);
  auto slice0 = pool.AcquireBulkBuffer();
  auto slice1 = pool.AcquireBulkBuffer();
  // Both slices read the same message, and between them each operation must appear exactly once
  // with its source line attached.
  KeepForSlice(m, 3, {0, 2, true}, h, slice0.get());
  KeepForSlice(m, 3, {1, 2, true}, h, slice1.get());
  EXPECT_EQ(std::string(slice0->GetMessageBytes()), delEven + "\n" + idxEven + "\n{\"src\":\"even\"}");
  EXPECT_EQ(slice0->MessageIDs, (std::vector<std::string>{even[0], even[1]}));
  EXPECT_EQ(std::string(slice1->GetMessageBytes()), idxOdd + "\n{\"src\":\"odd\"}\n" + noID + "\n{\"src\":\"none\"}");
  EXPECT_EQ(slice1->MessageIDs, (std::vector<std::string>{odd[0], "3"}));

  auto whole = pool.AcquireBulkBuffer();
  // With the last flag off the message is not taken apart: its position decides, 7 % 2 = 1, so
  // slice 1 keeps all of it under the one id "0,7" and slice 0 keeps nothing.
  KeepForSlice(m, 0, {1, 2, false}, h, whole.get());
  EXPECT_EQ(whole->MessageIDs, (std::vector<std::string>{"0,7"}));
  auto none = pool.AcquireBulkBuffer();
  KeepForSlice(m, 0, {0, 2, false}, h, none.get());
  EXPECT_EQ(none->GetMessageCount(), 0);
  for (auto* b : {&slice0, &slice1, &whole, &none}) pool.ReturnBulkBuffer(std::move(*b));
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(BulkIndexingTest, EndOfDataFetchSendsAndCommitsBeforeTheRunEnds) {
  const std::string cluster = Unique("eof");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}}, Docs(3));
  // The fetch hands over all three messages together with this error, so the worker has them in
  // its buffer when it learns that the data has ended.
  queues->fetchError = "EOF";
  auto p = Processor("", {q});  // the idle span alone would keep the buffer 5 s
  auto ctx = Run(*p);
  // The end of the data also ends the run, but the buffer is sent and the offset moved to 0,30
  // first.
  EXPECT_TRUE(ctx->IsCanceled());
  ASSERT_EQ(engine.Sent().size(), 1u);
  EXPECT_EQ(engine.Sent()[0].ids.size(), 3u);
  EXPECT_EQ(Committed(q, "group-001").String(), "0,30");
}

TEST_F(BulkIndexingTest, BusyEngineFailsTheRunAndKeepsTheOffset) {
  const std::string cluster = Unique("busy");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}}, Docs(5));
  engine.refuse = "code 429, [" + cluster + "] is too busy";
  engine.refuseStatus = 429;
  // The third document goes beyond the limit of two and causes the send that is refused. The short
  // retry delay keeps the test from waiting.
  auto p = Processor("retry_delay_interval: 10\nbulk:\n  batch_size_in_docs: 2\n", {q});
  auto ctx = Run(*p);
  EXPECT_TRUE(ctx->IsCanceled());
  ASSERT_EQ(ctx->Errors().size(), 1u);
  EXPECT_NE(ctx->Errors()[0].Error().find("NewSlicedBulkWorker panic: "), std::string::npos) << ctx->Errors()[0].Error();
  EXPECT_NE(ctx->Errors()[0].Error().find("is too busy"), std::string::npos) << ctx->Errors()[0].Error();
  EXPECT_EQ(engine.Sent().size(), 1u) << "no final submission after a failure";
  // Without a commit the next run reads all five documents again.
  EXPECT_TRUE(Commits(q, "group-001").empty());
  // The slice's key has to go on failure as well; left behind, NewBulkWorker would skip this slice
  // for good.
  EXPECT_TRUE(p->InFlightKeys().empty());
}

// Whether the engine was busy is read from its answer's status, not from
// the error's text (a dial error may name port 9429).
TEST_F(BulkIndexingTest, OnlyABusyAnswerCountsAsBusy) {
  // The second case has "429" inside its port number and status 0, so a search in the text would
  // wrongly take it for a busy engine. `notWant` checks that the other message is not used.
  struct {
    const char* name;
    const char* err;
    int status;
    const char* want;  // in the run's error
    const char* notWant;
  } cases[] = {
      {"busy answer", "too many requests", 429, "bulk can't continue", "bulk failed"},
      {"dial error naming port 9429", "dial tcp 10.0.0.9:9429: connection refused", 0, "bulk failed",
       "bulk can't continue"},
  };
  for (const auto& c : cases) {
    const std::string cluster = Unique("status");
    Cluster(cluster, kHost);
    const std::string q = Unique("q");
    Queue(q, {{"elasticsearch", cluster}}, Docs(3));
    engine.refuse = c.err;
    engine.refuseStatus = c.status;
    auto p = Processor("retry_delay_interval: 10\nidle_timeout_in_seconds: 0\n", {q});
    auto ctx = Run(*p);
    ASSERT_EQ(ctx->Errors().size(), 1u) << c.name;
    const std::string got = ctx->Errors()[0].Error();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find(c.notWant), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(Commits(q, "group-001").empty()) << c.name;
  }
}

// Another worker holds the slice: this one steps aside without an error
// line or a failed run, and sends nothing.
TEST_F(BulkIndexingTest, ASliceAnotherWorkerHoldsIsSkippedQuietly) {
  const std::string cluster = Unique("held");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  auto qcfg = Queue(q, {{"elasticsearch", cluster}}, Docs(3));
  // The names are those the processor forms for a single slice, so both want the same consumer.
  auto held = queue::GetOrInitConsumerConfig(q, "group-001", "consumer-001");
  ASSERT_TRUE(queue::AcquireConsumer(qcfg, held, "the-other-worker"));
  // Marks the other holder as active, so that its hold is respected and not taken over.
  held->KeepActive();
  auto logs = framework::core::util::testing::LogCapture::Install();
  auto p = Processor("idle_timeout_in_seconds: 0\n", {q});
  auto ctx = Run(*p);
  // An empty prefix matches any text, so this rules out every error line, not a particular one.
  EXPECT_FALSE(logs->HasPrefix(lang::log::Level::Error, "")) << "no error line";
  EXPECT_TRUE(ctx->Errors().empty());
  EXPECT_FALSE(ctx->IsFailed());
  EXPECT_TRUE(engine.Sent().empty());
  EXPECT_TRUE(Commits(q, "group-001").empty());
  EXPECT_TRUE(p->InFlightKeys().empty());
}

TEST_F(BulkIndexingTest, ProcessWaitsForWorkersAfterARaisedFailure) {
  const std::string cluster = Unique("wait");
  Cluster(cluster, kHost);
  const std::string good = Unique("good"), bad = Unique("bad");
  Queue(good, {{"elasticsearch", cluster}}, Docs(2));
  // It has no "elasticsearch" label and the processor names no cluster, so
  // getElasticsearchMetadata throws on the thread that runs Process. That ends the pass, and so
  // the test needs `good` to be handed over first.
  Queue(bad, {{"x", "y"}}, Docs(2));  // no cluster at all: raises
  std::atomic<bool> finished{false};
  auto p = Processor("idle_timeout_in_seconds: 0\n", {good, bad});
  auto inner = engine.Sender();
  p->SetBulkSender([&](const lang::Context& c, const std::string& t, elastic::ElasticsearchMetadata& m,
                       const std::string& h, elastic::BulkBuffer* b) {
    // Keeps the worker of `good` busy while `bad` raises. Without the wait in Process, `finished`
    // would still be false when Run returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto out = inner(c, t, m, h, b);
    finished = true;
    return out;
  });
  Run(*p);
  EXPECT_TRUE(finished.load()) << "Process returned before its worker";
  EXPECT_EQ(Committed(good, "group-001").String(), "0,20");
}

TEST_F(BulkIndexingTest, DetectorDrainsAndEndsWithTheRun) {
  const std::string cluster = Unique("detect");
  Cluster(cluster, kHost);
  const std::string q = Unique("q");
  Queue(q, {{"elasticsearch", cluster}, {"kind", "detected"}}, Docs(4));
  // Goes through New and leaves DetectActiveQueue at its default, unlike the Processor helper. The
  // queue is found by its label here, not by its key.
  auto parsed = framework::core::config::NewConfigWithYAML(
      "idle_timeout_in_seconds: 0\ndetect_interval: 20\nqueue_selector:\n  labels:\n    kind: detected\n",
      "test.yml");
  ASSERT_TRUE(parsed);
  auto made = New(*parsed);
  ASSERT_TRUE(made);
  auto p = std::dynamic_pointer_cast<BulkIndexingProcessor>(*made);
  p->SetBulkSender(engine.Sender());
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  // Process returns only after cancellation here, so another thread has to give it. It waits for
  // the expected commit, at most 500 * 10 ms, and then cancels in any case, so that a failing run
  // ends too.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && Committed(q, "group-001").String() != "0,40"; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->CancelTask();
  });
  EXPECT_FALSE(p->Process(ctx.get()));
  stopper.join();
  EXPECT_EQ(Committed(q, "group-001").String(), "0,40");
  // The detector looks again every 20 ms, yet a queue that has been drained must not be sent
  // twice.
  ASSERT_EQ(engine.Sent().size(), 1u);
  EXPECT_FALSE(p->Release());
}

TEST(BulkIndexingNew, BadEntryIsAnError) {
  // A list where one number is expected makes Unpack fail. New must hand that back as an error
  // that names the processor, not throw.
  auto parsed = framework::core::config::NewConfigWithYAML("num_of_slices: [1, 2]\n", "test.yml");
  ASSERT_TRUE(parsed);
  auto made = New(*parsed);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Error().find("bulk_indexing"), std::string::npos);
}

}  // namespace
}  // namespace framework::plugins::elastic::bulk_indexing
