#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/files.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/zstd/zstd.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {
namespace {

namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;
namespace util = framework::core::util;
namespace zstd = framework::core::util::zstd;

class SegmentUpkeepTest : public ::testing::Test {
 protected:
  // The registries are process-wide, so they are emptied before the fakes go in. SetDataDir has to
  // come before GetDataPath, which builds on it.
  void SetUp() override {
    kv::internal::ResetForTest();
    store_ = std::make_shared<framework::core::locker::testing::MemoryStore>();
    kv::Register("memory", store_);
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    backend_ = std::make_shared<queue::testing::FakeBackend>("disk");
    queue::Register("disk", backend_);
    SetDataDir(dir_.path());
    auto q = std::make_shared<queue::QueueConfig>();
    q->ID = q->Name = "q";
    q->Type = "disk";
    queue::RegisterConfig(q);
    std::filesystem::create_directories(GetDataPath("q"));
    // The queue and the fixture share this object, so a test can change settings through cfg_
    // after the queue was made.
    cfg_ = std::make_shared<DiskQueueConfig>();
    dq_ = std::make_unique<DiskQueue>(cfg_);
  }
  void TearDown() override {
    SetDataDir("");
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::internal::ResetForTest();
  }

  // Segments first..last, each with content of its own.
  static void WriteSegments(int64_t first, int64_t last) {
    for (int64_t s = first; s <= last; ++s) {
      // Length and letter both depend on the number (segment 3 is 303 times "d"), so content
      // restored from the wrong segment would not compare equal.
      std::ofstream(GetFileName("q", s)) << std::string(300 + s, static_cast<char>('a' + s % 26));
    }
  }
  // Registers a consumer whose committed offset lies in `segment`.
  void AddConsumer(const std::string& name, int64_t segment) {
    auto c = queue::NewConsumerConfig("q", "g", name);
    ASSERT_TRUE(queue::RegisterConsumer("q", c).has_value());
    // Placed straight into the fake backend, bypassing the commit path and its checks.
    backend_->offsets[c->ID] = queue::NewOffset(segment, 10);
  }
  static bool HasFile(int64_t s) { return util::FileExists(GetFileName("q", s)); }
  static bool HasArchive(int64_t s) { return util::FileExists(GetFileName("q", s) + ".zstd"); }
  // The segments in [0, n) whose file (or archive) is present, as a text.
  static std::string Present(int64_t n, bool archives) {
    // With files 0 and 2 present and n = 3 the result is "0,2"; nothing present gives an empty
    // text.
    std::string out;
    for (int64_t s = 0; s < n; ++s) {
      if (archives ? HasArchive(s) : HasFile(s)) out += (out.empty() ? "" : ",") + std::to_string(s);
    }
    return out;
  }

  testing_util::TempDir dir_{"segment_upkeep_test"};
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
  std::shared_ptr<queue::testing::FakeBackend> backend_;
  DiskQueueConfigPtr cfg_;
  std::unique_ptr<DiskQueue> dq_;
};

TEST_F(SegmentUpkeepTest, ArchivesFinishedSegmentsBehindTheIdleThreshold) {
  WriteSegments(0, 9);
  EXPECT_EQ(GetLastCompressFileNum("q"), -1);
  // 9 - 3 = 6 is the last segment archived; 7, 8 and 9 are still within the threshold.
  dq_->compressFiles("q", 9);
  EXPECT_EQ(Present(12, true), "0,1,2,3,4,5,6");
  EXPECT_EQ(GetLastCompressFileNum("q"), 6);
  EXPECT_EQ(Present(12, false), "0,1,2,3,4,5,6,7,8,9") << "archiving keeps the segment files";

  const std::string restored = dir_.path() + "/restored";
  // DecompressFile wants a lock; a local one will do, as nothing else restores here.
  std::shared_mutex lock;
  ASSERT_FALSE(zstd::DecompressFile(lock, GetFileName("q", 3) + ".zstd", restored));
  EXPECT_EQ(util::FileGetContent(restored).value(), util::FileGetContent(GetFileName("q", 3)).value());

  // The end moves to 10 - 3 = 7 and the mark is 6, so only segment 7 is added.
  dq_->compressFiles("q", 10);
  EXPECT_EQ(Present(12, true), "0,1,2,3,4,5,6,7");
  EXPECT_EQ(GetLastCompressFileNum("q"), 7);
  // The end would be 12 - 3 = 9, but file 10 does not exist, so the pass stops after 8.
  dq_->compressFiles("q", 12);
  EXPECT_EQ(GetLastCompressFileNum("q"), 8) << "segment 9 waits for segment 10 to start";
}

TEST_F(SegmentUpkeepTest, WhatStopsArchiving) {
  struct {
    const char* name;
    void (*set)(DiskQueueConfig&);
    // The segment number passed to compressFiles. Trigger 3 gives 3 - 3 = 0, below the minimum of
    // 1; in the last row the threshold becomes 5 and 9 - 5 = 4 is the end.
    int64_t trigger;
    std::string want;
  } rows[] = {
      {"compression off", [](DiskQueueConfig& c) { c.Compress.Segment.Enabled = false; }, 9, ""},
      {"trigger within the threshold", [](DiskQueueConfig&) {}, 3, ""},
      {"no consumers with skip_zero_consumers", [](DiskQueueConfig& c) { c.SkipZeroConsumers = true; }, 9, ""},
      {"threshold below 1 becomes 5", [](DiskQueueConfig& c) { c.Compress.IdleThreshold = 0; }, 9, "0,1,2,3,4"},
  };
  WriteSegments(0, 9);
  for (const auto& row : rows) {
    // Archives and the mark are removed so that a row starts from segment 0 again; the segment
    // files themselves stay.
    for (int64_t s = 0; s < 10; ++s) (void)util::FileDelete(GetFileName("q", s) + ".zstd");
    ASSERT_FALSE(kv::DeleteKey("last_compress_file_for_queue", "q"));
    *cfg_ = DiskQueueConfig{};
    // Applied to fresh defaults, assigned into the shared object so that dq_ sees them.
    row.set(*cfg_);
    dq_->compressFiles("q", row.trigger);
    EXPECT_EQ(Present(10, true), row.want) << row.name;
  }
  // Reads the settings left by the last row, which had set the threshold to 0.
  EXPECT_EQ(cfg_->Compress.IdleThreshold, 5) << "the default is written back";
}

TEST_F(SegmentUpkeepTest, RefusedSegmentIsSkippedAndLaterOnesGoOn) {
  WriteSegments(0, 9);
  // A conversion of segment 2 still in progress.
  ASSERT_FALSE(util::FilePutContent(GetFileName("q", 2) + ".zstd.tmp", "partial").err);
  // The leftover temporary file makes the conversion of segment 2 fail; the loop logs that and
  // carries on with 3.
  dq_->compressFiles("q", 9);
  EXPECT_EQ(Present(10, true), "0,1,3,4,5,6");
  // The mark ends at 6 although 2 has no archive: it records the last success, not an unbroken
  // run.
  EXPECT_EQ(GetLastCompressFileNum("q"), 6);
}

TEST_F(SegmentUpkeepTest, DeleteAfterCompressKeepsFilesNearConsumers) {
  cfg_->Compress.DeleteAfterCompress = true;
  WriteSegments(0, 12);
  AddConsumer("c", 9);
  // Archiving ends at 12 - 3 = 9. Of those originals, 0 to 5 lie more than 3 before the consumer
  // in 9 and are deleted; 6 is exactly 3 away and stays.
  dq_->compressFiles("q", 12);
  EXPECT_EQ(Present(13, true), "0,1,2,3,4,5,6,7,8,9");
  EXPECT_EQ(Present(13, false), "6,7,8,9,10,11,12") << "files more than 3 segments before the consumer go";
}

TEST_F(SegmentUpkeepTest, FailedStoreOfTheArchivedSegmentIsRaised) {
  WriteSegments(0, 9);
  store_->fail_writes = true;
  // The archive of segment 0 is written before its mark, so the raised text is the store's and the
  // archive is already on disk.
  EXPECT_EQ(testing_util::PanicText([&] { dq_->compressFiles("q", 9); }), "write failed");
  EXPECT_TRUE(HasArchive(0));
}

TEST_F(SegmentUpkeepTest, DeletesWhatEveryConsumerHasPassed) {
  // As deleted_up_to, -1 makes the expected list start at segment 0, so nothing may be gone.
  const int64_t kAll = -1;
  // Trigger 20 with 5 files kept puts the first limit at 15. A consumer in 12 lowers it to 7, and
  // one in 4 lowers it to -1, which stops the deletion. With segment 6 uploaded the limit becomes
  // 6 - 3 = 3, already below the consumer.
  struct {
    const char* name;
    std::vector<int64_t> consumers;
    bool upload;
    int64_t uploaded;  // -1: none recorded
    int64_t deleted_up_to;
  } rows[] = {
      {"consumer in segment 12", {12}, false, -1, 7},
      {"earliest consumer in segment 4", {4, 15}, false, -1, kAll},
      {"no consumers", {}, false, -1, kAll},
      {"upload on, nothing uploaded", {12}, true, -1, kAll},
      {"upload on, segment 6 uploaded", {12}, true, 6, 3},
  };
  for (const auto& row : rows) {
    // Run by hand between rows: SetUp makes a new store, backend and queue, so consumers and marks
    // of the previous row do not carry over.
    TearDown();
    std::filesystem::remove_all(GetDataPath("q"));
    SetUp();
    WriteSegments(0, 20);
    // Only even segments get an archive, so both a lone file and a file with its archive are
    // covered.
    for (int64_t s = 0; s <= 20; s += 2) std::ofstream(GetFileName("q", s) + ".zstd") << "archive";
    for (size_t i = 0; i < row.consumers.size(); ++i) AddConsumer("c" + std::to_string(i), row.consumers[i]);
    cfg_->UploadToS3 = row.upload;
    if (row.uploaded >= 0) {
      // Written in the 8-byte form that GetLastS3UploadFileNum reads.
      ASSERT_FALSE(kv::AddValue("last_success_file_for_queue", "q", util::Int64ToBytes(row.uploaded)));
    }
    dq_->deleteUnusedFiles("q", 20);
    std::string want_files, want_archives;
    // Builds the survivors, from the first segment after the deleted range up to 20, in the format
    // Present returns.
    for (int64_t s = row.deleted_up_to + 1; s <= 20; ++s) {
      want_files += (want_files.empty() ? "" : ",") + std::to_string(s);
      if (s % 2 == 0) want_archives += (want_archives.empty() ? "" : ",") + std::to_string(s);
    }
    EXPECT_EQ(Present(21, false), want_files) << row.name;
    EXPECT_EQ(Present(21, true), want_archives) << row.name;
  }
}

TEST_F(SegmentUpkeepTest, RestoresOneArchivedSegmentAhead) {
  WriteSegments(4, 9);
  // Segments 5 and 7 are left as archives only, giving two gaps in the range read ahead.
  for (int64_t s : {5, 7}) {
    ASSERT_FALSE(zstd::CompressFile(GetFileName("q", s), GetFileName("q", s) + ".zstd"));
    ASSERT_FALSE(util::FileDelete(GetFileName("q", s)));
  }
  // Segment 5 is restored but reported as not there before, so the call ends and returns its own
  // argument.
  EXPECT_EQ(dq_->prepareFilesToRead("q", 4), 4);
  EXPECT_EQ(Present(10, false), "4,5,6,8,9") << "one restore per call";
  // Now 5 and 6 are found, and the call ends at 7 after restoring it.
  EXPECT_EQ(dq_->prepareFilesToRead("q", 4), 4);
  EXPECT_EQ(Present(10, false), "4,5,6,7,8,9");
  EXPECT_EQ(dq_->prepareFilesToRead("q", 4), 7) << "nothing missing: the last segment looked at";

  // The look-ahead loop does not run at all, which leaves the initial 0.
  cfg_->Compress.NumOfFilesDecompressAhead = 0;
  EXPECT_EQ(dq_->prepareFilesToRead("q", 4), 0);
  // Compression off is answered first, before the look-ahead count matters.
  cfg_->Compress.Segment.Enabled = false;
  EXPECT_EQ(dq_->prepareFilesToRead("q", 4), -1);
}

}  // namespace
}  // namespace framework::modules::queue::disk_queue
