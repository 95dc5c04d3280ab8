// File: opensearch.h
// The adapters of OpenSearch clusters: APIV1 (versions other than 2.x and
// 3.x) speaks the 8.x forms of Elasticsearch and keeps its lifecycle
// policies in the index state management plug-in, "_plugins/_ism/policies";
// APIV2 (2.x) and APIV3 (3.x) change nothing of it.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"

namespace framework::modules::elastic::adapter::opensearch {

namespace elasticsearch = ::framework::modules::elastic::adapter::elasticsearch;
namespace elastic = ::framework::core::elastic;
namespace lang = ::framework::core::lang;

class APIV1 : public elasticsearch::ESAPIV8 {
 public:
  using elasticsearch::ESAPIV8::ESAPIV8;
  std::string TypeName() const override { return "opensearch.APIV1"; }

  // Every policy for an empty name. Put and delete trim the name and refuse
  // an empty one ("policy name can not be empty"); a put answered 201
  // (created) succeeds.
  elastic::Answer<lang::Map> GetILMPolicy(const std::string& target) override;
  lang::error PutILMPolicy(const std::string& target, const std::string& policyConfig) override;
  lang::error DeleteILMPolicy(const std::string& target) override;
};

class APIV2 : public APIV1 {
 public:
  using APIV1::APIV1;
  std::string TypeName() const override { return "opensearch.APIV2"; }
};

class APIV3 : public APIV2 {
 public:
  using APIV2::APIV2;
  std::string TypeName() const override { return "opensearch.APIV3"; }
};

}  // namespace framework::modules::elastic::adapter::opensearch
