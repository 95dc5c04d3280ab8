// File: esapi_v8.h
// ESAPIV8 (engine 8.x): documents without types ("_doc" and "_create"
// endpoints; a given type is ignored), indexes created without
// "include_type_name", and flush without "synced". ESAPIV9 (9 and later)
// changes nothing of it.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v7.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV8 : public ESAPIV7_7 {
 public:
  using ESAPIV7_7::ESAPIV7_7;
  std::string TypeName() const override { return "ESAPIV8"; }

  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Index(const std::string& index, const std::string& docType,
                                                                  const lang::Value& id, const lang::Value& doc,
                                                                  const std::string& refresh) override;
  // "invalid endpoint: %w" when the endpoint does not parse as a URL.
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Create(const std::string& index,
                                                                   const std::string& docType, const lang::Value& id,
                                                                   const lang::Value& doc,
                                                                   const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> Get(const std::string& index, const std::string& docType,
                                                             const std::string& id) override;
  lang::error CreateIndex(const std::string& name, const lang::Map& settings) override;
  // POST "<name>/_flush" ("_flush" for no name).
  elastic::Answer<std::string> Flush(const std::string& indexName) override;
};

class ESAPIV9 : public ESAPIV8 {
 public:
  using ESAPIV8::ESAPIV8;
  std::string TypeName() const override { return "ESAPIV9"; }
};

}  // namespace framework::modules::elastic::adapter::elasticsearch
