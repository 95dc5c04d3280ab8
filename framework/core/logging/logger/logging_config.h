// File: logging_config.h
// LoggingConfig, the `log` section of the system configuration; the logger
// takes the configuration record as it is.
#pragma once

#include "framework/core/config/system_config.h"

namespace framework::core::logging::logger {

using LoggingConfig = framework::core::config::LoggingConfig;

}  // namespace framework::core::logging::logger
