// File: setup.h
// The set-up of the process logger from the `log` section of the
// configuration: level, line format, console output, the program's log file
// with rotation, and the optional push of lines to a websocket handler.
//
//   auto cfg = std::make_shared<LoggingConfig>();
//   cfg->LogLevel = "debug";
//   logger::SetLogging(cfg, "ruvo", "/var/log/ruvo");   // console + /var/log/ruvo/ruvo.log
//   ...
//   logger::Flush();                                      // at shutdown
//
// Any thread may call these functions, also while others log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/logging/logger/logging_config.h"
#include "framework/core/logging/logger/receivers.h"

namespace framework::core::logging::logger {

// Builds a logger from `config` and puts it in place of the current one:
// the old one first delivers what is queued, then closes with its receivers.
// Keeps `config` itself as the record in force and writes the defaults into
// it ("*" patterns, "info" levels). Format and receiver failures are printed
// to standard output; an invalid format falls back to the built-in one.
// A null `config` throws lang::Panic("empty logging config").
void SetLogging(std::shared_ptr<LoggingConfig> config, std::string_view appName, std::string_view logDir);

// The record in force (null before the first SetLogging).
std::shared_ptr<LoggingConfig> GetLoggingConfig();

// Delivers everything still queued to the receivers of the current logger.
void Flush();

// Stores the push handler; receivers take it when SetLogging makes them.
// Logs "websocket logging ready" at debug level when `handler` is set.
void RegisterWebsocketHandler(PushHandler handler);

// The program's log file set by the last SetLogging (empty when file output
// is off).
std::string LogFilePath();

}  // namespace framework::core::logging::logger
