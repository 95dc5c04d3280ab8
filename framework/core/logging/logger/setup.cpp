/*
 * Builds the process logger from a configuration record and swaps it in while other threads may be
 * logging. One shared State holds the record, the push handler, the log file path and the current
 * logger, under three mutexes. SetLogging fills in defaults, assembles the receivers, redirects
 * the logging calls to the new logger and only then closes the old one. A push handler has to be
 * registered before that call, since the receiver gets its own copy.
 */
#include "framework/core/logging/logger/setup.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/logger.h"
#include "framework/core/rotate/rotate_writer.h"

namespace framework::core::logging::logger {

namespace {

constexpr int64_t kLogFileMaxBackups = 10;
constexpr int64_t kLogFileMaxSizeMiB = 100;

// SetLogging holds `replace_mu` throughout and takes the other two briefly inside it, never one
// within the other. Keep that order when adding code that needs several of them.
struct State {
  // The record in force.
  std::shared_mutex config_mu;
  std::shared_ptr<LoggingConfig> config;
  // The push handler and the log file path.
  std::mutex handler_mu;
  PushHandler handler;
  std::string log_file;
  // Serialises the replacement of the logger.
  std::mutex replace_mu;
  std::shared_ptr<Logger> current;
};

State& TheState() {
  // Never destroyed: logging may go on while statics are torn down.
  static State* state = new State;
  return *state;
}

// Bypasses the logger, so a set-up failure is visible even when no logger works. Text and newline
// are joined first to go out in one write.
void PrintLine(const std::string& text) {
  const std::string line = text + "\n";
  ConsoleWriter().Write(line);
}

std::string LogFileFor(std::string_view appName, std::string_view logDir) {
  std::string name = appName.empty() ? "app" : std::string(appName);
  if (logDir.empty()) return "./log/" + name + ".log";
  std::string path(logDir);
  // back() needs a non-empty string, which the return above ensures. "/var/log/ruvo" and
  // "/var/log/ruvo/" give the same path.
  if (path.back() != '/') path += '/';
  return path + name + ".log";
}

}  // namespace

void SetLogging(std::shared_ptr<LoggingConfig> config, std::string_view appName, std::string_view logDir) {
  if (!config) throw lang::Panic("empty logging config");
  State& s = TheState();
  std::lock_guard replace(s.replace_mu);

  std::string format;
  Level file_level, push_level;
  {
    // The defaults go into the caller's own object, which a running websocket receiver may share;
    // it is given this same mutex. The format default goes only into the local copy, so an empty
    // LogFormat stays empty in the record.
    std::unique_lock lock(s.config_mu);
    s.config = config;
    if (config->FuncFilterPattern.empty()) config->FuncFilterPattern = "*";
    if (config->FileFilterPattern.empty()) config->FileFilterPattern = "*";
    if (config->LogLevel.empty()) config->LogLevel = "info";
    if (config->PushLogLevel.empty()) config->PushLogLevel = "info";
    format = config->LogFormat.empty() ? std::string(kDefaultFormat) : config->LogFormat;
    file_level = LevelFromName(config->LogLevel);
    push_level = LevelFromName(config->PushLogLevel);
  }

  lang::Result<Formatter> formatter = Formatter::New(format);
  if (!formatter) {
    PrintLine(formatter.error().Error());
    // Better the built-in format than a logger that writes nothing.
    formatter = Formatter::New(kDefaultFormat);
  }

  std::vector<Logger::Entry> receivers;
  receivers.push_back({"console", NewFileReceiver(NewConsoleWriter(), file_level)});
  std::string log_file;
  if (!config->DisableFileOutput) {
    log_file = LogFileFor(appName, logDir);
    auto writer = rotate::GetFileHandler(log_file, /*compress=*/true, /*maxAge=*/0, kLogFileMaxBackups,
                                         kLogFileMaxSizeMiB);
    receivers.push_back({"file", NewFileReceiver(std::make_shared<RotateFileWriter>(writer), file_level)});
  }
  // The threshold must suit the least strict receiver. With LogLevel "error" and PushLogLevel
  // "info" it becomes Info: the console and file drop such records, but the push still needs them.
  Level lowest = file_level;
  if (config->RealtimePushEnabled) {
    PushHandler handler;
    {
      std::lock_guard lock(s.handler_mu);
      handler = s.handler;
    }
    receivers.push_back({"websocket", std::make_shared<WebsocketReceiver>(config, &s.config_mu, push_level,
                                                                          std::move(handler))});
    lowest = std::min(lowest, push_level);
  }
  {
    std::lock_guard lock(s.handler_mu);
    s.log_file = log_file;
  }

  auto next = std::make_shared<Logger>(std::move(*formatter), std::move(receivers));
  // Records below every receiver's level are not even queued.
  lang::log::SetLevel(lowest);
  // Redirects new records before the old logger is closed. In the opposite order, lines could
  // still be sent to receivers that are already closed.
  lang::log::SetSink(next);
  std::shared_ptr<Logger> old = std::move(s.current);
  s.current = std::move(next);
  if (old) {
    // The file receiver's close closes the shared rotating writer; the new
    // logger's next write reopens it.
    if (lang::error err = old->Close()) PrintLine(err.Error());
  }
}

std::shared_ptr<LoggingConfig> GetLoggingConfig() {
  State& s = TheState();
  // The lock covers copying the pointer only. The caller gets the live record, not a snapshot.
  std::shared_lock lock(s.config_mu);
  return s.config;
}

void Flush() { lang::log::Flush(); }

void RegisterWebsocketHandler(PushHandler handler) {
  State& s = TheState();
  // Read before the move, after which `handler` can't be relied on. The debug line is logged once
  // the lock is released.
  const bool present = static_cast<bool>(handler);
  {
    std::lock_guard lock(s.handler_mu);
    s.handler = std::move(handler);
  }
  if (present) LOG_DEBUG("websocket logging ready");
}

std::string LogFilePath() {
  State& s = TheState();
  std::lock_guard lock(s.handler_mu);
  return s.log_file;
}

}  // namespace framework::core::logging::logger
