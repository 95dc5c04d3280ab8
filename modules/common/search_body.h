// File: search_body.h
// The one filter of a search request's body, applied by every search route
// of the server before the body becomes the base of its engine query: only
// the members that select, page, sort, highlight and aggregate what the
// caller may see pass.
//
//   auto body = FilterSearchBody(raw);
//   if (!body) return WriteError(w, 400, body.error());
//   qb->SetRequestBodyBytes(std::move(*body));
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace modules::common {

namespace lang = framework::core::lang;

// The body with only "query", "from", "size", "sort", "highlight", "_source",
// "collapse", "track_total_hits", "aggs" and "aggregations" kept (others,
// such as "suggest", "knn", "rescore", "script_fields" or
// "runtime_mappings", are dropped), compact. An empty or blank body gives
// "". Errors, which the caller answers with status 400:
// "aggregation [NAME] is not allowed" for a "global" aggregation or a
// "terms" aggregation with "min_doc_count" 0 at any depth of the
// aggregation tree (both would report records outside the caller's
// filters); "search body must be a JSON object" for JSON of another kind;
// the decoder's error for invalid JSON.
lang::Result<std::string> FilterSearchBody(std::string_view body);

}  // namespace modules::common
