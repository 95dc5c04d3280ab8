/*
 * Checks the shape and uniqueness of ids, their byte layout, their order across seconds and their
 * behaviour under threads. Decode undoes the base-32 writing so that single bytes can be compared,
 * and NewUUIDAt pins the creation time. The generator's counter is shared by the whole process, so
 * the tests compare counters and never expect a fixed one.
 */
#include "framework/core/util/uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace framework::core::util {
namespace {

// Decodes 20 base-32 hexadecimal digits back into the 12 bytes they encode.
std::array<uint8_t, 12> Decode(const std::string& id) {
  std::array<uint8_t, 12> raw{};
  uint32_t buffer = 0;
  int bits = 0;
  size_t pos = 0;
  for (char c : id) {
    const uint32_t v = c <= '9' ? c - '0' : c - 'a' + 10;
    buffer = (buffer << 5) | v;
    bits += 5;
    // 20 digits carry 100 bits and 12 bytes take 96, so the last 4, padding, stay unread. The pos
    // check stops a longer text from writing past raw.
    if (bits >= 8 && pos < raw.size()) {
      raw[pos++] = static_cast<uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  return raw;
}

bool IsBase32Hex(const std::string& id) {
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  }
  return true;
}

TEST(GetUUIDTest, TwentyBase32HexDigitsAndUniqueOverAHundredThousand) {
  std::unordered_set<std::string> seen;
  seen.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    std::string id = GetUUID();
    ASSERT_EQ(id.size(), 20u) << id;
    ASSERT_TRUE(IsBase32Hex(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "duplicate " << id << " at " << i;
  }
}

TEST(GetUUIDTest, BytesHoldTimeMachineProcessAndCounter) {
  const std::string a = internal::NewUUIDAt(1700000000);
  const std::string b = internal::NewUUIDAt(1700000000);
  const auto ra = Decode(a), rb = Decode(b);
  // Widened first, as a byte of 0x80 or more shifted by 24 would not fit an int.
  EXPECT_EQ((uint32_t{ra[0]} << 24) | (ra[1] << 16) | (ra[2] << 8) | ra[3], 1700000000u) << a;
  EXPECT_EQ((ra[7] << 8) | ra[8], static_cast<int>(getpid() & 0xffff)) << a;
  // Same machine bytes, counter one up (modulo three bytes).
  EXPECT_TRUE(std::equal(ra.begin() + 4, ra.begin() + 7, rb.begin() + 4)) << a << " " << b;
  const uint32_t ca = (ra[9] << 16) | (ra[10] << 8) | ra[11];
  const uint32_t cb = (rb[9] << 16) | (rb[10] << 8) | rb[11];
  // Holds only while nothing else in the process makes an id between the two calls.
  EXPECT_EQ(cb, (ca + 1) & 0xffffff) << a << " " << b;
}

TEST(GetUUIDTest, LaterSecondSortsAfter) {
  struct Row {
    const char* name;
    // The time bytes lead the id and the digits ascend in byte order, so text order follows
    // unsigned time, even from 0x7fffffff to 0x80000000.
    int64_t earlier, later;
  } rows[] = {
      {"epoch", 0, 1},
      {"ordinary second", 1700000000, 1700000001},
      {"top bit of the time", 0x7fffffff, 0x80000000},
      {"a day apart", 1700000000, 1700086400},
  };
  for (const Row& row : rows) {
    // Whatever the counter: make many ids so a counter wrap between the two
    // calls is covered too.
    for (int i = 0; i < 50; ++i) {
      const std::string a = internal::NewUUIDAt(row.earlier);
      const std::string b = internal::NewUUIDAt(row.later);
      ASSERT_LT(a, b) << row.name;
    }
  }
}

TEST(GetUUIDTest, IdOfTheNextSecondOnTheRealClockSortsAfter) {
  const std::string first = GetUUID();
  const auto now = std::chrono::system_clock::now();
  // Ids hold whole seconds, so two made within one second would differ by counter alone, which may
  // wrap.
  const auto next = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10);
  std::this_thread::sleep_until(next);
  EXPECT_LT(first, GetUUID());
}

TEST(GetUUIDTest, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // A jthread joins in its destructor, so this scope ends only when every caller is done and ids
    // can be read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(GetUUID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

}  // namespace
}  // namespace framework::core::util
