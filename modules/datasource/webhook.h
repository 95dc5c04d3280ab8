// File: webhook.h
// The datasource webhook: POST "/webhooks/:id" turns one pushed item into a
// run of the datasource's enrichment pipeline, whose finished document goes
// to the queue "indexing_documents".
//
//   datasource::RegisterWebhookRoutes();   // by RegisterRoutes, once
//
// The route needs no login but the datasource's `webhook.secret`, sent as
// "X-Gitlab-Token" or "Authorization: Bearer", compared in constant time.
// An unknown id, a disabled webhook, a datasource without a secret and a
// missing or wrong secret all answer the same 404 {"error":"not found"}, so
// callers learn nothing about which datasources exist. Bodies above
// kMaxWebhookBody answer 413. Accepted calls are acknowledged at once and
// run on one bounded runner (kWebhookWorkers threads, kWebhookQueue waiting
// runs); a full queue answers 503. Handlers run on the web server's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/datasource.h"
#include "framework/core/lang/error.h"

namespace framework::core::pipeline {
class Context;
}

namespace modules::datasource {

namespace lang = framework::core::lang;

inline constexpr int64_t kMaxWebhookBody = 5 << 20;
inline constexpr size_t kWebhookWorkers = 4;
inline constexpr size_t kWebhookQueue = 64;
inline constexpr std::string_view kIndexingQueue = "indexing_documents";

// Registers the route; later calls do nothing.
void RegisterWebhookRoutes();

// Whether `presented` equals the datasource's secret. False when the
// datasource has none (a warning is logged once per datasource).
bool WebhookSecretMatches(const core::DataSource& ds, std::string_view presented);

// The secret a caller sent: "X-Gitlab-Token", else the token of an
// "Authorization: Bearer" header; empty when neither.
std::string PresentedSecret(std::string_view gitlabToken, std::string_view authorization);

// The seed document of a webhook call for this datasource.
core::Document WebhookSeed(const core::DataSource& ds);

// The background part of a call: runs the pipeline on `ctx` and pushes the
// finished document (a Document under "document" with an id) to
// "indexing_documents". The run's or the push's error; none when nothing
// was to be pushed.
lang::error RunWebhookPipeline(const std::shared_ptr<framework::core::pipeline::Context>& ctx,
                               const framework::core::pipeline::PipelineConfigV2& cfg);

}  // namespace modules::datasource
