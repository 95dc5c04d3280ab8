// File: llmchain_test_support.h
// Test-only: a provider record put straight into the shared lookup cache,
// so the factory finds it without a store.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "core/model_provider.h"
#include "modules/common/lookups.h"

namespace modules::assistant::llmchain::testsupport {

inline void PutProvider(const std::string& id, const std::string& apiType, const std::string& baseURL,
                        const std::string& model, bool reasoning, const std::string& apiKey = "sk-test") {
  auto p = std::make_shared<core::ModelProvider>();
  p->ID = id;
  p->APIType = apiType;
  p->BaseURL = baseURL;
  p->APIKey = core::EncryptedString(apiKey);
  core::Model m;
  m.Name = model;
  m.SupportReasoning = reasoning;
  p->Models.push_back(m);
  p->Models.Reindex();
  modules::common::SharedCache().Set(modules::common::kModelProviderPrimary, id,
                                     std::any(std::shared_ptr<const core::ModelProvider>(p)),
                                     modules::common::kRecordCacheLifetime);
}

}  // namespace modules::assistant::llmchain::testsupport
