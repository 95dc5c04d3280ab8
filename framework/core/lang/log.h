// File: log.h
// The process-wide leveled logger. Call sites use the macros, which capture
// file, line and function and skip all work when the level is off:
//
//   LOG_INFO("queue [", name, "] started");      // Go's print join of values
//   LOG_WARNF("elasticsearch config [%v] was not found", id);
//
// A log call only queues; one thread writes (console by default). The logging
// set-up replaces the sink and the level later; the macros stay. A call
// formats its message into a buffer of its thread and copies it into a queue
// slot that is reused once delivered, so logging allocates nothing per line
// once warm. The delivery thread hands the sink every record queued since its
// last turn in one batch, so a sink can write them with one system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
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

// Where records go. Write, WriteBatch and Flush are called by one thread at
// a time: the delivery thread, or a caller that delivers the queue itself
// (Flush, SetSink, a log call that finds 10000 records queued). A sink must
// not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& r) = 0;
  // Records queued one after the other, oldest first (at most 4096); they
  // live until the call returns. By default Write for each (an exception
  // loses that record only).
  virtual void WriteBatch(std::span<const Record* const> records);
  virtual void Flush() {}
};

// The console sink: "[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n" on
// stdout, a line at a time through lang::WriteConsole (console.h).
std::shared_ptr<Sink> ConsoleSink();
// Formats a record in the default line format (the file's base name).
std::string FormatDefault(const Record& r);
void AppendDefault(const Record& r, std::string& out);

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
// Submit of a record whose message is copied from `message`.
void Submit(Level level, Time time, const char* file, int line, const char* function, std::string_view message);
// Writes everything queued so far (on the calling thread, after any
// delivery in progress), then flushes the sink.
void Flush();
// Ends the delivery thread after writing what is queued (idempotent; also
// run at process exit).
void Shutdown();

namespace internal {

// The message of one log call being made: its text is the calling thread's
// reused buffer, or a buffer of its own when the thread is already inside a
// log call (a value whose printing logs) or is ending.
class Message {
 public:
  Message(Level level, const char* file, int line, const char* function);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  std::string& text() { return *text_; }
  // Queues the message (Submit).
  void Submit();

 private:
  Level level_;
  Time time_;
  const char* file_;
  int line_;
  const char* function_;
  std::string* text_;
  std::string own_;
  bool borrowed_ = false;
};

}  // namespace internal

}  // namespace framework::core::lang::log

#define RUVO_LOG_AT(lvl, append, ...)                                                          \
  do {                                                                                        \
    if (::framework::core::lang::log::Enabled(lvl)) {                                        \
      ::framework::core::lang::log::internal::Message ruvo_msg(lvl, __FILE__, __LINE__, __func__); \
      ::framework::core::lang::append(ruvo_msg.text() __VA_OPT__(,) __VA_ARGS__);            \
      ruvo_msg.Submit();                                                                     \
    }                                                                                         \
  } while (0)

#define RUVO_LV(name) ::framework::core::lang::log::Level::name
#define LOG_TRACE(...) RUVO_LOG_AT(RUVO_LV(Trace), Append, __VA_ARGS__)
#define LOG_DEBUG(...) RUVO_LOG_AT(RUVO_LV(Debug), Append, __VA_ARGS__)
#define LOG_INFO(...) RUVO_LOG_AT(RUVO_LV(Info), Append, __VA_ARGS__)
#define LOG_WARN(...) RUVO_LOG_AT(RUVO_LV(Warn), Append, __VA_ARGS__)
#define LOG_ERROR(...) RUVO_LOG_AT(RUVO_LV(Error), Append, __VA_ARGS__)
#define LOG_CRITICAL(...) RUVO_LOG_AT(RUVO_LV(Critical), Append, __VA_ARGS__)
#define LOG_TRACEF(...) RUVO_LOG_AT(RUVO_LV(Trace), Appendf, __VA_ARGS__)
#define LOG_DEBUGF(...) RUVO_LOG_AT(RUVO_LV(Debug), Appendf, __VA_ARGS__)
#define LOG_INFOF(...) RUVO_LOG_AT(RUVO_LV(Info), Appendf, __VA_ARGS__)
#define LOG_WARNF(...) RUVO_LOG_AT(RUVO_LV(Warn), Appendf, __VA_ARGS__)
#define LOG_ERRORF(...) RUVO_LOG_AT(RUVO_LV(Error), Appendf, __VA_ARGS__)
#define LOG_CRITICALF(...) RUVO_LOG_AT(RUVO_LV(Critical), Appendf, __VA_ARGS__)
