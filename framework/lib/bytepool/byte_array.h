// File: byte_array.h
// ByteArray: the growable byte array behind a pooled ByteBuffer (its `B`).
// It is a plain owned array with data()/size()/capacity(), appended to in
// amortised constant time like std::vector<uint8_t>; unlike a vector, its
// length and capacity live in atomic words so that the pools' statistics
// walks may read them from other threads while the owner writes (a slightly
// stale value is fine there). Only the owner of the buffer may call the
// mutating members or touch data().
//
//   ByteArray b;
//   b.append("GET ", 4);
//   uint8_t* room = b.grow(n);   // n more bytes to fill, e.g. by read(2)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

namespace framework::lib::bytepool {

class ByteArray {
 public:
  ByteArray() noexcept = default;
  ~ByteArray() { std::free(data_); }
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  // Safe to call from any thread (atomic, possibly stale when another thread writes).
  size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  size_t capacity() const noexcept { return cap_.load(std::memory_order_relaxed); }
  bool empty() const noexcept { return size() == 0; }
  uint8_t& operator[](size_t i) noexcept { return data_[i]; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size()};
  }
  std::span<const uint8_t> span() const noexcept { return {data_, size()}; }

  // Ensures a capacity of at least n, reallocating to exactly n when smaller.
  void reserve(size_t n) {
    if (n > capacity()) Reallocate(n);
  }
  // Appends n bytes; grows the capacity geometrically when needed.
  void append(const void* p, size_t n) {
    if (n == 0) return;
    uint8_t* dst = grow(n);
    std::memcpy(dst, p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(uint8_t b) { *grow(1) = b; }
  // Makes the array n bytes longer and returns the first new byte (its
  // content is unspecified until written).
  uint8_t* grow(size_t n) {
    size_t len = size();
    if (capacity() - len < n) {
      size_t want = capacity() * 2;
      if (want < len + n) want = len + n;
      Reallocate(want);
    }
    size_.store(len + n, std::memory_order_relaxed);
    return data_ + len;
  }
  // Sets the length to n (n must not exceed the capacity after reserve).
  void resize(size_t n) {
    if (n > capacity()) Reallocate(n);
    size_.store(n, std::memory_order_relaxed);
  }
  // Replaces the content, reusing the capacity when it suffices.
  void assign(const void* p, size_t n) {
    if (n > capacity()) Reallocate(n);
    if (n > 0) std::memmove(data_, p, n);
    size_.store(n, std::memory_order_relaxed);
  }
  // Empties the content; the capacity is kept.
  void clear() noexcept { size_.store(0, std::memory_order_relaxed); }
  // Frees the storage: length and capacity become 0.
  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
    cap_.store(0, std::memory_order_relaxed);
  }
  // Reallocates to exactly n bytes of capacity (n >= size()), keeping the content.
  void Reallocate(size_t n) {
    auto* p = static_cast<uint8_t*>(std::realloc(data_, n == 0 ? 1 : n));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    cap_.store(n, std::memory_order_relaxed);
  }

 private:
  uint8_t* data_ = nullptr;
  std::atomic<size_t> size_{0};
  std::atomic<size_t> cap_{0};
};

}  // namespace framework::lib::bytepool
