// File: provider_check.h
// POST "/model_provider/_test": asks a model provider for a one-token
// completion through the same clients the assistants use, so that a wrong
// address, key or model name shows up where the provider is configured and
// not later in a chat. The body names the provider's `api_type`,
// `base_url`, `api_key` and the `model` to try; with the `id` of a stored
// provider, what the body leaves empty (the console's form never holds the
// stored key) is taken from that record.
//
//   200 {"ok": true, "model": "m", "reply": "Hi"}
//   400 a missing base_url or model (or key, but for "ollama"), 404 an
//   unknown provider id,
//   502 the provider's failure as the error's reason.
//
// Stateless; any request thread. The provider's answer is awaited at most
// kProviderCheckTimeout.
#pragma once

#include <chrono>

#include "framework/core/api/router/params.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::assistant::api {

namespace httpserver = framework::lib::httpserver;

inline constexpr std::chrono::seconds kProviderCheckTimeout{30};

void CheckModelProvider(httpserver::ResponseWriter& w, httpserver::Request& r,
                        const framework::core::api::router::Params& ps);

}  // namespace modules::assistant::api
