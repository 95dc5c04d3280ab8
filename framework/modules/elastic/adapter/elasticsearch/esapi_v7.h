// File: esapi_v7.h
// The 7.x adapters. ESAPIV7 (7.0 to 7.2) writes documents under the fixed
// type "_doc" (a given type still goes into Index, Create and Get paths),
// updates through "_update/<id>" with retry_on_conflict=3 and detect_noop,
// accepts only the results its operations produce, and has stored scripts
// and template search; its templates and mappings have no type level, and
// CreateIndex asks for "include_type_name" when the settings map one type.
// ESAPIV7_3 (7.3 to 7.6) and ESAPIV7_7 (7.7 and later 7.x) change cluster
// state, statistics and index listings only ("expand_wildcards=all").
#pragma once

#include <optional>

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v6.h"

namespace framework::modules::elastic::adapter::elasticsearch {

class ESAPIV7 : public ESAPIV6_6 {
 public:
  using ESAPIV6_6::ESAPIV6_6;
  std::string TypeName() const override { return "ESAPIV7"; }

  // "?include_type_name=true" when settings["mappings"] is a decoded JSON
  // object with one key other than "properties" or "": a type name.
  lang::error CreateIndex(const std::string& name, const lang::Map& settings) override;
  // POST "<index>/_mapping"; the type is ignored.
  elastic::Answer<std::string> UpdateMapping(const std::string& indexName, const std::string& docType,
                                             const std::string& mappings) override;
  void InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) override;
  elastic::Answer<std::string> BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                             const lang::Value& mappings) override;

  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Index(const std::string& index, const std::string& docType,
                                                                  const lang::Value& id, const lang::Value& doc,
                                                                  const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Create(const std::string& index,
                                                                   const std::string& docType, const lang::Value& id,
                                                                   const lang::Value& doc,
                                                                   const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Update(const std::string& index,
                                                                   const std::string& docType, const lang::Value& id,
                                                                   const lang::Value& doc,
                                                                   const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> Get(const std::string& index, const std::string& docType,
                                                             const std::string& id) override;
  elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> Delete(const std::string& index,
                                                                   const std::string& docType, const std::string& id,
                                                                   const std::vector<std::string>& refresh) override;
  // GET "_scripts/<name>": 200 true; otherwise false and an error of the reply.
  elastic::Answer<bool> ScriptExists(const std::string& scriptName) override;
  elastic::Answer<std::string> PutScript(const std::string& scriptName, const std::string& script) override;
  // GET "<index>/_search/template" with {"id", "params"}; an engine error
  // comes back with the response and an error listing its root causes.
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> SearchByTemplate(const std::string& indexName,
                                                                             const std::string& scriptName,
                                                                             const lang::Map& params) override;
};

class ESAPIV7_3 : public ESAPIV7 {
 public:
  using ESAPIV7::ESAPIV7;
  std::string TypeName() const override { return "ESAPIV7_3"; }

  elastic::Answer<std::shared_ptr<elastic::ClusterState>> GetClusterState() override;
  elastic::Answer<std::shared_ptr<elastic::Stats>> GetStats() override;
};

class ESAPIV7_7 : public ESAPIV7_3 {
 public:
  using ESAPIV7_3::ESAPIV7_3;
  std::string TypeName() const override { return "ESAPIV7_7"; }

  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> GetIndices(
      const std::string& index) override;
};

// The engine's error object of a failed reply: nothing for an empty body or
// a status from 200 to 399, else the body decoded (its decoding error).
lang::Result<std::optional<elastic::InternalError>> parseInternalError(const util::http::Result& reply);

}  // namespace framework::modules::elastic::adapter::elasticsearch
