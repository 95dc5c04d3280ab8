/*
 * Turns an accepted webhook call into a queued pipeline run. WebhookHandler loads the datasource,
 * checks its webhook setting and the secret, reads the body within the limit and hands a pipeline
 * context with the raw body and a seed document to the bounded runner. The caller is answered once
 * the job is queued; RunWebhookPipeline then runs on a runner thread and pushes the resulting
 * document to the indexing queue. Handler calls share the runner and the set of datasource ids
 * already warned about.
 */
#include "modules/datasource/webhook.h"

#include <mutex>
#include <set>

#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/context.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/transient.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/json.h"
#include "framework/lib/httpserver/body.h"
#include "modules/common/lookups.h"
#include "modules/datasource/bounded_runner.h"

namespace modules::datasource {

namespace {

namespace api = framework::core::api;
namespace cert = framework::core::util::cert;
namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;
namespace util = framework::core::util;
using Params = api::router::Params;

std::mutex warnedMu;
std::set<std::string> warnedIDs;

// Made on first use, stopped by the process shutdown.
BoundedRunner& Runner() {
  static BoundedRunner* runner = [] {
    // Not deleted, so the pointer in the shutdown callback stays valid; parallel first calls still
    // make one runner, as a function's static is initialised once.
    auto* r = new BoundedRunner(kWebhookWorkers, kWebhookQueue);
    framework::core::global::RegisterShutdownCallback([r] { r->Stop(); });
    return r;
  }();
  return *runner;
}

void WriteNotFound(httpserver::ResponseWriter& w) {
  api::WriteJSON(w, lang::Value(lang::Map{{"error", lang::Value("not found")}}), 404);
}

void WriteErrorStatus(httpserver::ResponseWriter& w, std::string_view text, int status) {
  api::WriteJSON(w, lang::Value(lang::Map{{"error", lang::Value(std::string(text))}}), status);
}

void WebhookHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id(ps.ByName("id"));
  auto ctx = orm::NewContext();
  // The caller has no login to check rights against, so the record is read directly and the secret
  // decides below.
  ctx->DirectReadAccess().PermissionScope(2);
  auto found = common::GetDatasourceConfig(ctx, id);
  if (!found || !*found) {
    LOG_DEBUGF("webhook for datasource [%v] refused: %v", id, found ? "not found" : found.error().Error());
    return WriteNotFound(w);
  }
  const core::DataSource& ds = **found;
  if (!ds.Webhook.Enabled) {
    LOG_DEBUG(lang::Sprintf("invalid webhook config: %v", ds.Name));
    return WriteNotFound(w);
  }
  const std::string presented =
      PresentedSecret(api::GetHeader(r, "X-Gitlab-Token", ""), api::GetHeader(r, "Authorization", ""));
  // Checked before the pipeline, the size and the queue, so that only a caller with the secret can
  // see an acknowledgement, a 413 or a 503.
  if (!WebhookSecretMatches(ds, presented)) return WriteNotFound(w);

  if (!ds.EnrichmentPipeline) return api::WriteAckOKJSON(w);

  // A declared length above 5242880 bytes (5 << 20) is refused unread; the limited reader below
  // holds the same bound where the header does not state the real length.
  if (r.ContentLength > kMaxWebhookBody) return WriteErrorStatus(w, "request body too large", 413);
  std::string body;
  if (r.ContentLength != 0 && r.Body) {
    auto limited = httpserver::MaxBytesReader(w, r.Body, kMaxWebhookBody);
    lang::Result<std::string> read = httpserver::ReadAll(*limited);
    if (read) {
      body = std::move(*read);
    } else if (lang::As<httpserver::MaxBytesError>(read.error())) {
      return WriteErrorStatus(w, "request body too large", 413);
    }
  }

  // Copied because the job runs after this handler has returned, when the datasource record in
  // `found` is gone; the job also holds its own share of pctx.
  const pipeline::PipelineConfigV2 cfg = *ds.EnrichmentPipeline;
  std::shared_ptr<pipeline::Context> pctx = pipeline::AcquireContext(cfg);
  LOG_TRACE("running enrichment pipeline");
  pctx->Set("body_bytes", lang::Value::Bytes(std::move(body)));
  pctx->Set("document", lang::FromRecord(WebhookSeed(ds)));
  const bool queued = Runner().TrySubmit([pctx, cfg] {
    if (lang::error err = RunWebhookPipeline(pctx, cfg)) {
      LOG_ERRORF("webhook pipeline [%v] failed: %v", cfg.Name, err);
    }
  });
  if (!queued) return WriteErrorStatus(w, "too many webhook calls in progress", 503);
  api::WriteAckOKJSON(w);
}

}  // namespace

std::string PresentedSecret(std::string_view gitlabToken, std::string_view authorization) {
  if (!gitlabToken.empty()) return std::string(gitlabToken);
  constexpr std::string_view kBearer = "Bearer ";
  // The text must be longer than the 7 characters of the prefix, so "Bearer " alone gives no
  // secret, while "bearer s3cret" gives "s3cret".
  if (authorization.size() > kBearer.size() && lang::EqualFoldASCII(authorization.substr(0, kBearer.size()), kBearer)) {
    return std::string(authorization.substr(kBearer.size()));
  }
  return "";
}

bool WebhookSecretMatches(const core::DataSource& ds, std::string_view presented) {
  const std::string& secret = ds.Webhook.Secret.Get();
  // Decided before the comparison, since a caller that sends nothing would otherwise match a
  // datasource without a secret.
  if (secret.empty()) {
    std::lock_guard lock(warnedMu);
    if (warnedIDs.insert(ds.ID).second) {
      LOG_WARNF("datasource [%v] has its webhook enabled without a secret; every call is refused", ds.Name);
    }
    return false;
  }
  // Digests of equal length, so the comparison time tells nothing about the
  // secret's length either.
  return cert::ConstantTimeEqual(cert::HmacSHA256("webhook", secret), cert::HmacSHA256("webhook", presented));
}

// The id stays empty on purpose of the later check: RunWebhookPipeline pushes the document only if
// the pipeline has given it one.
core::Document WebhookSeed(const core::DataSource& ds) {
  core::Document doc;
  doc.Source.Type = "webhook";
  doc.Source.Name = ds.Name;
  doc.Source.ID = ds.ID;
  doc.SetOwnerID(ds.GetOwnerID());
  return doc;
}

lang::error RunWebhookPipeline(const std::shared_ptr<pipeline::Context>& ctx, const pipeline::PipelineConfigV2& cfg) {
  if (lang::error err = pipeline::RunPipelineSync(ctx.get(), cfg)) return err;
  const lang::Value v = ctx->Get("document");
  // The pipeline may have put something else under "document", so the record type is compared
  // before the cast; another type ends the run without a push and without an error.
  if (!v.IsRecord() || v.record_info() != &lang::RecordOf<core::Document>()) return nullptr;
  const auto* doc = static_cast<const core::Document*>(v.record_object());
  if (doc->ID.empty()) return nullptr;
  auto wanted = std::make_shared<queue::QueueConfig>();
  wanted->Name = std::string(kIndexingQueue);
  return queue::Push(queue::SmartGetOrInitConfig(wanted), util::MustToJSONBytes(*doc));
}

void RegisterWebhookRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { api::HandleUIMethod(api::POST, "/webhooks/:id", WebhookHandler); });
}

}  // namespace modules::datasource
