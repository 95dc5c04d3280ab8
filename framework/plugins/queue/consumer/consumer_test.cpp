/*
 * Runs the queue consumer processor end to end against a disk queue and a badger store kept in a
 * temporary directory. A typical test pushes messages, builds a processor from YAML with Make,
 * runs Process on the fixture's context, and then compares three things: the messages the chain
 * recorded, the offsets committed per group, and the failures counted on the context. The chain's
 * recorder runs on pool threads and reports through one global recording, which SetUp clears along
 * with the process-wide registries. The tests therefore depend on running one after another within
 * a process.
 */
#include "framework/plugins/queue/consumer/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/core/filter/filter.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"
#include "framework/plugins/badger/badger.h"

namespace framework::plugins::queue::consumer {
namespace {

namespace badger = framework::plugins::badger;
namespace disk_queue = framework::modules::queue::disk_queue;
namespace filter = framework::core::filter;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;

// What the chain saw: each message with the group of the consumer that
// handed it on. Raises on a message "boom" (after `delay_ms`).
struct Recording {
  // Guards `seen` only. The other fields are atomics, because pool threads update them while the
  // test thread polls them.
  std::mutex mu;
  std::vector<std::pair<std::string, core_queue::Message>> seen;  // group, message
  std::atomic<int> active{0};
  // The highest value `active` has reached since the last reset, which is how a test sees how many
  // chain calls overlapped.
  std::atomic<int> maxActive{0};
  std::atomic<int> calls{0};
  std::atomic<int> delayMs{0};
  // While set, a batch holding "hold" waits until it is cleared.
  std::atomic<bool> hold{false};
  // Set by the recorder once it has reached "hold", so a test can wait until a batch is really in
  // progress before it acts.
  std::atomic<bool> holding{false};

  // Call this only while no chain runs: a recorder still inside Process would decrement `active`
  // after it was zeroed and leave it at -1.
  void Reset() {
    std::lock_guard lock(mu);
    seen.clear();
    active = maxActive = calls = delayMs = 0;
    hold = holding = false;
  }
  // Copies under the lock, so it can be polled while workers run. It is a multiset because
  // delivery is at least once and a repeated message should show up as a second entry.
  std::multiset<std::string> Payloads() {
    std::lock_guard lock(mu);
    std::multiset<std::string> out;
    for (const auto& [group, m] : seen) out.insert(m.Data);
    return out;
  }
};
// Global because the recorder's factory captures nothing and each processor built by Make gets its
// own recorder; this is where they all meet.
Recording recording;

class RecorderProcessor final : public pipeline::Processor {
 public:
  std::string Name() const override { return "recorder"; }
  lang::error Process(pipeline::Context* ctx) override {
    const int now = ++recording.active;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop retries or
    // stops if another thread stored enough. With now = 3 and seen = 1, a concurrent store of 2
    // makes the exchange fail, seen becomes 2, and the next try stores 3.
    for (int seen = recording.maxActive.load(); now > seen && !recording.maxActive.compare_exchange_weak(seen, now);) {
    }
    // Runs on the throwing paths too, so `active` is back at 0 after a "boom" and tests can use it
    // to prove that no chain is left running.
    lang::Cleanup leave([] { --recording.active; });
    ++recording.calls;
    auto batch = GetMessages(ctx);
    auto c = GetConsumerConfig(ctx);
    // Raising turns a missing getter value into a failed batch, which tests see on the context,
    // and keeps the null batch from being dereferenced below.
    if (!batch || !c || !GetQueueConfig(ctx) || ctx->Get("queue_name").IsNull()) {
      throw lang::Panic("batch without its context");
    }
    if (recording.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(recording.delayMs.load()));
    bool boom = false;
    for (const core_queue::Message& m : *batch) {
      if (m.Data == "hold") {
        recording.holding = true;
        while (recording.hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Messages ahead of "boom" in the same batch are already recorded although the batch as a
      // whole fails. For [c boom], "c" is in `seen` but its offset is not committed, so a later
      // worker can record it again.
      if (m.Data == "boom") {
        boom = true;
        break;
      }
      // Taken per message and after the "hold" wait, so a held batch never blocks Payloads.
      std::lock_guard lock(recording.mu);
      recording.seen.emplace_back(c->Group, m);
    }
    if (boom) throw lang::Panic("boom");
    return nullptr;
  }
};

class ConsumerProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The plugin registration is not undone by TearDown, so it must happen once per process and
    // not once per test.
    std::call_once(once, [] {
      pipeline::RegisterProcessorPlugin("recorder", [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
        return std::make_shared<RecorderProcessor>();
      });
    });
    recording.Reset();
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
    core_queue::internal::ResetBackendsForTest();
    core_queue::internal::ResetConfigsForTest();
    core_queue::internal::ResetFightingListForTest();
    // Has to precede the creation of the queue below, so that its files land in this test's
    // directory.
    disk_queue::SetDataDir(dir_.path());
    badger::Config kvCfg;
    kvCfg.Path = dir_.path() + "/badger";
    store_->SetupWith(kvCfg);
    // An error converts to false when there is none, so ASSERT_FALSE around a call means "it
    // succeeded" here and in the tests below.
    ASSERT_FALSE(store_->Start());
    dq_ = std::make_shared<disk_queue::DiskQueue>(std::make_shared<disk_queue::DiskQueueConfig>());
    core_queue::Register("disk", dq_);
    core_queue::RegisterDefaultHandler(dq_);
    q_ = std::make_shared<core_queue::QueueConfig>();
    // ID and name are the same, so expected strings such as "qFAILED_SLICES" and "group-001-q-0"
    // do not show which of the two they are built from.
    q_->ID = q_->Name = "q";
    ASSERT_FALSE(core_queue::RegisterConfig(q_));
    ctx_ = std::make_shared<pipeline::Context>();
    ctx_->ResetContext();
  }
  void TearDown() override {
    // Undoes the state the shutdown test sets; left in place, it would carry over into the tests
    // that follow.
    global::Env()->UpdateState(0);
    (void)dq_->Close();
    core_queue::internal::ResetBackendsForTest();
    core_queue::internal::ResetConfigsForTest();
    core_queue::internal::ResetFightingListForTest();
    (void)store_->Stop();
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
    disk_queue::SetDataDir("");
  }

  // The processor of a "consumer" entry: fast fetches on queue "q", the
  // recorder as its chain, `extra` YAML lines added at the top level and
  // `consumer` ones in the consumer record.
  std::shared_ptr<QueueConsumerProcessor> Make(const std::string& extra, const std::string& consumer = "",
                                               const std::string& keys = "[q]") {
    std::string yaml = "queue_selector:\n  keys: " + keys + "\n";
    // Without a detector, Process ends as soon as its workers have ended. The default is added
    // only if `extra` does not set the key itself, which avoids having it twice in the YAML.
    if (extra.find("detect_active_queue") == std::string::npos) yaml += "detect_active_queue: false\n";
    // `consumer` is pasted in as it stands, so its lines need two spaces of indentation to belong
    // to the consumer record; `extra` lines need none.
    yaml += "consumer:\n  fetch_max_wait_ms: 50\n  eof_retry_delay_in_ms: 10\n" + consumer + "\n" + extra +
            "\nprocessor:\n  - recorder: {}\n";
    auto tree = config::NewConfigWithYAML(yaml, "test");
    EXPECT_TRUE(tree.has_value());
    auto p = New(*tree);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Error());
    return std::static_pointer_cast<QueueConsumerProcessor>(*p);
  }
  void Push(const std::string& data) { ASSERT_FALSE(core_queue::Push(q_, data)); }
  core_queue::Offset Committed(const std::string& group) {
    auto c = core_queue::GetOrInitConsumerConfig(q_->ID, group, "consumer-001");
    // A failed read yields -1 in each field, which equals none of the offsets the tests expect, so
    // the comparison fails instead of throwing.
    return core_queue::GetOffset(q_, c).value_or(core_queue::Offset{-1, -1, -1});
  }

  // Declared first and so destroyed last: the directory outlives the store and the queue that keep
  // files in it.
  testing_util::TempDir dir_{"consumer_processor_test"};
  std::shared_ptr<badger::Module> store_ = std::make_shared<badger::Module>();
  std::shared_ptr<disk_queue::DiskQueue> dq_;
  core_queue::QueueConfigPtr q_;
  std::shared_ptr<pipeline::Context> ctx_;
};

// Slice counts below one become 1. A single slice uses the plain group name; several slices append
// the slice number, preceded by the queue unless simple_sliced_group is set.
TEST_F(ConsumerProcessorTest, GroupNamesAndSettingsFollowTheSliceCount) {
  struct Case {
    std::string extra;
    bool simple;
    int slices;
    std::vector<std::string> groups;
  } cases[] = {
      {"num_of_slices: 1", false, 1, {"group-001"}},
      {"num_of_slices: -3", false, 1, {"group-001"}},
      {"num_of_slices: 0", true, 1, {"group-001"}},
      {"num_of_slices: 3", true, 3, {"group-001-0", "group-001-1", "group-001-2"}},
      {"num_of_slices: 2", false, 2, {"group-001-q-0", "group-001-q-1"}},
  };
  for (const Case& c : cases) {
    auto p = Make(c.extra, c.simple ? "  simple_sliced_group: true" : "");
    ASSERT_TRUE(p) << c.extra;
    EXPECT_EQ(p->config().NumOfSlices, c.slices) << c.extra;
    for (int i = 0; i < c.slices; ++i) EXPECT_EQ(p->GroupOf(*q_, i), c.groups[i]) << c.extra;
  }
  EXPECT_EQ(Make("max_worker_size: -5")->config().MaxWorkers, 1);
  // Zero is kept as it is, whereas a negative size becomes 1 and an absent one gives the default
  // of 10.
  EXPECT_EQ(Make("max_worker_size: 0")->config().MaxWorkers, 0);
  EXPECT_EQ(Make("")->config().MaxWorkers, 10);
}

// The two failures arrive differently: a missing chain is thrown as a Panic, while a list given
// where an integer belongs comes back as an error in the result.
TEST_F(ConsumerProcessorTest, AnEntryWithoutChainOrThatDoesNotUnpackFails) {
  auto noChain = config::NewConfigWithYAML("queue_selector:\n  keys: [q]\n", "test");
  ASSERT_TRUE(noChain.has_value());
  try {
    (void)New(*noChain);
    ADD_FAILURE() << "no chain was accepted";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid processor config");
  }
  auto bad = config::NewConfigWithYAML("num_of_slices: [1]\nprocessor:\n  - recorder: {}\n", "test");
  ASSERT_TRUE(bad.has_value());
  auto p = New(*bad);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Error().find("failed to unpack the configuration of consumer processor: "), std::string::npos);
}

TEST_F(ConsumerProcessorTest, EachSliceGetsThePositionsOfItsRemainder) {
  // Sizes that move positions by odd steps, so both remainders occur.
  for (int i = 0; i < 30; ++i) Push("m" + std::to_string(i) + std::string(i % 3, '.'));
  auto p = Make("num_of_slices: 3", "  simple_sliced_group: true");
  ASSERT_FALSE(p->Process(ctx_.get()));
  std::set<std::string> delivered;
  {
    std::lock_guard lock(recording.mu);
    for (const auto& [group, m] : recording.seen) {
      // A message belongs to the slice equal to its position modulo the slice count. "m0" takes 4
      // length bytes plus 2, so "m1." starts at 6 and goes to slice 0; that one takes 7, so "m2.."
      // starts at 13 and goes to slice 1.
      EXPECT_EQ("group-001-" + std::to_string(m.Offset.Position % 3), group) << m.Data;
      delivered.insert(m.Data);
    }
  }
  EXPECT_EQ(delivered.size(), 30u);
  const core_queue::Offset latest = core_queue::LatestOffset(q_);
  for (int i = 0; i < 3; ++i) {
    // Every slice commits the end of the queue, not just the end of its own last message, so the
    // groups show no lag for messages that belong to other slices.
    EXPECT_TRUE(Committed("group-001-" + std::to_string(i)).Equals(latest)) << i;
  }
  EXPECT_TRUE(p->InFlight().empty());
}

TEST_F(ConsumerProcessorTest, MaxWorkerSizeCapsTheWorkersRunningAtOnce) {
  for (int i = 0; i < 40; ++i) Push("m" + std::to_string(i) + std::string(i % 4, '.'));
  // Keeps each chain call busy long enough for workers to overlap, so that exceeding the cap would
  // show in maxActive.
  recording.delayMs = 30;
  struct Case {
    std::string extra;
    std::string group;
    int cap;
  } cases[] = {{"max_worker_size: 2", "two", 2}, {"max_worker_size: -5", "one", 1}};
  for (const Case& c : cases) {
    recording.maxActive = 0;
    // Each case has its own group and therefore its own offsets; with a shared group the second
    // case would find the queue already drained.
    auto p = Make("num_of_slices: 4\n" + c.extra, "  fetch_max_messages: 2\n  group: " + c.group);
    ASSERT_FALSE(p->Process(ctx_.get()));
    EXPECT_GE(recording.maxActive.load(), 1) << c.extra;
    EXPECT_LE(recording.maxActive.load(), c.cap) << c.extra;
  }
}

// With two messages per fetch the batches are [a b], [c boom] and [d e]. The second one fails,
// which ends the only worker, and without a detector no other is started in this run.
TEST_F(ConsumerProcessorTest, AFailedBatchIsNotCommittedAndIsReadAgainOnceSkipped) {
  for (const char* m : {"a", "b", "c", "boom", "d", "e"}) Push(m);
  auto p = Make("idle_timeout_in_seconds: 0", "  fetch_max_messages: 2");
  ASSERT_FALSE(p->Process(ctx_.get()));
  // [a b] was committed; [c boom] raised, so its start stays committed.
  std::vector<core_queue::Message> all;
  {
    std::lock_guard lock(recording.mu);
    for (const auto& [group, m] : recording.seen) all.push_back(m);
  }
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[2].Data, "c");
  const core_queue::Offset committed = Committed("group-001");
  EXPECT_EQ(committed.Segment, all[2].Offset.Segment);
  EXPECT_EQ(committed.Position, all[2].Offset.Position);
  EXPECT_EQ(recording.Payloads().count("d"), 0u);
  EXPECT_TRUE(ctx_->HasError());
  EXPECT_EQ(ctx_->Stats("qFAILED_SLICES"), 1);

  // Moved past "boom", every other message arrives.
  auto c = core_queue::GetOrInitConsumerConfig(q_->ID, "group-001", "consumer-001");
  core_queue::Offset past = all[2].NextOffset;
  // NextOffset of "c" is where "boom" starts. Adding its 4 length bytes and 4 characters gives the
  // start of "d".
  past.Position += 4 + 4;  // "boom" and its length
  ASSERT_TRUE(core_queue::CommitOffset(q_, c, past).value_or(false));
  // The old context already counts one failed worker for a queue of one slice, so the queue would
  // be refused on it.
  auto fresh = std::make_shared<pipeline::Context>();
  fresh->ResetContext();
  ASSERT_FALSE(p->Process(fresh.get()));
  const auto got = recording.Payloads();
  // The recording still holds the first run, which supplied "a", "b" and "c"; the second run adds
  // "d" and "e".
  for (const char* m : {"a", "b", "c", "d", "e"}) EXPECT_GE(got.count(m), 1u) << m;
  EXPECT_FALSE(fresh->HasError());
  EXPECT_TRUE(Committed("group-001").Equals(core_queue::LatestOffset(q_)));
}

TEST_F(ConsumerProcessorTest, WhenEverySliceFailedTheQueueIsSkippedAndProcessWaitsForItsWorkers) {
  // Each message takes 8 bytes, so the first three start at 0, 8 and 16, with remainders 0, 2 and
  // 1: every slice has a message to fail on.
  for (int i = 0; i < 9; ++i) Push("boom");
  recording.delayMs = 100;
  auto p = Make("num_of_slices: 3");
  ASSERT_FALSE(p->Process(ctx_.get()));
  // Process returned after the workers: none still runs a chain.
  EXPECT_EQ(recording.active.load(), 0);
  // One call per slice: a failed worker is not restarted within the run when the detector is off.
  EXPECT_EQ(recording.calls.load(), 3);
  EXPECT_TRUE(p->InFlight().empty());
  EXPECT_EQ(ctx_->Stats("qFAILED_SLICES"), 3);
  lang::error err = p->HandleQueueConfig(q_, ctx_.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "all slices failed for queue [q], skip");
  // A later call is refused at once and starts nothing.
  ASSERT_FALSE(p->Process(ctx_.get()));
  EXPECT_EQ(recording.calls.load(), 3);
}

TEST_F(ConsumerProcessorTest, ProcessWaitsForRunningWorkersAlsoWhenAQueueIsRefused) {
  auto other = std::make_shared<core_queue::QueueConfig>();
  other->ID = other->Name = "q2";
  ASSERT_FALSE(core_queue::RegisterConfig(other));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(core_queue::Push(other, "x" + std::to_string(i)));
  // Queue "q" counts as failed on every slice already: handing it on raises.
  ctx_->Increment("qFAILED_SLICES", 3);
  recording.delayMs = 200;
  auto p = Make("num_of_slices: 3", "", "[q2, q]");
  ASSERT_FALSE(p->Process(ctx_.get()));
  // The 200 ms delay keeps a worker of "q2" busy well after "q" is refused, so a Process that
  // returned early would leave `active` above 0.
  EXPECT_EQ(recording.active.load(), 0);
  EXPECT_EQ(recording.Payloads().size(), 6u);
  EXPECT_TRUE(p->InFlight().empty());
}

// Another worker holds the slice's consumer: this one steps aside quietly
// (no error line, no failed slice) and the holder keeps the messages.
TEST_F(ConsumerProcessorTest, ASliceAnotherWorkerHoldsIsSkippedWithoutFailure) {
  for (const char* m : {"a", "b"}) Push(m);
  auto c = core_queue::GetOrInitConsumerConfig(q_->ID, "group-001", "consumer-001");
  // Takes the consumer under a foreign worker ID before Process runs, so the slice's own worker
  // finds it held.
  ASSERT_TRUE(core_queue::AcquireConsumer(q_, c, "the-other-worker"));
  c->KeepActive();
  auto logs = testing_util::LogCapture::Install();
  auto p = Make("idle_timeout_in_seconds: 0");
  ASSERT_FALSE(p->Process(ctx_.get()));
  EXPECT_FALSE(logs->HasPrefix(lang::log::Level::Error, "")) << "no error line";
  // Counting this as a failure would mark the one-slice queue as failed on all slices and block
  // later attempts on the same context.
  EXPECT_EQ(ctx_->Stats("qFAILED_SLICES"), 0);
  EXPECT_FALSE(ctx_->HasError());
  EXPECT_EQ(recording.calls.load(), 0) << "the holder's messages are left to it";
  EXPECT_TRUE(p->InFlight().empty());
}

TEST_F(ConsumerProcessorTest, ASliceWithoutMessagesOfItsOwnStillReachesTheEnd) {
  // 4 length bytes + 96: every message starts at an even position.
  for (int i = 0; i < 100; ++i) Push(std::string(96, 'a' + i % 26));
  auto p = Make("num_of_slices: 2", "  fetch_max_messages: 10");
  ASSERT_FALSE(p->Process(ctx_.get()));
  EXPECT_EQ(recording.Payloads().size(), 100u);
  const core_queue::Offset latest = core_queue::LatestOffset(q_);
  EXPECT_TRUE(Committed("group-001-q-0").Equals(latest));
  EXPECT_TRUE(Committed("group-001-q-1").Equals(latest));
  EXPECT_FALSE(ctx_->HasError());
}

TEST_F(ConsumerProcessorTest, DrainedAfterARestartCommitsTheNextSegmentsStart) {
  Push("aaaaa");
  Push("bbbbb");
  // Reopened with its segment partly written, the queue writes on in
  // segment 1: the end of the data is 1,0, past the last message's 0,18.
  ASSERT_FALSE(dq_->Close());
  core_queue::internal::ResetBackendsForTest();
  // Replaces the fixture's queue, so TearDown closes the reopened one.
  dq_ = std::make_shared<disk_queue::DiskQueue>(std::make_shared<disk_queue::DiskQueueConfig>());
  core_queue::Register("disk", dq_);
  core_queue::RegisterDefaultHandler(dq_);
  ASSERT_EQ(core_queue::LatestOffset(q_).String(), "1,0");
  auto p = Make("num_of_slices: 2");
  ASSERT_FALSE(p->Process(ctx_.get()));
  EXPECT_EQ(recording.Payloads().size(), 2u);
  // A commit at 0,18 would leave the group behind the end although no message remains, and the lag
  // check below would then report work.
  EXPECT_EQ(Committed("group-001-q-0").String(), "1,0");
  EXPECT_EQ(Committed("group-001-q-1").String(), "1,0");
  EXPECT_FALSE(core_queue::HasLag(q_));
}

TEST_F(ConsumerProcessorTest, ShutdownDuringABatchFinishesAndCommitsIt) {
  for (const char* m : {"a", "hold", "b"}) Push(m);
  // Set before the run starts; otherwise the recorder could pass "hold" without waiting.
  recording.hold = true;
  auto p = Make("");
  std::jthread run([&] { ASSERT_FALSE(p->Process(ctx_.get())); });
  // Makes sure the state changes in the middle of a batch and not before the worker has fetched
  // one.
  ASSERT_TRUE(testing_util::WaitFor([] { return recording.holding.load(); }));
  global::Env()->UpdateState(1);
  recording.hold = false;
  run.join();
  EXPECT_EQ(recording.Payloads(), (std::multiset<std::string>{"a", "hold", "b"}));
  EXPECT_TRUE(Committed("group-001").Equals(core_queue::LatestOffset(q_)));
  EXPECT_TRUE(p->InFlight().empty());
}

TEST_F(ConsumerProcessorTest, TheDetectorStartsWorkersAndEndsWithTheRun) {
  for (const char* m : {"a", "b"}) Push(m);
  // Detection every 20 ms keeps the test quick, while the 100 second idle limit keeps the detector
  // from quitting by itself, so the cancellation is what ends the run.
  auto p = Make("detect_active_queue: true\ndetect_interval: 20\nquite_detect_after_idle_in_ms: 100000");
  std::jthread run([&] { ASSERT_FALSE(p->Process(ctx_.get())); });
  ASSERT_TRUE(testing_util::WaitFor([] { return recording.Payloads().size() == 2; }));
  Push("c");
  ASSERT_TRUE(testing_util::WaitFor([] { return recording.Payloads().count("c") == 1; }));
  ctx_->CancelTask();
  run.join();
  EXPECT_TRUE(p->InFlight().empty());
}

}  // namespace
}  // namespace framework::plugins::queue::consumer
