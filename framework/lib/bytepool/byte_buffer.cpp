/*
 * Implements a buffer over the growable array B, with a last-access time and a use counter beside
 * it. Writes append to B; only construction and Reset stamp the time here. Both bookkeeping fields
 * use relaxed atomics, so they give no ordering for the buffer's content.
 */
#include "framework/lib/bytepool/byte_buffer.h"

#include <chrono>

#include "framework/core/lang/clock.h"

namespace framework::lib::bytepool {

ByteBuffer::ByteBuffer() { Touch(); }

ByteBuffer::ByteBuffer(uint32_t id, size_t capacity) : id_(id) {
  if (capacity > 0) B.reserve(capacity);
  Touch();
}

void ByteBuffer::Touch() {
  last_access_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(lang::Now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

lang::Time ByteBuffer::LastAccess() const {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(
      std::chrono::nanoseconds(last_access_ns_.load(std::memory_order_relaxed))));
}

size_t ByteBuffer::Write(std::span<const uint8_t> p) {
  B.append(p.data(), p.size());
  return p.size();
}

size_t ByteBuffer::WriteString(std::string_view s) {
  B.append(s.data(), s.size());
  return s.size();
}

size_t ByteBuffer::WriteBytesArray(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (const auto& p : parts) total += Write(p);
  return total;
}

IOResult ByteBuffer::ReadFrom(const Reader& r) {
  IOResult res;
  // Doubling a capacity of zero would stay at zero; from 64 it goes to 128, then 256.
  if (B.capacity() == 0) B.Reallocate(64);
  for (;;) {
    if (B.size() == B.capacity()) B.Reallocate(B.capacity() * 2);
    size_t len = B.size();
    size_t room = B.capacity() - len;
    // Stretches the length over the free room for the reader to fill; the second resize cuts it
    // back to the bytes received, or to len on an error.
    B.resize(B.capacity());
    lang::Result<size_t> got = r(std::span<uint8_t>(B.data() + len, room));
    size_t n = got ? std::min(*got, room) : 0;
    B.resize(len + n);
    res.n += n;
    if (!got) {
      res.err = got.error();
      return res;
    }
    if (n == 0) return res;
  }
}

IOResult ByteBuffer::WriteTo(const Writer& w) const { return w(B.span()); }

void ByteBuffer::Reset() {
  B.clear();
  used_.fetch_add(1, std::memory_order_relaxed);
  Touch();
}

void ByteBuffer::GrowTo(size_t n) {
  // Grows to the exact need: size 10, capacity 16 and n 10 give 20.
  if (B.capacity() - B.size() < n) B.Reallocate(B.size() + n);
}

}  // namespace framework::lib::bytepool
