/*
 * Sends document, script, template and index requests in the 7.x forms. Most methods only build a
 * path, escaping each part, and pass it to an inherited helper that sends it and reads the reply.
 * Document writes also pass a check of the result they accept. SearchByTemplate is the exception:
 * it reads the reply itself and uses parseInternalError to tell an engine error from a result. The
 * two later classes change only query parameters, again through inherited helpers.
 */
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v7.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// Only an empty type is replaced: "" gives "_doc", while a given type is escaped and kept.
std::string TypeOrDoc(const std::string& docType) { return PathSegment(docType.empty() ? "_doc" : docType); }

// "[{type reason} {type reason}]": the root causes as the engine listed them.
std::string RootCausesText(const elastic::ErrorDetail& detail) {
  // Two causes give "[{t1 r1} {t2 r2}]", and an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < detail.RootCause.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + detail.RootCause[i].Type + " " + detail.RootCause[i].Reason + "}";
  }
  return out + "]";
}

}  // namespace

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV7::Index(const std::string& index,
                                                                         const std::string& docType,
                                                                         const lang::Value& id, const lang::Value& doc,
                                                                         const std::string& refresh) {
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOrDoc(docType) + "/" + PathSegment(IDText(id));
  if (!refresh.empty()) url += "?refresh=" + util::QueryEscape(refresh);
  // Indexing may create a document or replace one, so both results are accepted; Create passes the
  // narrower check.
  return SendDocument(url, doc, &CreatedOrUpdated, "indexing");
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV7::Create(const std::string& index,
                                                                          const std::string& docType,
                                                                          const lang::Value& id, const lang::Value& doc,
                                                                          const std::string& refresh) {
  return CreateTyped(index, docType.empty() ? "_doc" : docType, id, doc, refresh, &Created);
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV7::Update(const std::string& index,
                                                                          const std::string&, const lang::Value& id,
                                                                          const lang::Value& doc,
                                                                          const std::string& refresh) {
  const std::string idText = IDText(id);
  // An update needs an existing document to address. The missing id is thrown as a Panic, not
  // returned, so a caller that tests only err will not catch it.
  if (idText.empty()) throw lang::Panic(errors::New("id is required"));
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/_update/" + PathSegment(idText) + "/";
  // With id 7 and no refresh the address ends in "/_update/7/?retry_on_conflict=3"; with
  // "wait_for" it ends in "?refresh=wait_for&retry_on_conflict=3". The retries let the engine
  // repeat the update when another write changes the document in between.
  url += refresh.empty() ? "?retry_on_conflict=3" : "?refresh=" + util::QueryEscape(refresh) + "&retry_on_conflict=3";
  return SendUpdate(url, doc, true);
}

elastic::Answer<std::shared_ptr<elastic::GetResponse>> ESAPIV7::Get(const std::string& index,
                                                                    const std::string& docType,
                                                                    const std::string& id) {
  return GetAt(GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOrDoc(docType) + "/" + PathSegment(id));
}

elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> ESAPIV7::Delete(const std::string& index,
                                                                          const std::string&, const std::string& id,
                                                                          const std::vector<std::string>& refresh) {
  // The type parameter is ignored and "_doc" is used, whereas Get puts a given type into its path.
  return DeleteAt(GetEndpoint() + "/" + EscapeIndex(index) + "/_doc/" + PathSegment(id), refresh);
}

elastic::Answer<bool> ESAPIV7::ScriptExists(const std::string& scriptName) {
  // An empty name would leave the path without a script to address, so it is refused before a
  // request is made.
  if (scriptName.empty()) return {false, errors::New("invalid script name")};
  // A GET: the engines refuse a POST without a body here.
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/_scripts/" + PathSegment(scriptName), "");
  if (r.err) return {false, r.err};
  if (r.value->StatusCode == 200) return {true, nullptr};
  // A 404 also ends here, so a missing script is false with an error. This differs from
  // TemplateExists, where a 404 is false without one.
  return {false, EngineRefusal(r.value->StatusCode, r.value->Body)};
}

elastic::Answer<std::string> ESAPIV7::PutScript(const std::string& scriptName, const std::string& script) {
  if (scriptName.empty()) return {{}, errors::New("invalid script name")};
  return BodyOn200(Request(std::nullopt, "POST", GetEndpoint() + "/_scripts/" + PathSegment(scriptName), script));
}

// The reply is read in a fixed order: first an error object from the engine, then a failure of the
// request, and last the body as a search result. An engine error therefore wins over r.err, as it
// says more about the cause.
elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV7::SearchByTemplate(const std::string& indexName,
                                                                                    const std::string& scriptName,
                                                                                    const lang::Map& params) {
  if (indexName.empty()) return {nullptr, errors::New("invalid index name")};
  if (scriptName.empty()) return {nullptr, errors::New("invalid script name")};
  std::string body;
  lang::Map request{{"id", lang::Value(scriptName)}, {"params", lang::Value(params)}};
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(request)))) return {nullptr, err};
  RequestAnswer r =
      Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_search/template", body);
  auto resp = std::make_shared<elastic::SearchResponse>();
  // A reply may be present even when r.err is set, so the response is filled before r.err is
  // tested.
  if (r.value) {
    resp->StatusCode = r.value->StatusCode;
    resp->RawResult = r.value;
    resp->ErrorObject = r.err;
    // Both layers are tested: the decoding must have succeeded and must have found an error
    // object. A decoding failure is not reported at this point.
    if (auto engineErr = parseInternalError(*r.value); engineErr && *engineErr) {
      resp->Status = (*engineErr)->Status;
      resp->Error = (*engineErr)->Error;
    }
    // The response goes back along with the error, so the caller can still read the status and the
    // raw reply.
    if (resp->Error) return {resp, errors::New(RootCausesText(*resp->Error))};
  }
  // From here on r.value is dereferenced without a test, so this return has to come first.
  if (r.err) return {nullptr, r.err};
  // A failed reply whose body is not JSON, such as an HTML page from a proxy, fails to decode
  // here, and the caller gets the response with the decoding error.
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) return {resp, err};
  return {resp, nullptr};
}

lang::error ESAPIV7::CreateIndex(const std::string& name, const lang::Map& settings) {
  bool typed = false;
  if (auto it = settings.find("mappings"); it != settings.end() && it->second.IsPlainMap()) {
    const lang::Map& mappings = it->second.AsMap();
    // {"doc": {"properties": {}}} counts as typed; {"properties": {}} does not, nor does an object
    // with two keys. The size is tested first, which keeps begin() valid when the object is empty.
    typed = mappings.size() == 1 && mappings.begin()->first != "properties" && !mappings.begin()->first.empty();
  }
  // Engines of 7.x refuse a type name inside the mappings unless this parameter is set.
  return CreateIndexWith(name, settings, typed ? "?include_type_name=true" : "");
}

elastic::Answer<std::string> ESAPIV7::UpdateMapping(const std::string& indexName, const std::string&,
                                                    const std::string& mappings) {
  return PostMapping(EscapeIndex(indexName) + "/_mapping", mappings, false);
}

void ESAPIV7::InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) {
  InitTemplate(TemplateForm::V7, templateName, indexPrefix);
}

elastic::Answer<std::string> ESAPIV7::BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                                    const lang::Value& mappings) {
  return {TemplateBody(TemplateForm::V7, indexPattern, settings, mappings), nullptr};
}

elastic::Answer<std::shared_ptr<elastic::ClusterState>> ESAPIV7_3::GetClusterState() {
  // With "all", the "*" after metadata also matches closed indexes, not just open ones.
  return GetClusterStateAt("/_cluster/state/version,master_node,routing_table,metadata/*?expand_wildcards=all");
}

elastic::Answer<std::shared_ptr<elastic::Stats>> ESAPIV7_3::GetStats() {
  return GetStatsAt("/_stats?ignore_unavailable=true&expand_wildcards=all");
}

elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> ESAPIV7_7::GetIndices(
    const std::string& index) {
  // The text starts with "&" because it continues a query string and does not open one.
  return GetIndicesAt(index, "&expand_wildcards=all");
}

lang::Result<std::optional<elastic::InternalError>> parseInternalError(const util::http::Result& reply) {
  // Callers must tell three outcomes apart: no error object, a decoded one, and a failure to
  // decode. A 304 gives the first even when it has a body.
  if (reply.Body.empty() || (reply.StatusCode >= 200 && reply.StatusCode <= 399)) {
    return std::optional<elastic::InternalError>();
  }
  elastic::InternalError err;
  if (lang::error decodeErr = lang::json::Decode(reply.Body, err)) return lang::Fail(decodeErr);
  return std::optional<elastic::InternalError>(std::move(err));
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
