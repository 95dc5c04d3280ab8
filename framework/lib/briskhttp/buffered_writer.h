// File: buffered_writer.h
// BufferedWriter: a fixed-size write buffer over a Writer (Go's
// bufio.Writer). Header and message writing append into it; Flush hands the
// bytes to the underlying writer. Once a write has failed, every later call
// gives that error. One thread at a time; no allocation after construction.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

class BufferedWriter {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedWriter(Writer* wr = nullptr, size_t size = kDefaultSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Drops unflushed bytes and any error; writes to `wr` from now on.
  void Reset(Writer* wr);
  size_t Size() const { return size_; }
  size_t Buffered() const { return n_; }
  size_t Available() const { return size_ - n_; }

  // Buffers p, flushing as needed; a write of at least the buffer size with
  // an empty buffer goes straight through. Gives the bytes accepted.
  IOResult Write(std::string_view p);
  IOResult WriteString(std::string_view s) { return Write(s); }
  lang::error WriteByte(char c);
  // Writes every buffered byte to the underlying writer.
  lang::error Flush();

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t n_ = 0;
  Writer* wr_;
  lang::error err_;
};

}  // namespace framework::lib::briskhttp
