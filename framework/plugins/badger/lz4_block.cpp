/*
 * Packs a value into a length header and one LZ4 block, and unpacks it again. The header is what
 * lets decoding allocate the exact output size up front and then check the decoded count against
 * it.
 */
#include "framework/plugins/badger/lz4_block.h"

#include <lz4.h>

#include <cstdint>

#include "framework/core/lang/format.h"

namespace framework::plugins::badger {

namespace {
constexpr size_t kHeaderSize = 4;
// The most one LZ4 block can expand: 255 output bytes per input byte.
constexpr uint64_t kMaxExpansion = 255;
}  // namespace

lang::Result<std::string> EncodeLZ4Block(std::string_view value) {
  if (value.size() >= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return lang::Fail(lang::Errorf("lz4 block: input of %d bytes is too large", value.size()));
  }
  // The size check above keeps this cast, and the compress bound derived from it, within int,
  // which is what LZ4 takes.
  const int input = static_cast<int>(value.size());
  std::string out(kHeaderSize + static_cast<size_t>(LZ4_compressBound(input)), '\0');
  const uint32_t length = static_cast<uint32_t>(value.size());
  // Lowest byte first, whatever the machine's own order: a length of 300 (0x012C) is stored as 2C
  // 01 00 00.
  for (size_t i = 0; i < kHeaderSize; i++) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  const int n = LZ4_compress_default(value.data(), out.data() + kHeaderSize, input,
                                     static_cast<int>(out.size() - kHeaderSize));
  if (n <= 0) return lang::Fail(lang::NewError("lz4 block: compression failed"));
  out.resize(kHeaderSize + static_cast<size_t>(n));
  return out;
}

lang::Result<std::string> DecodeLZ4Block(std::string_view packed) {
  if (packed.size() < kHeaderSize) {
    return lang::Fail(lang::Errorf("lz4 block: %d bytes hold no length header", packed.size()));
  }
  uint32_t length = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (size_t i = 0; i < kHeaderSize; i++) length |= static_cast<uint32_t>(static_cast<unsigned char>(packed[i])) << (8 * i);
  const std::string_view block = packed.substr(kHeaderSize);
  // A corrupt header must not make us reserve gigabytes.
  if (length >= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) || length > block.size() * kMaxExpansion) {
    return lang::Fail(lang::Errorf("lz4 block: length %d does not fit a block of %d bytes", length, block.size()));
  }
  std::string out(length, '\0');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(length));
  // A negative count means a malformed block or one that overruns the buffer; a smaller count
  // means the header claimed too much.
  if (n < 0 || static_cast<uint32_t>(n) != length) return lang::Fail(lang::NewError("lz4 block: corrupt data"));
  return out;
}

}  // namespace framework::plugins::badger
