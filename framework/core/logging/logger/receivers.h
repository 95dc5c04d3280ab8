// File: receivers.h
// Where formatted log lines go. A Receiver gets every line already formatted
// by the logger's format, with its level and call site (the record: calling
// function, source file path, line, time of the call), and applies its own
// minimum level. Receivers are used by one thread at a time (the logger's
// delivery, see logger.h).
//
//   FileReceiver: a line to a byte-stream Writer (the console, a rotating file).
//   WebsocketReceiver: pushes lines that pass the push level and the patterns
//   of the LoggingConfig in force to the registered push handler.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/log.h"
#include "framework/core/logging/logger/levels.h"
#include "framework/core/logging/logger/logging_config.h"
#include "framework/core/rotate/rotate_writer.h"

namespace framework::core::logging::logger {

using WriteResult = rotate::WriteResult;

// A byte-stream writer (Go's io.Writer).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
  // Writes the parts in order, each whole; by default one Write each. The
  // sum of the bytes and the last error.
  virtual WriteResult WriteBytesArray(std::span<const std::string_view> parts);
};

// A writer that can be closed (Go's io.Closer).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual lang::error Close() = 0;
};

// Prints the bytes as text to standard output through lang::WriteConsole,
// the one console writer of the process (unbuffered).
class ConsoleWriter final : public Writer {
 public:
  WriteResult Write(std::string_view p) override;
  // All parts in one console write.
  WriteResult WriteBytesArray(std::span<const std::string_view> parts) override;
  std::string String() const { return "Console writer"; }
};

// Discards the bytes: 0 bytes written, no error.
class EmptyLogger final : public Writer {
 public:
  WriteResult Write(std::string_view) override { return {}; }
};

// A shared rotating writer seen as a closeable Writer.
class RotateFileWriter final : public Writer, public Closer {
 public:
  explicit RotateFileWriter(std::shared_ptr<rotate::RotateWriter> w) : w_(std::move(w)) {}
  WriteResult Write(std::string_view p) override { return w_->Write(p); }
  WriteResult WriteBytesArray(std::span<const std::string_view> parts) override {
    return w_->WriteBytesArray(parts);
  }
  lang::error Close() override { return w_->Close(); }

 private:
  std::shared_ptr<rotate::RotateWriter> w_;
};

// A formatted line and the record it was made from.
struct ReceivedLine {
  std::string_view text;
  const lang::log::Record* record;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Takes one formatted line; the error is the receiver's own (the logger
  // drops it).
  virtual lang::error ReceiveMessage(std::string_view message, Level level, const lang::log::Record& context) = 0;
  // Takes the lines of one delivery, oldest first: by default
  // ReceiveMessage for each (an exception loses that line only).
  virtual void ReceiveBatch(std::span<const ReceivedLine> lines);
  virtual lang::error AfterParse() { return nullptr; }
  virtual void Flush() {}
  virtual lang::error Close() { return nullptr; }
};

class FileReceiver final : public Receiver {
 public:
  FileReceiver(std::shared_ptr<Writer> writer, Level minLogLevel)
      : writer_(std::move(writer)), minLogLevel_(minLogLevel) {}
  // Writes the line when its level is at least the minimum and a writer is
  // set; returns the writer's error.
  lang::error ReceiveMessage(std::string_view message, Level level, const lang::log::Record& context) override;
  // The lines at or above the minimum level in one WriteBytesArray.
  void ReceiveBatch(std::span<const ReceivedLine> lines) override;
  // Closes the writer when it can be closed.
  lang::error Close() override;

 private:
  std::shared_ptr<Writer> writer_;
  Level minLogLevel_;
  std::vector<std::string_view> parts_;  // reused by ReceiveBatch
};

// The push handler: the (possibly cut) line, its level and its call site.
using PushHandler =
    std::function<void(const std::string& message, Level level, const lang::log::Record& context)>;

class WebsocketReceiver final : public Receiver {
 public:
  // `config` is the record in force (may be null: then nothing is filtered);
  // its members are read under `config_mu`, the lock that guards the record
  // in force. `handleMessageFunc` may be empty.
  WebsocketReceiver(std::shared_ptr<LoggingConfig> config, std::shared_mutex* config_mu, Level minLogLevel,
                    PushHandler handleMessageFunc)
      : config_(std::move(config)),
        config_mu_(config_mu),
        minLogLevel_(minLogLevel),
        handleMessageFunc_(std::move(handleMessageFunc)) {}
  // Cuts a line longer than 300 bytes to its first 300 bytes and "...",
  // filters by level and by the file, function and message patterns, then
  // calls the handler.
  lang::error ReceiveMessage(std::string_view message, Level level, const lang::log::Record& context) override;

 private:
  std::shared_ptr<LoggingConfig> config_;
  std::shared_mutex* config_mu_;
  Level minLogLevel_;
  PushHandler handleMessageFunc_;
};

std::shared_ptr<FileReceiver> NewFileReceiver(std::shared_ptr<Writer> writer, Level minLogLevel);
std::shared_ptr<ConsoleWriter> NewConsoleWriter();

// Whether `text` matches `pattern`, whose "*" stand for any run of
// characters (possibly empty) and whose other characters match themselves.
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace framework::core::logging::logger
