// File: websocket.h
// Websocket command sessions: both servers offer an endpoint where a client
// keeps a text session with the process. Every frame the server sends is
// one text frame "KIND text": on connect the greeting ("SYSTEM" welcome and
// "CONFIG" logging settings when asked for, then always "CONFIG
// websocket-session-id: <id>"), "PUBLIC text" for every broadcast, and
// "PRIVATE text" in reply to the session's commands (a message's first word
// names the command; an unknown one gets the help text).
//
//   httpserver::Handler ws = websocket::InitWebSocket(cfg.APIConfig.WebsocketConfig);
//   api::HandleAPIFunc(cfg.APIConfig.WebsocketConfig.BasePath, ws);
//   websocket::BroadcastMessage("index rebuilt");   // any thread, never blocks
//
// One hub thread per process tracks the sessions and hands each broadcast to
// every session's queue (room 256, a full queue misses that frame); each
// session reads on its request's thread and writes on a thread of its own,
// the only writer of its connection. Limits: messages of at most 512 bytes,
// 60 s without a pong ends the session, a ping every 54 s, 2 s per frame
// written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/handler.h"

namespace framework::core::config {
struct WebsocketConfig;
}

namespace framework::core::api::websocket {

namespace config = framework::core::config;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;

class WebsocketConnection;

// A command: called on the session's reading thread with the session and
// the message's words (split at every single blank; the first as received).
using WebsocketHandlerFunc = std::function<void(WebsocketConnection& c, const std::vector<std::string>& words)>;

// One session. Its frames go through its queue to its write loop; any
// thread may queue them.
class WebsocketConnection {
 public:
  explicit WebsocketConnection(std::string id);
  WebsocketConnection(const WebsocketConnection&) = delete;
  WebsocketConnection& operator=(const WebsocketConnection&) = delete;

  const std::string& ID() const { return id_; }
  // Queues the frame kind + " " + text; "websocket: session closed" once
  // the session ended, "websocket: session queue full" when 256 frames wait.
  lang::error WriteMessage(std::string_view kind, std::string_view text);
  lang::error WritePrivateMessage(std::string_view text) { return WriteMessage("PRIVATE", text); }
  void Broadcast(std::string_view text) { (void)WriteMessage("PUBLIC", text); }

  // The frames waiting for the write loop; closed when the session ends.
  lang::Channel<std::string>& signalChannel() { return signal_; }

 private:
  const std::string id_;
  lang::Channel<std::string> signal_;
};

// Starts the hub on the first call, with that call's greeting settings for
// the life of the process, and registers "help". Returns the endpoint's
// handler, which checks origins with this call's `skip_host_verify` and
// `permitted_hosts` (without either: the page's host must be the request's).
httpserver::Handler InitWebSocket(const config::WebsocketConfig& cfg);

// Stores a command under its name, trimmed and in lower case, replacing an
// earlier one.
void HandleWebSocketCommand(std::string_view name, std::string usage, WebsocketHandlerFunc handler);

// Offers the text to the hub without waiting: counted as "sended" under
// "websocket" when queued, as "dropped" when 5 texts wait already. The hub
// sends a non-empty text to every session as "PUBLIC text".
void BroadcastMessage(std::string_view text);

// This package's Register…() function: at process shutdown the hub stops
// and every session is closed.
void RegisterShutdownCallbacks();

namespace internal {

// The session limits; tests shorten them.
struct Limits {
  size_t maxMessageSize = 512;
  lang::Duration pongWait = lang::Duration::Seconds(60);
  lang::Duration pingPeriod = lang::Duration::Seconds(54);
  lang::Duration writeWait = lang::Duration::Seconds(2);
};
Limits GetLimits();
void SetLimits(const Limits& limits);

// "COMMAND LIST\n" and one line "name, usage\n" per command.
std::string HelpMessage();
// Runs the command a message names (help text for an unknown one).
void ParseMessage(WebsocketConnection& c, std::string_view message);

// Whether the upgrade request's Origin is admitted (see InitWebSocket).
bool CheckOrigin(const httpserver::Request& r, bool skipHostVerify, const std::vector<std::string>& permittedHosts);

// Stops the hub: its thread ends and every session's queue is closed.
void StopHub();

}  // namespace internal

}  // namespace framework::core::api::websocket
