// File: search_reply.h
// What the search routes share: the request body admitted as the base of a
// built query, and the engine's reply decoded into typed document hits.
//
//   AllowRequestBody(qb);
//   auto reply = DecodeSearchReply(result->Raw);   // SearchResponseWithMeta<Document>
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "core/document.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/query_builder.h"

namespace modules::document {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

using DocumentSearchReply = framework::core::elastic::SearchResponseWithMeta<core::Document>;
using DocumentHit = framework::core::elastic::DocumentWithMeta<core::Document>;

// Lets the request body kept by the builder serve as its base query.
void AllowRequestBody(orm::QueryBuilder& builder);

// The engine's reply as typed hits; the decoder's error when it is not one.
lang::Result<DocumentSearchReply> DecodeSearchReply(std::string_view raw);

}  // namespace modules::document
