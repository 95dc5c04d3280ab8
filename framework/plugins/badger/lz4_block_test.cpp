/*
 * Damages a packed value in several ways, checks the exact error for each, then checks that the
 * undamaged form still decodes.
 */
#include "framework/plugins/badger/lz4_block.h"

#include <gtest/gtest.h>

namespace framework::plugins::badger {
namespace {

TEST(LZ4Block, DamagedFormsAreRefused) {
  const std::string good = EncodeLZ4Block("hello hello hello").value();
  // Loses the tail of the block but keeps the header, so the length check passes and the decoder
  // itself has to fail.
  const std::string truncated = good.substr(0, good.size() - 3);
  std::string shorter = good;
  // The low length byte goes from 17 to 16, so the block holds one byte more than the buffer
  // allows.
  shorter[0] = static_cast<char>(shorter[0] - 1);
  struct Case {
    const char* name;
    std::string packed;
    std::string error;
  } cases[] = {
      {"no header", std::string("\x01\x00", 2), "lz4 block: 2 bytes hold no length header"},
      // 4 GiB claimed for a 1-byte block: refused before anything is reserved.
      {"impossible length", std::string("\xff\xff\xff\x7f\x00", 5), "lz4 block: length 2147483647 does not fit a block of 1 bytes"},
      {"truncated block", truncated, "lz4 block: corrupt data"},
      {"length that disagrees with the block", shorter, "lz4 block: corrupt data"},
  };
  for (const Case& c : cases) {
    lang::Result<std::string> out = DecodeLZ4Block(c.packed);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Error(), c.error) << c.name;
  }
  EXPECT_EQ(DecodeLZ4Block(good).value_or(""), "hello hello hello");
}

}  // namespace
}  // namespace framework::plugins::badger
