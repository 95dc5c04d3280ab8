/*
 * Compresses and decompresses gzip, deflate and Brotli data, reusing idle codec objects from
 * process-wide pools. Compression takes one of two ways: for an in-memory destination a single
 * stackless call borrows a real writer, writes everything and closes it; for another destination a
 * stackless writer is used, with a callback that supplies the real one. Decompression borrows a
 * reader, resets it on the source, copies to the end and puts it back. Writer pools are indexed by
 * normalised level, so a writer must be released with the coding and level it was acquired with.
 */
#include "framework/lib/briskhttp/compress.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/codec_internal.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/stackless/func.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::lib::briskhttp {

namespace {

// Both level ranges have twelve members: -2 to 9 for gzip and deflate, 0 to 11 for Brotli. The
// normalising functions stay within 0 to 11, which is what allows the pool arrays to be indexed
// without a check.
constexpr int kLevels = 12;

// Codec objects are made with what the caller needs, so their pools are
// only ever asked for an idle one (TryGet).
template <class T>
using codecPool = core::util::ObjectPool<T>;

using writerPools = std::array<codecPool<stackless::Writer>, kLevels>;

// The switches below name gzip and deflate and let the rest fall to Brotli, so a further coding
// needs its own case in each of them.
enum class Coding { kGzip, kDeflate, kBrotli };

// The pools are made once and live until the process ends.
struct codecPools {
  // Decoding takes no level, so one pool per coding is enough.
  codecPool<decompressReader> gzipReaders, flateReaders, brotliReaders;
  // Real and stackless writers share one pointer type, so the compiler would not notice one being
  // put into the other's pool.
  writerPools realGzip, realDeflate, realBrotli;
  writerPools stacklessGzip, stacklessDeflate, stacklessBrotli;
};

// The local static is initialised once even when threads race to the first call. As the object is
// never deleted, codecs can still be released while other statics are being destroyed.
codecPools& pools() {
  static auto* p = new codecPools();
  return *p;
}

// ---- readers --------------------------------------------------------------------

lang::Result<decompressReaderPtr> acquireReader(codecPool<decompressReader>& pool, Reader* src,
                                                decompressReaderPtr (*make)()) {
  // New and pooled readers both go through reset, which attaches the source and, for gzip and
  // zlib, reads the header; a bad header therefore fails here, before any Read.
  decompressReaderPtr r(pool.TryGet());
  if (!r) r = make();
  // A reader whose reset failed is dropped, not pooled.
  if (lang::error err = r->reset(src)) return lang::Fail(err);
  return r;
}

// The flag chooses the framing: true for gzip, false for the zlib framing that "deflate" stands
// for.
decompressReaderPtr makeGzipReader() { return internal::newZlibReader(true); }
decompressReaderPtr makeFlateReader() { return internal::newZlibReader(false); }
decompressReaderPtr makeBrotliReader() { return internal::newBrotliReader(); }

// ---- writers ----------------------------------------------------------------------

compressWriterPtr makeRealWriter(Coding c, Writer* dst, int level) {
  // The level is the caller's own, not the normalised one: gzip level 10 has the valid pool index
  // 8, yet the codec refuses it here and the panic follows.
  if (c == Coding::kBrotli) return internal::newBrotliWriter(dst, level);
  auto w = internal::newZlibWriter(dst, level, c == Coding::kGzip);
  if (!w) {
    throw lang::Panic(lang::Sprintf("BUG: %s.NewWriterLevel(%d) returned unexpected error: %v",
                                    std::string(c == Coding::kGzip ? "gzip" : "zlib"), level, w.error()));
  }
  return std::move(*w);
}

int poolIndex(Coding c, int level) {
  return c == Coding::kBrotli ? normalizeBrotliCompressLevel(level) : normalizeCompressLevel(level);
}

writerPools& realPools(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return pools().realGzip;
    case Coding::kDeflate:
      return pools().realDeflate;
    default:
      return pools().realBrotli;
  }
}

writerPools& stacklessPools(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return pools().stacklessGzip;
    case Coding::kDeflate:
      return pools().stacklessDeflate;
    default:
      return pools().stacklessBrotli;
  }
}

// The caller owns the result until releaseReal. Since Reset keeps the level, releasing under
// another level would later give some caller a writer that compresses differently from what it
// asked for.
compressWriterPtr acquireReal(Coding c, Writer* dst, int level) {
  compressWriterPtr w(realPools(c)[static_cast<size_t>(poolIndex(c, level))].TryGet());
  if (w) {
    w->Reset(dst);  // keeps the level it was made with
    return w;
  }
  return makeRealWriter(c, dst, level);
}

// Close has to come before Put because it completes the stream, so the destination must still be
// alive here. Ownership then passes to the pool; a null writer is ignored.
void releaseReal(Coding c, compressWriterPtr w, int level) {
  if (!w) return;
  w->Close();
  realPools(c)[static_cast<size_t>(poolIndex(c, level))].Put(w.release());
}

compressWriterPtr acquireStackless(Coding c, Writer* dst, int level) {
  compressWriterPtr w(stacklessPools(c)[static_cast<size_t>(poolIndex(c, level))].TryGet());
  if (w) {
    w->Reset(dst);
    return w;
  }
  // Coding and level are captured by value, so the callback does not depend on this frame. The
  // real compressor writes to the `out` it is given, not directly to dst.
  return stackless::NewWriter(dst, [c, level](Writer* out) { return acquireReal(c, out, level); });
}

// The last compressed bytes may reach the destination only in this Close, so output is complete
// after the release and not before.
void releaseStackless(Coding c, compressWriterPtr w, int level) {
  if (!w) return;
  w->Close();
  stacklessPools(c)[static_cast<size_t>(poolIndex(c, level))].Put(w.release());
}

// ---- in-memory compression on the workers --------------------------------------

struct compressCtx {
  // Nothing is copied into the context: it points at the caller's writer and bytes. It also lives
  // on the caller's stack, so the stackless call must not return before the handler is done with
  // it.
  Writer* w;
  std::string_view p;
  int level;
};

std::string_view codingName(Coding c) {
  switch (c) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kDeflate:
      return "flate";
    default:
      return "brotli";
  }
}

// `ctxv` must point to a compressCtx, as the cast cannot check it.
void nonblockingWrite(Coding c, void* ctxv) {
  auto* ctx = static_cast<compressCtx*>(ctxv);
  compressWriterPtr zw = acquireReal(c, ctx->w, ctx->level);
  IOResult r = zw->Write(ctx->p);
  // Writing to memory is not expected to fail, so an error counts as a bug and is thrown instead
  // of returned.
  if (r.err) {
    throw lang::Panic(lang::Sprintf("BUG: %s.Writer.Write for len(p)=%d returned unexpected error: %v",
                                    std::string(codingName(c)), ctx->p.size(), r.err));
  }
  // Releasing inside the handler closes the stream, so the caller finds it complete in its buffer
  // when the call returns.
  releaseReal(c, std::move(zw), ctx->level);
}

// The context carries no coding, hence one function for each. All three are made at the first
// call, whichever coding it asks for.
const stackless::Func& compressFunc(Coding c) {
  static const stackless::Func gzip = stackless::NewFunc([](void* ctx) { nonblockingWrite(Coding::kGzip, ctx); });
  static const stackless::Func deflate =
      stackless::NewFunc([](void* ctx) { nonblockingWrite(Coding::kDeflate, ctx); });
  static const stackless::Func brotli = stackless::NewFunc([](void* ctx) { nonblockingWrite(Coding::kBrotli, ctx); });
  switch (c) {
    case Coding::kGzip:
      return gzip;
    case Coding::kDeflate:
      return deflate;
    default:
      return brotli;
  }
}

IOResult writeLevel(Coding c, Writer& dst, std::string_view p, int level) {
  // The dynamic type of the destination decides the way; the pointer form of the cast gives null
  // for other writers instead of throwing.
  if (dynamic_cast<internal::inMemoryWriter*>(&dst) != nullptr) {
    compressCtx ctx{&dst, p, level};
    // False means the workers did not take the job, so zero bytes are reported.
    if (!compressFunc(c)(&ctx)) return {0, stackless::ErrHighLoad()};
    // The count is of input bytes, not of compressed ones.
    return {p.size(), nullptr};
  }
  compressWriterPtr zw = acquireStackless(c, &dst, level);
  IOResult r = zw->Write(p);
  // The release follows a failed Write too, since it also returns the writer to its pool.
  releaseStackless(c, std::move(zw), level);
  return r;
}

IOResult decompressInto(Writer& dst, std::string_view p, codecPool<decompressReader>& pool,
                        decompressReaderPtr (*make)()) {
  // The source lives on this frame, so a pooled reader must not be read again until acquireReader
  // has reset it.
  byteSliceReader src(p);
  auto r = acquireReader(pool, &src, make);
  if (!r) return {0, r.error()};
  IOResult res = copyZeroAlloc(dst, **r);
  (*r)->Close();
  // A reader goes back even after a decoding error, because the next acquire resets it and drops
  // it if that fails.
  pool.Put(r->release());
  return res;
}

}  // namespace

int normalizeCompressLevel(int level) {
  // The shift moves the lowest level, -2, to index 0. Both -3 and 10 become 6 and land on 8.
  if (level < -2 || level > 9) level = 6;
  return level + 2;
}

int normalizeBrotliCompressLevel(int level) {
  // Here -1 is out of range and gives 4, although it is a valid gzip level.
  if (level < 0 || level > 11) level = 4;
  return level;
}

IOResult WriteGzipLevel(Writer& dst, std::string_view p, int level) { return writeLevel(Coding::kGzip, dst, p, level); }
IOResult WriteDeflateLevel(Writer& dst, std::string_view p, int level) {
  return writeLevel(Coding::kDeflate, dst, p, level);
}
IOResult WriteBrotliLevel(Writer& dst, std::string_view p, int level) {
  return writeLevel(Coding::kBrotli, dst, p, level);
}

// The writer appends behind what dst already holds. `p` must not point into dst, whose growth
// could move the bytes being read.
std::string& AppendGzipBytesLevel(std::string& dst, std::string_view p, int level) {
  byteSliceWriter w(&dst);
  WriteGzipLevel(w, p, level);
  return dst;
}
std::string& AppendDeflateBytesLevel(std::string& dst, std::string_view p, int level) {
  byteSliceWriter w(&dst);
  WriteDeflateLevel(w, p, level);
  return dst;
}
std::string& AppendBrotliBytesLevel(std::string& dst, std::string_view p, int level) {
  byteSliceWriter w(&dst);
  WriteBrotliLevel(w, p, level);
  return dst;
}

IOResult WriteGunzip(Writer& dst, std::string_view p) { return decompressInto(dst, p, pools().gzipReaders, makeGzipReader); }
IOResult WriteInflate(Writer& dst, std::string_view p) {
  return decompressInto(dst, p, pools().flateReaders, makeFlateReader);
}
IOResult WriteUnbrotli(Writer& dst, std::string_view p) {
  return decompressInto(dst, p, pools().brotliReaders, makeBrotliReader);
}

// Bytes decoded before an error stay in dst, so a caller that must not use partial data has to cut
// them off itself.
lang::error AppendGunzipBytes(std::string& dst, std::string_view p) {
  byteSliceWriter w(&dst);
  return WriteGunzip(w, p).err;
}
lang::error AppendInflateBytes(std::string& dst, std::string_view p) {
  byteSliceWriter w(&dst);
  return WriteInflate(w, p).err;
}
lang::error AppendUnbrotliBytes(std::string& dst, std::string_view p) {
  byteSliceWriter w(&dst);
  return WriteUnbrotli(w, p).err;
}

lang::Result<decompressReaderPtr> acquireGzipReader(Reader* src) {
  return acquireReader(pools().gzipReaders, src, makeGzipReader);
}
// Takes only readers from acquireGzipReader: the pointer type is the same for all codings, and a
// reader in the wrong pool would expect the wrong header.
void releaseGzipReader(decompressReaderPtr r) {
  if (!r) return;
  r->Close();
  pools().gzipReaders.Put(r.release());
}
lang::Result<decompressReaderPtr> acquireFlateReader(Reader* src) {
  return acquireReader(pools().flateReaders, src, makeFlateReader);
}
void releaseFlateReader(decompressReaderPtr r) {
  if (!r) return;
  r->Close();
  pools().flateReaders.Put(r.release());
}
// Lets the holder of a reader start on another stream without a trip through the pool.
lang::error resetFlateReader(decompressReader& r, Reader* src) { return r.reset(src); }
lang::Result<decompressReaderPtr> acquireBrotliReader(Reader* src) {
  return acquireReader(pools().brotliReaders, src, makeBrotliReader);
}
void releaseBrotliReader(decompressReaderPtr r) { pools().brotliReaders.Put(r.release()); }

compressWriterPtr acquireRealGzipWriter(Writer* dst, int level) { return acquireReal(Coding::kGzip, dst, level); }
void releaseRealGzipWriter(compressWriterPtr w, int level) { releaseReal(Coding::kGzip, std::move(w), level); }
compressWriterPtr acquireRealDeflateWriter(Writer* dst, int level) { return acquireReal(Coding::kDeflate, dst, level); }
void releaseRealDeflateWriter(compressWriterPtr w, int level) { releaseReal(Coding::kDeflate, std::move(w), level); }
compressWriterPtr acquireRealBrotliWriter(Writer* dst, int level) { return acquireReal(Coding::kBrotli, dst, level); }
void releaseRealBrotliWriter(compressWriterPtr w, int level) { releaseReal(Coding::kBrotli, std::move(w), level); }

compressWriterPtr acquireStacklessGzipWriter(Writer* dst, int level) {
  return acquireStackless(Coding::kGzip, dst, level);
}
void releaseStacklessGzipWriter(compressWriterPtr w, int level) {
  releaseStackless(Coding::kGzip, std::move(w), level);
}
compressWriterPtr acquireStacklessDeflateWriter(Writer* dst, int level) {
  return acquireStackless(Coding::kDeflate, dst, level);
}
void releaseStacklessDeflateWriter(compressWriterPtr w, int level) {
  releaseStackless(Coding::kDeflate, std::move(w), level);
}
compressWriterPtr acquireStacklessBrotliWriter(Writer* dst, int level) {
  return acquireStackless(Coding::kBrotli, dst, level);
}
void releaseStacklessBrotliWriter(compressWriterPtr w, int level) {
  releaseStackless(Coding::kBrotli, std::move(w), level);
}

bool isFileCompressible(int fd, double minRatio) {
  bytepool::BufferPtr buf = bytepool::Get("compress");
  ByteBufferWriter out(buf.get());
  compressWriterPtr zw = acquireStacklessGzipWriter(&out, 6);
  // The duplicate shares its file offset with fd, so reading through it moves fd as well; that is
  // why fd is sought back below.
  fileReader file(::dup(fd));
  LimitedReader lr(&file, 4096);
  IOResult r = copyZeroAlloc(*zw, lr);
  // The release must precede the measurement, as closing writes the held-back data and the gzip
  // trailer into the buffer.
  releaseStacklessGzipWriter(std::move(zw), 6);
  ::lseek(fd, 0, SEEK_SET);
  const size_t n = buf->Len();
  bytepool::Put("compress", std::move(buf));
  // Checked only now, so that writer and buffer are back in their pools on failure too.
  if (r.err) return false;
  // With 4096 bytes read and a ratio of 0.8 the limit is 3276.8, so 3276 compressed bytes pass and
  // 3277 do not. An empty file gives 0 on the left and is never compressible.
  return static_cast<double>(r.n) * minRatio > static_cast<double>(n);
}

}  // namespace framework::lib::briskhttp
