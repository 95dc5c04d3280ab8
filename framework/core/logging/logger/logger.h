// File: logger.h
// Logger: the sink of the process logger (lang/log.h) that formats each
// record with one line format and hands the line to its receivers in order.
// lang's core keeps the queue and the one delivery thread (and delivers on
// the caller when 10000 records are queued); a Logger gets the records of
// one delivery together, formats them into one reused buffer and hands each
// receiver the whole batch, so a file receiver writes it with one call.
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
  // Write for every record, each receiver taking the batch's lines at once.
  void WriteBatch(std::span<const lang::log::Record* const> records) override;
  // Flushes every receiver.
  void Flush() override;
  // Closes every receiver; the first error. Call once the logger is no
  // longer the sink.
  lang::error Close();

  const std::vector<Entry>& Receivers() const { return receivers_; }

 private:
  Formatter formatter_;
  std::vector<Entry> receivers_;
  // Reused; Write and WriteBatch run on one thread at a time.
  std::string line_;
  std::vector<size_t> ends_;  // end of each line of a batch in line_
  std::vector<ReceivedLine> lines_;
};

}  // namespace framework::core::logging::logger
