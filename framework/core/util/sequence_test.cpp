/*
 * Exercises the counters in memory and through files in temporary directories. All tests share the
 * one process-wide registry, which is never cleared, so each test uses counter names of its own.
 * The persistence tests save or write a file, move counters on, restore, and then compare what the
 * registry hands out. The remembered path is shared too, which is why the test that needs it unset
 * has to run first.
 */
#include "framework/core/util/sequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::util {
namespace {

using framework::core::util::testing::ReadFile;
using framework::core::util::testing::TempDir;
using framework::core::util::testing::WriteFile;

namespace fs = std::filesystem;

// Must stay the first test of this file: no restore has run yet in this process.
TEST(PersistIDTest, SnapshotBeforeAnyRestoreWritesNothing) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // The working directory becomes an empty one, so a snapshot that wrote to a relative name would
  // leave a trace there.
  fs::current_path(dir.path());
  GetIncrementID("before_restore");
  SnapshotPersistID();
  // Put back before dir goes out of scope, so later tests do not run in a directory that is gone.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each row gives a start, a max and the values expected in turn. With start 5 and max 6, the first
// call steps to 6, the second finds the limit reached and gives 0, and the third gives 1.
TEST(AtomicIDTest, SequencesWrapAtTheirLimit) {
  struct Row {
    const char* name;
    uint32_t start, max;
    std::vector<uint32_t> want;
  } rows[] = {
      {"fresh", 0, 0, {1, 2, 3}},
      {"max 3", 0, 3, {1, 2, 3, 0, 1, 2, 3, 0}},
      {"start 5 max 6", 5, 6, {6, 0, 1}},
      {"default limit", 2147483646u, 0, {2147483647u, 0, 1}},
      {"start above max", 9, 4, {0, 1}},
  };
  for (const Row& row : rows) {
    auto id = GetAutoIncrement32ID(std::string("wrap32 ") + row.name, row.start, row.max);
    for (size_t i = 0; i < row.want.size(); ++i) EXPECT_EQ(id->Increment(), row.want[i]) << row.name << " #" << i;
  }
}

TEST(AtomicIDTest, Sequence64WrapsAtItsLimit) {
  struct Row {
    const char* name;
    uint64_t start, max;
    std::vector<uint64_t> want;
  } rows[] = {
      {"fresh", 0, 0, {1, 2}},
      {"max 2", 0, 2, {1, 2, 0, 1}},
      {"default limit", 9223372036854775806ull, 0, {9223372036854775807ull, 0, 1}},
  };
  for (const Row& row : rows) {
    // The prefix differs from the 32-bit test because both tables have a row called "fresh". A
    // shared name would find the existing counter and ignore this row's start and max.
    auto id = GetAutoIncrement64ID(std::string("wrap64 ") + row.name, row.start, row.max);
    for (size_t i = 0; i < row.want.size(); ++i) EXPECT_EQ(id->Increment64(), row.want[i]) << row.name << " #" << i;
  }
}

TEST(AtomicIDTest, NamedCountersAndTheirTwoWidths) {
  EXPECT_EQ(GetIncrementID("named"), 1u);
  EXPECT_EQ(GetIncrementID("named"), 2u);
  EXPECT_EQ(GetIncrementID64("named"), 1u);  // its own sequence in the same record
  EXPECT_EQ(GetIncrementID("named"), 3u);
  // An existing counter ignores the start and max of later calls.
  auto id = GetAutoIncrement32ID("named", 100, 5);
  EXPECT_EQ(id->MaxSequence, 0u);
  EXPECT_EQ(id->Increment(), 4u);
  // Compares pointers: both widths must yield the very same counter object.
  EXPECT_EQ(GetAutoIncrement64ID("named", 0, 0), id);
}

// Eight threads take 2000 numbers each. A lost update would hand out a number twice and leave the
// set smaller than 16000; with 1 as the smallest and 16000 as the largest, the set must be exactly
// 1 to 16000.
TEST(AtomicIDTest, ConcurrentIncrementsHandOutEachValueOnce) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  {
    // The threads join when this scope ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread appends only to its own vector, which needs no lock. The index is captured by
      // value because the loop goes on changing t.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(GetIncrementID("concurrent"));
      });
    }
  }
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint32_t{kThreads} * kEach);
}

TEST(PersistIDTest, SnapshotAndRestoreKeepEveryValueExactly) {
  TempDir dir;
  RestorePersistID(dir.path());  // no file yet: nothing loaded
  // Both numbers exceed the signed 64-bit range, so they survive only if the file keeps them as
  // unsigned integers.
  auto big = GetAutoIncrement64ID("persist big", 18446744073709551000ull, 18446744073709551615ull);
  auto both = GetAutoIncrement32ID("persist both", 41, 1000);
  // This is 2^53 + 1, the first whole number a double cannot hold. Passing through floating point
  // would turn it into 9007199254740992.
  GetAutoIncrement64ID("persist both", 0, 0)->Sequence64 = 9007199254740993ull;  // above 2^53
  SnapshotPersistID();

  const std::string file = dir.path() + "/.sequences";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Moves both counters past the saved values, so the checks below can pass only if the restore
  // really loaded the file.
  big->Increment64();
  both->Increment();
  RestorePersistID(dir.path());
  auto big2 = GetAutoIncrement64ID("persist big", 0, 0);
  EXPECT_NE(big2, big);  // replaced by a new record; the old pointer stays valid
  EXPECT_EQ(big2->Sequence64, 18446744073709551000ull);
  EXPECT_EQ(big2->MaxSequence64, 18446744073709551615ull);
  auto both2 = GetAutoIncrement32ID("persist both", 0, 0);
  EXPECT_EQ(both2->Sequence, 41u);
  EXPECT_EQ(both2->MaxSequence, 1000u);
  EXPECT_EQ(both2->Sequence64, 9007199254740993ull);
  EXPECT_EQ(GetIncrementID("persist both"), 42u);
}

TEST(PersistIDTest, RestoreReplacesListedCountersAndKeepsOthers) {
  TempDir dir;
  WriteFile(dir.path() + "/.sequences",
           R"({"consumer":{"Sequence":7,"MaxSequence":0,"Sequence64":0,"MaxSequence64":0}})");
  // Stands at 1 before the restore. The file says 7, so the next number is 8, while the counter
  // missing from the file goes from 1 to 2.
  GetIncrementID("consumer");
  GetIncrementID("restore other");
  RestorePersistID(dir.path());
  EXPECT_EQ(GetIncrementID("consumer"), 8u);
  EXPECT_EQ(GetIncrementID("restore other"), 2u);
  // The remembered path is the one the next snapshot writes.
  SnapshotPersistID();
  // Searches for one entry instead of comparing the whole file, because the snapshot also holds
  // the counters other tests created.
  EXPECT_NE(ReadFile(dir.path() + "/.sequences").find("\"consumer\":{\"Sequence\":8,"), std::string::npos)
      << ReadFile(dir.path() + "/.sequences");
}

TEST(PersistIDTest, BadFilesAbort) {
  struct Row {
    const char* name;
    bool as_directory;
    const char* content;
  } rows[] = {
      {"not json", false, "consumer=7"},
      {"wrong shape", false, R"({"consumer":7})"},
      {"negative value", false, R"({"consumer":{"Sequence":-1}})"},
      {"unreadable", true, ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string file = dir.path() + "/.sequences";
    if (row.as_directory) {
      // A directory with the file's name passes the existence check but cannot be read as a file,
      // so the restore has to fail after that check.
      fs::create_directory(file);
    } else {
      WriteFile(file, row.content);
    }
    EXPECT_THROW(RestorePersistID(dir.path()), lang::Panic) << row.name;
  }
}

TEST(PersistIDTest, SnapshotIntoAMissingDirectoryAborts) {
  std::string gone;
  {
    TempDir dir;
    gone = dir.path();
    // Succeeds because no file exists yet, and remembers a path whose directory is gone once the
    // scope ends.
    RestorePersistID(gone);
  }
  EXPECT_THROW(SnapshotPersistID(), lang::Panic);
}

}  // namespace
}  // namespace framework::core::util
