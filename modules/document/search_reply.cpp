#include "modules/document/search_reply.h"

#include "framework/core/lang/json.h"

namespace modules::document {

void AllowRequestBody(orm::QueryBuilder& builder) { builder.EnableBodyBytes(); }

lang::Result<DocumentSearchReply> DecodeSearchReply(std::string_view raw) {
  DocumentSearchReply reply;
  if (lang::error err = lang::json::Decode(raw, reply)) return lang::Fail(err);
  return reply;
}

}  // namespace modules::document
