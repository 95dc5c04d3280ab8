/*
 * Builds the 5.x requests that differ from the older forms and leaves sending and status checks to
 * shared helpers. The three classes form a chain, so a later minor version inherits what it does
 * not override. Two methods of the first class also look at the engine's reported version at run
 * time, because the class alone does not settle which endpoint or parameter fits.
 */
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v5.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"

namespace framework::modules::elastic::adapter::elasticsearch {

elastic::Answer<std::string> ESAPIV5::NewScroll(const std::string& indexNames, const std::string& scrollTime, int size,
                                                elastic::SearchRequest* query, int sliceID, int maxSlicedCount) {
  const std::string url = lang::Sprintf("%s/%s/_search?scroll=%s&size=%d", GetEndpoint(), EscapeIndex(indexNames),
                                        util::QueryEscape(scrollTime), size);
  std::string body;
  // The engine accepts a slice only when "max" is above 1, so a count of 0 or 1 means an ordinary
  // scroll. With no request, sliceID 0 and a count of 3, the body is {"slice": {"id": 0, "max":
  // 3}}.
  if (maxSlicedCount > 1) {
    lang::Value slice(lang::Map{{"id", lang::Value(sliceID)}, {"max", lang::Value(maxSlicedCount)}});
    if (query) {
      // The slice is set on the caller's own request object, not on a copy, so slices prepared in
      // parallel must not share one object.
      if (lang::error err = query->Set("slice", slice)) return {{}, err};
      body = query->ToJSONString();
    } else if (lang::error err = lang::json::Write(body, lang::Value(lang::Map{{"slice", slice}}))) {
      return {{}, err};
    }
  } else if (query) {
    body = query->ToJSONString();
  }
  // With neither a slice nor a request the body is empty.
  return BodyOn200(Request(std::nullopt, "POST", url, body));
}

lang::error ESAPIV5::SetSearchTemplate(const std::string& templateID, const std::string& body) {
  const elastic::Version v = GetVersion();
  // The number is compared only when no distribution is reported. Then "5.4.2" takes the base form
  // and "5.6.0" goes on to the script endpoint; a number that cannot be compared returns its error
  // before anything is sent.
  if (v.Distribution.empty()) {
    const lang::Result<int> order = util::VersionCompare(v.Number, "5.6");
    if (!order) return order.error();
    if (*order < 0) return ESAPIV0::SetSearchTemplate(templateID, body);
  }
  return FailUnless2xx(Request(std::nullopt, "PUT", GetEndpoint() + "/_scripts/" + PathSegment(templateID), body));
}

void ESAPIV5::InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) {
  InitTemplate(TemplateForm::V5, templateName, indexPrefix);
}

elastic::Answer<std::vector<elastic::CatNodeResponse>> ESAPIV5::CatNodes(const std::string& colStr) {
  const elastic::Version v = GetVersion();
  // The match is on the exact text: "5.0.1" gets full_id, and so does another distribution that
  // reports "5.0.0".
  const bool noFullID = v.Number == "5.0.0" && (v.Distribution == "elasticsearch" || v.Distribution.empty());
  std::string url = GetEndpoint() + (noFullID ? "/_cat/nodes?format=json" : "/_cat/nodes?format=json&full_id");
  // Both addresses already hold a "?", so the columns can be joined with "&".
  if (!colStr.empty()) url += "&h=" + QueryList(colStr);
  return CatNodesAt(url);
}

elastic::Answer<std::string> ESAPIV5_4::FieldCaps(const std::string& target) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/" + EscapeIndex(target) + "/_field_caps?fields=*", "");
  // The status is not examined, so err alone does not tell whether the engine accepted the
  // request. If the request failed, the text is empty.
  return {r.value && !r.err ? r.value->Body : std::string(), r.err};
}

lang::error ESAPIV5_6::DeleteSearchTemplate(const std::string& templateID) {
  return FailUnless2xx(Request(std::nullopt, "DELETE", GetEndpoint() + "/_scripts/" + PathSegment(templateID), ""));
}

elastic::Answer<std::string> ESAPIV5_6::RenderTemplate(const lang::Map& body) {
  return PostMap("/_render/template", body);
}

elastic::Answer<std::string> ESAPIV5_6::SearchTemplate(const lang::Map& body) {
  return PostMap("/_search/template", body);
}

lang::error ESAPIV5_6::ClearScroll(const std::string& scrollId) {
  std::string body;
  // The identifier is sent as a plain string here, not as the list that ESAPIV2 builds.
  if (lang::error err = lang::json::Write(body, lang::Value(lang::Map{{"scroll_id", lang::Value(scrollId)}}))) {
    return err;
  }
  return ClearScrollWith(body);
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
