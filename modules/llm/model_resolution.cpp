/*
 * Picks a model in two steps: a complete choice of the caller wins at once, else the default for
 * the use counts if it is complete too. The settings-reading forms fetch the configuration and
 * hand its defaults to the With forms, which hold the selection rules and touch no shared state.
 */
#include "modules/llm/model_resolution.h"

#include "modules/common/app_config.h"

namespace modules::llm {

namespace {

std::optional<core::ModelId> IfComplete(const std::optional<core::ModelId>& ref) {
  if (ref && IsComplete(*ref)) return ref;
  return std::nullopt;
}

// The pointer aims into the configuration, so it is valid only while the caller holds `cfg`; both
// callers keep it in a local until the result is copied out.
const core::DefaultModel* CurrentDefaults(const std::shared_ptr<const core::Config>& cfg) {
  return cfg && cfg->DefaultModel ? &*cfg->DefaultModel : nullptr;
}

}  // namespace

std::optional<core::ModelId> ResolveModelWith(const core::DefaultModel* defaults, std::string_view use,
                                              const core::ModelId* chosen) {
  if (chosen && IsComplete(*chosen)) return *chosen;
  if (!defaults) return std::nullopt;
  if (use == "language") return IfComplete(defaults->LanguageModel);
  if (use == "vision") return IfComplete(defaults->VisionModel);
  if (use == "embedding") return IfComplete(defaults->EmbeddingModel);
  return std::nullopt;
}

std::optional<core::ModelId> ResolveAssistantModelWith(const core::DefaultModel* defaults, int use,
                                                       const core::ModelId* chosen) {
  if (chosen && IsComplete(*chosen)) return *chosen;
  if (!defaults) return std::nullopt;
  std::optional<core::ModelId> picked;
  switch (use) {
    case ModelUseAnswering: picked = IfComplete(defaults->AnsweringModel); break;
    case ModelUseIntentAnalysis: picked = IfComplete(defaults->IntentAnalysisModel); break;
    case ModelUsePickingDoc: picked = IfComplete(defaults->PickingDocModel); break;
    case ModelUsePickingTool: picked = IfComplete(defaults->PickingToolModel); break;
    default: break;
  }
  // Still empty for an unknown code as well as for an incomplete default, so code 7 and a
  // picking-tool default of {"", "tool"} both go on to the language model.
  if (picked) return picked;
  return IfComplete(defaults->LanguageModel);
}

std::optional<core::ModelId> ResolveModel(std::string_view use, const core::ModelId* chosen) {
  // Tested before ResolveModelWith tests it again, so that a complete choice is answered without
  // reading the settings.
  if (chosen && IsComplete(*chosen)) return *chosen;
  auto cfg = common::AppConfig();
  return ResolveModelWith(CurrentDefaults(cfg), use, chosen);
}

std::optional<core::ModelId> ResolveAssistantModel(int use, const core::ModelId* chosen) {
  if (chosen && IsComplete(*chosen)) return *chosen;
  auto cfg = common::AppConfig();
  return ResolveAssistantModelWith(CurrentDefaults(cfg), use, chosen);
}

}  // namespace modules::llm
