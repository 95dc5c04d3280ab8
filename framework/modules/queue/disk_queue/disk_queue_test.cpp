/*
 * Runs real queues on a temporary directory and compares returned positions, files on disk and
 * received payloads with values worked out by hand. Some tests first write segment and metadata
 * files themselves, to open a queue on a state that a kill or damage could leave behind. Others
 * let producers, readers, Close, Empty and skips run against each other and check the result once
 * the threads are joined. Separate tests cover queue IDs, the metadata text and the holding of
 * events.
 */
#include "framework/modules/queue/disk_queue/disk_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/metadata.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {
namespace {

namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;

// The text of a write's error; "<nil>" for a write that went through.
std::string PutError(const WriteResponse& w) { return w ? "<nil>" : w.error().Error(); }

// Builds the bytes of one stored record: the length, highest byte first, then the payload.
// Record("one") is 0, 0, 0, 3 and the three letters, 7 bytes in all.
std::string Record(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(payload);
}

class DiskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    SetDataDir(dir_.path());
    // The queue is given this same object, so a test can change a setting after opening, as
    // RefusalsOfPut does with MaxMsgSize.
    cfg_ = std::make_shared<DiskQueueConfig>();
  }
  void TearDown() override {
    SetDataDir("");
    kv::internal::ResetForTest();
  }
  std::shared_ptr<DiskBasedQueue> Open(const std::string& id = "q") {
    // NewDiskQueueByConfig expects the directory to exist already.
    std::filesystem::create_directories(GetDataPath(id));
    auto q = NewDiskQueueByConfig(id, GetDataPath(id), cfg_);
    EXPECT_TRUE(q.has_value());
    return q ? *q : nullptr;
  }
  // Collects payloads until `at_most` are there or none arrives within `wait`. Asking for more
  // than was written therefore also shows that nothing extra comes, at the cost of one full wait.
  std::vector<std::string> Drain(DiskBasedQueue& q, size_t at_most,
                                 lang::Duration wait = lang::Duration::Milliseconds(300)) {
    std::vector<std::string> got;
    std::string m;
    while (got.size() < at_most && q.ReadChan().ReceiveFor(wait, m) == lang::RecvStatus::kOk) got.push_back(m);
    return got;
  }

  testing_util::TempDir dir_{"disk_queue_test"};
  DiskQueueConfigPtr cfg_;
};

TEST_F(DiskQueueTest, RestartGoesOnInTheNextSegmentOnlyWhenUnreadRecordsRemain) {
  {
    auto q = Open();
    ASSERT_TRUE(q->Put("hello"));
    ASSERT_FALSE(q->Close());
  }
  {
    // Depth 1 at 0,9: the next record starts segment 1.
    auto q = Open();
    WriteResponse w = q->Put("again");
    ASSERT_TRUE(w) << w.error().Error();
    // A 4-byte prefix and 5 letters end at 9, counted from the start of the new segment.
    EXPECT_EQ(std::pair(w->Segment, w->Position), std::pair(int64_t{1}, int64_t{9}));
    EXPECT_EQ(Drain(*q, 5), (std::vector<std::string>{"hello", "again"}));
    EXPECT_FALSE(std::filesystem::exists(GetFileName("q", 0))) << "a finished segment without consumers is removed";
    ASSERT_FALSE(q->Close());
  }
  // Depth 0: appending goes on where it stopped.
  auto q = Open();
  WriteResponse w = q->Put("third");
  ASSERT_TRUE(w) << w.error().Error();
  // Nothing was left unread, so segment 1 goes on: 9 bytes of "again" and 9 of "third" give 18.
  EXPECT_EQ(std::pair(w->Segment, w->Position), std::pair(int64_t{1}, int64_t{18}));
}

TEST_F(DiskQueueTest, StaleMetadataNeverLetsANewRecordOverwriteAWrittenOne) {
  const std::string dir = GetDataPath("q");
  std::filesystem::create_directories(dir);
  // The metadata knows one record; the segment holds two and a torn third.
  testing_util::WriteFile(dir + "/000000000.dat", Record("one") + Record("two") + Record("three").substr(0, 5));
  // Depth 1, reading at 0,0 and writing at 0,7, the end of "one". The file is longer: 7 + 7 bytes
  // of whole records and 5 of the third, its prefix and one letter.
  testing_util::WriteFile(dir + "/meta.dat", "1\n0,0\n0,7\n");
  auto q = Open();
  EXPECT_EQ(q->Depth(), 2);
  WriteResponse w = q->Put("four");
  ASSERT_TRUE(w) << w.error().Error();
  // Two unread records remain, so writing starts segment 1, where "four" takes 4 + 4 bytes.
  EXPECT_EQ(std::pair(w->Segment, w->Position), std::pair(int64_t{1}, int64_t{8}));
  EXPECT_EQ(std::filesystem::file_size(dir + "/000000000.dat"), 14u) << "the torn record is cut";
  EXPECT_EQ(Drain(*q, 5), (std::vector<std::string>{"one", "two", "four"}));
}

TEST_F(DiskQueueTest, FlushEverySyncRecordsWritesTheMetadataWhileTheQueueRuns) {
  cfg_->SyncEveryRecords = 3;
  // Ten minutes, so that only the record count can cause the flush awaited below.
  cfg_->SyncTimeoutInMS = 600000;
  auto q = Open();
  const std::string meta = GetDataPath("q") + "/meta.dat";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Put("hello"));
  // The flusher thread writes the file after Put has returned, so the test has to poll. Three
  // records of 9 bytes put the write position at 27, and the read position stays at 0,0 because
  // nobody receives.
  EXPECT_TRUE(testing_util::WaitFor(
      [&] { return std::filesystem::exists(meta) && testing_util::ReadFile(meta) == "3\n0,0\n0,27\n"; },
      std::chrono::milliseconds(30000)))
      << "without Close, after three records";
  ASSERT_TRUE(q->Put("again"));
  ASSERT_FALSE(q->Close());
  EXPECT_EQ(testing_util::ReadFile(meta), "4\n0,0\n0,36\n") << "Close writes the last positions";
}

TEST_F(DiskQueueTest, ZeroLengthPrefixSetsTheSegmentAsideAndReadingGoesOn) {
  const std::string dir = GetDataPath("q");
  std::filesystem::create_directories(dir);
  // A length of 0 is below the smallest allowed message, so the reader cannot tell where the next
  // record would begin and has to give up the whole segment.
  testing_util::WriteFile(dir + "/000000000.dat", std::string(4, '\0') + "junk");
  testing_util::WriteFile(dir + "/000000001.dat", Record("hello"));
  // Reading starts in the damaged segment 0; writing stands behind "hello" in segment 1.
  testing_util::WriteFile(dir + "/meta.dat", "2\n0,0\n1,9\n");
  auto q = Open();
  EXPECT_EQ(Drain(*q, 1, lang::Duration::Seconds(5)), std::vector<std::string>{"hello"});
  EXPECT_TRUE(std::filesystem::exists(dir + "/000000000.dat.bad"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/000000000.dat"));
  WriteResponse w = q->Put("next");
  EXPECT_TRUE(w) << w.error().Error();
  EXPECT_EQ(Drain(*q, 1), std::vector<std::string>{"next"});
}

TEST_F(DiskQueueTest, RollsAcrossManySegmentsAndDeliversInOrder) {
  cfg_->MaxBytesPerFile = 50;
  // Compression changes the stored size of a record, so the test asks only for more than five
  // segments, not for exact positions.
  cfg_->Compress.Message.Enabled = true;
  auto q = Open();
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    want.push_back("payload-" + std::to_string(i));
    ASSERT_TRUE(q->Put(want.back())) << i;
  }
  EXPECT_GT(q->LatestOffset().Segment, 5);
  EXPECT_EQ(Drain(*q, want.size()), want);
  // The count may still be falling when the last payload has already arrived, so it is awaited,
  // not read once.
  EXPECT_TRUE(testing_util::WaitFor([&] { return q->Depth() == 0; }));
}

TEST_F(DiskQueueTest, RefusalsOfPut) {
  auto q = Open();
  cfg_->MaxMsgSize = 4;
  EXPECT_EQ(PutError(q->Put("12345")), "invalid message write size (5) minMsgSize=1 maxMsgSize=4");
  // Checked because a position moved by a refused write would leave a gap that the reader takes
  // for a record.
  EXPECT_EQ(q->LatestOffset().Position, 0) << "a refused record moves nothing";
  ASSERT_FALSE(q->Close());
  EXPECT_EQ(PutError(q->Put("a")), "exiting");
  EXPECT_EQ(q->Empty().Error(), "exiting");
  EXPECT_EQ(q->Depth(), 0);
}

TEST_F(DiskQueueTest, FullDiskMakesPutReadonlyUntilTheCheckPasses) {
  auto q = Open();
  ASSERT_TRUE(q->Put("a"));
  // One byte is the limit, and the record just written already exceeds it.
  cfg_->MaxUsedBytes = 1;
  lang::error err = checkCapacity(*cfg_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Error().starts_with("disk usage [")) << err.Error();
  EXPECT_TRUE(IsDiskFull());
  EXPECT_EQ(PutError(q->Put("b")), "readonly");
  // The flag is cleared by hand, as the limit of one byte still holds. It belongs to the process,
  // so it must not stay set for later tests.
  internal::SetDiskFullForTest(false);
  EXPECT_TRUE(q->Put("c"));
}

TEST_F(DiskQueueTest, EmptyRemovesTheFilesAndStartsAFreshSegment) {
  auto q = Open();
  ASSERT_TRUE(q->Put("a"));
  ASSERT_TRUE(q->Put("b"));
  // Wait for the first record to be offered so that a read segment is open too.
  ASSERT_FALSE(q->Empty());
  EXPECT_EQ(q->Depth(), 0);
  EXPECT_FALSE(std::filesystem::exists(GetFileName("q", 0)));
  // Writing goes on in the segment after the deleted one, so number 0 is not used again.
  EXPECT_EQ(q->LatestOffset().Segment, 1);
  ASSERT_TRUE(q->Put("c"));
  // Neither "a" nor "b" may appear, not even one the I/O thread had already read for ReadChan.
  EXPECT_EQ(Drain(*q, 5), std::vector<std::string>{"c"});
}

TEST_F(DiskQueueTest, DestroyRemovesOnlyTheQueueDirectory) {
  auto q = Open("Mixed");
  ASSERT_TRUE(q->Put("a"));
  const std::string dir = GetDataPath("Mixed");
  // The ID keeps its capitals while the path is in lower case.
  EXPECT_EQ(dir, dir_.path() + "/queue/mixed");
  ASSERT_FALSE(q->Destroy());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/queue"));
}

TEST(DiskQueuePaths, QueueIdentifiers) {
  // The ID with a zero byte needs its explicit length 3: built from the bare literal it would end
  // at "a" and pass. "..." is accepted because only "." and ".." have a meaning as a path.
  const struct {
    std::string id;
    bool ok;
  } cases[] = {{"q1", true},      {"a.b-c_d", true}, {"", false},          {".", false},
               {"..", false},     {"a/b", false},    {"a\\b", false},      {std::string("a\0b", 3), false},
               {"../etc", false}, {"...", true}};
  for (const auto& c : cases) {
    lang::error err = ValidateQueueID(c.id);
    EXPECT_EQ(!err, c.ok) << c.id;
    if (err) {
      EXPECT_EQ(err.Error(), "invalid queue id [" + c.id + "]");
    }
  }
  // Opening must refuse a bad ID itself, even when the directory passed in exists.
  EXPECT_FALSE(NewDiskQueueByConfig("..", "/tmp", std::make_shared<DiskQueueConfig>()).has_value());
}

TEST(DiskQueueMetadata, FormatAndParse) {
  // The order is depth, read segment, read position, write segment, write position.
  EXPECT_EQ(internal::FormatMetadata({3, 2, 40, 4, 17}), "3\n2,40\n4,17\n");
  const struct {
    std::string text;
    bool ok;
    internal::Metadata want;
  } cases[] = {
      {"3\n2,40\n4,17\n", true, {3, 2, 40, 4, 17}},
      {"0\n1234567890,0\n1234567890,5\n", true, {0, 1234567890, 0, 1234567890, 5}},
      // Positions read before the failure stay; depth does not.
      {"7\n2,40\n4,", false, {0, 2, 40, 4, 0}},
      {"x\n", false, {}},
  };
  for (const auto& c : cases) {
    // A new value for each case, since a failed parse leaves the fields it had already set.
    internal::Metadata m;
    lang::error err = internal::ParseMetadata(c.text, m);
    EXPECT_EQ(!err, c.ok) << c.text;
    EXPECT_EQ(std::tuple(m.depth, m.readSegmentFileNum, m.readPos, m.writeSegmentNum, m.writePos),
              std::tuple(c.want.depth, c.want.readSegmentFileNum, c.want.readPos, c.want.writeSegmentNum,
                         c.want.writePos))
        << c.text;
  }
}

TEST(DiskQueueEvents, HeldUntilDeliveredThenCalledDirectly) {
  internal::ResetEventsForTest();
  std::vector<std::string> seen;
  RegisterEventListener([&](const std::string& q, const EventType& t, int64_t s) {
    seen.push_back(q + ":" + t + ":" + std::to_string(s));
    return lang::error();
  });
  Notify("a", WriteComplete, 1);
  Notify("b", ReadComplete, 2);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(internal::HeldEventsForTest(), 2u);
  DeliverHeldEvents();
  // Once the held events are delivered, this one reaches the listener without another call, and
  // after the two older ones.
  Notify("c", WriteComplete, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:WriteComplete:1", "b:ReadComplete:2", "c:WriteComplete:3"}));
  // The listener refers to the local `seen`, so it must be dropped before the test returns.
  internal::ResetEventsForTest();
}

// Producers and readers race with Close: every acknowledged record is read
// exactly once, before the close or after reopening.
TEST_F(DiskQueueTest, ConcurrentProducersReadersAndClose) {
  // If all 2400 records go through they take about 20,700 bytes, roughly five segments, so Close
  // may also meet a change of segment.
  cfg_->MaxBytesPerFile = 4096;
  cfg_->WriteTimeoutInMS = 10000;
  auto q = Open();
  std::mutex mu;
  std::set<std::string> acked;
  std::vector<std::string> received;
  std::vector<std::jthread> threads;
  for (int p = 0; p < 8; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < 300; ++i) {
        const std::string payload = std::to_string(p) + "-" + std::to_string(i);
        // A producer stops at its first refusal, which Close brings about. Only payloads whose Put
        // succeeded are noted as acknowledged.
        if (!q->Put(payload)) return;
        std::lock_guard lock(mu);
        acked.insert(payload);
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      // Close also ends this loop: Receive then gives what was handed over and after that nothing.
      while (auto m = q->ReadChan().Receive()) {
        std::lock_guard lock(mu);
        received.push_back(*m);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(q->Close());
  // Joins producers and readers. From here on the sets are used without the lock, and no thread
  // still uses `q` when it is released.
  threads.clear();
  q.reset();

  auto reopened = Open();
  // More than the 2400 records there can be, so Drain ends only when the queue stays silent.
  for (const std::string& m : Drain(*reopened, 10000)) received.push_back(m);
  std::set<std::string> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size()) << "a record was read twice";
  // Checked in one direction only: a received record need not be in `acked`.
  for (const std::string& a : acked) EXPECT_TRUE(unique.contains(a)) << a;
}

// A panic while a producer writes (here from a segment listener) answers
// that Put and every later one with its error, and the queue still closes.
TEST_F(DiskQueueTest, PanicWhileAProducerWritesFailsPutsAndTheQueueStillCloses) {
  internal::ResetEventsForTest();
  RegisterEventListener([](const std::string&, const EventType& type, int64_t) -> lang::error {
    if (type == WriteComplete) throw lang::Panic(lang::NewError("listener broke"));
    return nullptr;
  });
  // From here on an event calls the listener directly, on the thread that writes, instead of being
  // held.
  DeliverHeldEvents();
  // The first payload has 17 letters, 21 bytes with its prefix, and so completes the segment at
  // once and raises WriteComplete.
  cfg_->MaxBytesPerFile = 10;
  auto q = Open();
  const WriteResponse first = q->Put("fills the segment");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Error(), "listener broke");
  // Five bytes would not fill a segment; the error is the stored one from the first failure.
  const WriteResponse later = q->Put("x");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Error(), "listener broke");
  EXPECT_FALSE(q->Close());
  internal::ResetEventsForTest();
}

// Producers write their records on their own threads: the I/O thread,
// asleep while nothing is left to read, must still learn of each one. The
// minute-long flush period would hide a missed wake-up behind its tick.
TEST_F(DiskQueueTest, ReaderIsWokenByEachRecordWrittenOnTheProducersThread) {
  cfg_->SyncTimeoutInMS = 60000;
  auto q = Open();
  for (int i = 0; i < 100; ++i) {
    // Time for the I/O thread to go back to sleep after its last hand-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(q->Put("r" + std::to_string(i)));
    std::string m;
    // Five seconds lie far below the 60-second tick, so a record that arrives in time was brought
    // by a wake-up.
    ASSERT_EQ(q->ReadChan().ReceiveFor(lang::Duration::Seconds(5), m), lang::RecvStatus::kOk) << i;
    EXPECT_EQ(m, "r" + std::to_string(i));
  }
}

// Empty and skips are handled by the I/O thread between records that
// producers write themselves: the positions stay whole (what the depth
// counts is what can be read, no segment is set aside as damaged) and each
// producer's records come in its order.
TEST_F(DiskQueueTest, EmptyAndSkipsBetweenConcurrentPutsKeepThePositionsWhole) {
  for (const int writeChanBuffer : {0, 16}) {
    SCOPED_TRACE(writeChanBuffer);
    cfg_ = std::make_shared<DiskQueueConfig>();
    cfg_->MaxBytesPerFile = 2048;
    cfg_->WriteChanBuffer = writeChanBuffer;
    // Puts may have to wait behind an Empty or a skip; ten seconds keep that from counting as a
    // failure.
    cfg_->WriteTimeoutInMS = 10000;
    // "q0" and "q16" have their own directories, so the second round starts without files of the
    // first.
    const std::string id = "q" + std::to_string(writeChanBuffer);
    auto q = Open(id);
    std::atomic<int> failed{0};
    {
      // The threads are joined at the end of this block, also when an assertion leaves it early,
      // so `q` and `failed` outlive them.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < 500; ++i) {
            if (!q->Put(std::to_string(p) + "-" + std::to_string(i))) failed++;
          }
        });
      }
      for (int k = 0; k < 20; ++k) {
        // Even rounds empty the queue, odd ones skip, ten times each.
        ASSERT_FALSE(k % 2 ? q->SkipToNextRWFile() : q->Empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(failed.load(), 0);
    // Read after the producers are joined and before anything is received, so it must equal the
    // number of payloads drained below.
    const int64_t depth = q->Depth();
    const std::vector<std::string> got = Drain(*q, 10000);
    EXPECT_EQ(static_cast<int64_t>(got.size()), depth);
    std::vector<int> last(4, -1);
    for (const std::string& m : got) {
      const int p = m[0] - '0';
      const int i = std::stoi(m.substr(2));
      // Greater, not exactly one more, because Empty drops records in between. Starting at -1 lets
      // record 0 pass.
      EXPECT_GT(i, last[p]) << m;
      last[p] = i;
    }
    for (const auto& entry : std::filesystem::directory_iterator(GetDataPath(id))) {
      // A ".bad" file would mean that the reader was sent to a place where no whole record begins.
      EXPECT_NE(entry.path().extension(), ".bad") << entry.path();
    }
  }
}

}  // namespace
}  // namespace framework::modules::queue::disk_queue
