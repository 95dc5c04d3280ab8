// File: table_text.h
// The text form of a file in an embedded file table: its bytes compressed
// as one zstd frame and written in standard Base64 with padding, as a line
// feed followed by lines of 80 characters, each ending in a line feed. The
// build-time generator writes it and VFile reads it; this file depends on
// nothing but libzstd and lang's Base64, so the generator compiles it too.
#pragma once

#include <string>
#include <string_view>

namespace framework::core::vfs {

// The text of `bytes`, compressed at the zstd `level`. Throws
// std::runtime_error when the compressor fails.
std::string EncodeTableText(std::string_view bytes, int level);

}  // namespace framework::core::vfs
