/*
 * Compresses bytes into one zstd frame, encodes it as Base64 and breaks the result into lines.
 */
#include "framework/core/vfs/table_text.h"

#include <zstd.h>

#include <stdexcept>

#include "framework/core/lang/base64.h"

namespace framework::core::vfs {

std::string EncodeTableText(std::string_view bytes, int level) {
  // Sized for the worst case, so the compressor cannot run out of room; cut to the real length
  // below.
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  std::string b64;
  lang::AppendBase64(b64, frame);
  std::string text = "\n";
  // One line feed in front and one per line: 200 characters need 1 + 200 + 3 = 204, just what is
  // reserved.
  text.reserve(b64.size() + b64.size() / 80 + 2);
  for (size_t at = 0; at < b64.size(); at += 80) {
    text.append(b64, at, 80);
    text.push_back('\n');
  }
  return text;
}

}  // namespace framework::core::vfs
