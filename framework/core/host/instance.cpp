// File: instance.cpp
#include <utility>

#include "framework/core/host/host.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/json.h"

namespace framework::core::host {

namespace http = framework::core::util::http;

lang::Result<util::MapStr> Instance::GetVersion() const {
  auto req = http::NewGetRequest(GetEndpoint() + "/_info");
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(3));
  req.Context = ctx;
  auto res = http::ExecuteRequest(req);
  cancel();
  if (res.err) return lang::Fail(res.err);
  if (!res.result) return lang::Fail(lang::NewError("unknow agent version"));
  if (res.result->StatusCode == 404) return lang::Fail(lang::NewError("unknow agent version"));
  util::MapStr body;
  if (lang::error err = util::FromJson(res.result->Body, body)) return lang::Fail(err);
  const lang::Value* version = body.Find("version");
  if (version == nullptr || !version->IsMapLike()) return lang::Fail(lang::NewError("unknow agent version"));
  util::MapStr out;
  for (const auto& [k, v] : version->AsMap()) out[k] = v;
  return out;
}

}  // namespace framework::core::host
