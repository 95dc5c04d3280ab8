/*
 * Sends the 8.x document and index requests, in which paths no longer carry a mapping type. The
 * type parameters remain only to match the inherited signatures and are left unnamed. Each method
 * builds its address from escaped parts and passes it to an inherited helper. Index and Create
 * choose the path by whether the id text is empty.
 */
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"

namespace framework::modules::elastic::adapter::elasticsearch {

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV8::Index(const std::string& index,
                                                                         const std::string&, const lang::Value& id,
                                                                         const lang::Value& doc,
                                                                         const std::string& refresh) {
  const std::string idText = IDText(id);
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/_doc";
  // Without an id the path stops at "_doc", the form in which the engine generates one.
  if (!idText.empty()) url += "/" + PathSegment(idText);
  if (!refresh.empty()) url += "?refresh=" + util::QueryEscape(refresh);
  return SendDocument(url, doc, &CreatedOrUpdated, "indexing");
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV8::Create(const std::string& index,
                                                                          const std::string&, const lang::Value& id,
                                                                          const lang::Value& doc,
                                                                          const std::string& refresh) {
  std::string url = GetEndpoint();
  // The parsed host is not used; the parse only checks the endpoint, so a malformed one returns a
  // wrapped error before anything is sent.
  if (auto parsed = elastic::internal::URLHost(url); !parsed) {
    return {nullptr, lang::Errorf("invalid endpoint: %w", parsed.error())};
  }
  const std::string idText = IDText(id);
  // Index "logs" with id 7 gives "/logs/_create/7", which the engine refuses if the document
  // exists. With no id there is nothing to collide with, so "_doc" is enough.
  url += "/" + EscapeIndex(index) + (idText.empty() ? "/_doc" : "/_create/" + PathSegment(idText));
  if (!refresh.empty()) url += "?refresh=" + util::QueryEscape(refresh);
  return SendDocument(url, doc, &Created, "creating");
}

elastic::Answer<std::shared_ptr<elastic::GetResponse>> ESAPIV8::Get(const std::string& index, const std::string&,
                                                                    const std::string& id) {
  return GetAt(GetEndpoint() + "/" + EscapeIndex(index) + "/_doc/" + PathSegment(id));
}

lang::error ESAPIV8::CreateIndex(const std::string& name, const lang::Map& settings) {
  // The query is empty because 8.x no longer knows include_type_name, which the inherited method
  // could add.
  return CreateIndexWith(name, settings, "");
}

// The plain flush is named because 8.x has no synced flush.
elastic::Answer<std::string> ESAPIV8::Flush(const std::string& indexName) { return FlushWith(indexName, "_flush"); }

}  // namespace framework::modules::elastic::adapter::elasticsearch
