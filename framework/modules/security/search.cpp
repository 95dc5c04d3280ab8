#include "framework/modules/security/search.h"

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/orm/request_query.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::modules::security {

namespace util = framework::core::util;

namespace {

class RequestArgs final : public orm::RequestView {
 public:
  explicit RequestArgs(httpserver::Request& r) : r_(r) {
    const util::Values query = r.URL.Query();
    for (const auto& [name, values] : query.entries()) args_[name] = values;
  }
  const orm::URLValues& QueryArgs() const override { return args_; }
  // A request without a body answers an empty one: the builder reads both
  // alike, and the error GetRawBody would make for it costs a stack capture.
  lang::Result<std::string> ReadBody() override {
    if (r_.ContentLength <= 0 || !r_.Body) return std::string();
    return framework::core::api::GetRawBody(r_);
  }

 private:
  httpserver::Request& r_;
  orm::URLValues args_;
};

}  // namespace

lang::Result<orm::QueryBuilder> QueryFromRequest(httpserver::Request& r, const std::vector<std::string>& defaultFields) {
  RequestArgs view(r);
  return orm::NewQueryBuilderFromRequest(view, defaultFields);
}

void WriteSearchPayload(httpserver::ResponseWriter& w, const orm::SearchResult& result) {
  const std::string& body = result.Payload.IsNull() ? std::string() : result.Payload.AsString();
  framework::core::api::WriteJSONBytes(w, body, 200);
}

std::string Fingerprint(std::string_view text) { return framework::core::util::cert::SHA256digestString(text); }

}  // namespace framework::modules::security
