/*
 * Continues and clears scrolls by sending the scroll identifier in a JSON body, which the base
 * class helpers then deliver.
 */
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v2.h"

#include "framework/core/lang/json.h"

namespace framework::modules::elastic::adapter::elasticsearch {

lang::error ESAPIV2::ClearScroll(const std::string& scrollId) {
  std::string body;
  // The one identifier is wrapped in a list typed as strings; ESAPIV5_6 overrides this method to
  // send a bare string.
  const lang::Value ids = lang::Value::TypedList(lang::List{lang::Value(scrollId)}, lang::Kind::String);
  if (lang::error err = lang::json::Write(body, lang::Value(lang::Map{{"scroll_id", ids}}))) return err;
  return ClearScrollWith(body);
}

elastic::Answer<std::string> ESAPIV2::NextScroll(elastic::APIContext& ctx, const std::string& scrollTime,
                                                 const std::string& scrollId) {
  std::string body;
  // In the body the identifier needs no URL escaping.
  lang::Map fields{{"scroll", lang::Value(scrollTime)}, {"scroll_id", lang::Value(scrollId)}};
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(fields)))) return {{}, err};
  return ContinueScroll(ctx, "POST", GetEndpoint() + "/_search/scroll", body);
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
