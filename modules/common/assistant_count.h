// File: assistant_count.h
// The number of enabled assistants as the engine counts them, cached for 30
// minutes under ("assistant", "total_assistants") in the shared cache: what
// CountAssistants answers while no assistant service has registered its own.
//
// Any thread. A count error is returned and not cached; without a storage
// engine the error is "ORM handler is not registered".
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/core/lang/error.h"

namespace modules::common {

namespace lang = framework::core::lang;

inline constexpr std::string_view kTotalAssistantsKey = "total_assistants";

lang::Result<int64_t> CountEnabledAssistants();

}  // namespace modules::common
