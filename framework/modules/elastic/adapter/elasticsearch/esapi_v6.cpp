/*
 * Supplies the 6.x template form, the typed mapping path and the lifecycle policy calls, each as a
 * thin choice of arguments for inherited helpers. The template form must be the same in
 * InitDefaultTemplate and BuildTemplate, or installed and built templates would differ in shape.
 */
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v6.h"

#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {
// Get, put and delete share this path, so a policy is read and removed where it was written.
constexpr std::string_view kILM = "_ilm/policy";
}  // namespace

void ESAPIV6::InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) {
  InitTemplate(TemplateForm::V6, templateName, indexPrefix);
}

elastic::Answer<std::string> ESAPIV6::BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                                    const lang::Value& mappings) {
  return {TemplateBody(TemplateForm::V6, indexPattern, settings, mappings), nullptr};
}

elastic::Answer<std::string> ESAPIV6_6::UpdateMapping(const std::string& indexName, const std::string& docType,
                                                      const std::string& mappings) {
  // Index "logs" with an empty type gives "logs/doc/_mapping". The index and the type are escaped
  // separately so that the slashes between them stay separators.
  return PostMapping(EscapeIndex(indexName) + "/" + PathSegment(docType.empty() ? "doc" : docType) + "/_mapping",
                     mappings, true);
}

elastic::Answer<lang::Map> ESAPIV6_6::GetILMPolicy(const std::string& target) { return GetPolicyAt(kILM, target); }

lang::error ESAPIV6_6::PutILMPolicy(const std::string& target, const std::string& policyConfig) {
  return PutPolicyAt(kILM, target, policyConfig, false);
}

lang::error ESAPIV6_6::DeleteILMPolicy(const std::string& target) { return DeletePolicyAt(kILM, target); }

}  // namespace framework::modules::elastic::adapter::elasticsearch
