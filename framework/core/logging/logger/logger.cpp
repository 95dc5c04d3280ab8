#include "framework/core/logging/logger/logger.h"

namespace framework::core::logging::logger {

namespace {

// A larger batch buffer is given back after use.
constexpr size_t kKeptText = 4 << 20;

}  // namespace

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

void Logger::WriteBatch(std::span<const lang::log::Record* const> records) {
  line_.clear();
  ends_.clear();
  lines_.clear();
  for (const lang::log::Record* r : records) {
    const size_t start = line_.size();
    try {
      formatter_.Format(*r, line_);
    } catch (...) {
      line_.resize(start);  // a line that cannot be formatted is lost
      continue;
    }
    ends_.push_back(line_.size());
    lines_.push_back({std::string_view(), r});
  }
  // The views are taken once the buffer has stopped growing.
  size_t start = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    lines_[i].text = std::string_view(line_).substr(start, ends_[i] - start);
    start = ends_[i];
  }
  for (const Entry& e : receivers_) {
    try {
      e.receiver->ReceiveBatch(lines_);
    } catch (...) {
    }
  }
  if (line_.capacity() > kKeptText) std::string().swap(line_);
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
