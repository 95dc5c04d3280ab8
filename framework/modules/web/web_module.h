// File: web_module.h
// The module "web": with `web.enabled`, registers LoggerReceiver as the
// logging service's websocket receiver in Setup, starts the web server in
// Start and stops it in Stop; without it, does nothing at all.
//
//   modules::web::Register();   // the entry point, before module::Start()
#pragma once

#include <string>

#include "framework/core/lang/log.h"
#include "framework/core/logging/logger/levels.h"
#include "framework/core/module/module.h"

namespace framework::modules::web {

namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;
namespace module = framework::core::module;

class WebModule final : public module::Module {
 public:
  std::string Name() const override { return "web"; }
  void Setup() override;
  // A failure of the start arrives as lang::Panic, uncaught.
  lang::error Start() override;
  lang::error Stop() override;
};

// Hands the line to every websocket session; level and call site unused.
void LoggerReceiver(const std::string& message, logger::Level level, const lang::log::Record& context);

// Registers the module as a system module.
void Register();

}  // namespace framework::modules::web
