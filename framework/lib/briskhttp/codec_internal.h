// Internal to briskhttp: the codec objects behind compress.h. zlib and
// Brotli headers stay in codec_zlib.cpp and codec_brotli.cpp.
#pragma once

#include <cstddef>

#include "framework/lib/briskhttp/compress.h"

namespace framework::lib::briskhttp::internal {

// A gzip (gzip = true) or zlib compressor at `level`; the codec's error for
// a level it does not know ("gzip: invalid compression level: 10").
lang::Result<compressWriterPtr> newZlibWriter(Writer* dst, int level, bool gzip);
// A Brotli compressor; levels outside 0-11 are clamped.
compressWriterPtr newBrotliWriter(Writer* dst, int level);

// What a decompressor reads from its source at a time.
inline constexpr size_t kDecompressReadSize = 4096;

// Decompressors not yet bound to a source (call reset).
decompressReaderPtr newZlibReader(bool gzip);
decompressReaderPtr newBrotliReader();

}  // namespace framework::lib::briskhttp::internal
