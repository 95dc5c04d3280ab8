// File: body_limits.h
// How large a request body each web route takes, refused with 413 before a
// byte of it is read: a route's label "max_body_bytes" (uploads), else a
// small limit for routes open without login (login, setup), else the limit
// of the JSON routes.
//
//   api::HandleUIMethod(api::POST, "/attachment/_upload", upload, ...,
//                       api::Label(std::string(api::kMaxBodyBytesLabel), lang::Value(int64_t{21 << 20})));
//
// A declared length above the limit is answered at once (the connection
// closes after the reply); a chunked body fails its read past the limit
// (api::ReadWholeBody then gives a 413 error). Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/core/api/options.h"
#include "framework/core/api/router/params.h"

namespace framework::core::api {

inline constexpr std::string_view kMaxBodyBytesLabel = "max_body_bytes";
// Routes open without login: a login or a setup body is a few hundred bytes.
inline constexpr int64_t kPublicBodyLimit = 1 << 20;
// Routes behind a login: records and documents sent as JSON.
inline constexpr int64_t kDefaultBodyLimit = 32 << 20;

// The limit of a route with these options (null: the default).
int64_t BodyLimitOf(const HandlerOptions* options);
// The handle behind the limit.
router::Handle WithBodyLimit(int64_t limit, router::Handle handle);

}  // namespace framework::core::api
