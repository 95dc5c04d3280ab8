// gzip and zlib ("deflate") codecs over zlib.
#include <zlib.h>

#include <cstring>
#include <memory>

#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/codec_internal.h"
#include "framework/lib/briskhttp/copy.h"

namespace framework::lib::briskhttp::internal {

namespace {

constexpr size_t kOutSize = 16384;

const lang::error& errClosedWriter() {
  static const lang::error& err = *new lang::error(lang::NewError("flate: closed writer"));
  return err;
}

class zlibWriter final : public stackless::Writer {
 public:
  // Level -2 means Huffman coding only; zlib has that as a strategy and not as a level, so it is
  // passed along with level 1. The other levels go to zlib unchanged.
  zlibWriter(briskhttp::Writer* dst, int level, bool gzip) : dst_(dst), gzip_(gzip) {
    std::memset(&zs_, 0, sizeof(zs_));
    int zlevel = level;
    int strategy = Z_DEFAULT_STRATEGY;
    if (level == -2) {
      zlevel = 1;
      strategy = Z_HUFFMAN_ONLY;
    }
    // 15 is the largest window, 32 KiB; adding 16, which makes 31, asks zlib for a gzip header and
    // trailer instead of its own.
    ok_ = deflateInit2(&zs_, zlevel, Z_DEFLATED, gzip ? 31 : 15, 8, strategy) == Z_OK;
    out_ = std::make_unique<char[]>(kOutSize);
  }
  ~zlibWriter() override { deflateEnd(&zs_); }
  bool ok() const { return ok_; }

  IOResult Write(std::string_view p) override {
    if (closed_) return {0, errClosedWriter()};
    if (err_) return {0, err_};
    if (p.empty()) return {0, nullptr};
    // zlib declares its input pointer without const but does not write through it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    zs_.avail_in = static_cast<uInt>(p.size());
    if (lang::error err = pump(Z_NO_FLUSH)) return {0, err};
    return {p.size(), nullptr};
  }
  lang::error Flush() override {
    if (closed_) return nullptr;
    if (err_) return err_;
    // A sync flush brings the output to a byte boundary, so a reader can decode everything written
    // so far while the stream stays open.
    return pump(Z_SYNC_FLUSH);
  }
  lang::error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    if (err_) return err_;
    return pump(Z_FINISH);
  }
  void Reset(briskhttp::Writer* dst) override {
    // Keeps the level, the strategy and the memory already allocated, which is what makes reuse
    // cheaper than a new writer.
    deflateReset(&zs_);
    dst_ = dst;
    closed_ = false;
    err_ = nullptr;
  }

 private:
  // Runs deflate until it has consumed the input and (for a flush or the
  // end) emitted everything, writing each filled piece to dst.
  lang::error pump(int flush) {
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = static_cast<uInt>(kOutSize);
      const int rc = deflate(&zs_, flush);
      const size_t have = kOutSize - zs_.avail_out;
      if (have > 0) {
        IOResult r = dst_->Write(std::string_view(out_.get(), have));
        if (r.err) {
          err_ = r.err;
          return r.err;
        }
      }
      if (rc == Z_STREAM_ERROR) {
        err_ = lang::NewError("flate: internal error");
        return err_;
      }
      if (flush == Z_FINISH) {
        // Only Z_STREAM_END shows that the trailer is out too; until then deflate is called again
        // with an emptied buffer.
        if (rc == Z_STREAM_END) return nullptr;
        continue;
      }
      // A full buffer may mean that more output is waiting, so the loop goes round again. An
      // output of 40000 bytes leaves in pieces of 16384, 16384 and 7232, and the space left over
      // in the third ends the loop.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return nullptr;
    }
  }

  z_stream zs_;
  briskhttp::Writer* dst_;
  bool gzip_;
  bool ok_ = false;
  bool closed_ = false;
  lang::error err_;
  std::unique_ptr<char[]> out_;
};

// Decompresses from src_, or directly from the slice when the source is one. Headers are checked
// here before inflate sees them; errors are kept in err_ and, as in the Brotli reader, come after
// the bytes already decoded.
class zlibReader final : public decompressReader {
 public:
  explicit zlibReader(bool gzip) : gzip_(gzip) {
    std::memset(&zs_, 0, sizeof(zs_));
    inflateInit2(&zs_, gzip ? 31 : 15);
  }
  ~zlibReader() override { inflateEnd(&zs_); }

  lang::error reset(Reader* src) override {
    src_ = src;
    slice_ = dynamic_cast<byteSliceReader*>(src);
    srcEOF_ = false;
    done_ = false;
    err_ = nullptr;
    if (slice_ != nullptr) {
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice_->b.data()));
      zs_.avail_in = static_cast<uInt>(slice_->b.size());
    } else {
      zs_.next_in = nullptr;
      zs_.avail_in = 0;
    }
    inflateReset(&zs_);
    // Reads from the source already, so a bad header shows up in reset and not at the first Read.
    // An empty source gives ErrEOF().
    err_ = checkHeader();
    return err_;
  }

  IOResult Read(std::span<char> p) override {
    if (err_) return {0, err_};
    if (done_) return {0, ErrEOF()};
    if (p.empty()) return {0, nullptr};
    zs_.next_out = reinterpret_cast<Bytef*>(p.data());
    zs_.avail_out = static_cast<uInt>(p.size());
    for (;;) {
      if (zs_.avail_in == 0 && !srcEOF_) {
        if (lang::error err = ensureInput(1)) return failWith(p, err);
      }
      // Remembered so that a call of inflate that moved nothing can be told from one that did.
      const uInt outBefore = zs_.avail_out;
      const uInt inBefore = zs_.avail_in;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      sync();
      const size_t n = p.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        if (gzip_) {
          // Another member may follow (Go's multistream reading).
          if (zs_.avail_in == 0 && !srcEOF_) {
            if (lang::error err = ensureInput(1)) return failWith(p, err);
          }
          if (zs_.avail_in > 0) {
            // inflate stops at the end of a member and has to be reset for the next. Bytes after a
            // member must therefore be a gzip header: anything else ends in an error, after the
            // data decoded so far has been returned.
            inflateReset(&zs_);
            if (lang::error err = checkHeader()) return failWith(p, err);
            if (n > 0) return {n, nullptr};
            continue;
          }
        }
        // A zlib stream ends here whatever follows; with a slice source the remaining bytes stay
        // in the slice.
        done_ = true;
        return {n, n > 0 ? nullptr : ErrEOF()};
      }
      // Z_BUF_ERROR only says that this call could not get any further, for want of input or
      // space, and the checks below sort out which.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return failWith(p, dataError(rc));
      if (zs_.avail_out == 0) return {n, nullptr};
      const bool progress = zs_.avail_out != outBefore || zs_.avail_in != inBefore;
      // No input left, none to come, and inflate had nothing more to give: the stream was cut off.
      if (zs_.avail_in == 0 && srcEOF_ && !progress) return failWith(p, ErrUnexpectedEOF());
      // Hands over what there is instead of waiting on the source for more.
      if (n > 0 && zs_.avail_in == 0) return {n, nullptr};
    }
  }

  lang::error Close() override { return nullptr; }

 private:
  IOResult failWith(std::span<char> p, const lang::error& err) {
    err_ = err;
    const size_t n = p.size() - zs_.avail_out;
    return {n, n > 0 ? nullptr : err_};
  }

  // A slice source always holds exactly the input not yet consumed.
  void sync() {
    if (slice_ != nullptr) {
      slice_->b = std::string_view(reinterpret_cast<const char*>(zs_.next_in), zs_.avail_in);
    }
  }

  // Buffers at least n input bytes unless the source ends first.
  lang::error ensureInput(size_t n) {
    if (slice_ != nullptr) {
      // A slice shows all its input from the start, so too few bytes can only mean the end.
      if (zs_.avail_in < n) srcEOF_ = true;
      return nullptr;
    }
    if (!in_) in_ = std::make_unique<char[]>(kDecompressReadSize);
    // Moves the unread rest to the front to make room behind it. If one byte is left at offset
    // 4095 and a header needs three, it goes to offset 0 and 4095 bytes can follow. The ranges may
    // overlap, hence memmove.
    if (zs_.avail_in > 0 && reinterpret_cast<char*>(zs_.next_in) != in_.get()) {
      std::memmove(in_.get(), zs_.next_in, zs_.avail_in);
    }
    zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
    while (zs_.avail_in < n && !srcEOF_) {
      IOResult r = src_->Read(std::span<char>(in_.get() + zs_.avail_in, kDecompressReadSize - zs_.avail_in));
      // Added before the error is looked at, since a read can bring bytes and the end together.
      zs_.avail_in += static_cast<uInt>(r.n);
      if (r.err == ErrEOF()) {
        srcEOF_ = true;
      } else if (r.err) {
        return r.err;
      }
    }
    return nullptr;
  }

  // Only looks at the bytes; next_in does not move, because inflate parses the same header itself.
  // No byte at all is a plain end, while a partial header is an unexpected one.
  lang::error checkHeader() {
    const size_t want = gzip_ ? 3 : 2;
    if (lang::error err = ensureInput(want)) return err;
    if (zs_.avail_in == 0) return ErrEOF();
    if (zs_.avail_in < want) return ErrUnexpectedEOF();
    const auto* b = reinterpret_cast<const uint8_t*>(zs_.next_in);
    if (gzip_) {
      if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return gzipHeaderError();
      return nullptr;
    }
    const unsigned cmf = b[0], flg = b[1];
    // The low half of the first byte is the method, 8 for deflate, the high half the window size,
    // at most 7, and both bytes as one number must divide by 31. For 0x78 0x9c these are 8, 7 and
    // 30876 = 31 * 996.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return zlibHeaderError();
    // This bit announces a preset dictionary, and the reader has no way to be given one.
    if (flg & 0x20) {
      static const lang::error& err = *new lang::error(lang::NewError("zlib: invalid dictionary"));
      return err;
    }
    return nullptr;
  }

  static const lang::error& gzipHeaderError() {
    static const lang::error& err = *new lang::error(lang::NewError("gzip: invalid header"));
    return err;
  }
  static const lang::error& zlibHeaderError() {
    static const lang::error& err = *new lang::error(lang::NewError("zlib: invalid header"));
    return err;
  }

  // zlib returns the same code for many kinds of bad data, so its message text decides which error
  // the caller sees.
  lang::error dataError(int rc) {
    const char* msg = zs_.msg != nullptr ? zs_.msg : "";
    if (std::strstr(msg, "incorrect data check") != nullptr || std::strstr(msg, "incorrect length check") != nullptr) {
      return lang::NewError(gzip_ ? "gzip: invalid checksum" : "zlib: invalid checksum");
    }
    if (rc == Z_NEED_DICT) return lang::NewError("zlib: invalid dictionary");
    if (std::strstr(msg, "header") != nullptr) return gzip_ ? gzipHeaderError() : zlibHeaderError();
    // total_in starts again at each reset, so in a gzip stream of several members the offset
    // counts from the start of the current one.
    return lang::NewError(lang::Sprintf("flate: corrupt input before offset %d", static_cast<int64_t>(zs_.total_in)));
  }

  z_stream zs_;
  bool gzip_;
  Reader* src_ = nullptr;
  byteSliceReader* slice_ = nullptr;
  std::unique_ptr<char[]> in_;
  bool srcEOF_ = false;
  bool done_ = false;
  lang::error err_;
};

}  // namespace

lang::Result<compressWriterPtr> newZlibWriter(Writer* dst, int level, bool gzip) {
  // Accepts -2, handled by the writer, -1, which is zlib's own default level, and 0 to 9.
  if (level < -2 || level > 9) {
    return lang::Fail(lang::NewError(lang::Sprintf("%s: invalid compression level: %d", gzip ? "gzip" : "zlib", level)));
  }
  auto w = std::make_unique<zlibWriter>(dst, level, gzip);
  if (!w->ok()) return lang::Fail(lang::NewError("flate: cannot initialise the compressor"));
  return compressWriterPtr(std::move(w));
}

decompressReaderPtr newZlibReader(bool gzip) { return std::make_unique<zlibReader>(gzip); }

}  // namespace framework::lib::briskhttp::internal
