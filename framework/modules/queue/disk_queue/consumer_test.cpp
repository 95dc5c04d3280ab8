/*
 * Drives a real disk queue on a temporary directory and checks what its consumers hand out: which
 * records, with which offsets, and where the next read begins. Each test sets segment size and
 * fetch limits in the shared configuration, opens the queue, puts short payloads and reads them
 * back through an acquired consumer. Offsets are worked out by hand from the record layout, a
 * four-byte length followed by the payload, so "aaaaa" takes nine bytes. Some tests damage, remove
 * or extend segment files behind the queue's back. The last one leaves files aside and checks the
 * stored commit offsets.
 */
#include "framework/modules/queue/disk_queue/consumer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/zstd/zstd.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/offset_store.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {
namespace {

namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;
namespace zstd = framework::core::util::zstd;

// One fetch flattened into strings, so that a failed comparison prints readable offsets.
struct Batch {
  std::vector<std::string> data;
  std::vector<std::string> offsets;  // "S,P-S,P" per message
  std::string next;
  lang::error err;
};

class DiskConsumerTest : public ::testing::Test {
 protected:
  // Registers the consumer before a test opens the queue. NewDiskQueueByConfig then finds it and
  // sets consumerMode, so the I/O thread neither reads the segments itself nor deletes those it
  // has passed.
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    SetDataDir(dir_.path());
    cfg_ = std::make_shared<DiskQueueConfig>();
    qcfg_ = std::make_shared<queue::QueueConfig>();
    qcfg_->ID = qcfg_->Name = "q";
    ccfg_ = queue::NewConsumerConfig("q", "g", "c");
    ccfg_->FetchMaxMessages = 10;
    ccfg_->EOFRetryDelayInMs = 1;
    ASSERT_TRUE(queue::RegisterConsumer("q", ccfg_).has_value());
    std::filesystem::create_directories(GetDataPath("q"));
  }
  void TearDown() override {
    // Closed while the data directory is still set, since the final sync and the threads it joins
    // work on files below it.
    if (q_) (void)q_->Close();
    SetDataDir("");
    kv::internal::ResetForTest();
  }
  void OpenQueue() {
    auto q = NewDiskQueueByConfig("q", GetDataPath("q"), cfg_);
    ASSERT_TRUE(q.has_value());
    q_ = *q;
  }
  // A failed ASSERT returns from this helper and not from the test that called it.
  void PutAll(std::initializer_list<std::string_view> payloads) {
    for (std::string_view p : payloads) ASSERT_TRUE(q_->Put(p)) << p;
  }
  // Two records, then the queue reopened: the writer goes on in segment 1.
  void WriteTwoAndRestart() {
    // Two nine-byte records leave the writer at 0,18 with a depth of 2, and Close stores both. On
    // reopening, a position above 0 with a depth above 0 makes the queue advance, hence 1,0.
    OpenQueue();
    PutAll({"aaaaa", "bbbbb"});
    ASSERT_FALSE(q_->Close());
    q_.reset();
    OpenQueue();
    ASSERT_EQ(q_->LatestOffset().String(), "1,0");
  }
  AcquireConsumerResult Acquire(int64_t segment = 0, int64_t position = 0) {
    return q_->AcquireConsumer(qcfg_, ccfg_, queue::NewOffset(segment, position));
  }
  // Uses a new context per call, so the next offset it returns comes from this fetch and not from
  // an earlier one.
  static Batch Fetch(queue::ConsumerAPI& c, int count = 0) {
    queue::Context ctx;
    auto r = c.FetchMessages(ctx, count);
    Batch b;
    for (const auto& m : r.Messages) {
      b.data.push_back(m.Data);
      b.offsets.push_back(m.Offset.String() + "-" + m.NextOffset.String());
    }
    // The position a caller would commit, which can differ from the end of the last message when a
    // fetch finds nothing.
    b.next = ctx.NextOffset.String();
    b.err = r.Err;
    return b;
  }

  // Declared first and so destroyed last: the directory outlives the queue held in q_.
  testing_util::TempDir dir_{"disk_consumer_test"};
  DiskQueueConfigPtr cfg_;
  queue::QueueConfigPtr qcfg_;
  queue::ConsumerConfigPtr ccfg_;
  std::shared_ptr<DiskBasedQueue> q_;
};

// The limits come from the configuration and the count argument from the call; whichever is
// reached first ends the batch. With "count argument" the configuration would allow ten messages,
// but the count of 2 wins.
TEST_F(DiskConsumerTest, FetchLimits) {
  const struct {
    const char* name;
    int64_t max_messages, max_bytes;
    int count;
    std::vector<std::string> want;
  } cases[] = {
      {"all three", 10, 0, 0, {"0,0-0,9", "0,9-0,18", "0,18-0,27"}},
      {"no message limit means one", 0, 0, 0, {"0,0-0,9"}},
      {"the record crossing the byte limit is included", 10, 10, 0, {"0,0-0,9", "0,9-0,18"}},
      {"count argument", 10, 0, 2, {"0,0-0,9", "0,9-0,18"}},
  };
  OpenQueue();
  // Five payload bytes behind four length bytes: the records begin at 0, 9 and 18, and the last
  // one ends at 27.
  PutAll({"aaaaa", "bbbbb", "ccccc"});
  for (const auto& c : cases) {
    // Set before a new consumer is acquired for the case, so that each case starts at 0,0 under
    // its own limits.
    ccfg_->FetchMaxMessages = c.max_messages;
    ccfg_->FetchMaxBytes = c.max_bytes;
    auto acquired = Acquire();
    ASSERT_FALSE(acquired.Err) << c.name << acquired.Err.Error();
    Batch b = Fetch(*acquired.Consumer, c.count);
    EXPECT_FALSE(b.err) << c.name;
    EXPECT_EQ(b.offsets, c.want) << c.name;
    // Takes the part behind the dash of the last expected pair: "0,18-0,27" gives "0,27", where
    // the next fetch has to go on.
    EXPECT_EQ(b.next, c.want.back().substr(c.want.back().find('-') + 1)) << c.name;
    (void)acquired.Consumer->Close();
  }
}

TEST_F(DiskConsumerTest, EndOfAFinishedSegmentMovesOnWithinTheFetch) {
  // Two nine-byte records reach 18 exactly, which ends segment 0, so "ccccc" becomes the first
  // record of segment 1.
  cfg_->MaxBytesPerFile = 18;
  internal::ResetEventsForTest();
  DeliverHeldEvents();
  std::vector<std::string> events;
  RegisterEventListener([&](const std::string& q, const EventType& t, int64_t s) {
    events.push_back(q + ":" + t + ":" + std::to_string(s));
    return lang::error();
  });
  OpenQueue();
  PutAll({"aaaaa", "bbbbb", "ccccc"});
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  Batch b = Fetch(*acquired.Consumer);
  EXPECT_EQ(b.data, (std::vector<std::string>{"aaaaa", "bbbbb", "ccccc"}));
  EXPECT_EQ(b.offsets.back(), "1,0-1,9");
  // Searched for rather than compared as a whole, because the writer reports its own WriteComplete
  // for segment 0 to the same listener.
  EXPECT_NE(std::find(events.begin(), events.end(), "q:ReadComplete:0"), events.end());
  // The map holds one segment per consumer ID, so moving on has replaced the 0 by 1.
  EXPECT_EQ(q_->SegmentsInReading().at(static_cast<Consumer&>(*acquired.Consumer).ID), 1);
  (void)acquired.Consumer->Close();
  EXPECT_TRUE(q_->SegmentsInReading().empty());
  // The listener refers to the local events vector, which ends with this test.
  internal::ResetEventsForTest();
}

TEST_F(DiskConsumerTest, WriteSegmentWithoutFileYetIsEmptyNotBroken) {
  // Reopened with a partly written segment, the queue writes on in a new
  // segment whose file appears only with its first message.
  ASSERT_NO_FATAL_FAILURE(WriteTwoAndRestart());
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  Batch b = Fetch(*acquired.Consumer);
  EXPECT_EQ(b.data, (std::vector<std::string>{"aaaaa", "bbbbb"}));
  // Fetched twice, because the first empty answer must leave the consumer in a state from which it
  // can fetch again.
  for (int i = 0; i < 2; i++) {
    Batch empty = Fetch(*acquired.Consumer);
    EXPECT_TRUE(empty.data.empty()) << i;
    EXPECT_FALSE(empty.err) << i << ": " << empty.err.Error();
  }
  (void)acquired.Consumer->Close();
  // A consumer placed at the start of that segment, as a commit there puts it.
  auto placed = Acquire(1, 0);
  ASSERT_FALSE(placed.Err) << placed.Err.Error();
  Batch none = Fetch(*placed.Consumer);
  EXPECT_TRUE(none.data.empty());
  EXPECT_FALSE(none.err) << none.err.Error();
  // This Put creates the file of segment 1. The placed consumer has to find it by itself, without
  // another ResetOffset.
  PutAll({"ccccc"});
  Batch more = Fetch(*placed.Consumer);
  EXPECT_FALSE(more.err) << more.err.Error();
  EXPECT_EQ(more.offsets, (std::vector<std::string>{"1,0-1,9"}));
  (void)placed.Consumer->Close();
}

TEST_F(DiskConsumerTest, DrainedAtAnOlderSegmentsEndTheNextOffsetIsTheLatest) {
  ASSERT_NO_FATAL_FAILURE(WriteTwoAndRestart());
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  // Drained before anything is written after the restart: the position to
  // commit is where the next record goes, so lag reads none.
  Batch first = Fetch(*acquired.Consumer);
  EXPECT_EQ(first.data, (std::vector<std::string>{"aaaaa", "bbbbb"}));
  Batch drained = Fetch(*acquired.Consumer);
  EXPECT_TRUE(drained.data.empty());
  // The last record ended at 0,18, but the writer stands at 1,0 after the restart, and 1,0 is what
  // the empty fetch has to report.
  EXPECT_EQ(drained.next, q_->LatestOffset().String());

  // Written after the restart: every record once, in order.
  PutAll({"ccccc", "ddddd"});
  std::vector<std::string> rest;
  std::string next;
  // A fetch may come back empty before the consumer reaches segment 1, so several are allowed, but
  // a bounded number, so that a consumer that is stuck fails the test instead of hanging it.
  for (int i = 0; i < 5 && rest.size() < 2; i++) {
    Batch b = Fetch(*acquired.Consumer);
    EXPECT_FALSE(b.err) << b.err.Error();
    rest.insert(rest.end(), b.data.begin(), b.data.end());
    if (!b.data.empty()) next = b.next;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"ccccc", "ddddd"}));
  EXPECT_EQ(next, q_->LatestOffset().String());
  // Two nine-byte records in the new segment end at 18.
  EXPECT_EQ(next, "1,18");
  (void)acquired.Consumer->Close();
}

TEST_F(DiskConsumerTest, DrainedInTheSegmentTheWriterAppendsToStaysAtItsEnd) {
  // Twelve records in segment 0, which the writer goes on filling: a drained
  // consumer (and one placed where it ended, as a commit places it) stays at
  // the segment's end and reads what comes next.
  OpenQueue();
  // "m100" to "m111" have four bytes each, so a record takes eight and twelve of them end at 96.
  for (int i = 0; i < 12; i++) ASSERT_TRUE(q_->Put("m" + std::to_string(100 + i)));
  ASSERT_EQ(q_->LatestOffset().String(), "0,96");
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  std::vector<std::string> got;
  std::string next;
  // At most ten messages per fetch: the twelve records need at least two fetches, and the
  // remaining ones run at the drained end, where the position must not move.
  for (int i = 0; i < 5; i++) {
    Batch b = Fetch(*acquired.Consumer);
    EXPECT_FALSE(b.err) << b.err.Error();
    got.insert(got.end(), b.data.begin(), b.data.end());
    next = b.next;
  }
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(next, "0,96") << "drained where the writer appends";
  // A position equal to the write position is not beyond it, so placing a consumer there succeeds
  // and finds nothing yet.
  auto placed = Acquire(0, 96);
  ASSERT_FALSE(placed.Err) << placed.Err.Error();
  EXPECT_TRUE(Fetch(*placed.Consumer).data.empty());

  // Two-byte payloads make six-byte records: 96 to 102, 108 and 114.
  PutAll({"n1", "n2", "n3"});
  for (auto* c : {acquired.Consumer.get(), placed.Consumer.get()}) {
    std::vector<std::string> more, offsets;
    for (int i = 0; i < 5 && more.size() < 3; i++) {
      Batch b = Fetch(*c);
      EXPECT_FALSE(b.err) << b.err.Error();
      more.insert(more.end(), b.data.begin(), b.data.end());
      offsets.insert(offsets.end(), b.offsets.begin(), b.offsets.end());
    }
    EXPECT_EQ(more, (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(offsets, (std::vector<std::string>{"0,96-0,102", "0,102-0,108", "0,108-0,114"}));
  }
  (void)acquired.Consumer->Close();
  (void)placed.Consumer->Close();
}

// The payloads have three bytes, so a record takes seven and the segments hold 21, 14 and 14
// bytes. A page of 2 ends inside segment 0 at 0,14, a page of 3 at its last record, and a page of
// 4 one record into segment 1.
TEST_F(DiskConsumerTest, PagesAcrossRestartsReadEveryRecordOnceInOrder) {
  // Read as the queue API reads: a new consumer per page, placed where the
  // page before ended. Two restarts leave three segments; the page sizes put
  // a page's end before, on and past each segment's end.
  const std::vector<std::string> want = {"r00", "r01", "r02", "r03", "r04", "r05", "r06"};
  OpenQueue();
  PutAll({"r00", "r01", "r02"});
  ASSERT_FALSE(q_->Close());
  OpenQueue();
  PutAll({"r03", "r04"});
  ASSERT_FALSE(q_->Close());
  OpenQueue();
  PutAll({"r05", "r06"});
  ASSERT_EQ(q_->LatestOffset().String(), "2,14");
  ccfg_->FetchMaxWaitMs = 500;
  ccfg_->EOFMaxRetryTimes = 10;
  ccfg_->FetchMaxBytes = 512000;
  for (int size : {1, 2, 3, 4, 100}) {
    ccfg_->FetchMaxMessages = size;
    std::vector<std::string> got;
    std::string next = "0,0";
    // Pages of one message need seven fetches with data and an empty one to end the loop; twenty
    // leaves room and still stops a consumer that repeats itself.
    for (int page = 0; page < 20; page++) {
      const queue::Offset at = queue::DecodeFromString(next);
      auto acquired = Acquire(at.Segment, at.Position);
      ASSERT_FALSE(acquired.Err) << size << " at " << next << ": " << acquired.Err.Error();
      // Acquire has already placed the consumer here. Placing it again at the same offset must
      // change nothing.
      ASSERT_FALSE(acquired.Consumer->ResetOffset(at.Segment, at.Position)) << size << " at " << next;
      Batch b = Fetch(*acquired.Consumer, size);
      (void)acquired.Consumer->Close();
      EXPECT_FALSE(b.err) << size << " at " << next << ": " << b.err.Error();
      // Leaves before next is taken over, so the check below compares the end of the last page
      // that had data.
      if (b.data.empty()) break;
      got.insert(got.end(), b.data.begin(), b.data.end());
      next = b.next;
    }
    EXPECT_EQ(got, want) << "page size " << size;
    EXPECT_EQ(next, q_->LatestOffset().String()) << "page size " << size;
  }
}

TEST_F(DiskConsumerTest, RecordBeyondTheWriterIsDeliveredOnlyOnceComplete) {
  OpenQueue();
  PutAll({"hello"});
  // Bytes of a record the writer has not answered yet.
  {
    std::ofstream out(GetFileName("q", 0), std::ios::binary | std::ios::app);
    // The explicit length of 9 is needed because the literal starts with zero bytes, which would
    // otherwise end it at once.
    out << std::string("\0\0\0\5world", 9);
  }
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  Batch first = Fetch(*acquired.Consumer);
  EXPECT_EQ(first.data, std::vector<std::string>{"hello"});
  // The file now has 18 bytes, but the published write position is still 0,9, and that is where
  // the fetch has to stop.
  EXPECT_EQ(first.next, "0,9");
  // The writer's own descriptor still stands at 9, so this Put writes over the nine bytes added
  // above instead of appending behind them. The record therefore appears once, at 0,9.
  ASSERT_TRUE(q_->Put("world"));
  Batch second = Fetch(*acquired.Consumer);
  EXPECT_EQ(second.offsets, std::vector<std::string>{"0,9-0,18"});
  EXPECT_EQ(second.data, std::vector<std::string>{"world"});
}

TEST_F(DiskConsumerTest, MissingSegmentIsRestoredFromItsArchive) {
  // Each nine-byte record fills a segment, giving segments 0 and 1 with the writer waiting at 2,0.
  cfg_->MaxBytesPerFile = 9;
  OpenQueue();
  PutAll({"aaaaa", "bbbbb"});
  const std::string file = GetFileName("q", 0);
  ASSERT_FALSE(zstd::CompressFile(file, file + ".zstd"));
  std::filesystem::remove(file);
  auto acquired = Acquire();
  // The first positioning reports the missing file but still returns the consumer. Segment 0 is
  // readable again by the second one, which succeeds.
  ASSERT_TRUE(acquired.Err);
  EXPECT_EQ(acquired.Err.Error(), "current file: " + file + " not found, and next_file_exists: true.");
  ASSERT_FALSE(acquired.Consumer->ResetOffset(0, 0));
  EXPECT_EQ(Fetch(*acquired.Consumer).data, (std::vector<std::string>{"aaaaa", "bbbbb"}));
}

TEST_F(DiskConsumerTest, PositionsBeyondTheWriterAndMissingFiles) {
  cfg_->MaxBytesPerFile = 9;
  // Without archives, the segment removed below cannot be restored and has to be passed over.
  cfg_->Compress.Segment.Enabled = false;
  OpenQueue();
  PutAll({"aaaaa", "bbbbb", "ccccc"});  // segments 0, 1, 2; writing at 3,0
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  auto& c = *acquired.Consumer;
  // The writer stands at 3,0: first a later segment, then a later position within the same
  // segment.
  EXPECT_EQ(c.ResetOffset(4, 0).Error(), "EOF");
  EXPECT_EQ(c.ResetOffset(3, 5).Error(), "EOF");
  // A missing segment is passed over for the next one that has a file.
  std::filesystem::remove(GetFileName("q", 0));
  ASSERT_FALSE(c.ResetOffset(0, 0));
  EXPECT_EQ(Fetch(c).data.front(), "bbbbb");
  // The queue and its consumer share this configuration object, so the change reaches the consumer
  // that is already open.
  cfg_->AutoSkipCorruptFile = false;
  EXPECT_EQ(c.ResetOffset(0, 0).Error(), GetFileName("q", 0) + " not found and auto_skip_corrupt_file not enabled.");
}

TEST_F(DiskConsumerTest, BadLengthSkipsToTheNextSegment) {
  cfg_->MaxBytesPerFile = 9;
  OpenQueue();
  PutAll({"aaaaa", "bbbbb"});
  // The finished segment 0 holds a length of 0 behind its record.
  {
    std::ofstream out(GetFileName("q", 0), std::ios::binary | std::ios::app);
    // Segment 0 grows to 13 bytes, with the zero length at position 9, right behind "aaaaa".
    out << std::string(4, '\0');
  }
  auto acquired = Acquire();
  ASSERT_FALSE(acquired.Err);
  Batch b = Fetch(*acquired.Consumer);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.data, (std::vector<std::string>{"aaaaa", "bbbbb"}));
  EXPECT_EQ(b.offsets, (std::vector<std::string>{"0,0-0,9", "1,0-1,9"}));

  cfg_->AutoSkipCorruptFile = false;
  // Placed directly on the bad length. With skipping turned off, the fetch has to report it
  // together with its offset.
  ASSERT_FALSE(acquired.Consumer->ResetOffset(0, 9));
  EXPECT_EQ(Fetch(*acquired.Consumer).err.Error(),
            "queue:q,offset:0,9, invalid message size: 0, should between: 1 TO 104857600");
}

// Offsets are written as segment, position and version. The version is compared first, then the
// place in the files.
TEST_F(DiskConsumerTest, CommittedOffsets) {
  EXPECT_EQ(getCommitKey(qcfg_, ccfg_), "q-g-c");
  EXPECT_EQ(loadOffset(qcfg_, ccfg_).EncodeToString(), "0,0,0");
  ASSERT_TRUE(saveOffset(qcfg_, ccfg_, queue::DecodeFromString("3,100,0")).value());
  // Same version and segment but position 50 behind the stored 100: the commit is refused by a
  // panic, not by an error value.
  const std::string refused = testing_util::PanicText([&] { (void)saveOffset(qcfg_, ccfg_, queue::NewOffset(3, 50)); });
  EXPECT_EQ(refused, "consumer:" + ccfg_->String() + ", current offset({3 100 0}) is larger than committed value({3 50 0})");
  // Segment 2 lies before segment 3, yet version 1 beats version 0.
  ASSERT_TRUE(saveOffset(qcfg_, ccfg_, queue::DecodeFromString("2,0,1")).value()) << "a higher version wins";
  ASSERT_FALSE(deleteOffset(qcfg_, ccfg_));
  // Deleting goes back to 0,0 but raises the version from 1 to 2.
  EXPECT_EQ(loadOffset(qcfg_, ccfg_).EncodeToString(), "0,0,2");

  // A stored value of two parts, without a version, is read as version 0.
  ASSERT_FALSE(kv::AddValue("queue_consumer_commit_offset", "q-g-c", "7,42"));
  EXPECT_EQ(loadOffset(qcfg_, ccfg_).EncodeToString(), "7,42,0");

  auto other = std::make_shared<queue::QueueConfig>();
  other->ID = "q2";
  auto missing = saveOffset(other, ccfg_, queue::NewOffset(1, 1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Error(), "consumer g-c for queue q2 was not found");
}

}  // namespace
}  // namespace framework::modules::queue::disk_queue
