// File: opensearch.h
// The adapters of OpenSearch clusters: APIV1 (versions other than 2.x and
// 3.x) speaks the 8.x forms of Elasticsearch and keeps its lifecycle
// policies under "_plugins/_ism/policies" (built with the policy
// operations); APIV2 (2.x) and APIV3 (3.x) change nothing of it.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"

namespace framework::modules::elastic::adapter::opensearch {

namespace elasticsearch = ::framework::modules::elastic::adapter::elasticsearch;

class APIV1 : public elasticsearch::ESAPIV8 {
 public:
  using elasticsearch::ESAPIV8::ESAPIV8;
  std::string TypeName() const override { return "opensearch.APIV1"; }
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
