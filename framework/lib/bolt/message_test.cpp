#include "framework/lib/bolt/message.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::lib::bolt {
namespace {

TEST(MessageTest, FramesAndJoinsMessagesOfAnySize) {
  for (size_t n : {size_t{0}, size_t{10}, kMaxChunkBytes, kMaxChunkBytes * 2 + 7}) {
    auto wire = FrameMessage(kRun, {Value(std::string(n, 'q')), Value(Map{}), Value(Map{})});
    ASSERT_TRUE(wire) << n;
    // Chunks of at most 65535 bytes, then the empty one.
    EXPECT_EQ(wire->substr(wire->size() - 2), std::string("\0\0", 2)) << n;
    MessageReader reader;
    // Byte by byte, as a slow peer would send it.
    for (char c : *wire) ASSERT_FALSE(reader.Feed(std::string_view(&c, 1))) << n;
    auto body = reader.Take();
    ASSERT_TRUE(body) << n;
    EXPECT_FALSE(reader.Take()) << n;
    auto msg = ParseMessage(*body);
    ASSERT_TRUE(msg) << n << ": " << msg.error().Error();
    EXPECT_EQ(msg->Tag, kRun);
    ASSERT_EQ(msg->Fields.size(), 3u);
    EXPECT_EQ(msg->Fields[0].As<std::string>()->size(), n);
  }
}

TEST(MessageTest, KeepAlivesBetweenMessagesAreSkipped) {
  auto a = FrameMessage(kSuccess, {Value(Map{})});
  auto b = FrameMessage(kRecord, {Value(List{Value(int64_t{1})})});
  ASSERT_TRUE(a && b);
  MessageReader reader;
  ASSERT_FALSE(reader.Feed(std::string("\0\0\0\0", 4) + *a + std::string("\0\0", 2) + *b));
  auto first = reader.Take();
  auto second = reader.Take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(reader.Take());
  EXPECT_EQ(ParseMessage(*first)->Tag, kSuccess);
  EXPECT_EQ(ParseMessage(*second)->Tag, kRecord);
}

TEST(MessageTest, AMessageBeyondTheLimitFailsTheReader) {
  MessageReader reader(100);
  std::string chunk = std::string("\x00\x40", 2) + std::string(64, 'x');
  EXPECT_FALSE(reader.Feed(chunk));
  EXPECT_TRUE(reader.Feed(chunk));
  EXPECT_TRUE(reader.Feed(std::string("\0\0", 2)));
  EXPECT_FALSE(reader.Take());
}

TEST(MessageTest, AMessageMustBeOneWholeStructure) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"no structure", std::string("\x01", 1)},
      {"missing field", std::string("\xB1\x70", 2)},
      {"extra bytes", std::string("\xB0\x70\x01", 3)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseMessage(c.body)) << c.name;
}

}  // namespace
}  // namespace framework::lib::bolt
