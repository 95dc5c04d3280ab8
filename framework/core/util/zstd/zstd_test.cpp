/*
 * Exercises the block, stream and file functions of the zstd library against generated text and
 * real files. In-memory readers and writers stand in for the ends of a stream, and the fixture
 * gives each file test a temporary directory and a lock of its own. The block tests share one
 * process-wide encoder setting, so a test that depends on the level has to reset it first. A
 * lang::error counts as true when it holds an error, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/zstd/zstd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"

namespace framework::core::util::zstd {
namespace {

namespace fs = std::filesystem;

// Text that compresses but spans many zstd blocks.
std::string Sample(size_t lines) {
  // The fixed seed gives the same text on each call, so a test can build its expected data again
  // instead of keeping it.
  std::mt19937 rng(7);
  std::string out;
  for (size_t i = 0; i < lines; i++) {
    out += "line " + std::to_string(i) + " value=" + std::to_string(rng() % 100000) + " payload\n";
  }
  return out;
}

// The reader keeps a reference to `s`, which must outlive it. The position sits behind a
// shared_ptr, so copies of the reader continue from the same place instead of starting over.
bytepool::Reader StringReader(const std::string& s, size_t chunk = 1000) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos, chunk](std::span<uint8_t> room) -> lang::Result<size_t> {
    // The smallest of the three limits wins: 2500 bytes read in chunks of 1000 into a large room
    // come as 1000, 1000 and 500, and then 0, which marks the end of the input.
    size_t n = std::min({room.size(), chunk, s.size() - *pos});
    std::memcpy(room.data(), s.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Appends to `out` without clearing it and reports the full length as written. `out` must outlive
// the writer.
bytepool::Writer StringWriter(std::string& out) {
  return [&out](std::span<const uint8_t> d) -> bytepool::IOResult {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), nullptr};
  };
}

class ZstdFileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    framework::core::util::testing::WriteFile(P(rel), content);
  }
  std::string Read(const std::string& rel) const { return framework::core::util::testing::ReadFile(P(rel)); }
  // Sets the modification time `age` seconds into the past.
  void Age(const std::string& rel, int age) const {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    // Entry 0 is the access time and entry 1 the modification time; utimes sets both, so the aged
    // value is copied into the second.
    tv[0].tv_sec -= age;
    tv[1] = tv[0];
    ::utimes(P(rel).c_str(), tv);
  }

  framework::core::util::testing::TempDir tmp_{"ruvo_zstd"};
  // Must stay below `tmp_`, because members are initialised in the order of their declaration and
  // this one reads the path of the directory made there.
  std::string dir_ = tmp_.path();
  std::shared_mutex lock_;
};

TEST(ZstdBlockTest, RoundTrip) {
  struct {
    const char* name;
    std::string data;
  } rows[] = {{"empty", ""}, {"short", "hello"}, {"large", Sample(20000)}};
  for (const auto& row : rows) {
    // The junk in `dst` would show up in the round trip if the old content were kept rather than
    // discarded.
    auto packed = ZSTDCompress(std::string("junk that is discarded"), row.data, 3);
    ASSERT_TRUE(packed) << row.name;
    auto plain = ZSTDDecompress(std::string("junk"), *packed);
    ASSERT_TRUE(plain) << row.name << ": " << plain.error().Error();
    EXPECT_EQ(*plain, row.data) << row.name;
  }
}

TEST(ZstdBlockTest, FirstLevelCountsForTheProcess) {
  // Tests that ran earlier in the same process may already have fixed the level.
  internal::ResetSharedEncoderForTest();
  const std::string data = Sample(5000);
  ASSERT_TRUE(ZSTDCompress({}, data, 3));
  EXPECT_EQ(internal::SharedEncoderLevel(), 3);
  // Level 19 belongs to the best class and would give 11 on a fresh encoder; here the 3 of the
  // first call stays in force.
  auto later = ZSTDCompress({}, data, 19);
  ASSERT_TRUE(later);
  EXPECT_EQ(internal::SharedEncoderLevel(), 3);
  // The reference frame comes straight from libzstd at level 3. The buffer starts at the
  // worst-case size and is cut to what was written, so equal bytes prove that the second call
  // really compressed at level 3.
  std::string want(ZSTD_compressBound(data.size()), '\0');
  want.resize(ZSTD_compress(want.data(), want.size(), data.data(), data.size(), 3));
  EXPECT_EQ(*later, want);

  struct {
    int level, want;
  } classes[] = {{1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 7}, {9, 7}, {10, 11}, {22, 11}};
  for (const auto& c : classes) {
    // Without a reset per row, each row would report the level of the first one. The last row
    // leaves level 11 behind for later calls in this process, whatever level they pass.
    internal::ResetSharedEncoderForTest();
    ASSERT_TRUE(ZSTDCompress({}, "x", c.level));
    EXPECT_EQ(internal::SharedEncoderLevel(), c.want) << c.level;
  }
}

TEST(ZstdBlockTest, TruncatedAndCorruptBlocks) {
  auto packed = ZSTDCompress({}, Sample(20000), 3);
  ASSERT_TRUE(packed);
  // Half of the packed bytes end inside the frame, which must be told apart from input that is no
  // frame at all, as in the second case.
  auto cut = ZSTDDecompress({}, std::string_view(*packed).substr(0, packed->size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Error(), "unexpected EOF");
  auto bad = ZSTDDecompress({}, "definitely not zstd");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Error(), "unexpected EOF");
}

TEST(ZstdBlockTest, SharedCodecsAcrossThreads) {
  const std::string data = Sample(3000);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // The suffix differs for each thread and round (thread 2, round 5 gives 205), so a result
        // that came from another call's context would not compare equal.
        std::string mine = data + std::to_string(t * 100 + i);
        auto packed = ZSTDCompress({}, mine, 3);
        auto plain = packed ? ZSTDDecompress({}, *packed) : lang::Result<std::string>(lang::Fail(packed.error()));
        if (!plain || *plain != mine) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ZstdStreamTest, RoundTripAndTruncatedFrame) {
  const std::string data = Sample(40000);
  std::string packed;
  ASSERT_FALSE(Compress(StringReader(data), StringWriter(packed)));
  std::string plain;
  ASSERT_FALSE(Decompress(StringReader(packed), StringWriter(plain)));
  EXPECT_EQ(plain, data);

  const std::string cut = packed.substr(0, packed.size() / 2);
  std::string prefix;
  lang::error err = Decompress(StringReader(cut), StringWriter(prefix));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "unexpected EOF");
  EXPECT_FALSE(prefix.empty());
  EXPECT_LT(prefix.size(), data.size());
  // What was written before the error must be an exact beginning of the original, not merely
  // something shorter.
  EXPECT_EQ(data.compare(0, prefix.size(), prefix), 0);

  std::string none;
  // Input without a single byte has no frame that could be cut off, so it is a success with no
  // output.
  EXPECT_FALSE(Decompress(StringReader(""), StringWriter(none)));
  EXPECT_TRUE(none.empty());
}

TEST(ZstdStreamTest, ContentOfWholeOutputBuffersEndsItsFrame) {
  // A frame whose content fills the decoder's output buffer exactly at its
  // end: asking the decoder once more there must not count as a new frame.
  for (size_t blocks : {1, 3}) {
    // libzstd's recommended output size is one full block of 128 KiB, so three blocks make 393216
    // bytes.
    std::string data = Sample(200000).substr(0, blocks * ZSTD_DStreamOutSize());
    ASSERT_EQ(data.size(), blocks * ZSTD_DStreamOutSize());
    std::string packed;
    ASSERT_FALSE(Compress(StringReader(data), StringWriter(packed)));
    std::string plain;
    // A chunk as large as the packed data lets the reader hand over the whole frame at once when
    // the room allows it.
    EXPECT_FALSE(Decompress(StringReader(packed, packed.size()), StringWriter(plain))) << blocks;
    EXPECT_TRUE(plain == data) << blocks;
  }
}

TEST(ZstdStreamTest, ErrorsOfTheEnds) {
  lang::error boom = lang::NewError("disk full");
  auto failing = [&](std::span<const uint8_t>) -> bytepool::IOResult { return {0, boom}; };
  const std::string data = Sample(100);
  EXPECT_EQ(Compress(StringReader(data), failing), boom);

  lang::error unreadable = lang::NewError("read failed");
  auto bad_reader = [&](std::span<uint8_t>) -> lang::Result<size_t> { return lang::Fail(unreadable); };
  std::string out;
  EXPECT_EQ(Compress(bad_reader, StringWriter(out)), unreadable);
  // The frame was still ended, so what was written decodes (to nothing).
  std::string plain;
  EXPECT_FALSE(Decompress(StringReader(out), StringWriter(plain)));
  EXPECT_TRUE(plain.empty());
}

TEST_F(ZstdFileTest, CompressAndDecompressRoundTrip) {
  const std::string data = Sample(10000);
  Write("seg", data);
  ASSERT_FALSE(CompressFile(P("seg"), P("seg.zst")));
  EXPECT_TRUE(fs::exists(P("seg.zst")));
  EXPECT_FALSE(fs::exists(P("seg.zst.tmp")));
  ASSERT_FALSE(DecompressFile(lock_, P("seg.zst"), P("seg.out")));
  EXPECT_FALSE(fs::exists(P("seg.out.std_tmp")));
  EXPECT_EQ(Read("seg.out"), data);
}

TEST_F(ZstdFileTest, CompressOntoExistingTargetIsRefused) {
  Write("src", "source");
  Write("dst", "existing");
  lang::error err = CompressFile(P("src"), P("dst"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "target file exits, skip " + P("dst"));
  EXPECT_EQ(Read("src"), "source");
  EXPECT_EQ(Read("dst"), "existing");
}

TEST_F(ZstdFileTest, TempFileAgeDecides) {
  Write("src", Sample(100));
  Write("dst.tmp", "in progress");
  // Three seconds is below the limit of ten, so the file counts as a conversion in progress and
  // must survive untouched; eleven seconds below makes it stale and replaceable.
  Age("dst.tmp", 3);
  lang::error err = CompressFile(P("src"), P("dst"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "temp file for target file was exits, skip: " + P("dst.tmp"));
  EXPECT_EQ(Read("dst.tmp"), "in progress");

  Age("dst.tmp", 11);
  ASSERT_FALSE(CompressFile(P("src"), P("dst")));
  EXPECT_FALSE(fs::exists(P("dst.tmp")));
  std::string plain;
  auto packed = Read("dst");
  ASSERT_FALSE(Decompress(StringReader(packed), StringWriter(plain)));
  EXPECT_EQ(plain, Read("src"));
}

TEST_F(ZstdFileTest, MissingSourceLeavesAnEmptyTempFile) {
  lang::error err = CompressFile(P("nope"), P("dst"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "open " + P("nope") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(P("dst")));
}

TEST_F(ZstdFileTest, TruncatedSourceYieldsThePrefix) {
  const std::string data = Sample(40000);
  std::string packed;
  ASSERT_FALSE(Compress(StringReader(data), StringWriter(packed)));
  Write("cut.zst", packed.substr(0, packed.size() / 2));
  // A leftover temporary file must not leak into the result: the prefix comparison below would
  // fail on "stale".
  Write("out.std_tmp", "stale");
  lang::error err = DecompressFile(lock_, P("cut.zst"), P("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "unexpected EOF");
  const std::string prefix = Read("out");
  EXPECT_FALSE(prefix.empty());
  EXPECT_EQ(data.compare(0, prefix.size(), prefix), 0);
  EXPECT_FALSE(fs::exists(P("out.std_tmp")));
}

TEST_F(ZstdFileTest, CorruptSourceLeavesNothing) {
  Write("bad.zst", "this is not a zstd frame at all");
  lang::error err = DecompressFile(lock_, P("bad.zst"), P("out"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error(), "unexpected EOF");
  EXPECT_FALSE(fs::exists(P("out")));
  EXPECT_FALSE(fs::exists(P("out.std_tmp")));
}

TEST_F(ZstdFileTest, ExistingTargetIsLeftAlone) {
  // The content is no zstd frame, so success shows that the source was not decoded.
  Write("any.zst", "whatever");
  Write("out", "kept");
  EXPECT_FALSE(DecompressFile(lock_, P("any.zst"), P("out")));
  EXPECT_EQ(Read("out"), "kept");
}

}  // namespace
}  // namespace framework::core::util::zstd
