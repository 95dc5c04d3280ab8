// File: log_capture.h
// LogCapture is a log sink that keeps every record written while it is
// installed, so a test can check what was logged. Install it for the span
// of one test; lang's logger holds it until another sink is set.
// Test-only: packages take this library through TEST_DEPS.
//
//   auto logs = testing::LogCapture::Install();
//   RunTheJob();
//   EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "boom"));
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/core/lang/log.h"

namespace framework::core::util::testing {

// Write may be called from any thread; the queries flush the logger first.
class LogCapture : public framework::core::lang::log::Sink {
 public:
  // A new capture set as the process's log sink.
  static std::shared_ptr<LogCapture> Install();

  void Write(const framework::core::lang::log::Record& r) override;
  // Whether a record at level has exactly message as its text.
  bool Contains(framework::core::lang::log::Level level, std::string_view message);
  // Whether a record at level has a text that begins with prefix.
  bool HasPrefix(framework::core::lang::log::Level level, std::string_view prefix);

 private:
  std::mutex mu_;
  std::vector<framework::core::lang::log::Record> records_;
};

}  // namespace framework::core::util::testing
