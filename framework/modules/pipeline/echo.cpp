/*
 * Builds the echo processor from its configuration tree and logs the configured message each time
 * Process runs.
 */
#include "framework/modules/pipeline/echo.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::modules::pipeline {

DESCRIBE_RECORD(EchoConfig, NO_BASES, (Message, R"(config:"message" json:"message")"));

lang::error EchoProcessor::Process(framework::core::pipeline::Context*) {
  LOG_INFO("message:" + config_.Message);
  return nullptr;
}

lang::Result<framework::core::pipeline::ProcessorPtr> NewEchoProcessor(const config::Config& cfg) {
  // Without a `message` key this stays empty, which is no failure: Process then logs just
  // "message:".
  EchoConfig echo;
  if (lang::error err = cfg.Unpack(&echo)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of echo processor: %s", err));
  }
  return std::make_shared<EchoProcessor>(std::move(echo));
}

}  // namespace framework::modules::pipeline
