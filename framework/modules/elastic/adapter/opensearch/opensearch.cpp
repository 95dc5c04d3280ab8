/*
 * Points the lifecycle policy calls at the state management plug-in's path; the inherited helpers
 * do the work.
 */
#include "framework/modules/elastic/adapter/opensearch/opensearch.h"

namespace framework::modules::elastic::adapter::opensearch {

namespace {
constexpr std::string_view kISM = "_plugins/_ism/policies";
}  // namespace

elastic::Answer<lang::Map> APIV1::GetILMPolicy(const std::string& target) { return GetPolicyAt(kISM, target); }

lang::error APIV1::PutILMPolicy(const std::string& target, const std::string& policyConfig) {
  // The true lets a 201 pass as success; the delete below does not ask for this.
  return PutPolicyAt(kISM, target, policyConfig, true);
}

lang::error APIV1::DeleteILMPolicy(const std::string& target) { return DeletePolicyAt(kISM, target); }

}  // namespace framework::modules::elastic::adapter::opensearch
