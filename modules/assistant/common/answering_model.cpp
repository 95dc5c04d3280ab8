/*
 * Chooses the model for a reply's answer by passing the assistant's own choice to the shared
 * resolver and laying the result over a copy of the assistant's configuration.
 */
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/llm/model_resolution.h"

namespace modules::assistant::common {

core::ModelConfig RAGContext::MustGetAnsweringModel() const {
  if (!AssistantCfg) throw lang::Panic(lang::NewError("invalid AssistantCfg"));
  const core::ModelConfig& own = AssistantCfg->AnsweringModel;
  const core::ModelId chosen{own.ProviderID, own.Name};
  std::optional<core::ModelId> resolved = modules::llm::ResolveAssistantModel(modules::llm::ModelUseAnswering, &chosen);
  if (!resolved) {
    throw lang::Panic(lang::Errorf("assistant [%s] has no answering model configured and no default in settings",
                                   AssistantCfg->Name));
  }
  // A copy, because the assistant is shared and read only. Only provider and name are replaced;
  // the other settings stay the assistant's own even when the resolver picked a different model.
  core::ModelConfig model = own;
  model.ProviderID = resolved->ProviderID;
  model.Name = resolved->ID;
  return model;
}

}  // namespace modules::assistant::common
