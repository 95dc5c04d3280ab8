// Reading requests and responses from a buffered connection reader: how the
// end of a body is found (fixed length, chunked, until close), limits, and
// streamed bodies.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/message_errors.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {

namespace {

constexpr int64_t kMaxStreamReadAhead = 8 * 1024;
constexpr int64_t kMaxInMemoryFileSize = 16 * 1024 * 1024;

using bytepool::ByteArray;

// The smallest power of two not below n, computed on 32 bits; 2147483647
// when that would reach 2^31 - 1.
int64_t round2(int64_t n) {
  if (n <= 0) return 0;
  uint32_t x = static_cast<uint32_t>(n - 1);
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  if (x >= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(x) + 1;
}

[[noreturn]] void panicNoProgress(size_t n) {
  throw lang::Panic(lang::Sprintf("BUG: bufio.Read() returned (%d, nil)", n));
}

// How far the buffer of a fixed-size body may run ahead of the bytes that
// arrived: a claimed length is only a claim, so memory follows the bytes.
constexpr size_t kMaxBodyReserveAhead = 1 << 20;

// Appends exactly n bytes from r to b. With exactGrow the capacity grows to
// exactly what is needed (a request body of known length), else to the next
// power of two; beyond kMaxBodyReserveAhead the buffer grows as bytes arrive
// (at most doubling). On failure b keeps the bytes read so far.
lang::error appendBodyFixedSize(BufferedReader& r, ByteArray& b, int64_t n, bool exactGrow) {
  if (n <= 0) return nullptr;
  const size_t start = b.size();
  const uint64_t total = static_cast<uint64_t>(start) + static_cast<uint64_t>(n);
  size_t offset = start;
  for (;;) {
    if (offset == b.size()) {
      // Room for the next bytes: all of them when they are few, else a step.
      const uint64_t left = total - offset;
      uint64_t want = total;
      if (left > kMaxBodyReserveAhead) {
        want = offset + std::max<uint64_t>(kMaxBodyReserveAhead, offset);
        if (want > total) want = total;
      } else if (!exactGrow) {
        want = std::max<uint64_t>(total, static_cast<uint64_t>(round2(static_cast<int64_t>(total))));
      }
      if (b.capacity() < want) b.reserve(static_cast<size_t>(want));
      b.resize(std::min<size_t>(b.capacity(), static_cast<size_t>(total)));
    }
    IOResult rr = r.Read(std::span<char>(reinterpret_cast<char*>(b.data()) + offset, b.size() - offset));
    if (rr.n == 0) {
      b.resize(offset);
      if (rr.err == ErrEOF()) return ErrUnexpectedEOF();
      if (!rr.err) panicNoProgress(rr.n);
      return rr.err;
    }
    offset += rr.n;
    if (offset == total) {
      b.resize(offset);
      return nullptr;
    }
  }
}

// Reads until the connection ends, into b (which is empty).
lang::error readBodyIdentity(BufferedReader& r, int64_t maxBodySize, ByteArray& b) {
  b.clear();
  if (b.capacity() == 0) b.reserve(1024);
  size_t offset = 0;
  b.resize(b.capacity());
  for (;;) {
    IOResult rr = r.Read(std::span<char>(reinterpret_cast<char*>(b.data()) + offset, b.size() - offset));
    if (rr.n == 0) {
      b.resize(offset);
      if (rr.err == ErrEOF()) return nullptr;
      if (!rr.err) panicNoProgress(rr.n);
      return rr.err;
    }
    offset += rr.n;
    if (maxBodySize > 0 && static_cast<int64_t>(offset) > maxBodySize) {
      b.resize(offset);
      return ErrBodySizeExceeded();
    }
    if (offset == b.size()) {
      int64_t n = round2(2 * static_cast<int64_t>(offset));
      if (maxBodySize > 0 && n > maxBodySize) n = maxBodySize + 1;
      if (n <= static_cast<int64_t>(offset)) n = static_cast<int64_t>(offset) * 2;
      b.Reallocate(static_cast<size_t>(n));
      b.resize(static_cast<size_t>(n));
    }
  }
}

lang::error readBodyChunked(BufferedReader& r, int64_t maxBodySize, ByteArray& b) {
  if (b.size() > 0) throw lang::Panic("BUG: expected zero-length buffer");
  for (;;) {
    auto chunkSize = internal::parseChunkSize(r);
    if (!chunkSize) return chunkSize.error();
    if (*chunkSize == 0) return nullptr;
    if (maxBodySize > 0 && static_cast<int64_t>(b.size()) + *chunkSize > maxBodySize) return ErrBodySizeExceeded();
    if (lang::error err = appendBodyFixedSize(r, b, *chunkSize + 2, false)) return err;
    const size_t n = b.size();
    if (b[n - 2] != '\r' || b[n - 1] != '\n') {
      return brokenChunk(lang::NewError("cannot find crlf at the end of chunk"));
    }
    b.resize(n - 2);
  }
}

// A known length: the limit check, then the fixed-size reader.
lang::error readBody(BufferedReader& r, int64_t contentLength, int64_t maxBodySize, ByteArray& b, bool exactGrow) {
  if (maxBodySize > 0 && contentLength > maxBodySize) return ErrBodySizeExceeded();
  return appendBodyFixedSize(r, b, contentLength, exactGrow);
}

// A reader over the body buffer's bytes, as a streamed body whose bytes were
// all read already.
class bufferBytesReader final : public Reader {
 public:
  explicit bufferBytesReader(std::string_view b) : r_(b) {}
  IOResult Read(std::span<char> p) override { return r_.Read(p); }

 private:
  byteSliceReader r_;
};

}  // namespace

// ---- request ------------------------------------------------------------------------------

bool Request::readMultipartFormFrom(BufferedReader& r, int64_t contentLength, std::string_view encoding,
                                    lang::error& err) {
  multipartFormBoundary_.assign(Header.MultipartFormBoundary());
  if (multipartFormBoundary_.empty() || !encoding.empty()) return false;
  // Read the form straight from the connection, so that large file parts
  // go to temporary files instead of memory.
  internal::bufferedReaderSource src(&r);
  auto form = readMultipartForm(src, multipartFormBoundary_, contentLength, kMaxInMemoryFileSize);
  if (!form) {
    Reset();
    err = form.error();
    return true;
  }
  multipartForm_ = std::move(*form);
  err = nullptr;
  return true;
}

lang::error Request::ReadLimitBody(BufferedReader& r, int64_t maxBodySize) {
  ResetBody();
  resetParsed();
  if (lang::error err = Header.Read(r)) return err;
  return readLimitBody(r, maxBodySize, false, true);
}

lang::error Request::readLimitBody(BufferedReader& r, int64_t maxBodySize, bool getOnly, bool preParseMultipartForm) {
  if (getOnly && !Header.IsGet()) return ErrNonGetRequest();
  if (MayContinue()) return nullptr;
  return ContinueReadBody(r, maxBodySize, preParseMultipartForm);
}

lang::error Request::readBodyStream(BufferedReader& r, int64_t maxBodySize, bool getOnly, bool preParseMultipartForm) {
  if (getOnly && !Header.IsGet()) return ErrNonGetRequest();
  if (MayContinue()) return nullptr;
  return ContinueReadBodyStream(r, maxBodySize, preParseMultipartForm);
}

bool Request::MayContinue() { return Header.Peek("Expect") == "100-continue"; }

lang::error Request::ContinueReadBody(BufferedReader& r, int64_t maxBodySize, bool preParseMultipartForm) {
  const int64_t contentLength = Header.realContentLength();
  if (contentLength > 0) {
    if (maxBodySize > 0 && contentLength > maxBodySize) return ErrBodySizeExceeded();
    lang::error err;
    if (preParseMultipartForm && readMultipartFormFrom(r, contentLength, Header.ContentEncoding(), err)) {
      return err;
    }
  }
  if (contentLength == -2) {
    // A request without length and chunking has no body: its end would be
    // the connection's close.
    if (!Header.ignoreBody()) Header.SetContentLength(0);
    return nullptr;
  }
  if (lang::error err = ReadBody(r, contentLength, maxBodySize)) return err;
  if (Header.ContentLength() == -1) {
    lang::error err = Header.ReadTrailer(r);
    if (err && err != ErrEOF()) return err;
  }
  return nullptr;
}

lang::error Request::ReadBody(BufferedReader& r, int64_t contentLength, int64_t maxBodySize) {
  bytepool::ByteBuffer& bb = bodyBuf();
  bb.B.clear();
  lang::error err;
  if (contentLength >= 0) {
    err = readBody(r, contentLength, maxBodySize, bb.B, true);
  } else if (contentLength == -1) {
    err = readBodyChunked(r, maxBodySize, bb.B);
  } else {
    err = readBodyIdentity(r, maxBodySize, bb.B);
    Header.SetContentLength(static_cast<int64_t>(bb.Len()));
  }
  if (err) {
    Reset();
    return err;
  }
  return nullptr;
}

lang::error Request::readBodyWithStreaming(BufferedReader& r, int64_t contentLength, int64_t maxBodySize) {
  if (contentLength == -1) return errStreamChunked();
  bytepool::ByteBuffer& bb = bodyBuf();
  int64_t readN = std::min({maxBodySize, contentLength, kMaxStreamReadAhead});
  if (contentLength < 0) readN = std::min(maxBodySize, kMaxStreamReadAhead);
  lang::error err;
  if (contentLength >= 0 && maxBodySize >= contentLength) {
    err = appendBodyFixedSize(r, bb.B, readN, false);
  } else {
    err = readBodyIdentity(r, readN, bb.B);
  }
  if (err) return err;
  if (contentLength > maxBodySize) return ErrBodySizeExceeded();
  return nullptr;
}

lang::error Request::ContinueReadBodyStream(BufferedReader& r, int64_t maxBodySize, bool preParseMultipartForm) {
  const int64_t contentLength = Header.realContentLength();
  if (contentLength > 0 && preParseMultipartForm) {
    lang::error err;
    if (readMultipartFormFrom(r, contentLength, Header.Peek("content-encoding"), err)) return err;
  }
  if (contentLength == -2) {
    Header.SetContentLength(0);
    return nullptr;
  }
  bodyBuf().B.clear();
  lang::error err = readBodyWithStreaming(r, contentLength, maxBodySize);
  if (err && err != ErrBodySizeExceeded() && err != errStreamChunked()) {
    Reset();
    return err;
  }
  if (err != errStreamChunked()) Header.SetContentLength(contentLength);
  bodyStream_ = internal::acquireRequestStream(&headerIface_, bufBytes(), &r);
  return nullptr;
}

// ---- response -----------------------------------------------------------------------------

bool Response::mustSkipBody() const {
  const int64_t code = Header.StatusCode();
  return SkipBody || (code >= 100 && code < 200) || code == 204 || code == 304;
}

lang::error Response::ReadLimitBody(BufferedReader& r, int64_t maxBodySize) {
  ResetBody();
  headerFieldsBeforeTrailer_ = 0;
  if (lang::error err = Header.Read(r)) return err;
  if (Header.StatusCode() == 100) {
    // One interim response is skipped.
    if (lang::error err = Header.Read(r)) return err;
  }
  const bool readTrailer = Header.ContentLength() == -1 && !StreamBody && !mustSkipBody();
  if (readTrailer) headerFieldsBeforeTrailer_ = Header.Len();
  if (!mustSkipBody()) {
    if (lang::error err = ReadBody(r, maxBodySize)) {
      if (isConnectionReset(err)) return nullptr;
      return err;
    }
  }
  if (readTrailer) {
    lang::error err = Header.ReadTrailer(r);
    if (err && err != ErrEOF() && !isConnectionReset(err)) return err;
  }
  return nullptr;
}

lang::error Response::ReadBody(BufferedReader& r, int64_t maxBodySize) {
  bytepool::ByteBuffer& bb = bodyBuf();
  bb.B.clear();
  const int64_t contentLength = Header.ContentLength();
  lang::error err;
  if (contentLength >= 0) {
    err = readBody(r, contentLength, maxBodySize, bb.B, false);
    if (err == ErrBodySizeExceeded() && StreamBody) {
      bodyStream_ = internal::acquireRequestStream(&headerIface_, bufBytes(), &r);
      err = nullptr;
    }
  } else if (StreamBody) {
    bodyStream_ = internal::acquireRequestStream(&headerIface_, bufBytes(), &r);
  } else if (contentLength == -1) {
    err = readBodyChunked(r, maxBodySize, bb.B);
  } else {
    err = readBodyIdentity(r, maxBodySize, bb.B);
    Header.SetContentLength(static_cast<int64_t>(bb.Len()));
  }
  if (!err && StreamBody && !bodyStream_) bodyStream_ = std::make_unique<bufferBytesReader>(bufBytes());
  return err;
}

}  // namespace framework::lib::briskhttp
