/*
 * Buffers reads from a Reader in one block of fixed size. The held bytes lie between r_ and w_:
 * filling slides them to the front and appends at w_, and reading advances r_. An error from the
 * source is parked in err_, so bytes that came with it are served first, and it is cleared once
 * reported. lastByte_ holds the byte UnreadByte may put back, or -1 for none.
 */
#include "framework/lib/briskhttp/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace framework::lib::briskhttp {

namespace {
// Reads that give nothing and no error this many times in a row fail.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

const lang::error& ErrBufferFull() {
  static const lang::error& err = *new lang::error(lang::NewError("bufio: buffer full"));
  return err;
}

const lang::error& ErrInvalidUnreadByte() {
  static const lang::error& err = *new lang::error(lang::NewError("bufio: invalid use of UnreadByte"));
  return err;
}

BufferedReader::BufferedReader(Reader* rd, size_t size)
    : buf_(new char[std::max(size, kMinSize)]), size_(std::max(size, kMinSize)), rd_(rd) {}

void BufferedReader::Reset(Reader* rd) {
  rd_ = rd;
  r_ = w_ = 0;
  err_ = nullptr;
  lastByte_ = -1;
}

lang::error BufferedReader::readErr() {
  lang::error e = std::move(err_);
  err_ = nullptr;
  return e;
}

// With r_ = 3 and w_ = 8, five bytes move to the front and w_ becomes 5. This shifts the data
// under any span Peek returned earlier.
void BufferedReader::compact() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
}

// w_ is not advanced, so bytes written into the span do not yet count as held.
std::span<char> BufferedReader::Room() {
  compact();
  lastByte_ = -1;
  return std::span<char>(buf_.get() + w_, size_ - w_);
}

// Reads one new chunk into the buffer, sliding the held bytes to its start.
void BufferedReader::fill() {
  // Callers make sure the buffer is not full; otherwise the source would be offered an empty span
  // again and again until ErrNoProgress.
  compact();
  if (rd_ == nullptr) {
    err_ = ErrEOF();
    return;
  }
  for (int i = kMaxConsecutiveEmptyReads; i > 0; --i) {
    IOResult res = rd_->Read(std::span<char>(buf_.get() + w_, size_ - w_));
    // Capped so that a source reporting more than it was offered cannot push w_ past the buffer.
    w_ += std::min(res.n, size_ - w_);
    if (res.err) {
      err_ = std::move(res.err);
      return;
    }
    if (res.n > 0) return;
  }
  err_ = ErrNoProgress();
}

BufferedReader::PeekResult BufferedReader::Peek(size_t n) {
  lastByte_ = -1;
  while (w_ - r_ < n && w_ - r_ < size_ && !err_) fill();
  // More than the buffer can hold: returns what is there and leaves a parked error for a later
  // call.
  if (n > size_) return {std::span<char>(buf_.get() + r_, w_ - r_), ErrBufferFull()};
  lang::error err;
  size_t avail = w_ - r_;
  if (avail < n) {
    n = avail;
    err = readErr();
    if (!err) err = ErrBufferFull();
  }
  return {std::span<char>(buf_.get() + r_, n), std::move(err)};
}

IOResult BufferedReader::Discard(size_t n) {
  lastByte_ = -1;
  size_t remain = n;
  for (;;) {
    size_t skip = std::min(Buffered(), remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) return {n, nullptr};
    fill();
    // Bytes that arrived with an error are skipped first; the error counts only when nothing is
    // left to drop.
    if (Buffered() == 0 && err_) return {n - remain, readErr()};
  }
}

// Makes at most one read of the source per call, so it may return fewer bytes than p holds.
IOResult BufferedReader::Read(std::span<char> p) {
  if (p.empty()) {
    if (Buffered() > 0) return {0, nullptr};
    return {0, readErr()};
  }
  if (r_ == w_) {
    if (err_) return {0, readErr()};
    if (rd_ == nullptr) return {0, ErrEOF()};
    if (p.size() >= size_) {
      // Large read with an empty buffer: read straight into p.
      IOResult res = rd_->Read(p);
      if (res.n > 0) lastByte_ = static_cast<uint8_t>(p[res.n - 1]);
      return res;
    }
    r_ = w_ = 0;
    IOResult res = rd_->Read(std::span<char>(buf_.get(), size_));
    if (res.n == 0) return {0, std::move(res.err)};
    w_ = std::min(res.n, size_);
    err_ = std::move(res.err);
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.get() + r_, n);
  r_ += n;
  lastByte_ = static_cast<uint8_t>(buf_[r_ - 1]);
  return {n, nullptr};
}

lang::Result<uint8_t> BufferedReader::ReadByte() {
  while (r_ == w_) {
    if (err_) return lang::Fail(readErr());
    fill();
  }
  uint8_t c = static_cast<uint8_t>(buf_[r_]);
  ++r_;
  lastByte_ = c;
  return c;
}

// Allows one step back after a read. It fails when unread bytes start at the very front, as there
// is no room before them.
lang::error BufferedReader::UnreadByte() {
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // r_ == 0 && w_ == 0
  }
  // The byte is written back, not just uncovered, because a large read goes straight to the caller
  // and never passes through the buffer.
  buf_[r_] = static_cast<char>(lastByte_);
  lastByte_ = -1;
  return nullptr;
}

}  // namespace framework::lib::briskhttp
