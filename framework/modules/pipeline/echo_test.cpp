/*
 * Builds echo processors from small YAML trees through the factory, then checks the logged line
 * or, for a bad tree, the start of the error text.
 */
#include "framework/modules/pipeline/echo.h"

#include <gtest/gtest.h>

#include "framework/core/pipeline/context.h"
#include "framework/core/util/testing/log_capture.h"

namespace framework::modules::pipeline {
namespace {

TEST(EchoProcessorTest, LogsMessageRightAfterTheColon) {
  struct Row {
    const char* yaml;
    const char* want;
  } rows[] = {
      {"message: hi", "message:hi"},
      {"message: ' spaced '", "message: spaced "},
      {"other: 1", "message:"},
  };
  for (const Row& row : rows) {
    auto tree = config::NewConfigWithYAML(row.yaml, "echo.yml");
    ASSERT_TRUE(tree.has_value()) << row.yaml;
    auto echo = NewEchoProcessor(*tree);
    ASSERT_TRUE(echo.has_value()) << row.yaml;
    EXPECT_EQ((*echo)->Name(), "echo");
    // The capture has to be in place before Process runs, or the line would be missed.
    auto log = framework::core::util::testing::LogCapture::Install();
    framework::core::pipeline::Context ctx;
    EXPECT_EQ((*echo)->Process(&ctx), nullptr) << row.yaml;
    EXPECT_TRUE(log->Contains(lang::log::Level::Info, row.want)) << row.yaml;
  }
}

TEST(EchoProcessorTest, UnpackFailureNamesTheProcessor) {
  // A list cannot be unpacked into a string field.
  auto tree = config::NewConfigWithYAML("message: [a, b]", "echo.yml");
  ASSERT_TRUE(tree.has_value());
  auto echo = NewEchoProcessor(*tree);
  ASSERT_FALSE(echo.has_value());
  // rfind with position 0 tests for a prefix; the detail after it may vary.
  EXPECT_EQ(echo.error().Error().rfind("failed to unpack the configuration of echo processor: ", 0), 0u)
      << echo.error().Error();
}

}  // namespace
}  // namespace framework::modules::pipeline
