/*
 * Checks the codings by decoding their output, both with the gzip and brotli command-line tools
 * and with the library's own decoders, and comparing it with the source text. Further tests pin
 * error texts, the mapping from level to pool index, the reuse of pooled writers, the moment a
 * stackless writer sends its data and the compressibility answer. The codec pools are shared by
 * the whole process, so a test can meet writers that an earlier one released, and its expectations
 * have to allow for that.
 */
#include "framework/lib/briskhttp/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/io_test_support.h"

namespace framework::lib::briskhttp {
namespace {

using testing::StringWriter;

// Text that compresses, with some noise so every level has work to do.
std::string SampleText(size_t n) {
  // The fixed seed and the plain modulo, instead of a library distribution, give the same text on
  // every run and platform.
  std::mt19937 rng(7);
  std::string s;
  static constexpr std::string_view kWords[] = {"index ", "shard ", "replica ", "bulk ", "search ", "\n"};
  while (s.size() < n) {
    s += kWords[rng() % 6];
    if (rng() % 5 == 0) s.push_back(static_cast<char>('a' + rng() % 26));
  }
  // The last word may overshoot, so the text is cut to exactly n bytes; for n = 0 the loop never
  // runs.
  s.resize(n);
  return s;
}

// The process id keeps test runs that go on at the same time from overwriting each other's files.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/briskhttp_" + std::to_string(::getpid()) + "_" + name;
}

// ASSERT_NE needs a function that returns void, and a failure leaves only this helper: the calling
// test goes on.
void WriteFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Runs a shell command; gives its exit status and standard output.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  // -1 marks a command that could not be started, which the tests' comparison with 0 then reports.
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose waits for the command, which could otherwise block
  // on a full pipe and never exit. The status is 0 only when the command exited with 0.
  return {::pclose(p), out};
}

// Outside tools act as the judge here, because an encoder and a decoder that shared a mistake
// would still pass a round trip. Both tools must be on the path.
TEST(Compress, CommandLineToolsAcceptEveryLevel) {
  const std::string text = SampleText(50000);
  const std::string path = TempPath("tools");
  for (int level = -2; level <= 9; ++level) {
    std::string gz;
    AppendGzipBytesLevel(gz, text, level);
    WriteFile(path + ".gz", gz);
    auto [rc, out] = RunCommand("gzip -dc " + path + ".gz");
    EXPECT_EQ(rc, 0) << "gzip level " << level;
    EXPECT_EQ(out, text) << "gzip level " << level;
    // Besides the comparison of the text, the tool's own integrity test has to accept the file.
    EXPECT_EQ(RunCommand("gzip -t " + path + ".gz").first, 0) << "gzip -t level " << level;
  }
  // The Brotli range differs from the gzip one: it starts at 0 and goes up to 11.
  for (int level = 0; level <= 11; ++level) {
    std::string br;
    AppendBrotliBytesLevel(br, text, level);
    WriteFile(path + ".br", br);
    auto [rc, out] = RunCommand("brotli -dc " + path + ".br");
    EXPECT_EQ(rc, 0) << "brotli level " << level;
    EXPECT_EQ(out, text) << "brotli level " << level;
  }
  std::remove((path + ".gz").c_str());
  std::remove((path + ".br").c_str());
}

TEST(Compress, RoundTrips) {
  struct {
    const char* name;
    size_t size;
  } rows[] = {{"empty", 0}, {"one byte", 1}, {"small", 150}, {"large", 300000}};
  for (const auto& row : rows) {
    const std::string text = SampleText(row.size);
    std::string gz, zl, br;
    AppendGzipBytesLevel(gz, text, 1);
    AppendDeflateBytesLevel(zl, text, 9);
    AppendBrotliBytesLevel(br, text, 4);
    // Even empty input must give a stream, since a gzip header and trailer are written without any
    // data.
    EXPECT_FALSE(gz.empty()) << row.name;
    std::string out;
    EXPECT_FALSE(AppendGunzipBytes(out, gz)) << row.name;
    EXPECT_EQ(out, text) << row.name;
    // Decoding appends, so without this the next result would stand behind the previous one.
    out.clear();
    EXPECT_FALSE(AppendInflateBytes(out, zl)) << row.name;
    EXPECT_EQ(out, text) << row.name;
    out.clear();
    EXPECT_FALSE(AppendUnbrotliBytes(out, br)) << row.name;
    EXPECT_EQ(out, text) << row.name;
  }
}

TEST(Compress, AppendKeepsWhatTheBufferHeld) {
  std::string dst = "prefix";
  AppendGzipBytesLevel(dst, "payload", 6);
  ASSERT_TRUE(dst.starts_with("prefix"));
  std::string out = "x";
  // Skips the 6 bytes of "prefix", where the gzip stream starts. The "x" already in `out` shows
  // that decoding appends as well.
  EXPECT_FALSE(AppendGunzipBytes(out, std::string_view(dst).substr(6)));
  EXPECT_EQ(out, "xpayload");
}

TEST(Compress, IntoAnyWriterGivesACompleteStream) {
  const std::string text = SampleText(70000);
  struct {
    const char* name;
    // Function pointers let the three codings share one check, each encoder paired with its own
    // decoder.
    IOResult (*write)(Writer&, std::string_view, int);
    lang::error (*decode)(std::string&, std::string_view);
  } rows[] = {{"gzip", WriteGzipLevel, AppendGunzipBytes},
              {"deflate", WriteDeflateLevel, AppendInflateBytes},
              {"brotli", WriteBrotliLevel, AppendUnbrotliBytes}};
  for (const auto& row : rows) {
    StringWriter w;
    IOResult r = row.write(w, text, 5);
    ASSERT_FALSE(r.err) << row.name;
    // The count must be the 70000 bytes of input, not the smaller number that reached the writer.
    EXPECT_EQ(r.n, text.size()) << row.name;
    std::string out;
    EXPECT_FALSE(row.decode(out, w.out)) << row.name;
    EXPECT_EQ(out, text) << row.name;
  }
}

TEST(Compress, DecodingErrors) {
  std::string gz;
  AppendGzipBytesLevel(gz, SampleText(5000), 6);
  std::string damaged = gz;
  // Flips bits in two neighbouring bytes in the middle, well behind the header. Where the decoder
  // notices depends on the data, so below only the presence of an error is checked, not its text.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  struct {
    const char* name;
    std::string input;
    std::string want;
    bool written;  // whether the destination may hold decoded bytes
  } rows[] = {
      {"no gzip stream", "plain text, not gzip", "gzip: invalid header", false},
      {"empty", "", "EOF", false},
      {"truncated", gz.substr(0, gz.size() - 10), "unexpected EOF", true},
  };
  // The "EOF" of the empty row means that no stream began, while "unexpected EOF" means that one
  // broke off. Cutting 10 bytes takes away the 8-byte gzip trailer and the last 2 bytes of
  // compressed data.
  for (const auto& row : rows) {
    StringWriter w;
    IOResult r = WriteGunzip(w, row.input);
    ASSERT_TRUE(r.err) << row.name;
    EXPECT_EQ(r.err.Error(), row.want) << row.name;
    // Rows that set `written` are not checked for output, as the amount decoded before the break
    // is not fixed.
    if (!row.written) {
      EXPECT_EQ(r.n, 0u) << row.name;
      EXPECT_TRUE(w.out.empty()) << row.name;
    }
  }
  std::string out;
  EXPECT_TRUE(AppendGunzipBytes(out, damaged)) << "a damaged stream is an error";
  out.clear();
  EXPECT_EQ(AppendInflateBytes(out, "garbage").Error(), "zlib: invalid header");
  EXPECT_TRUE(AppendUnbrotliBytes(out, "\xff\xff\xff garbage"));
}

// The gzip format allows several members in a row. Appending twice to one buffer makes such a
// stream, here with a different level for each member, and decoding must not stop after the first.
TEST(Compress, ConcatenatedGzipMembersReadAsOne) {
  std::string gz;
  AppendGzipBytesLevel(gz, "first ", 1);
  AppendGzipBytesLevel(gz, "second", 9);
  std::string out;
  EXPECT_FALSE(AppendGunzipBytes(out, gz));
  EXPECT_EQ(out, "first second");
}

// The rows cover both edges of each range: -2 and -1 are valid only for gzip, 10 and 11 only for
// Brotli, while -3 and 12 fall back to the default index in both.
TEST(Compress, LevelNormalisation) {
  struct {
    int level;
    int gzipIndex;
    int brotliIndex;
  } rows[] = {{-3, 8, 4}, {-2, 0, 4}, {-1, 1, 4}, {0, 2, 0}, {1, 3, 1}, {6, 8, 6},
              {9, 11, 9}, {10, 8, 10}, {11, 8, 11}, {12, 8, 4}};
  for (const auto& row : rows) {
    EXPECT_EQ(normalizeCompressLevel(row.level), row.gzipIndex) << row.level;
    EXPECT_EQ(normalizeBrotliCompressLevel(row.level), row.brotliIndex) << row.level;
  }
}

TEST(Compress, UnknownGzipLevelIsServedByPoolOfLevelSixElseThePanic) {
  std::string sink;
  byteSliceWriter w(&sink);
  // Puts at least one level-6 writer into the pool, so the test does not depend on what ran before
  // it.
  releaseRealGzipWriter(acquireRealGzipWriter(&w, 6), 6);
  // Take level-10 writers until the pool of level 6 is empty: the next one
  // must be made, and the codec refuses the level.
  std::vector<compressWriterPtr> held;
  std::string panicText;
  // Earlier tests may have left several idle writers, so the number of rounds is open; the bound
  // only keeps the loop from running on if the panic never comes.
  for (int i = 0; i < 10000 && panicText.empty(); ++i) {
    try {
      held.push_back(acquireRealGzipWriter(&w, 10));
    } catch (const lang::Panic& p) {
      panicText = p.Text();
    }
  }
  EXPECT_GE(held.size(), 1u) << "a pooled level-6 writer serves level 10";
  EXPECT_NE(panicText.find("gzip.NewWriterLevel(10)"), std::string::npos) << panicText;
  EXPECT_NE(panicText.find("invalid compression level: 10"), std::string::npos) << panicText;
  // A level-6 writer handed out for level 10 still writes a valid stream.
  sink.clear();
  // Reset starts a new stream on the emptied sink, whatever state the writer was in.
  held.front()->Reset(&w);
  held.front()->Write("abc");
  held.front()->Close();
  std::string out;
  EXPECT_FALSE(AppendGunzipBytes(out, sink));
  EXPECT_EQ(out, "abc");
  // Level 10 has the same pool index as level 6, namely 8, so the writers return to the pool they
  // came from.
  for (auto& zw : held) releaseRealGzipWriter(std::move(zw), 10);
  // Brotli takes any level.
  sink.clear();
  releaseRealBrotliWriter(acquireRealBrotliWriter(&w, 12), 12);
  releaseRealBrotliWriter(acquireRealBrotliWriter(&w, -1), -1);
}

TEST(Compress, StacklessWriterSendsOnFlushAndClose) {
  StringWriter dst;
  compressWriterPtr zw = acquireStacklessGzipWriter(&dst, 6);
  ASSERT_FALSE(zw->Write("a few bytes").err);
  // At most the 10-byte gzip header has gone out: the data is held back.
  EXPECT_LE(dst.out.size(), 10u) << "the compressor holds small writes back";
  // Taken before the flush, so that the growth seen afterwards can come only from Flush.
  const size_t beforeFlush = dst.out.size();
  ASSERT_FALSE(zw->Flush());
  EXPECT_GT(dst.out.size(), beforeFlush);
  const int writesAfterFlush = dst.writes;
  ASSERT_FALSE(zw->Write(" and more").err);
  releaseStacklessGzipWriter(std::move(zw), 6);
  // The release has to cause a further write, as closing sends " and more" and the end of the
  // stream.
  EXPECT_GT(dst.writes, writesAfterFlush);
  std::string out;
  EXPECT_FALSE(AppendGunzipBytes(out, dst.out));
  EXPECT_EQ(out, "a few bytes and more");

  // Taken again, it starts a fresh stream on its new destination.
  StringWriter second;
  // The writer released above may now come back from the pool; nothing of its first stream may
  // show up in the second.
  zw = acquireStacklessGzipWriter(&second, 6);
  zw->Write("again");
  releaseStacklessGzipWriter(std::move(zw), 6);
  out.clear();
  EXPECT_FALSE(AppendGunzipBytes(out, second.out));
  EXPECT_EQ(out, "again");
}

TEST(Compress, IsFileCompressible) {
  struct {
    const char* name;
    std::string content;
    // At a ratio of 0.8 the limit for 4096 bytes is 3276.8: zeros shrink far below it, while
    // random bytes hardly shrink at all. For the empty file the limit is 0, which no gzip stream
    // gets under.
    bool want;
  } rows[] = {
      {"empty", "", false},
      {"zeros", std::string(4096, '\0'), true},
      {"random", [] {
         std::mt19937 rng(1);
         std::string s(4096, '\0');
         for (char& c : s) c = static_cast<char>(rng());
         return s;
       }(),
       false},
  };
  const std::string path = TempPath("compressible");
  for (const auto& row : rows) {
    WriteFile(path, row.content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isFileCompressible(fd, 0.8), row.want) << row.name;
    // A seek by 0 from the current position only reports the offset, which must be back at the
    // start so that the caller can read the whole file.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << row.name;
    ::close(fd);
  }
  std::remove(path.c_str());
}

TEST(Compress, ReadersOverAStreamingSource) {
  const std::string text = SampleText(100000);
  std::string gz;
  AppendGzipBytesLevel(gz, text, 3);
  // A source that gives a few bytes at a time.
  class Trickle : public Reader {
   public:
    explicit Trickle(std::string_view b) : b_(b) {}
    IOResult Read(std::span<char> p) override {
      // The end is reported by a read of its own with no bytes, never together with the last data.
      if (b_.empty()) return {0, ErrEOF()};
      // With at most 7 bytes a read, even the 10-byte gzip header takes more than one, so the
      // decoder has to carry on across short reads.
      const size_t n = std::min({p.size(), b_.size(), size_t{7}});
      std::copy_n(b_.data(), n, p.data());
      b_.remove_prefix(n);
      return {n, nullptr};
    }

   private:
    std::string_view b_;
  } src(gz);
  // The header is already read from the source in this call, so a bad one would show up here and
  // not in the copy.
  auto r = acquireGzipReader(&src);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  std::string out;
  byteSliceWriter w(&out);
  IOResult res = copyZeroAlloc(w, **r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(out, text);
  releaseGzipReader(std::move(*r));
}

}  // namespace
}  // namespace framework::lib::briskhttp
