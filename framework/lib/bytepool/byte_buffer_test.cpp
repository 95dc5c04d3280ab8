/*
 * Checks the buffer's appends, capacity rules and stream transfers on buffers built without a
 * pool, so their ID is 0. Exact capacities are asserted because the growth steps are part of the
 * contract. The stream tests pass lambdas as reader and writer and record what each call was
 * given, which shows how the buffer drives them as well as what it ends up holding.
 */
#include "framework/lib/bytepool/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::lib::bytepool {
namespace {

// Views the text's bytes without copying, so the text must outlive the span; the string literals
// used here do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ByteBufferTest, WritesAppendAndCount) {
  ByteBuffer b;
  EXPECT_EQ(b.ID(), 0u);
  EXPECT_EQ(b.Write(Bytes("ab")), 2u);
  b.WriteByte('c');
  EXPECT_EQ(b.WriteString("de"), 2u);
  // The empty middle part adds nothing to the count: 1 + 0 + 2 = 3.
  const std::span<const uint8_t> parts[] = {Bytes("f"), Bytes(""), Bytes("gh")};
  EXPECT_EQ(b.WriteBytesArray(parts), 3u);
  EXPECT_EQ(b.String(), "abcdefgh");
  EXPECT_EQ(b.Len(), 8u);
  EXPECT_EQ(b.View(), "abcdefgh");
}

TEST(ByteBufferTest, SetReusesCapacityAndResetKeepsIt) {
  ByteBuffer b;
  b.GrowTo(100);
  EXPECT_EQ(b.Cap(), 100u);
  const uint8_t* storage = b.B.data();
  b.SetString("hello");
  EXPECT_EQ(b.String(), "hello");
  // An unchanged data pointer proves that the five bytes went into the existing storage, which
  // equal capacity alone would not show.
  EXPECT_EQ(b.B.data(), storage);
  uint32_t used = b.Used();
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), 100u);
  EXPECT_EQ(b.Used(), used + 1);
}

// With capacity 16 and length 10 there are 6 bytes free: asking for 6 changes nothing, asking for
// 7 reallocates to 10 + 7 = 17.
TEST(ByteBufferTest, GrowToReallocatesToExactlyLenPlusN) {
  struct Row {
    const char* name;
    size_t start_cap, len, n, want_cap;
  } rows[] = {
      {"room enough", 16, 10, 6, 16},
      {"room short", 16, 10, 7, 17},
      {"empty", 0, 0, 5, 5},
  };
  for (const auto& row : rows) {
    ByteBuffer b;
    if (row.start_cap > 0) b.GrowTo(row.start_cap);
    b.SetString(std::string(row.len, 'x'));
    b.GrowTo(row.n);
    EXPECT_EQ(b.Cap(), row.want_cap) << row.name;
    EXPECT_EQ(b.String(), std::string(row.len, 'x')) << row.name;
  }
}

// The 200 source bytes arrive as 64, 64 and 72. The third read gets 128 bytes of room and leaves
// 256 - 200 = 56, which the fourth read is offered before it returns 0 and ends the loop.
TEST(ByteBufferTest, ReadFromStartsAt64AndDoubles) {
  std::string source(200, 'z');
  size_t pos = 0;
  std::vector<size_t> rooms;
  ByteBuffer b;
  IOResult r = b.ReadFrom([&](std::span<uint8_t> room) -> lang::Result<size_t> {
    rooms.push_back(room.size());
    size_t n = std::min(room.size(), source.size() - pos);
    std::copy_n(source.data() + pos, n, room.data());
    pos += n;
    return n;
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 200u);
  EXPECT_EQ(b.String(), source);
  EXPECT_EQ(b.Cap(), 256u);
  // 64 bytes first, then the capacity doubles each time the room is full.
  EXPECT_EQ(rooms, (std::vector<size_t>{64, 64, 128, 56}));
}

TEST(ByteBufferTest, ReadFromReportsReaderErrorWithCount) {
  int calls = 0;
  ByteBuffer b;
  b.WriteString("x");
  IOResult r = b.ReadFrom([&](std::span<uint8_t> room) -> lang::Result<size_t> {
    if (calls++ == 0) {
      room[0] = 'y';
      return size_t{1};
    }
    return lang::Fail(lang::NewError("connection reset"));
  });
  // The count covers only bytes read by this call, so the "x" written earlier is left out, and the
  // byte read before the error stays in the content.
  EXPECT_EQ(r.n, 1u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "connection reset");
  EXPECT_EQ(b.String(), "xy");
}

TEST(ByteBufferTest, WriteToHandsTheWholeContentOnce) {
  ByteBuffer b;
  b.WriteString("payload");
  int calls = 0;
  IOResult r = b.WriteTo([&](std::span<const uint8_t> data) {
    ++calls;
    EXPECT_EQ(std::string(data.begin(), data.end()), "payload");
    // Reports 3 of 7 bytes with an error; WriteTo must pass both on and not call again for the
    // rest.
    return IOResult{3, lang::NewError("short write")};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err.Error(), "short write");
}

}  // namespace
}  // namespace framework::lib::bytepool
