// File: lorvane.h
// The adapters of Lorvane clusters: APIV1 (versions other than 2.x) speaks
// the 7.7 forms of Elasticsearch and adds replication and security
// endpoints (built with those operations); APIV2 (2.x) changes nothing of it.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v7.h"

namespace framework::modules::elastic::adapter::lorvane {

namespace elasticsearch = ::framework::modules::elastic::adapter::elasticsearch;

class APIV1 : public elasticsearch::ESAPIV7_7 {
 public:
  using elasticsearch::ESAPIV7_7::ESAPIV7_7;
  std::string TypeName() const override { return "lorvane.APIV1"; }
};

class APIV2 : public APIV1 {
 public:
  using APIV1::APIV1;
  std::string TypeName() const override { return "lorvane.APIV2"; }
};

}  // namespace framework::modules::elastic::adapter::lorvane
