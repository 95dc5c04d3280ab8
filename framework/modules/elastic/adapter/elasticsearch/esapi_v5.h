// File: esapi_v5.h
// The 5.x adapters: ESAPIV5 (5.0 to 5.3) scrolls without "scan" and with
// slices, stores search templates as scripts from 5.6 on, installs the
// keyword default template and lists nodes by the engine's version;
// ESAPIV5_4 (5.4 and 5.5) asks the engine for field capabilities; ESAPIV5_6
// (5.6 and later 5.x) uses the script endpoints for templates and clears a
// scroll by its identifier alone.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v2.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV5 : public ESAPIV2 {
 public:
  using ESAPIV2::ESAPIV2;
  std::string TypeName() const override { return "ESAPIV5"; }

  // Slice count above 1: the body carries "slice" {"id", "max"} (a body of
  // only that when there is no request).
  elastic::Answer<std::string> NewScroll(const std::string& indexNames, const std::string& scrollTime, int size,
                                         elastic::SearchRequest* query, int sliceID, int maxSlicedCount) override;
  // Engines before 5.6 with an unknown distribution: the base form; else
  // PUT "_scripts/<id>".
  lang::error SetSearchTemplate(const std::string& templateID, const std::string& body) override;
  void InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) override;
  // "_cat/nodes?format=json" on Elasticsearch 5.0.0, else with "&full_id";
  // the column list last.
  elastic::Answer<std::vector<elastic::CatNodeResponse>> CatNodes(const std::string& colStr) override;
};

class ESAPIV5_4 : public ESAPIV5 {
 public:
  using ESAPIV5::ESAPIV5;
  std::string TypeName() const override { return "ESAPIV5_4"; }

  // GET "<escaped names>/_field_caps?fields=*": the engine's answer as it is.
  elastic::Answer<std::string> FieldCaps(const std::string& target) override;
};

class ESAPIV5_6 : public ESAPIV5_4 {
 public:
  using ESAPIV5_4::ESAPIV5_4;
  std::string TypeName() const override { return "ESAPIV5_6"; }

  lang::error DeleteSearchTemplate(const std::string& templateID) override;
  // The map is sent as it is ("source" stays).
  elastic::Answer<std::string> RenderTemplate(const lang::Map& body) override;
  elastic::Answer<std::string> SearchTemplate(const lang::Map& body) override;
  // DELETE "_search/scroll" with {"scroll_id": id}.
  lang::error ClearScroll(const std::string& scrollId) override;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch
