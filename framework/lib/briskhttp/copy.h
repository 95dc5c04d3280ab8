// File: copy.h
// Stream copies without allocation, and the small reader and writer
// adapters the library's message and compression code share.
//
//   auto [n, err] = copyZeroAlloc(dst, src);   // 4096-byte pooled scratch buffer
//
// The adapters belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::bytepool {
class ByteBuffer;
}

namespace framework::lib::briskhttp {

namespace internal {

// A 4096-byte scratch buffer taken from the calling thread's free list and
// given back when the handle ends.
class scratchBuffer {
 public:
  static constexpr size_t kSize = 4096;
  scratchBuffer();
  ~scratchBuffer();
  scratchBuffer(const scratchBuffer&) = delete;
  scratchBuffer& operator=(const scratchBuffer&) = delete;
  std::span<char> span() { return {buf_, kSize}; }

 private:
  char* buf_;
};

// Marks writers that keep what they are given in memory (they never fail
// and never block). Compression into them takes the short road: the
// compressor writes into them directly on a worker.
class inMemoryWriter : public Writer {};

}  // namespace internal

// Copies from src to dst until src ends (ErrEOF() is not an error here);
// gives the bytes copied and the first error. The scratch buffer is pooled.
IOResult copyZeroAlloc(Writer& dst, Reader& src);

// A writer appending to a string (Go's byteSliceWriter over a []byte); its
// Write always reports the whole length and no error.
class byteSliceWriter final : public internal::inMemoryWriter {
 public:
  explicit byteSliceWriter(std::string* b) : b(b) {}
  IOResult Write(std::string_view p) override {
    b->append(p);
    return {p.size(), nullptr};
  }
  std::string* b;
};

// A writer appending to a framework ByteBuffer.
class ByteBufferWriter final : public internal::inMemoryWriter {
 public:
  explicit ByteBufferWriter(bytepool::ByteBuffer* bb) : bb(bb) {}
  IOResult Write(std::string_view p) override;
  bytepool::ByteBuffer* bb;
};

// A reader over a view: Read copies as much as fits and moves forward; an
// empty view gives 0 and ErrEOF(). Decompressors read its bytes in place.
class byteSliceReader final : public Reader {
 public:
  byteSliceReader() = default;
  explicit byteSliceReader(std::string_view b) : b(b) {}
  IOResult Read(std::span<char> p) override;
  lang::Result<uint8_t> ReadByte();
  std::string_view b;
};

// A reader giving at most N more bytes of R (Go's io.LimitedReader). Body
// streams of this kind tell their length to the message writers.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* r, int64_t n) : R(r), N(n) {}
  IOResult Read(std::span<char> p) override;
  Reader* R;
  int64_t N;
};

// A reader over an open file descriptor, which it closes (Go's *os.File as
// a body stream).
class fileReader final : public ReadCloser {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  ~fileReader() override;
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;
  IOResult Read(std::span<char> p) override;
  lang::error Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Standard base64 (RFC 4648, with padding) appended to dst.
std::string& appendBase64(std::string& dst, std::string_view src);

// An error of a failed system call on a file: "<op> <path>: <reason>".
lang::error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace framework::lib::briskhttp
