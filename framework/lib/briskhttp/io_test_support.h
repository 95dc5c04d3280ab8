// File: io_test_support.h
// In-memory readers and writers for this package's tests: ChunkReader gives
// fixed bytes in pieces of a chosen size and then a chosen end, and
// StringWriter keeps everything written to it.
//
//   testing::ChunkReader src("GET / HTTP/1.1\r\n\r\n", 3);  // 3 bytes a read
//   testing::StringWriter sink;
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp::testing {

// Gives its bytes in reads of at most chunk bytes, then end (ErrEOF() unless
// set) on every later read.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::string data, size_t chunk = std::numeric_limits<size_t>::max(),
                       lang::error end = ErrEOF())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  IOResult Read(std::span<char> p) override {
    if (pos_ >= data_.size()) return {0, end_};
    const size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  lang::error end_;
};

// Keeps every write in out and counts the writes.
class StringWriter : public Writer {
 public:
  IOResult Write(std::string_view p) override {
    out.append(p);
    ++writes;
    return {p.size(), nullptr};
  }
  std::string out;
  int writes = 0;
};

}  // namespace framework::lib::briskhttp::testing
