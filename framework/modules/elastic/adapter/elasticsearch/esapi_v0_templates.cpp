// The index template operations of the base adapter: the default template
// of the program's indexes, template bodies, and the "_template" endpoint.
// Template names are one path segment.
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace global = ::framework::core::global;

namespace {

// The engine refused: its answer is an object with an "error" member.
bool HoldsErrorMember(const std::string& answer) {
  // Text that does not parse, or that parses to something other than an object, counts as no
  // refusal. Only the presence of the member is tested, not its value.
  auto parsed = lang::json::Parse(answer);
  return parsed && parsed->IsMapLike() && parsed->Find("error") != nullptr;
}

}  // namespace

util::MapStr ESAPIV0::GetDefaultIndexTemplateSettings() { return DefaultIndexTemplateSettings(); }

// The InitDefaultTemplate methods of the adapters differ only in the form they pass here. The
// steps are: settle the name, ask TemplateExists, build the body, send it with PutTemplate and
// inspect the answer. There is no return value, so a failed step leaves as a lang::Panic that the
// caller has to expect.
void ESAPIV0::InitTemplate(TemplateForm form, const std::string& templateName, const std::string& indexPrefix) {
  const bool debug = lang::DebugMode();
  if (debug) LOG_TRACE("init elasticsearch template");
  const std::string name = templateName.empty() ? global::Env()->GetAppLowercaseName() : templateName;
  // This is tested before any template request, so an empty prefix ends the call with a warning
  // and not with a Panic.
  if (indexPrefix.empty()) {
    LOG_WARNF("index prefix is empty, template [%v] is not installed: its pattern \"*\" would apply to every new "
              "index of the cluster",
              name);
    return;
  }
  elastic::Answer<bool> exists = TemplateExists(name);
  // A failed lookup also carries the value false. Without this test it would read as "not there",
  // and the put below could replace a template that someone has changed.
  if (exists.err) throw lang::Panic(exists.err);
  if (exists.value) {
    // An existing template is kept as it is, never compared.
    if (form != TemplateForm::V0) LOG_DEBUG("elasticsearch template successful initialized");
    return;
  }
  const std::string text = DefaultTemplate(form, indexPrefix);
  // This choice affects logging only: the V0 and V6 bodies are logged in debug mode alone, those
  // of the other forms on each installation.
  const bool oldForm = form == TemplateForm::V0 || form == TemplateForm::V6;
  if (!oldForm || debug) LOG_TRACE("template: ", text);
  elastic::Answer<std::string> put = PutTemplate(name, text);
  if (put.err) throw lang::Panic(put.err);
  if (debug) LOG_TRACE(oldForm ? "put template response, " : "", put.value);
  // PutTemplate hands back the body without testing the status, so a refusal such as {"error":
  // {...}, "status": 400} arrives with no err and has to be found in the text.
  if (HoldsErrorMember(put.value)) throw lang::Panic(errors::New(put.value));
  LOG_DEBUG("elasticsearch template successful initialized");
}

void ESAPIV0::InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) {
  InitTemplate(TemplateForm::V0, templateName, indexPrefix);
}

elastic::Answer<std::string> ESAPIV0::BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                                    const lang::Value& mappings) {
  return {TemplateBody(TemplateForm::V0, indexPattern, settings, mappings), nullptr};
}

elastic::Answer<bool> ESAPIV0::TemplateExists(const std::string& templateName) {
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + "/_template/" + PathSegment(templateName), "");
  if (r.err) return {false, r.err};
  if (r.value->StatusCode == 200) return {true, nullptr};
  // Only 200 and 404 settle the question. A 503, for example, gives false together with an error,
  // so callers must test err before they trust the value.
  if (r.value->StatusCode == 404) return {false, nullptr};
  // A refusal or a server error says nothing about the template.
  return {false, EngineRefusal(r.value->StatusCode, r.value->Body)};
}

elastic::Answer<std::string> ESAPIV0::PutTemplate(const std::string& templateName, const std::string& template_) {
  RequestAnswer r =
      Request(std::nullopt, "PUT", GetEndpoint() + "/_template/" + PathSegment(templateName), template_);
  if (r.err) return {{}, r.err};
  // The body is returned whatever the status was; err covers only a failure of the request itself.
  return {r.value->Body, nullptr};
}

elastic::Answer<lang::Map> ESAPIV0::GetTemplate(const std::string& templateName) {
  std::string url = GetEndpoint() + "/_template";
  // An empty name leaves the bare endpoint, which lists the templates of the whole cluster.
  if (!templateName.empty()) url += "/" + PathSegment(templateName);
  RequestAnswer r = Request(std::nullopt, "GET", url, "");
  if (r.err) return {{}, r.err};
  if (r.value->StatusCode != 200) return {{}, EngineRefusal(r.value->StatusCode, r.value->Body)};
  lang::Map templates;
  lang::error err = lang::json::Decode(r.value->Body, templates);
  return {std::move(templates), err};
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
