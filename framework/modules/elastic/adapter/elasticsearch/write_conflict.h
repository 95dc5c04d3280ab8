// File: write_conflict.h
// The error of a request the engine refused: it carries the engine's HTTP
// status (so the server answers 409 for 409, 4xx for 4xx, 5xx for 5xx) and
// a short reason ("type: reason" of the engine's error object, else the
// reply text cut short), never the rest of the reply (index uuids, shard
// lists, stack traces). A 409 also carries the kind of a document write the
// engine refused because the document changed or exists already
// ("version_conflict_engine_exception"), so a caller that expects to lose
// such races (a compare-and-set) tells them apart without reading the text.
//
//   auto r = client->Create(index, "", id, doc, "");
//   if (lang::Is(r.err, esapi::ErrVersionConflict())) return false;
//   errors::HTTPCode(r.err);   // 409
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::modules::elastic::adapter::elasticsearch {

const framework::core::lang::error& ErrVersionConflict();

// The error of a reply the engine answered with `status` and `body`. A
// status outside 400-599 (an error inside a 2xx reply) gives 502.
framework::core::lang::error RefusedWrite(int64_t status, const std::string& body);
framework::core::lang::error EngineRefusal(int64_t status, std::string_view body);

// The error a 2xx search reply carries: its "error" member, or a failed
// shard whose cause is a "query_shard_exception" (a query the engine could
// not run, answered 400). Null when the reply carries none.
framework::core::lang::error SearchReplyFailure(std::string_view body);

}  // namespace framework::modules::elastic::adapter::elasticsearch
