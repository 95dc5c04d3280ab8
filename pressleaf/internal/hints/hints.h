// File: hints.h
// Hint texts for a person reading a renderer error: a suffix of the form
// "\n  hint: " followed by the sentences joined by "; ", or "" when there
// is nothing to suggest.
//
//   return lang::Errorf("%w: %w%s", kFailedToConnect, cause, hints::ForBrowserConnect());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/lib/headless/headless.h"

namespace pressleaf::hints {

// The variables the browser driver reads (framework/lib/headless).
inline constexpr std::string_view kBrowserEnv = framework::lib::headless::kBrowserEnv;
inline constexpr std::string_view kNoSandboxEnv = framework::lib::headless::kNoSandboxEnv;

// The suffix for the sentences; "" for none.
std::string Suffix(const std::vector<std::string>& sentences);
// The sandbox sentence in a container or CI job (without the no-sandbox
// setting), then the executable sentence when no executable is named.
std::string ForBrowserConnect();
std::string ForTimeout();
std::string ForStyleNotFound(const std::vector<std::string>& available);

}  // namespace pressleaf::hints
