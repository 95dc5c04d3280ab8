// File: esapi_v2.h
// ESAPIV2 (engine 2.x): scrolls continue with a JSON body and are cleared
// by a list of identifiers.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV2 : public ESAPIV0 {
 public:
  using ESAPIV0::ESAPIV0;
  std::string TypeName() const override { return "ESAPIV2"; }

  // DELETE "_search/scroll" with {"scroll_id": [id]}.
  lang::error ClearScroll(const std::string& scrollId) override;
  // POST "_search/scroll" with {"scroll": time, "scroll_id": id}.
  elastic::Answer<std::string> NextScroll(elastic::APIContext& ctx, const std::string& scrollTime,
                                          const std::string& scrollId) override;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch
