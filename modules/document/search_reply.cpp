/*
 * Passes the request body through the search-body filter before a query builds on it, and decodes
 * the engine's JSON reply into typed hits.
 */
#include "modules/document/search_reply.h"

#include "framework/core/lang/json.h"
#include "modules/common/search_body.h"

namespace modules::document {

lang::error AllowRequestBody(orm::QueryBuilder& builder) {
  builder.EnableBodyBytes();
  auto body = modules::common::FilterSearchBody(builder.RequestBodyBytesVal());
  if (!body) {
    // Switched off again, so a rejected body stays out of the query.
    builder.DisableBodyBytes();
    return body.error();
  }
  builder.SetRequestBodyBytes(std::move(*body));
  return nullptr;
}

lang::Result<DocumentSearchReply> DecodeSearchReply(std::string_view raw) {
  DocumentSearchReply reply;
  if (lang::error err = lang::json::Decode(raw, reply)) return lang::Fail(err);
  return reply;
}

}  // namespace modules::document
