// Brotli codecs over libbrotli. The library's encoder and decoder cannot be
// reset, so Reset makes a fresh instance inside the pooled object.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/codec_internal.h"
#include "framework/lib/briskhttp/copy.h"

namespace framework::lib::briskhttp::internal {

namespace {

const lang::error& errBrotliClosed() {
  static const lang::error& err = *new lang::error(lang::NewError("brotli: Writer is closed"));
  return err;
}

// Compresses into dst_ and passes output on as soon as the encoder gives it out. The first error
// is kept in err_ and returned by later calls until Reset. After Close, Write fails while Flush
// and Close do nothing.
class brotliWriter final : public stackless::Writer {
 public:
  brotliWriter(briskhttp::Writer* dst, int level) : dst_(dst), quality_(std::clamp(level, 0, 11)) { init(); }
  ~brotliWriter() override {
    if (st_ != nullptr) BrotliEncoderDestroyInstance(st_);
  }

  IOResult Write(std::string_view p) override {
    if (closed_) return {0, errBrotliClosed()};
    if (err_) return {0, err_};
    if (p.empty()) return {0, nullptr};
    if (lang::error err = pump(BROTLI_OPERATION_PROCESS, p)) return {0, err};
    // pump returns without an error only once the encoder has taken all input, so the full size is
    // right even if nothing has reached dst_ yet.
    return {p.size(), nullptr};
  }
  lang::error Flush() override {
    if (closed_) return nullptr;
    if (err_) return err_;
    return pump(BROTLI_OPERATION_FLUSH, {});
  }
  lang::error Close() override {
    if (closed_) return nullptr;
    // Set before the stream is finished, so a second Close returns no error even when this one
    // fails. dst_ itself is not closed.
    closed_ = true;
    if (err_) return err_;
    return pump(BROTLI_OPERATION_FINISH, {});
  }
  void Reset(briskhttp::Writer* dst) override {
    // An encoder that has not been used since init is kept, which spares making a new one. A used
    // one is thrown away together with any output it still holds.
    if (dirty_) {
      BrotliEncoderDestroyInstance(st_);
      init();
    }
    dst_ = dst;
    closed_ = false;
    err_ = nullptr;
  }

 private:
  void init() {
    st_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    // Quality belongs to the encoder instance, so it has to be set again for each new one.
    BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality_));
    dirty_ = false;
  }

  lang::error pump(BrotliEncoderOperation op, std::string_view p) {
    dirty_ = true;
    size_t availIn = p.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(p.data());
    for (;;) {
      // With no output space offered, the encoder keeps its output in its own buffer, and
      // TakeOutput lends a pointer to it. The pointer holds only until the next encoder call, so
      // the bytes are written out at once.
      size_t availOut = 0;
      if (!BrotliEncoderCompressStream(st_, op, &availIn, &nextIn, &availOut, nullptr, nullptr)) {
        err_ = lang::NewError("brotli: encoder error");
        return err_;
      }
      size_t size = 0;
      const uint8_t* out = BrotliEncoderTakeOutput(st_, &size);
      if (size > 0) {
        IOResult r = dst_->Write(std::string_view(reinterpret_cast<const char*>(out), size));
        if (r.err) {
          err_ = r.err;
          return r.err;
        }
      }
      const bool more = BrotliEncoderHasMoreOutput(st_) == BROTLI_TRUE;
      if (op == BROTLI_OPERATION_FINISH) {
        if (BrotliEncoderIsFinished(st_) && !more) return nullptr;
        continue;
      }
      // For a plain write this means the input is taken, not that it is all out: the encoder may
      // hold it back until a flush or the end.
      if (availIn == 0 && !more) return nullptr;
    }
  }

  BrotliEncoderState* st_ = nullptr;
  briskhttp::Writer* dst_;
  int quality_;
  bool closed_ = false;
  bool dirty_ = false;
  lang::error err_;
};

class brotliReader final : public decompressReader {
 public:
  brotliReader() { st_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr); }
  ~brotliReader() override { BrotliDecoderDestroyInstance(st_); }

  lang::error reset(Reader* src) override {
    // Only a decoder that has been fed is replaced.
    if (dirty_) {
      BrotliDecoderDestroyInstance(st_);
      st_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      dirty_ = false;
    }
    src_ = src;
    // A source that is a byte slice is decoded in place, without the copy through in_.
    slice_ = dynamic_cast<byteSliceReader*>(src);
    srcEOF_ = false;
    done_ = false;
    err_ = nullptr;
    availIn_ = 0;
    nextIn_ = nullptr;
    return nullptr;
  }

  // Returns as soon as it has bytes instead of filling p. An end or error found along with bytes
  // is held back for the next call, so a caller that stops at the first error loses no data.
  IOResult Read(std::span<char> p) override {
    if (err_) return {0, err_};
    if (done_) return {0, ErrEOF()};
    if (p.empty()) return {0, nullptr};
    dirty_ = true;
    size_t availOut = p.size();
    auto* nextOut = reinterpret_cast<uint8_t*>(p.data());
    for (;;) {
      // Once the source has ended, the decoder is still called without input, because it may have
      // output left to give.
      if (availIn_ == 0 && !srcEOF_) {
        if (lang::error err = fill()) return failWith(p.size() - availOut, err);
      }
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(st_, &availIn_, &nextIn_, &availOut, &nextOut, nullptr);
      // Keeps the slice at the first unused byte, so whatever follows the compressed stream stays
      // with its owner.
      if (slice_ != nullptr) slice_->b = std::string_view(reinterpret_cast<const char*>(nextIn_), availIn_);
      const size_t n = p.size() - availOut;
      switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          done_ = true;
          return {n, n > 0 ? nullptr : ErrEOF()};
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          return {n, nullptr};
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // The decoder wants more but the source is at its end, so the stream was cut off.
          if (srcEOF_) return failWith(n, ErrUnexpectedEOF());
          if (n > 0) return {n, nullptr};
          continue;
        default: {
          const char* text = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_));
          return failWith(n, lang::NewError(lang::Sprintf("brotli: %s", std::string(text))));
        }
      }
    }
  }

  lang::error Close() override { return nullptr; }

 private:
  // With n = 10 the caller gets 10 bytes and no error now, and the kept error with 0 bytes from
  // the next Read.
  IOResult failWith(size_t n, const lang::error& err) {
    err_ = err;
    return {n, n > 0 ? nullptr : err_};
  }

  lang::error fill() {
    if (slice_ != nullptr) {
      if (slice_->b.empty()) {
        // The end of the source is only noted, not returned as an error: the decoder decides
        // whether the stream was complete.
        srcEOF_ = true;
        return nullptr;
      }
      nextIn_ = reinterpret_cast<const uint8_t*>(slice_->b.data());
      availIn_ = slice_->b.size();
      return nullptr;
    }
    if (pendingErr_) return std::exchange(pendingErr_, nullptr);
    if (!in_) in_ = std::make_unique<char[]>(kDecompressReadSize);
    // A source may return no bytes and no error; it is then asked again, since Read relies on
    // getting input, the end or an error.
    for (;;) {
      IOResult r = src_->Read(std::span<char>(in_.get(), kDecompressReadSize));
      if (r.err == ErrEOF()) srcEOF_ = true;
      if (r.n > 0) {
        nextIn_ = reinterpret_cast<const uint8_t*>(in_.get());
        availIn_ = r.n;
        if (r.err && r.err != ErrEOF()) pendingErr_ = r.err;  // given once these bytes are used
        return nullptr;
      }
      if (r.err == ErrEOF()) return nullptr;
      if (r.err) return r.err;
    }
  }

  BrotliDecoderState* st_;
  Reader* src_ = nullptr;
  byteSliceReader* slice_ = nullptr;
  std::unique_ptr<char[]> in_;
  // What is left of the current input, pointing into in_ or into the slice. It lasts between Read
  // calls, so neither may be overwritten before this reaches 0.
  size_t availIn_ = 0;
  const uint8_t* nextIn_ = nullptr;
  bool srcEOF_ = false;
  bool done_ = false;
  bool dirty_ = false;
  lang::error err_;
  lang::error pendingErr_;
};

}  // namespace

compressWriterPtr newBrotliWriter(Writer* dst, int level) { return std::make_unique<brotliWriter>(dst, level); }

decompressReaderPtr newBrotliReader() { return std::make_unique<brotliReader>(); }

}  // namespace framework::lib::briskhttp::internal
