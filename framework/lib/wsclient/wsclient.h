// File: wsclient.h
// A WebSocket client connection (RFC 6455) over plain TCP ("ws://") or TLS
// ("wss://", the peer's certificate and host name checked against the
// system's trust store): dial with extra headers, write text frames, read
// text and binary messages, ping, close.
//
//   auto ws = wsclient::Dial(ctx, "wss://host/path", {{"Authorization", "bearer k"}});
//   if (!ws) return ws.error();
//   (*ws)->WriteText(ctx, R"({"a":1})");
//   auto msg = (*ws)->Read(ctx);        // msg->binary, msg->data
//   (*ws)->Close();
//
// Threads: one read and one write (text or ping) may run at the same time,
// each on its own thread; writes among themselves and reads among
// themselves must not overlap. Each call waits for its operation; when the
// context given to it ends first, the operation is aborted, the call
// returns the context's error and the connection is unusable afterwards.
// The connection's own I/O thread ends in Close or the destructor.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace framework::lib::wsclient {

namespace lang = ::framework::core::lang;

// One message as read: its bytes and whether it came in binary frames.
struct Message {
  bool binary = false;
  std::string data;
};

// The largest message Read accepts; a larger one fails the read.
constexpr size_t kMaxMessageBytes = 64u << 20;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual lang::error WriteText(const lang::Context& ctx, std::string_view text) = 0;
  virtual lang::error Ping(const lang::Context& ctx) = 0;
  virtual lang::Result<Message> Read(const lang::Context& ctx) = 0;
  // Sends the normal close frame (bounded by a few seconds) when the
  // connection is still usable, then closes the socket. Idempotent.
  virtual lang::error Close() = 0;
  // Whether the connection can no longer be used (a failed or aborted
  // operation, a close from either side).
  virtual bool Broken() const = 0;
};

using Header = std::pair<std::string, std::string>;

// Dials `url` ("ws://" or "wss://", default ports 80 and 443) and runs the
// opening handshake with `headers` added; the context bounds the whole dial.
lang::Result<std::unique_ptr<Conn>> Dial(const lang::Context& ctx, const std::string& url,
                                         const std::vector<Header>& headers);

}  // namespace framework::lib::wsclient
