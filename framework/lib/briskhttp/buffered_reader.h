// File: buffered_reader.h
// BufferedReader: a fixed-size read buffer over a Reader (Go's bufio.Reader).
// Header parsing works directly on the bytes it holds: Peek hands out a
// mutable view of its buffer, Buffered tells how much it holds, Discard
// consumes. Message reading, the client and the server keep one per
// connection and Reset it onto the next connection instead of making a new
// one.
//
//   BufferedReader br(&conn, 4096);
//   auto [bytes, err] = br.Peek(1);   // waits for at least one byte
//   ... parse bytes ...
//   br.Discard(parsed_length);
//
// A BufferedReader belongs to one thread at a time. It never allocates after
// construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// "bufio: buffer full": Peek asked for more than the buffer can hold, or the
// buffer filled before n bytes were available.
const lang::error& ErrBufferFull();
// "bufio: invalid use of UnreadByte".
const lang::error& ErrInvalidUnreadByte();

class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  static constexpr size_t kMinSize = 16;

  // `rd` may be null until Reset; it must outlive its use. Sizes below
  // kMinSize are raised to it.
  explicit BufferedReader(Reader* rd = nullptr, size_t size = kDefaultSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Drops everything held and reads from `rd` from now on; keeps the buffer.
  void Reset(Reader* rd);
  // The buffer's size.
  size_t Size() const { return size_; }
  // The number of bytes held and not yet consumed.
  size_t Buffered() const { return w_ - r_; }

  struct PeekResult {
    std::span<char> bytes;  // view of the buffer, valid until the next read call
    lang::error err;        // set when fewer than n bytes are given
  };
  // The next n bytes without consuming them, reading from the source as
  // needed. When fewer are available it gives what it holds and the reason:
  // the source's error (ErrEOF() at the end), or ErrBufferFull() when n
  // exceeds the buffer. The bytes may be changed in place by the caller.
  PeekResult Peek(size_t n);
  // Consumes n bytes (reading as needed); gives the number consumed and the
  // source's error when fewer were available.
  IOResult Discard(size_t n);
  // Reads into p: from the buffer when it holds bytes, else with at most one
  // read of the source (directly into p when p is at least the buffer size).
  IOResult Read(std::span<char> p);
  // The free room after the held bytes (slid to the buffer's start), for
  // a caller that reads into it itself; Commit(n) then holds n more bytes.
  std::span<char> Room();
  void Commit(size_t n) { w_ += n; }
  // One byte, or the source's error.
  lang::Result<uint8_t> ReadByte();
  // Puts the last byte read by ReadByte or Read back.
  lang::error UnreadByte();

 private:
  void fill();
  // Slides the held bytes to the buffer's start.
  void compact();
  lang::error readErr();

  std::unique_ptr<char[]> buf_;
  size_t size_;
  Reader* rd_;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
  lang::error err_;
  int lastByte_ = -1;
};

}  // namespace framework::lib::briskhttp
