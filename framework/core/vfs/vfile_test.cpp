/*
 * Checks the generated table against the folder it was built from, and small in-memory tables for
 * metadata, seeking, corrupt text and concurrent opens. Content is read back through readWhole,
 * which drives the same Read calls a user of an open file would make. Decoding state is observed
 * through Data(), which stays null until an open has decoded the entry.
 */
#include "framework/core/vfs/vfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "framework/core/lang/base64.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/vfs/testing/test_table.h"

namespace framework::core::vfs {
namespace {

namespace fs = std::filesystem;
using testing::MemoryTable;

// Everything the open file gives.
std::string readWhole(File& f) {
  std::string out;
  // Smaller than several of the contents read here, so those take repeated reads and the position
  // has to advance correctly.
  char buf[7000];
  for (;;) {
    briskhttp::IOResult r = f.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

// Compares in both directions: each item on disk must have an entry, and the equal counts at the
// end show that the table holds nothing else.
TEST(VFileTest, GeneratedTableHoldsTheFolderInTheTextForm) {
  const std::string folder = testing::TestTableFolder();
  const FileTable& table = TestTable();
  std::set<std::string> seen;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string key = "/" + fs::relative(item.path(), folder).generic_string();
    seen.insert(key);
    auto it = table.find(key);
    ASSERT_NE(it, table.end()) << key;
    const VFile& e = it->second;
    EXPECT_EQ(e.FileName, item.path().filename().string()) << key;
    if (item.is_directory()) {
      EXPECT_TRUE(e.IsFolder && e.IsDir()) << key;
      EXPECT_EQ(e.FileSize, 0) << key;
      EXPECT_EQ(e.ModifyTime, 0) << key;
      EXPECT_TRUE(e.Compressed.empty()) << key;
      continue;
    }
    const std::string bytes = util::testing::ReadFile(item.path().string());
    struct stat st;
    ASSERT_EQ(::stat(item.path().c_str(), &st), 0);
    EXPECT_FALSE(e.IsFolder) << key;
    EXPECT_EQ(e.FileSize, static_cast<int64_t>(bytes.size())) << key;
    EXPECT_EQ(e.ModifyTime, static_cast<int64_t>(st.st_mtime)) << key;
    // A line feed, then lines of 80 characters (the last one shorter), each ending in a line feed.
    ASSERT_TRUE(e.Compressed.starts_with("\n") && e.Compressed.ends_with("\n")) << key;
    std::string_view lines = e.Compressed.substr(1);
    while (!lines.empty()) {
      const size_t lf = lines.find('\n');
      // A missing line feed gives npos, which fails here before remove_prefix could use it.
      ASSERT_LE(lf, 80u) << key;
      if (lf < 80) {
        // A line under 80 characters must be the last, so its line feed has to be the final
        // character left.
        EXPECT_EQ(lf + 1, lines.size()) << key << ": a short line before the last";
      }
      lines.remove_prefix(lf + 1);
    }
    auto f = e.File();
    ASSERT_TRUE(f) << f.error().Error();
    EXPECT_EQ(readWhole(**f), bytes) << key;
  }
  EXPECT_EQ(seen.size(), table.size());
  EXPECT_FALSE(table.contains("/"));
  // Makes sure that the table holds a large entry, of at least 8388608 bytes.
  EXPECT_GE(table.at("/assets/vendor-test.js").FileSize, 8 << 20);
}

TEST(VFileTest, EntryIsItsOwnFileInformation) {
  MemoryTable t(1700000123);
  t.File("/a/b.txt", "hello").Folder("/a");
  const VFile& file = t.table().at("/a/b.txt");
  EXPECT_EQ(file.Name(), "b.txt");
  EXPECT_EQ(file.Size(), 5);
  EXPECT_EQ(file.Mode(), 0u);
  EXPECT_EQ(file.ModTime(), lang::Time(std::chrono::seconds(1700000123)));
  EXPECT_FALSE(file.IsDir());
  EXPECT_EQ(std::any_cast<const VFile*>(file.Sys()), &file);
  const VFile& dir = t.table().at("/a");
  EXPECT_EQ(dir.Name(), "a");
  EXPECT_TRUE(dir.IsDir());
  EXPECT_EQ(dir.ModTime(), lang::Time());
}

TEST(VFileTest, OpenFileReadsSeeksAndListsNothing) {
  MemoryTable t;
  t.File("/x.bin", "0123456789").Folder("/d");
  auto f = t.table().at("/x.bin").File();
  ASSERT_TRUE(f);
  File& file = **f;
  struct {
    int64_t offset;
    Whence whence;
    int64_t want;
  } seeks[] = {{3, SeekStart, 3}, {2, SeekCurrent, 5}, {-4, SeekEnd, 6}, {20, SeekStart, 20}};
  // The seeks build on each other over 10 bytes: 3, then 3 + 2 = 5, then 10 - 4 = 6, then 20,
  // which is past the end and still succeeds.
  for (const auto& s : seeks) {
    auto at = file.Seek(s.offset, s.whence);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, s.want);
  }
  // Past the end reads nothing; before the start fails.
  EXPECT_EQ(file.Read(std::span<char>()).err, briskhttp::ErrEOF());
  EXPECT_FALSE(file.Seek(-1, SeekStart));
  ASSERT_TRUE(file.Seek(6, SeekStart));
  EXPECT_EQ(readWhole(file), "6789");
  auto entries = file.Readdir(10);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  auto info = file.Stat();
  ASSERT_TRUE(info);
  // Stat gives the entry itself, not a copy, so the addresses must match.
  EXPECT_EQ(info->get(), &t.table().at("/x.bin"));
  EXPECT_FALSE(file.Close());

  auto dir = t.table().at("/d").File();
  ASSERT_TRUE(dir);
  EXPECT_EQ(readWhole(**dir), "");
  EXPECT_EQ(t.table().at("/d").Data(), nullptr);
}

TEST(VFileTest, CorruptTextFailsEveryOpenAndIsLogged) {
  std::string junkFrame;
  // Valid Base64 around bytes that are no frame, so the failure has to come from decompression.
  lang::AppendBase64(junkFrame, "not a zstd frame");
  MemoryTable good;
  const std::string text(good.File("/a.txt", "content").table().at("/a.txt").Compressed);
  // Drops the final line feed and the five characters before it, then puts a line feed back, which
  // leaves the frame incomplete.
  const std::string truncated = text.substr(0, text.size() - 6) + "\n";
  MemoryTable t;
  t.WithText("/bad-base64.js", "abc", "\n@@@@\n")
      .WithText("/bad-frame.js", "abc", "\n" + junkFrame + "\n")
      .WithText("/truncated.txt", "content", truncated)
      .WithText("/wrong-size.txt", "much longer than the frame", text);
  auto logs = util::testing::LogCapture::Install();
  for (const auto& [path, entry] : t.table()) {
    // The second attempt shows that a failure is not remembered as a result: it fails again and
    // Data() is still null.
    for (int attempt = 0; attempt < 2; attempt++) {
      auto f = entry.File();
      EXPECT_FALSE(f) << path;
    }
    EXPECT_EQ(entry.Data(), nullptr) << path;
  }
  // Offset 0 is the line feed that opens the text, so the first illegal character is at 1.
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "illegal base64 data at input byte 1"));
  // The text holds "content", 7 bytes, while the entry claims the 26 of the longer string.
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "\"wrong-size.txt\" decodes to 7 bytes instead of 26"));
}

TEST(VFileTest, ConcurrentOpensShareOneDecoding) {
  std::string big(3 << 20, '\0');
  // Mixes the index with its higher bits so that the content does not simply repeat every 256
  // bytes.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  MemoryTable t;
  t.File("/big.js", big);
  const VFile& e = t.table().at("/big.js");
  std::vector<std::string> got(8);
  std::vector<const std::string*> data(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by value because the loop goes on changing its own. Each thread writes
    // only its own slots, and these are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      auto f = e.File();
      ASSERT_TRUE(f);
      got[i] = readWhole(**f);
      data[i] = e.Data().get();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_TRUE(got[i] == big) << i;
    // Equal addresses show that the threads ended up with one shared buffer, not merely equal
    // bytes.
    EXPECT_EQ(data[i], data[0]) << i;
  }
}

}  // namespace
}  // namespace framework::core::vfs
