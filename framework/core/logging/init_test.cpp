/*
 * Checks what Init leaves behind: the logger's configuration, its enabled levels and the buffer of
 * std::clog.
 */
#include "framework/core/logging/init.h"

#include <iostream>

#include <gtest/gtest.h>

#include "framework/core/logging/logger/setup.h"

namespace logging = framework::core::logging;
namespace logger = framework::core::logging::logger;

namespace {

TEST(Init, ConsoleOnlyAtInfoAndStandardLogDiscarded) {
  std::streambuf* before = std::clog.rdbuf();
  logging::Init();
  logging::Init();  // idempotent
  std::shared_ptr<logger::LoggingConfig> cfg = logger::GetLoggingConfig();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->DisableFileOutput);
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(logger::LogFilePath(), "");
  // A changed buffer pointer shows that std::clog was redirected.
  EXPECT_NE(std::clog.rdbuf(), before);
  std::clog << "discarded" << std::endl;
  // Discarded output must still count as written; a failing buffer would have set the stream's
  // error bits.
  EXPECT_TRUE(std::clog.good());
  EXPECT_FALSE(framework::core::lang::log::Enabled(framework::core::lang::log::Level::Debug));
  EXPECT_TRUE(framework::core::lang::log::Enabled(framework::core::lang::log::Level::Info));
}

}  // namespace
