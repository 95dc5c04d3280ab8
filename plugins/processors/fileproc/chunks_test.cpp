/*
 * Compares the chunks cut from small page lists with the expected page ranges and texts, including
 * empty pages, invalid UTF-8 and sizes below 1.
 */
#include "plugins/processors/fileproc/chunks.h"

#include <gtest/gtest.h>

namespace plugins::processors::fileproc {
namespace {

struct WantChunk {
  int64_t start, end;
  std::string text;
};

TEST(SplitPagesToChunksTest, RangesFollowThePages) {
  const std::string a600(600, 'a'), b700(700, 'b');
  // In the first case "abc" from page 1 and "de" from page 3 fill five places, which leaves "fg"
  // on page 3. The two long pages give 600 + 400 code points, then the remaining 300. The
  // truncated sequence has two bytes and so gives two replacement characters, not one.
  struct {
    std::string name;
    std::vector<std::string> pages;
    int64_t size;
    std::vector<WantChunk> want;
  } cases[] = {
      {"empty page in the middle", {"abc", "", "defg"}, 5, {{1, 3, "abcde"}, {3, 3, "fg"}}},
      {"trailing empty pages end the last chunk", {"abc", "", ""}, 10, {{1, 3, "abc"}}},
      {"two long pages", {a600, b700}, 1000, {{1, 2, a600 + std::string(400, 'b')}, {2, 2, std::string(300, 'b')}}},
      {"exact fit ends on its page", {"abcde", "fghij"}, 5, {{1, 1, "abcde"}, {2, 2, "fghij"}}},
      {"empty pages never start a chunk", {"", "", "ab"}, 1, {{3, 3, "a"}, {3, 3, "b"}}},
      {"code points, not bytes", {"h\u00e9llo", "\u4e16\u754c"}, 3, {{1, 1, "h\u00e9l"}, {1, 2, "lo\u4e16"}, {2, 2, "\u754c"}}},
      {"an invalid byte is one replacement character", {"a\xff" "b"}, 2, {{1, 1, "a\xef\xbf\xbd"}, {1, 1, "b"}}},
      {"a truncated sequence counts byte by byte", {"\xe4\xb8"}, 5, {{1, 1, "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"no pages", {}, 5, {}},
      {"only empty pages", {"", ""}, 5, {}},
      {"size zero", {"abc"}, 0, {}},
      {"negative size", {"abc"}, -3, {}},
  };
  for (const auto& c : cases) {
    std::vector<core::DocumentChunk> got = SplitPagesToChunks(c.pages, c.size);
    // Stops the test on a mismatch, because the loop below indexes the expected chunks by the
    // positions of the actual ones.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Range.Start, c.want[i].start) << c.name << " chunk " << i;
      EXPECT_EQ(got[i].Range.End, c.want[i].end) << c.name << " chunk " << i;
      EXPECT_EQ(got[i].Text, c.want[i].text) << c.name << " chunk " << i;
    }
  }
}

}  // namespace
}  // namespace plugins::processors::fileproc
