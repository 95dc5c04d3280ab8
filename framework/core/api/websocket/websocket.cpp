/*
 * Holds the process-wide command table and session limits, and connects the public calls to the
 * hub and the sessions. InitWebSocket starts the hub once and returns a handler that passes each
 * request to ServeWs. A session's read loop gives its messages to ParseMessage, whose replies go
 * through WriteMessage into that session's queue. Broadcasts go to the hub instead.
 */
#include "framework/core/api/websocket/websocket.h"

#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/api/websocket/hub.h"
#include "framework/core/api/websocket/session.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/stats/stats.h"

namespace framework::core::api::websocket {

namespace {

constexpr size_t kSignalRoom = 256;

// The command table and the set-up flag, for the whole process.
struct Commands {
  // Guards both maps, so a command's handler and usage text change together.
  std::shared_mutex mu;
  std::map<std::string, WebsocketHandlerFunc, std::less<>> handlers;
  std::map<std::string, std::string, std::less<>> usage;
};

// Allocated once and never destroyed, so a session thread still running at process exit cannot
// reach a dead map.
Commands& CommandTable() {
  static auto* t = new Commands();
  return *t;
}

std::mutex& InitMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Read and written only under InitMu. StopHub does not reset it, so a later InitWebSocket does not
// start the hub again.
bool& Initialised() {
  static bool done = false;
  return done;
}

std::mutex& LimitsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

internal::Limits& CurrentLimits() {
  static auto* limits = new internal::Limits();
  return *limits;
}

// The cast matters: isspace is undefined for negative char values, which bytes above 127 can be.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Registration and lookup both normalise through here, so "HELP" is stored as "help" and a
// received "\tHelp\n" finds it.
std::string CommandName(std::string_view word) {
  while (!word.empty() && IsSpace(word.front())) word.remove_prefix(1);
  while (!word.empty() && IsSpace(word.back())) word.remove_suffix(1);
  return lang::ToLowerASCII(word);
}

void HelpCommand(WebsocketConnection& c, const std::vector<std::string>&) {
  (void)c.WritePrivateMessage(internal::HelpMessage());
}

}  // namespace

WebsocketConnection::WebsocketConnection(std::string id) : id_(std::move(id)), signal_(kSignalRoom) {}

lang::error WebsocketConnection::WriteMessage(std::string_view kind, std::string_view text) {
  std::string frame;
  // Kind, one blank and text: "PUBLIC" with "hi" needs 6 + 1 + 2 = 9 bytes.
  frame.reserve(kind.size() + 1 + text.size());
  frame.append(kind).append(" ").append(text);
  if (signal_.TrySend(std::move(frame))) return nullptr;
  static const lang::error closed = lang::NewError("websocket: session closed");
  static const lang::error full = lang::NewError("websocket: session queue full");
  // Asked only after the send failed, so a full queue that closes in between is reported as
  // closed.
  return signal_.Closed() ? closed : full;
}

httpserver::Handler InitWebSocket(const config::WebsocketConfig& cfg) {
  {
    std::lock_guard lock(InitMu());
    if (!Initialised()) {
      HandleWebSocketCommand("HELP", "type `help` for more commands", HelpCommand);
      internal::ProcessHub().Start(
          internal::Greeting{cfg.EchoWelcomeMessageOnConnect, cfg.EchoLoggingConfigOnConnect}, lang::DebugMode());
      // Set last, so if a step above throws, the next call tries again.
      Initialised() = true;
    }
  }
  // The settings are copied into the handler, which may outlive cfg.
  return [skip = cfg.SkipHostVerify, hosts = cfg.PermittedHosts](httpserver::ResponseWriter& w,
                                                                 httpserver::Request& r) {
    internal::ServeWs(w, r, skip, hosts);
  };
}

void HandleWebSocketCommand(std::string_view name, std::string usage, WebsocketHandlerFunc handler) {
  Commands& t = CommandTable();
  const std::string key = CommandName(name);
  std::unique_lock lock(t.mu);
  t.handlers.insert_or_assign(key, std::move(handler));
  t.usage.insert_or_assign(key, std::move(usage));
}

void BroadcastMessage(std::string_view text) {
  if (internal::ProcessHub().Offer(std::string(text))) {
    stats::Increment("websocket", {"sended"});
  } else {
    stats::Increment("websocket", {"dropped"});
  }
}

void RegisterShutdownCallbacks() { global::RegisterShutdownCallback([] { internal::StopHub(); }); }

namespace internal {

// Returns a copy; a session keeps the one it was built with, so SetLimits affects only later
// sessions.
Limits GetLimits() {
  std::lock_guard lock(LimitsMu());
  return CurrentLimits();
}

void SetLimits(const Limits& limits) {
  std::lock_guard lock(LimitsMu());
  CurrentLimits() = limits;
}

std::string HelpMessage() {
  Commands& t = CommandTable();
  std::shared_lock lock(t.mu);
  std::string text = "COMMAND LIST\n";
  // The map's order lists the commands sorted by name.
  for (const auto& [name, usage] : t.usage) text.append(name).append(", ").append(usage).append("\n");
  return text;
}

void ParseMessage(WebsocketConnection& c, std::string_view message) {
  std::vector<std::string> words;
  // "a  b" gives "a", "" and "b"; an empty message gives one empty word, so words.front() exists.
  for (size_t start = 0;;) {
    const size_t blank = message.find(' ', start);
    words.emplace_back(message.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  WebsocketHandlerFunc handler;
  {
    Commands& t = CommandTable();
    std::shared_lock lock(t.mu);
    auto it = t.handlers.find(CommandName(words.front()));
    // Copied so that the handler runs without the lock: HelpCommand locks the table again, and a
    // handler may register commands.
    if (it != t.handlers.end()) handler = it->second;
  }
  if (!handler) {
    (void)c.WritePrivateMessage(HelpMessage());
    return;
  }
  // An exception from the handler reaches the read loop, which logs it and ends the session.
  handler(c, words);
}

void StopHub() { ProcessHub().Stop(); }

}  // namespace internal

}  // namespace framework::core::api::websocket
