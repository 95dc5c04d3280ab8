/*
 * Checks that cutting and splitting text by a byte limit leaves characters whole and loses
 * nothing. Table cases place two-, three- and four-byte characters across, before and exactly at
 * the limit, and add stray bytes that belong to no character. The pieces are also sent through the
 * JSON encoder and parser, since a reply carries them as chunk lines.
 */
#include "modules/assistant/common/text_cut.h"

#include <gtest/gtest.h>

#include <string>

#include "core/chat.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/utf8.h"

namespace modules::assistant::common {
namespace {

namespace lang = framework::core::lang;

// Strips one valid character at a time; a width of 0 marks bytes that start none. Empty text
// counts as valid.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const size_t w = lang::ValidRuneWidth(s);
    if (w == 0) return false;
    s.remove_prefix(w);
  }
  return true;
}

TEST(CutUTF8, BacksOffToACharacterBoundary) {
  const std::string e = "\xC3\xA9";      // é
  const std::string zh = "\xE4\xB8\xAD";  // 中
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    // With 999 bytes and 中 cut at 1000, byte 1000 continues the character that starts at 999, and
    // 999 + 3 passes the limit, so 999 bytes remain. In the last case é starts at 1 and ends at 3,
    // exactly the limit, so it stays although a stray continuation byte follows.
    size_t want;
  } cases[] = {
      {"49 ASCII bytes and é, cut at 50", std::string(49, 'a') + e, 50, 49},
      {"999 bytes and 中, cut at 1000", std::string(999, 'b') + zh, 1000, 999},
      {"998 bytes and 中, cut at 1000", std::string(998, 'b') + zh, 1000, 998},
      {"whole character fits exactly", std::string(47, 'a') + zh, 50, 50},
      {"four-byte character across the limit", "ab" + emoji, 4, 2},
      {"shorter than the limit", "abc" + e, 50, 5},
      {"limit zero", zh, 0, 0},
      {"limit on a boundary", "abcdef", 3, 3},
      {"stray continuation bytes are cut at the limit", std::string(8, '\x80'), 5, 5},
      {"a lead byte before a stray continuation stays", "a" + e + "\x80\x80", 3, 3},
  };
  for (const Case& c : cases) {
    std::string_view got = CutUTF8(c.text, c.limit);
    EXPECT_EQ(got.size(), c.want) << c.name;
    EXPECT_LE(got.size(), c.limit) << c.name;
    EXPECT_EQ(got, std::string_view(c.text).substr(0, c.want)) << c.name;
  }
}

// 400 times 中 is 1200 bytes and splits at 512 into 510, 510 and 180 bytes. At size 2, 中a中 gives
// pieces of 3, 1 and 3 bytes.
TEST(SplitUTF8, PiecesRejoinAndStayValid) {
  const std::string zh = "\xE4\xB8\xAD";
  struct Case {
    const char* name;
    std::string text;
    size_t size;
  } cases[] = {
      {"中 across the 512-byte boundary", std::string(511, 'x') + zh + std::string(600, 'y'), 512},
      {"中 after the boundary", std::string(512, 'x') + zh, 512},
      {"only 中", [&] { std::string s; for (int i = 0; i < 400; i++) s += zh; return s; }(), 512},
      {"piece smaller than a character", zh + "a" + zh, 2},
      {"size zero", "abc", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> pieces = SplitUTF8(c.text, c.size);
    std::string joined;
    for (std::string_view p : pieces) {
      EXPECT_FALSE(p.empty()) << c.name;
      EXPECT_TRUE(ValidUTF8(p)) << c.name;
      // A UTF-8 character has at most four bytes, so from size 4 on no piece may exceed the limit.
      // Below that, a wide character goes out whole and may be longer.
      if (c.size >= 4) {
        EXPECT_LE(p.size(), c.size) << c.name;
      }
      joined.append(p);
      // Each piece goes out as one chunk line that must parse.
      core::MessageChunk chunk;
      chunk.ChunkType = "fetch_source";
      chunk.Chunk = std::string(p);
      auto line = lang::json::Encode(chunk);
      ASSERT_TRUE(line.has_value()) << c.name;
      auto parsed = lang::json::Parse(*line);
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << *line;
      EXPECT_EQ(parsed->Find("message_chunk")->AsString(), p) << c.name;
    }
    EXPECT_EQ(joined, c.text) << c.name;
  }
  EXPECT_TRUE(SplitUTF8("", 512).empty());
}

// The four bytes fit the limit, so the two invalid ones survive the cut. The encoder turns each
// into the replacement character U+FFFD, written as EF BF BD.
TEST(CutUTF8, InvalidTextStillEncodesAsJSON) {
  core::MessageChunk chunk;
  chunk.Chunk = std::string(CutUTF8("ok\xFF\xFE", 4));
  auto line = lang::json::Encode(chunk);
  ASSERT_TRUE(line.has_value());
  auto parsed = lang::json::Parse(*line);
  ASSERT_TRUE(parsed.has_value()) << *line;
  EXPECT_EQ(parsed->Find("message_chunk")->AsString(), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace modules::assistant::common
