/*
 * Runs the rotating log writer against real files, with a fresh temporary directory for each
 * scenario, and checks the directory listing and file contents afterwards. Most writer tests lower
 * the limit to 1 MiB so that a few writes cross it, then compare what sits in app.log with what
 * moved to a time-stamped backup. The writer takes its time from lang rather than from an
 * argument, so a FakeClock alive in the test decides the backup names. The Backups tests call the
 * name parsing, planning and compression helpers directly, without a writer.
 */
#include "framework/core/rotate/rotate_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/rotate/backups.h"
#include "framework/core/util/testing/temp_dir.h"

namespace rotate = framework::core::rotate;
namespace lang = framework::core::lang;
namespace fs = std::filesystem;

namespace {

using framework::core::util::testing::ReadFile;
using framework::core::util::testing::TempDir;
using framework::core::util::testing::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;

// Directory iteration has no defined order, so the names are sorted before tests compare them.
// Since '-' sorts before '.', stamped backups such as app-2025-... come before app.log, and among
// themselves they come in time order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the time in UTC: At(2025, 3, 4, 5, 6, 7, 89) is 05:06:07.089 UTC on 4 March 2025. The sum
// counts in milliseconds, so it is cast to the system clock's own unit.
lang::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  namespace c = std::chrono;
  const c::sys_days date = c::year(y) / c::month(mo) / c::day(d);
  return c::time_point_cast<c::system_clock::duration>(date + c::hours(h) + c::minutes(mi) + c::seconds(s) +
                                                       c::milliseconds(ms));
}

// A writer in `dir` with a fixed clock that moves on 1 s per call.
std::unique_ptr<rotate::RotateWriter> NewWriter(const TempDir& dir, int64_t max_mib) {
  // Only the path and the limit are set here. A test that needs compression or a backup count sets
  // it before its first write, and one that needs a fixed time creates its own FakeClock.
  auto w = std::make_unique<rotate::RotateWriter>();
  w->Filename = dir.Path("app.log");
  w->MaxFileSize = max_mib;
  return w;
}

TEST(RotateWriter, TwentyFiveMiBKeepsThreeCompressedBackupsAndLeavesOtherFiles) {
  TempDir dir;
  WriteFile(dir.Path("access.log"), "GET / 200\n");
  WriteFile(dir.Path("app.log.bak"), "not a backup\n");
  // This has the shape of a backup name, but month 13 and hour 99 make no valid time, so clean-up
  // must not count or remove it.
  WriteFile(dir.Path("app-2025-13-99T99-99-99.999.log"), "no real time stamp\n");
  struct stat access_before;
  ASSERT_EQ(::stat(dir.Path("access.log").c_str(), &access_before), 0);

  auto w = NewWriter(dir, 1);
  w->MaxRotationCount = 3;
  w->Compress = true;
  // 1023 characters and the newline make 1024 bytes, which divides the limit evenly and leaves the
  // last file exactly full.
  const std::string line = std::string(1023, 'x') + "\n";
  for (int i = 0; i < 25 * 1024; ++i) {
    rotate::WriteResult r = w->Write(line);
    ASSERT_FALSE(r.err) << r.err.Error();
    ASSERT_EQ(r.n, 1024);
  }
  // The directory is inspected right after this call, so Close has to return only once pending
  // compression and removal are finished.
  ASSERT_FALSE(w->Close());

  // Digits alone would also match the month 13 name; the required .gz ending keeps it out of the
  // list.
  const std::regex backup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::vector<std::string> backups;
  for (const std::string& name : Names(dir.path())) {
    if (std::regex_match(name, backup)) backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 3u) << ::testing::PrintToString(Names(dir.path()));
  for (const std::string& name : backups) {
    // gzip -t unpacks without writing output and exits with 0 only if the archive is complete.
    EXPECT_EQ(std::system(("gzip -t " + dir.Path(name)).c_str()), 0) << name;
  }
  // Comparing the whole listing also proves that no uncompressed backup and no partial archive is
  // left over.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"access.log", "app-2025-13-99T99-99-99.999.log", backups[0], backups[1],
                                      backups[2], "app.log", "app.log.bak"}));
  EXPECT_EQ(ReadFile(dir.Path("access.log")), "GET / 200\n");
  struct stat access_after;
  ASSERT_EQ(::stat(dir.Path("access.log").c_str(), &access_after), 0);
  // Equal contents would not reveal a file that was rewritten with the same bytes; an unchanged
  // modification time does.
  EXPECT_EQ(access_after.st_mtim.tv_nsec, access_before.st_mtim.tv_nsec);
  EXPECT_EQ(access_after.st_mtim.tv_sec, access_before.st_mtim.tv_sec);
  // The last MiB written is the current file.
  EXPECT_EQ(fs::file_size(dir.Path("app.log")), static_cast<uintmax_t>(kMiB));
}

// For a file that is already open, the limit itself still fits: 1048000 + 576 = 1048576 stays in
// one file, while 577 makes 1048577 and rotates first. An empty file may take the whole limit in
// one write.
TEST(RotateWriter, WriteThatPassesTheLimitByOneByteRotates) {
  struct Row {
    const char* name;
    size_t existing;
    size_t write;
    bool rotates;
  } rows[] = {
      {"fits exactly", 1048000, 576, false},
      {"one byte over", 1048000, 577, true},
      {"empty file, whole limit", 0, 1048576, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    auto w = NewWriter(dir, 1);
    // The file is opened while still empty, then filled through the writer.
    ASSERT_FALSE(w->Write("").err) << row.name;
    if (row.existing) {
      ASSERT_FALSE(w->Write(std::string(row.existing, 'a')).err) << row.name;
    }
    // This is the write under test. When it rotates, the old bytes move to the backup and app.log
    // holds only the new ones, so the two sizes checked below tell the cases apart.
    rotate::WriteResult r = w->Write(std::string(row.write, 'b'));
    ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
    EXPECT_EQ(r.n, static_cast<size_t>(row.write)) << row.name;
    const size_t files = Names(dir.path()).size();
    EXPECT_EQ(files, row.rotates ? 2u : 1u) << row.name;
    EXPECT_EQ(fs::file_size(dir.Path("app.log")), row.rotates ? row.write : row.existing + row.write) << row.name;
  }
}

// Opening an existing file is stricter than writing to an open one: merely reaching the limit
// rotates. 1048000 + 576 = 1048576 starts a new file, and 575 gives 1048575 and appends.
TEST(RotateWriter, OpeningAFileThatTheFirstWriteWouldFillRotatesFirst) {
  struct Row {
    const char* name;
    size_t existing;
    size_t write;
    bool rotates;
  } rows[] = {
      {"reaches the limit", 1048000, 576, true},
      {"stays below", 1048000, 575, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // The file has to exist before the writer's first write, because the size found on opening is
    // what decides here.
    WriteFile(dir.Path("app.log"), std::string(row.existing, 'a'));
    auto w = NewWriter(dir, 1);
    ASSERT_FALSE(w->Write(std::string(row.write, 'b')).err) << row.name;
    EXPECT_EQ(Names(dir.path()).size(), row.rotates ? 2u : 1u) << row.name;
    EXPECT_EQ(fs::file_size(dir.Path("app.log")), row.rotates ? row.write : row.existing + row.write) << row.name;
  }
}

// An element that could not fit even in an empty file is refused before anything is written or
// rotated, so the existing file keeps its name and contents and n stays 0.
TEST(RotateWriter, ElementLargerThanTheLimitFailsAndLeavesTheFile) {
  TempDir dir;
  WriteFile(dir.Path("app.log"), "kept\n");
  auto w = NewWriter(dir, 1);
  rotate::WriteResult r = w->Write(std::string(kMiB + 1, 'z'));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(ReadFile(dir.Path("app.log")), "kept\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.log"});
}

// MaxFileSize counts MiB, and 0 selects the default of 100, so both give 100 * 1048576 = 104857600
// bytes.
TEST(RotateWriter, SizeLimitInBytes) {
  struct Row {
    int64_t mib;
    int64_t want;
  } rows[] = {{0, 104857600}, {1, 1048576}, {100, 104857600}, {3, 3145728}};
  for (const Row& row : rows) {
    rotate::RotateWriter w;
    w.MaxFileSize = row.mib;
    EXPECT_EQ(w.MaxBytes(), row.want) << row.mib;
  }
}

// The stamp goes in before the last dot, so app.access.log becomes app.access-<time>.log, and a
// name without an extension gets it at the end. Rotate moves the file aside whatever its size, and
// the next write lands in a new file under the old name.
TEST(RotateWriter, BackupNamesCarryTheRotationTime) {
  struct Row {
    const char* name;
    const char* file;
    bool local;
    const char* want;
  } rows[] = {
      {"with extension", "app.log", false, "app-2025-03-04T05-06-07.089.log"},
      {"without extension", "app", false, "app-2025-03-04T05-06-07.089"},
      {"two dots", "app.access.log", false, "app.access-2025-03-04T05-06-07.089.log"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    rotate::RotateWriter w;
    w.Filename = dir.Path(row.file);
    w.LocalTime = row.local;
    // The clock stands still, so the 89 ms given here appear as .089 in the expected names.
    lang::FakeClock clock(At(2025, 3, 4, 5, 6, 7, 89));
    ASSERT_FALSE(w.Write("first\n").err) << row.name;
    ASSERT_FALSE(w.Rotate()) << row.name;
    ASSERT_FALSE(w.Write("second\n").err) << row.name;
    EXPECT_EQ(ReadFile(dir.Path(row.want)), "first\n") << row.name;
    EXPECT_EQ(ReadFile(dir.Path(row.file)), "second\n") << row.name;
  }
}

TEST(RotateWriter, LocalTimeNamesUseTheLocalZone) {
  TempDir dir;
  rotate::RotateWriter w;
  w.Filename = dir.Path("app.log");
  w.LocalTime = true;
  const lang::Time t = At(2025, 3, 4, 5, 6, 7, 89);
  lang::FakeClock clock(t);
  ASSERT_FALSE(w.Write("x").err);
  ASSERT_FALSE(w.Rotate());
  // The expected name is computed with this machine's own offset at that moment, so the test holds
  // in whatever zone it runs. The layout is spelled as Go's reference time.
  const std::string want =
      "app-" + lang::FormatTime(t, "2006-01-02T15-04-05.000", lang::LocalUtcOffset(t)) + ".log";
  EXPECT_TRUE(fs::exists(dir.Path(want))) << want;
}

// With the clock stopped, all three rotations ask for the stamp .089. A taken name must not be
// overwritten, so the later ones move on by a millisecond each, to .090 and .091. The listing also
// shows that Rotate leaves a new app.log behind without waiting for a write.
TEST(RotateWriter, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  auto w = NewWriter(dir, 1);
  lang::FakeClock clock(At(2025, 3, 4, 5, 6, 7, 89));
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(w->Write("line " + std::to_string(i) + "\n").err);
    ASSERT_FALSE(w->Rotate());
  }
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"app-2025-03-04T05-06-07.089.log", "app-2025-03-04T05-06-07.090.log",
                                      "app-2025-03-04T05-06-07.091.log", "app.log"}));
  // The contents prove that the shifted stamps still follow the order of rotation.
  EXPECT_EQ(ReadFile(dir.Path("app-2025-03-04T05-06-07.089.log")), "line 0\n");
  EXPECT_EQ(ReadFile(dir.Path("app-2025-03-04T05-06-07.091.log")), "line 2\n");
}

// Close is not final: the next write reopens the file and appends, and rotation and compression
// have to work again after that.
TEST(RotateWriter, WritesAfterCloseAppendAndKeepRotatingAndCompressing) {
  TempDir dir;
  auto w = NewWriter(dir, 1);
  w->Compress = true;
  ASSERT_FALSE(w->Write("before close\n").err);
  ASSERT_FALSE(w->Close());
  ASSERT_FALSE(w->Close());  // a second close does nothing
  ASSERT_FALSE(w->Write("after close\n").err);
  EXPECT_EQ(ReadFile(dir.Path("app.log")), "before close\nafter close\n");
  // The file holds 13 + 12 = 25 bytes by now, and 25 + 1048566 = 1048591 passes the limit by 15,
  // so those two lines move to the backup.
  ASSERT_FALSE(w->Write(std::string(kMiB - 10, 'y')).err);  // rotates
  // Compression runs apart from the write, so listing the directory without this wait could still
  // find the plain backup.
  w->WaitForMaintenance();
  std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with(".log.gz")) << names[0];
  EXPECT_EQ(std::system(("gzip -t " + dir.Path(names[0])).c_str()), 0);
  // The exit status of the pipe is that of grep, so 0 means that the archive holds the line
  // written after the close.
  EXPECT_EQ(std::system(("zcat " + dir.Path(names[0]) + " | grep -q 'after close'").c_str()), 0);
}

// The log path can fail while its directory is made or while the file is looked up, and each step
// adds its own text before the system's message. Callers see these exact texts, so the full
// message is compared.
TEST(RotateWriter, OpenFailuresReadAsTheirMessages) {
  TempDir dir;
  WriteFile(dir.Path("plain"), "a file, not a directory\n");
  // The link itself exists but its target does not, so the path is no usable directory, yet mkdir
  // reports that it is already there.
  ASSERT_EQ(::symlink("/nonexistent/rotate_test_target", dir.Path("dangling").c_str()), 0);
  struct Row {
    const char* name;
    std::string file;
    std::string want_prefix;
  } rows[] = {
      {"directory over a dangling link", dir.Path("dangling/app.log"),
       "can't make directories for new logfile: mkdir " + dir.Path("dangling") + ": file exists"},
      {"file below a file", dir.Path("plain/app.log"),
       "error getting log file info: stat " + dir.Path("plain/app.log") + ": not a directory"},
  };
  for (const Row& row : rows) {
    rotate::RotateWriter w;
    w.Filename = row.file;
    rotate::WriteResult r = w.Write("x");
    ASSERT_TRUE(r.err) << row.name;
    EXPECT_EQ(r.err.Error(), row.want_prefix) << row.name;
    EXPECT_EQ(r.n, 0) << row.name;
  }
}

// Without a Filename the writer falls back to the temporary directory and the program's name plus
// "-rotated.log". The expected name therefore depends on what the test executable is called.
TEST(RotateWriter, DefaultFileIsNamedAfterTheExecutableInTheTempDir) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because the setenv call below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  {
    rotate::RotateWriter w;
    EXPECT_EQ(w.FilePath(), dir.Path("framework_core_rotate_test-rotated.log"));
    ASSERT_FALSE(w.Write("x\n").err);
    EXPECT_EQ(ReadFile(dir.Path("framework_core_rotate_test-rotated.log")), "x\n");
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Eight threads write 160000 lines, about 9.2 MiB, through one writer, so rotations happen while
// others are writing. Each line must arrive whole, in one file, and none may be lost.
TEST(RotateWriter, ConcurrentWritersNeverSplitALine) {
  TempDir dir;
  auto w = NewWriter(dir, 1);
  constexpr int kThreads = 8, kLines = 20000;
  {
    // The jthreads join when this vector leaves the inner block, so all writes are done before
    // Close.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          w->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, '.') + "\n");
        }
      });
    }
  }
  ASSERT_FALSE(w->Close());
  const std::regex shape(R"(thread (\d) line (\d+) \.{40})");
  // Holds one pair of thread and line number for each line found. A lost line leaves the set short
  // of 160000, even if another line appears twice.
  std::set<std::pair<int, int>> seen;
  for (const std::string& name : Names(dir.path())) {
    std::ifstream in(dir.Path(name));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // The whole line has to match, so either half of a line split by another thread or by a
      // rotation fails here.
      ASSERT_TRUE(std::regex_match(line, m, shape)) << name << ": " << line;
      seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(Names(dir.path()).size(), 2u);
}

// The contents of a writer's files, oldest first (backup names sort by time).
std::vector<std::string> ContentsOldestFirst(const TempDir& dir) {
  std::vector<std::string> names = Names(dir.path());
  // The current file holds the newest lines, so it is taken out of the sorted names and put last.
  std::erase(names, "app.log");
  names.push_back("app.log");
  std::vector<std::string> contents;
  for (const std::string& name : names) contents.push_back(ReadFile(dir.Path(name)));
  return contents;
}

// WriteBytesArray must cut files at the same elements as one Write per element would, whether
// neighbours share memory or not. Two writers get the same lines by the two routes and their files
// are compared.
TEST(RotateWriter, ElementsWrittenTogetherRotateWhereSingleWritesWould) {
  // Lines side by side in one buffer (as the logger hands them over) and
  // lines of their own, 2.5 MiB in all against a 1 MiB limit.
  std::string buffer;
  std::vector<std::string> own;
  // Every third line becomes a string of its own and the two between go side by side into buffer,
  // so the elements mix adjacent and separate memory. The changing length keeps lines from
  // dividing the limit evenly.
  for (int i = 0; i < 30000; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 150), '.') + "\n";
    (i % 3 ? buffer : own.emplace_back()) += line;
  }
  // The elements are views into buffer and own, so they are taken only after both have stopped
  // growing; a reallocation would leave them dangling.
  std::vector<std::string_view> elements;
  size_t at = 0;
  size_t next_own = 0;
  for (int i = 0; i < 30000; ++i) {
    if (i % 3) {
      // The search starts where the previous line ended, and the + 1 keeps the newline in the
      // element.
      const size_t end = buffer.find('\n', at) + 1;
      elements.push_back(std::string_view(buffer).substr(at, end - at));
      at = end;
    } else {
      elements.push_back(own[next_own++]);
    }
  }
  TempDir together, one_by_one;
  auto a = NewWriter(together, 1);
  auto b = NewWriter(one_by_one, 1);
  // In three calls, so a call starts in a file that earlier ones filled.
  int64_t total = 0, written = 0;
  // The 30000 elements go in as 12000, 12000 and 6000; the min keeps the last part within the
  // vector.
  for (size_t from = 0; from < elements.size(); from += 12000) {
    const auto part = std::span<const std::string_view>(elements).subspan(from, std::min<size_t>(12000, elements.size() - from));
    const rotate::WriteResult r = a->WriteBytesArray(part);
    ASSERT_FALSE(r.err) << r.err.Error();
    written += r.n;
  }
  for (std::string_view e : elements) {
    total += static_cast<int64_t>(e.size());
    ASSERT_FALSE(b->Write(e).err);
  }
  ASSERT_FALSE(a->Close());
  ASSERT_FALSE(b->Close());
  EXPECT_EQ(written, total);
  const std::vector<std::string> got = ContentsOldestFirst(together);
  EXPECT_EQ(got.size(), 3u);
  // Only contents are compared, since the two writers' backups carry different stamps. Comparing
  // with == keeps a failure from printing megabytes of text.
  EXPECT_TRUE(got == ContentsOldestFirst(one_by_one)) << "files differ";
}

// Elements are handled in order: the two before the oversized one reach the file, and the one
// after it is not written. On this failure n is 0 although 8 bytes were stored, so n does not tell
// how far the call got.
TEST(RotateWriter, ElementTooLargeAmongOthersWritesThoseBeforeIt) {
  TempDir dir;
  auto w = NewWriter(dir, 1);
  const std::string big(kMiB + 1, 'z');
  const std::string_view elements[] = {"one\n", "two\n", big, "three\n"};
  rotate::WriteResult r = w->WriteBytesArray(elements);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(ReadFile(dir.Path("app.log")), "one\ntwo\n");
}

// Writers are shared by path across the process. The arguments after the path are compression,
// age, backup count and size, and a later call for a known path gets the existing writer while its
// own settings are ignored.
TEST(GetFileHandler, OneWriterPerPathWithTheFirstSettings) {
  TempDir dir;
  auto a = rotate::GetFileHandler(dir.Path("app.log"), true, 0, 10, 100);
  auto b = rotate::GetFileHandler(dir.Path("app.log"), false, 3, 2, 1);
  auto c = rotate::GetFileHandler(dir.Path("access.log"), false, 3, 2, 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_TRUE(b->Compress);
  EXPECT_EQ(b->MaxFileAge, 0);
  EXPECT_EQ(b->MaxRotationCount, 10);
  EXPECT_EQ(b->MaxFileSize, 100);
  ASSERT_FALSE(a->Write("one\n").err);
  rotate::Close();  // closes every writer; the next write reopens
  ASSERT_FALSE(b->Write("two\n").err);
  EXPECT_EQ(ReadFile(dir.Path("app.log")), "one\ntwo\n");
  // The registry outlives this test, so the writers are closed here rather than left holding files
  // in the temporary directory.
  rotate::Close();
}

// ---- backups ---------------------------------------------------------------

TEST(Backups, ParseBackupTime) {
  const rotate::internal::NameParts parts = rotate::internal::SplitName("/var/log/app.log");
  struct Row {
    const char* name;
    bool ok;
  } rows[] = {
      {"app-2025-03-04T05-06-07.089.log", true},
      {"app-2025-03-04T05-06-07.089.log.gz", true},
      {"app.log", false},
      {"access.log", false},
      {"app-2025-03-04T05-06-07.log", false},
      {"app-2025-03-04T05-06-07.089.txt", false},
      {"app-2025-02-30T05-06-07.089.log", false},
      {"other-2025-03-04T05-06-07.089.log", false},
      {"app-2025-03-04T05-06-07.089.log.gz.gz", false},
  };
  for (const Row& row : rows) {
    lang::Time t;
    EXPECT_EQ(rotate::internal::ParseBackupTime(row.name, parts, &t), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(t, At(2025, 3, 4, 5, 6, 7, 89)) << row.name;
    }
  }
}

// Plans on a fixed listing, with no files on disk. Days 19 to 8 make 12 backups in 13 entries, as
// day 15 appears twice.
TEST(Backups, PlanMaintenance) {
  using rotate::internal::fileInfo;
  const lang::Time now = At(2025, 3, 20, 0, 0, 0, 0);
  auto day = [](int d) { return At(2025, 3, d, 0, 0, 0, 0); };
  auto name = [](int d) { return lang::Sprintf("app-2025-03-%02dT00-00-00.000.log", d); };
  // Newest first: day 19 .. day 8, day 15 present both plain and compressed.
  std::vector<fileInfo> files;
  for (int d = 19; d >= 8; --d) {
    // The compressed copy goes in first, and the plan lists removals in the order of the input,
    // hence the order expected for day 15 below.
    if (d == 15) files.push_back({day(d), name(d) + ".gz"});
    files.push_back({day(d), name(d)});
  }
  struct Row {
    const char* name;
    int64_t count, age;
    bool compress;
    std::vector<std::string> remove, compressed;
  } rows[] = {
      {"count 10 counts a plain and a compressed copy once", 10, 0, false, {name(9), name(8)}, {}},
      {"age 7 days", 0, 7, false, {name(12), name(11), name(10), name(9), name(8)}, {}},
      {"count then age", 10, 7, false, {name(9), name(8), name(12), name(11), name(10)}, {}},
      {"count 3 and compression", 3, 0, true,
       {name(16), name(15) + ".gz", name(15), name(14), name(13), name(12), name(11), name(10), name(9), name(8)},
       {name(19), name(18), name(17)}},
      {"no limits", 0, 0, false, {}, {}},
  };
  for (const Row& row : rows) {
    // A count of 10 keeps days 19 to 10 and drops 9 and 8. An age of 7 puts the cut-off at 13
    // March, and day 13, exactly on it, stays. With both, removals by count come before those by
    // age. Only backups that survive are compressed, and a limit of 0 is off.
    auto plan = rotate::internal::PlanMaintenance(files, row.count, row.age, row.compress, now);
    EXPECT_EQ(plan.remove, row.remove) << row.name;
    EXPECT_EQ(plan.compress, row.compressed) << row.name;
  }
}

// Compression must not lose a log: the source goes away only on success, and a failed attempt
// leaves no target file behind that could pass for a finished archive.
TEST(Backups, FailedCompressionLeavesTheBackupAndNoPartialFile) {
  TempDir dir;
  const std::string src = dir.Path("app-2025-03-04T05-06-07.089.log");
  WriteFile(src, "payload\n");
  struct Row {
    const char* name;
    std::string src, dst, want;
  } rows[] = {
      {"target directory missing", src, dir.Path("missing/x.gz"),
       "failed to open compressed log file: open " + dir.Path("missing/x.gz") + ": no such file or directory"},
      {"source missing", dir.Path("gone.log"), dir.Path("gone.log.gz"),
       "failed to open log file: open " + dir.Path("gone.log") + ": no such file or directory"},
  };
  for (const Row& row : rows) {
    lang::error err = rotate::internal::CompressLogFile(row.src, row.dst);
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.Error(), row.want) << row.name;
    EXPECT_FALSE(fs::exists(row.dst)) << row.name;
  }
  EXPECT_EQ(ReadFile(src), "payload\n");
  // The same source is still usable after the failed attempt, and now the archive replaces it.
  ASSERT_FALSE(rotate::internal::CompressLogFile(src, src + ".gz"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(std::system(("zcat " + src + ".gz | grep -qx payload").c_str()), 0);
}

}  // namespace
