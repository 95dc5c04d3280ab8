// File: esapi_v6.h
// The 6.x adapters. ESAPIV6 (6.0 to 6.5) names template patterns
// "index_patterns" and still maps under the type "doc"; ESAPIV6_6 (6.6 and
// later 6.x) sends mappings unchanged and has lifecycle policies
// ("_ilm/policy"). The document and search forms are those of 5.6.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v5.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV6 : public ESAPIV5_6 {
 public:
  using ESAPIV5_6::ESAPIV5_6;
  std::string TypeName() const override { return "ESAPIV6"; }

  void InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) override;
  elastic::Answer<std::string> BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                             const lang::Value& mappings) override;
};

class ESAPIV6_6 : public ESAPIV6 {
 public:
  using ESAPIV6::ESAPIV6;
  std::string TypeName() const override { return "ESAPIV6_6"; }

  // POST "<index>/<type or doc>/_mapping" with the body unchanged; a status
  // other than 200 answers the body and an error of it.
  elastic::Answer<std::string> UpdateMapping(const std::string& indexName, const std::string& docType,
                                             const std::string& mappings) override;
  // "_ilm/policy": every policy for an empty name. Put and delete trim the
  // name and refuse an empty one ("policy name can not be empty").
  elastic::Answer<lang::Map> GetILMPolicy(const std::string& target) override;
  lang::error PutILMPolicy(const std::string& target, const std::string& policyConfig) override;
  lang::error DeleteILMPolicy(const std::string& target) override;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch
