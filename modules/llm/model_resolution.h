// File: model_resolution.h
// Which provider and model a piece of work uses: the caller's own choice when
// it is complete (both provider and model named), else the matching default
// model of the server settings (AppConfig).
//
//   core::ModelId chosen{cfg.ProviderID, cfg.Name};
//   std::optional<core::ModelId> m = ResolveModel("vision", &chosen);
//   if (!m) return lang::NewError("no vision model configured");
//
// Both never fail: nothing configured is std::nullopt and the caller decides
// what to report. The results are copies. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/model_provider.h"
#include "core/settings.h"

namespace modules::llm {

// What an assistant needs a model for. Codes outside the four select no
// default of their own and fall back to the language default.
enum ModelUse : int {
  ModelUseAnswering = 0,
  ModelUseIntentAnalysis = 1,
  ModelUsePickingDoc = 2,
  ModelUsePickingTool = 3,
};

// `use` is "language", "vision" or "embedding" (exact, case-sensitive); any
// other text selects no default. There is no fall-back between uses: an
// incomplete vision or embedding default gives std::nullopt. `chosen` may be
// null.
std::optional<core::ModelId> ResolveModel(std::string_view use, const core::ModelId* chosen);

// The default of `use`, else the language default when the use's own is
// incomplete. `chosen` may be null.
std::optional<core::ModelId> ResolveAssistantModel(int use, const core::ModelId* chosen);

// The same over given defaults instead of the settings (null: none).
std::optional<core::ModelId> ResolveModelWith(const core::DefaultModel* defaults, std::string_view use,
                                              const core::ModelId* chosen);
std::optional<core::ModelId> ResolveAssistantModelWith(const core::DefaultModel* defaults, int use,
                                                       const core::ModelId* chosen);

// Both the provider and the model are named.
inline bool IsComplete(const core::ModelId& ref) { return !ref.ProviderID.empty() && !ref.ID.empty(); }

}  // namespace modules::llm
