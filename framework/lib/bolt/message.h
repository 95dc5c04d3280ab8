// File: message.h
// Bolt messages and their framing: a message is one PackStream structure
// (its tag is the message type) sent as chunks of at most 65535 bytes, each
// behind a two-byte big-endian size, and ended by an empty chunk. Empty
// chunks between messages are keep-alives and are skipped.
//
//   std::string wire = bolt::FrameMessage(bolt::kPull, {bolt::Value(bolt::Map{{"n", bolt::Value(500)}})});
//   bolt::MessageReader reader(kMaxMessageBytes);
//   reader.Feed(bytes);                       // as they arrive
//   while (auto msg = reader.Take()) ...      // std::optional<std::string>
//
// A reader belongs to one connection and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/bolt/packstream.h"

namespace framework::lib::bolt {

// Requests.
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kGoodbye = 0x02;
inline constexpr uint8_t kReset = 0x0F;
inline constexpr uint8_t kRun = 0x10;
inline constexpr uint8_t kBegin = 0x11;
inline constexpr uint8_t kCommit = 0x12;
inline constexpr uint8_t kRollback = 0x13;
inline constexpr uint8_t kPull = 0x3F;
inline constexpr uint8_t kLogon = 0x6A;
// Responses.
inline constexpr uint8_t kSuccess = 0x70;
inline constexpr uint8_t kRecord = 0x71;
inline constexpr uint8_t kIgnored = 0x7E;
inline constexpr uint8_t kFailure = 0x7F;

inline constexpr size_t kMaxChunkBytes = 0xFFFF;
// The largest message a reader accepts by default.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

// The chunked bytes of one message with these fields. Fails only where
// Encode does.
lang::Result<std::string> FrameMessage(uint8_t tag, const List& fields);

// A decoded message: its type and fields.
struct Message {
  uint8_t Tag = 0;
  List Fields;
};
// Decodes the bytes of one whole message (without framing).
lang::Result<Message> ParseMessage(std::string_view body);

// Joins chunks into messages.
class MessageReader {
 public:
  explicit MessageReader(size_t maxMessageBytes = kMaxMessageBytes) : max_(maxMessageBytes) {}
  // Adds received bytes. Fails once a message grows beyond the limit; the
  // reader is unusable afterwards.
  lang::error Feed(std::string_view bytes);
  // The next complete message body, if one has arrived.
  std::optional<std::string> Take();

 private:
  size_t max_;
  std::string pending_;   // bytes not yet split into chunks
  size_t consumed_ = 0;   // of pending_
  std::string message_;   // chunks of the message being joined
  std::string ready_;     // complete bodies, each behind a 4-byte length
  size_t readyPos_ = 0;
  bool failed_ = false;
};

}  // namespace framework::lib::bolt
