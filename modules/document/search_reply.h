// File: search_reply.h
// What the search routes share: the request body admitted as the base of a
// built query, and the engine's reply decoded into typed document hits.
//
//   if (lang::error err = AllowRequestBody(qb)) return WriteError(w, err.Error(), 400);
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

// Lets the request body kept by the builder serve as its base query, once
// the one search-body filter has kept only what selects, pages, sorts,
// highlights and aggregates visible documents. The filter's error (the
// caller answers 400 with it) leaves the body unused.
lang::error AllowRequestBody(orm::QueryBuilder& builder);

// The engine's reply as typed hits; the decoder's error when it is not one.
lang::Result<DocumentSearchReply> DecodeSearchReply(std::string_view raw);

}  // namespace modules::document
