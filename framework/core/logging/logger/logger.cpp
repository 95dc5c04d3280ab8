#include "framework/core/logging/logger/logger.h"

namespace framework::core::logging::logger {

Logger::Logger(Formatter formatter, std::vector<Entry> receivers)
    : formatter_(std::move(formatter)), receivers_(std::move(receivers)) {}

void Logger::Write(const lang::log::Record& r) {
  try {
    line_.clear();
    formatter_.Format(r, line_);
  } catch (...) {
    return;  // a line that cannot be formatted is lost; logging goes on
  }
  for (const Entry& e : receivers_) {
    try {
      (void)e.receiver->ReceiveMessage(line_, r.level, r);
    } catch (...) {
    }
  }
}

void Logger::Flush() {
  for (const Entry& e : receivers_) {
    try {
      e.receiver->Flush();
    } catch (...) {
    }
  }
}

lang::error Logger::Close() {
  lang::error first;
  for (const Entry& e : receivers_) {
    try {
      lang::error err = e.receiver->Close();
      if (err && !first) first = err;
    } catch (...) {
    }
  }
  return first;
}

}  // namespace framework::core::logging::logger
