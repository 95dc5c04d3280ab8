// File: echo.h
// The processor "echo": logs "message:" followed by its configured message
// at info level, and changes nothing in the context.
//
//   processor:
//     - echo:
//         message: "hi"
#pragma once

#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"

namespace framework::modules::pipeline {

namespace lang = framework::core::lang;
namespace config = framework::core::config;

struct EchoConfig {
  std::string Message;
};
DECLARE_RECORD(EchoConfig);

class EchoProcessor final : public framework::core::pipeline::Processor {
 public:
  explicit EchoProcessor(EchoConfig cfg) : config_(std::move(cfg)) {}
  std::string Name() const override { return "echo"; }
  lang::error Process(framework::core::pipeline::Context* ctx) override;

 private:
  EchoConfig config_;
};

// Fails with "failed to unpack the configuration of echo processor: %s".
lang::Result<framework::core::pipeline::ProcessorPtr> NewEchoProcessor(const config::Config& cfg);

}  // namespace framework::modules::pipeline
