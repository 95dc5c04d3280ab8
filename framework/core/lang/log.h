// File: log.h
// The process-wide leveled logger. Call sites use the macros, which capture
// file, line and function and skip all work when the level is off:
//
//   LOG_INFO("queue [", name, "] started");      // Go's print join of values
//   LOG_WARNF("elasticsearch config [%v] was not found", id);
//
// A log call only queues; one thread writes (console by default). The logging
// set-up replaces the sink and the level later; the macros stay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"

namespace framework::core::lang::log {

// Ordered from most to least verbose; a record is written when its level is
// at or above the logger's level.
enum class Level : uint8_t { Trace = 0, Debug, Info, Warn, Error, Critical, Off };

// "trace", "debug", "info", "warn", "error", "critical", "off".
std::string_view LevelName(Level l);
// Three-letter form for %LEV: "TRC", "DBG", "INF", "WRN", "ERR", "CRT".
std::string_view LevelShortName(Level l);
// Parses a level name (case-insensitive; "warning" too); false when unknown.
bool ParseLevel(std::string_view text, Level& out);

struct Record {
  Level level = Level::Info;
  Time time;
  const char* file = "";      // full path as compiled (__FILE__)
  int line = 0;
  const char* function = "";  // __func__
  std::string message;
};

// Where records go. Write and Flush are called by one thread at a time: the
// delivery thread, or a caller that delivers the queue itself (Flush, SetSink,
// a log call that finds 10000 records queued). A sink must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& r) = 0;
  virtual void Flush() {}
};

// The console sink: "[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n" on
// stdout, a line at a time through lang::WriteConsole (console.h).
std::shared_ptr<Sink> ConsoleSink();
// Formats a record in the default line format (the file's base name).
std::string FormatDefault(const Record& r);

// Process-wide state.
void SetLevel(Level l);
Level GetLevel();
inline std::atomic<uint8_t>& LevelWord() {
  static std::atomic<uint8_t> level{static_cast<uint8_t>(Level::Info)};
  return level;
}
inline bool Enabled(Level l) {
  return static_cast<uint8_t>(l) >= LevelWord().load(std::memory_order_relaxed) && l != Level::Off;
}
// Replaces the sink; what is queued is first written to the old one.
void SetSink(std::shared_ptr<Sink> sink);
// Queues a record for the delivery thread (started by the first record;
// while no thread can be started, the caller writes the queue itself).
// When 10000 records are queued, the caller prints a notice on stdout and
// writes the queue itself first. After Shutdown records are dropped.
void Submit(Record r);
// Writes everything queued so far (on the calling thread, after any
// delivery in progress), then flushes the sink.
void Flush();
// Ends the delivery thread after writing what is queued (idempotent; also
// run at process exit).
void Shutdown();

}  // namespace framework::core::lang::log

#define RUVO_LOG_AT(lvl, textexpr)                                                            \
  do {                                                                                        \
    if (::framework::core::lang::log::Enabled(lvl)) {                                        \
      ::framework::core::lang::log::Record ruvo_rec;                                         \
      ruvo_rec.level = lvl;                                                                  \
      ruvo_rec.time = std::chrono::system_clock::now();                                      \
      ruvo_rec.file = __FILE__;                                                              \
      ruvo_rec.line = __LINE__;                                                              \
      ruvo_rec.function = __func__;                                                          \
      ruvo_rec.message = textexpr;                                                           \
      ::framework::core::lang::log::Submit(std::move(ruvo_rec));                             \
    }                                                                                         \
  } while (0)

#define RUVO_LV(name) ::framework::core::lang::log::Level::name
#define LOG_TRACE(...) RUVO_LOG_AT(RUVO_LV(Trace), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_DEBUG(...) RUVO_LOG_AT(RUVO_LV(Debug), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_INFO(...) RUVO_LOG_AT(RUVO_LV(Info), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_WARN(...) RUVO_LOG_AT(RUVO_LV(Warn), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_ERROR(...) RUVO_LOG_AT(RUVO_LV(Error), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_CRITICAL(...) RUVO_LOG_AT(RUVO_LV(Critical), ::framework::core::lang::Sprint(__VA_ARGS__))
#define LOG_TRACEF(...) RUVO_LOG_AT(RUVO_LV(Trace), ::framework::core::lang::Sprintf(__VA_ARGS__))
#define LOG_DEBUGF(...) RUVO_LOG_AT(RUVO_LV(Debug), ::framework::core::lang::Sprintf(__VA_ARGS__))
#define LOG_INFOF(...) RUVO_LOG_AT(RUVO_LV(Info), ::framework::core::lang::Sprintf(__VA_ARGS__))
#define LOG_WARNF(...) RUVO_LOG_AT(RUVO_LV(Warn), ::framework::core::lang::Sprintf(__VA_ARGS__))
#define LOG_ERRORF(...) RUVO_LOG_AT(RUVO_LV(Error), ::framework::core::lang::Sprintf(__VA_ARGS__))
#define LOG_CRITICALF(...) RUVO_LOG_AT(RUVO_LV(Critical), ::framework::core::lang::Sprintf(__VA_ARGS__))
