// File: compress.h
// Compression of message bodies in the three content codings "gzip"
// (RFC 1952), "deflate" (zlib, RFC 1950) and "br" (Brotli, RFC 7932):
// one-call operations into a writer or a buffer, pooled codec objects per
// coding and level, and the compressibility test of the static file
// handler.
//
//   std::string out;
//   AppendGzipBytesLevel(out, body, 1);          // out holds a complete gzip stream
//   std::string plain;
//   if (lang::error err = AppendGunzipBytes(plain, out)) ...
//
// Levels: gzip and deflate take -2 (Huffman only), -1 (default), 0 (store)
// to 9 (smallest); other levels are refused by the codec (a panic naming the
// constructor). Brotli takes 0 to 11 (others are clamped by the codec).
// Pools are chosen by the normalised level, so an unknown gzip level is
// served by a pooled writer of level 6 when one is idle.
//
// Compression into an in-memory writer (byteSliceWriter, ByteBufferWriter,
// the body writers of requests and responses) runs on the stackless workers
// in one hand-over; into any other writer it goes through a stackless
// writer. Every function here may be called from any thread; a codec object
// belongs to one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/stackless/writer.h"

namespace framework::lib::briskhttp {

// Pool index of a gzip/deflate level: L+2 for -2 <= L <= 9, else 8 (level 6).
int normalizeCompressLevel(int level);
// Pool index of a Brotli level: itself for 0 <= L <= 11, else 4.
int normalizeBrotliCompressLevel(int level);

// ---- one-call compression ---------------------------------------------------

// Compresses p completely into dst; gives len(p) or the error ("cannot
// compress data due to high load" when the workers are saturated).
IOResult WriteGzipLevel(Writer& dst, std::string_view p, int level);
IOResult WriteDeflateLevel(Writer& dst, std::string_view p, int level);
IOResult WriteBrotliLevel(Writer& dst, std::string_view p, int level);

// Appends the complete compressed stream of p to dst and gives dst.
std::string& AppendGzipBytesLevel(std::string& dst, std::string_view p, int level);
std::string& AppendDeflateBytesLevel(std::string& dst, std::string_view p, int level);
std::string& AppendBrotliBytesLevel(std::string& dst, std::string_view p, int level);

// Decompresses p into dst; gives the decompressed bytes written and the
// codec's error (the bytes decoded before a damage are already written).
IOResult WriteGunzip(Writer& dst, std::string_view p);
IOResult WriteInflate(Writer& dst, std::string_view p);
IOResult WriteUnbrotli(Writer& dst, std::string_view p);

// Appends the decompressed bytes of p to dst; gives the codec's error.
lang::error AppendGunzipBytes(std::string& dst, std::string_view p);
lang::error AppendInflateBytes(std::string& dst, std::string_view p);
lang::error AppendUnbrotliBytes(std::string& dst, std::string_view p);

// ---- codec objects ------------------------------------------------------------

// A pooled decompressor reading from a source.
class decompressReader : public ReadCloser {
 public:
  // Starts over on a new source; gzip and zlib read the stream header now.
  virtual lang::error reset(Reader* src) = 0;
};

using decompressReaderPtr = std::unique_ptr<decompressReader>;
using compressWriterPtr = std::unique_ptr<stackless::Writer>;

// Decompressors over src (which must outlive the reader). Gives the
// header's error for gzip and zlib.
lang::Result<decompressReaderPtr> acquireGzipReader(Reader* src);
void releaseGzipReader(decompressReaderPtr r);
lang::Result<decompressReaderPtr> acquireFlateReader(Reader* src);
void releaseFlateReader(decompressReaderPtr r);
lang::error resetFlateReader(decompressReader& r, Reader* src);
lang::Result<decompressReaderPtr> acquireBrotliReader(Reader* src);
void releaseBrotliReader(decompressReaderPtr r);

// Compressors writing straight to dst. Release closes the writer (which
// completes the stream) and pools it under the caller's level.
compressWriterPtr acquireRealGzipWriter(Writer* dst, int level);
void releaseRealGzipWriter(compressWriterPtr w, int level);
compressWriterPtr acquireRealDeflateWriter(Writer* dst, int level);
void releaseRealDeflateWriter(compressWriterPtr w, int level);
compressWriterPtr acquireRealBrotliWriter(Writer* dst, int level);
void releaseRealBrotliWriter(compressWriterPtr w, int level);

// Stackless writers over a compressor of the coding writing to dst.
compressWriterPtr acquireStacklessGzipWriter(Writer* dst, int level);
void releaseStacklessGzipWriter(compressWriterPtr w, int level);
compressWriterPtr acquireStacklessDeflateWriter(Writer* dst, int level);
void releaseStacklessDeflateWriter(compressWriterPtr w, int level);
compressWriterPtr acquireStacklessBrotliWriter(Writer* dst, int level);
void releaseStacklessBrotliWriter(compressWriterPtr w, int level);

// Whether the first 4096 bytes of the open file `fd` gzip (level 6) to less
// than their length times minRatio. The file is sought back to its start
// whatever happens; a failed read answers false.
bool isFileCompressible(int fd, double minRatio);

}  // namespace framework::lib::briskhttp
