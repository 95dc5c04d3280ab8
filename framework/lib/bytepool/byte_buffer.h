// File: byte_buffer.h
// ByteBuffer: one pooled, growable byte buffer. Pools hand buffers out as
// std::shared_ptr<ByteBuffer> (BufferPtr); the holder owns the content until
// it gives the buffer back with Put and must not touch it afterwards.
//
//   bytepool::BufferPtr buf = bytepool::Get("compress");
//   buf->WriteString("payload");
//   Send(buf->Bytes());
//   bytepool::Put("compress", std::move(buf));
//
// The content is `B` (a ByteArray: data()/size()/capacity(), cheap appends).
// Only the holder may change a buffer; the access time and use count are
// atomic so that statistics walks may read them from other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/io_result.h"
#include "framework/lib/bytepool/byte_array.h"

namespace framework::lib::bytepool {

namespace lang = ::framework::core::lang;

class Pool;

using lang::IOResult;

// A source of bytes, read(2)-style: fills up to `room.size()` bytes and
// returns how many it wrote, 0 at the end of the input, or an error.
using Reader = std::function<lang::Result<size_t>(std::span<uint8_t> room)>;
// A sink of bytes: takes the data and returns the count written and an error.
using Writer = std::function<IOResult(std::span<const uint8_t> data)>;

class ByteBuffer {
 public:
  // A buffer not made by a pool: ID 0, empty, last accessed now.
  ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // When the buffer was last handed out or reset.
  lang::Time LastAccess() const;
  // Use count: +1 per Reset, +1 more per pool Get (which also resets).
  uint32_t Used() const { return used_.load(std::memory_order_relaxed); }
  // The buffer's number within its pool (the first is 1); 0 when not made by a pool.
  uint32_t ID() const { return id_; }

  // The content.
  ByteArray B;

  size_t Len() const { return B.size(); }
  size_t Cap() const { return B.capacity(); }
  // The content as a view (valid until the next change of the buffer).
  std::span<const uint8_t> Bytes() const { return B.span(); }
  std::string_view View() const { return B.view(); }
  // The content copied into a string.
  std::string String() const { return std::string(B.view()); }

  // Appends; each returns the count written and never fails.
  size_t Write(std::span<const uint8_t> p);
  size_t Write(std::string_view p) { return WriteString(p); }
  void WriteByte(uint8_t c) { B.push_back(c); }
  size_t WriteString(std::string_view s);
  size_t WriteBytesArray(std::span<const std::span<const uint8_t>> parts);

  // Replace the content, reusing the capacity when it suffices.
  void Set(std::span<const uint8_t> p) { B.assign(p.data(), p.size()); }
  void SetString(std::string_view s) { B.assign(s.data(), s.size()); }

  // Appends everything the reader gives until it reports the end of input
  // (not an error) or an error. Starts with 64 bytes of room when the buffer
  // has none and doubles the capacity whenever the room is full.
  IOResult ReadFrom(const Reader& r);
  // Writes the whole content in one call of the writer; returns its result.
  IOResult WriteTo(const Writer& w) const;

  // Empties the content (capacity kept), raises Used by 1, sets LastAccess to now.
  void Reset();
  // Ensures room for n more bytes: when the free capacity is under n,
  // reallocates to exactly Len() + n (content kept).
  void GrowTo(size_t n);

 private:
  friend class Pool;
  ByteBuffer(uint32_t id, size_t capacity);
  void Touch();

  std::atomic<int64_t> last_access_ns_{0};
  std::atomic<uint32_t> used_{0};
  uint32_t id_ = 0;
};

using BufferPtr = std::shared_ptr<ByteBuffer>;

}  // namespace framework::lib::bytepool
