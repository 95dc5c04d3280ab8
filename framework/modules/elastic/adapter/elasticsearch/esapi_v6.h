// File: esapi_v6.h
// The 6.x adapters: ESAPIV6 (6.0 to 6.5) and ESAPIV6_6 (6.6 and later 6.x).
// Their own operations (templates, mappings, lifecycle policies) come with
// the index management operations; the document and search forms are those
// of 5.6.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v5.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV6 : public ESAPIV5_6 {
 public:
  using ESAPIV5_6::ESAPIV5_6;
  std::string TypeName() const override { return "ESAPIV6"; }
};

class ESAPIV6_6 : public ESAPIV6 {
 public:
  using ESAPIV6::ESAPIV6;
  std::string TypeName() const override { return "ESAPIV6_6"; }
};

}  // namespace framework::modules::elastic::adapter::elasticsearch
