// File: logger.h
// Logger: the sink of the process logger (lang/log.h) that formats each
// record with one line format and hands the line to its receivers in order.
// lang's core keeps the queue and the one delivery thread (and delivers on
// the caller when 10000 records are queued); a Logger only sees records one
// at a time.
//
//   auto f = Formatter::New(kDefaultFormat);
//   auto logger = std::make_shared<Logger>(*f, std::vector<Logger::Entry>{
//       {"console", NewFileReceiver(NewConsoleWriter(), Level::Info)}});
//   lang::log::SetSink(logger);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/logging/logger/format.h"
#include "framework/core/logging/logger/receivers.h"

namespace framework::core::logging::logger {

class Logger final : public lang::log::Sink {
 public:
  struct Entry {
    std::string name;
    std::shared_ptr<Receiver> receiver;
  };

  Logger(Formatter formatter, std::vector<Entry> receivers);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats `r` and gives the line to every receiver in order. Receiver
  // errors and exceptions thrown while formatting or receiving are dropped.
  void Write(const lang::log::Record& r) override;
  // Flushes every receiver.
  void Flush() override;
  // Closes every receiver; the first error. Call once the logger is no
  // longer the sink.
  lang::error Close();

  const std::vector<Entry>& Receivers() const { return receivers_; }

 private:
  Formatter formatter_;
  std::vector<Entry> receivers_;
  std::string line_;  // reused; Write runs on one thread at a time
};

}  // namespace framework::core::logging::logger
