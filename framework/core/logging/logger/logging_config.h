// File: logging_config.h
// LoggingConfig, the `log` section of the system configuration. Defined here
// until the system configuration records exist; they will take it over (and
// this header will then name theirs).
#pragma once

#include <string>

#include "framework/core/lang/record.h"

namespace framework::core::logging::logger {

struct LoggingConfig {
  // Console only, no log file.
  bool DisableFileOutput = false;
  // Lowest level written; empty means "info".
  std::string LogLevel;
  // Line format; empty means the built-in one.
  std::string LogFormat;
  // Push log lines to the registered websocket handler.
  bool RealtimePushEnabled = false;
  // Lowest pushed level; empty means "info".
  std::string PushLogLevel;
  // Pushed lines: patterns for the function name, the source file and the line.
  std::string FuncFilterPattern;
  std::string FileFilterPattern;
  std::string MessageFilterPattern;
  // Debug mode of the environment.
  bool IsDebug = false;
};

DESCRIBE_RECORD(LoggingConfig, NO_BASES,
  (DisableFileOutput,    R"(config:"disable_file_output" json:"disable_file_output")"),
  (LogLevel,             R"(config:"level" json:"level")"),
  (LogFormat,            R"(config:"format" json:"format")"),
  (RealtimePushEnabled,  R"(json:"realtime")"),
  (PushLogLevel,         R"(json:"push_log_level")"),
  (FuncFilterPattern,    R"(json:"func_pattern")"),
  (FileFilterPattern,    R"(json:"file_pattern")"),
  (MessageFilterPattern, R"(json:"message_pattern")"),
  (IsDebug,              R"(config:"debug" json:"debug")"));

}  // namespace framework::core::logging::logger
