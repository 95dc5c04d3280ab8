/*
 * Takes attachment identifiers from a run one at a time and drives each through the configured
 * sub-pipeline: read the record, build a chain, run it on the record's JSON, decode the result and
 * store it. The status is updated along the way, and each failure branch writes "failed" before it
 * returns. Failures stay with their own attachment, so the next one is still tried; only a
 * shutdown ends the run early. The record is read again just before the write, because it may be
 * deleted while the chain runs.
 */
#include "plugins/processors/process_attachments/process_attachments.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/chat.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/processors.h"
#include "modules/attachment/stats.h"
#include "modules/common/app_config.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/sub_pipeline.h"

namespace plugins::processors::process_attachments {

DESCRIBE_RECORD(Config, NO_BASES, (MessageField, R"(config:"message_field" json:"message_field")"));

namespace {

namespace attachment = modules::attachment;
namespace global = framework::core::global;
namespace orm = framework::core::orm;

// The key under which the sub-pipeline's processors find the attachment.
constexpr std::string_view kSubPipelineKey = "messages";
// A failed write-back is tried once more after this pause.
constexpr lang::Duration kWriteBackRetryDelay = lang::Duration::Milliseconds(200);

// Sends just the "initial_parsing" entry as a one-key map.
void SetStatus(const std::string& id, std::string_view status) {
  attachment::UpdateAttachmentStats(id, lang::Map{{std::string(attachment::kInitialParsing), lang::Value(status)}});
}

// Stores the record in a context of its own, with direct access because no user stands behind the
// run. The same record can be passed again for the retry.
lang::error WriteBack(core::Attachment& att) {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().DirectWriteAccess().PermissionScope(2);
  // Holds the update until searches can see the change, so "completed" is not set before the
  // enriched text can be found.
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return orm::Update(ctx, &att);
}

}  // namespace

lang::error ProcessAttachmentsProcessor::Process(pipeline::Context* ctx) {
  auto messages = ReadMessages(ctx, config_.MessageField, kProcessorName);
  if (!messages) return nullptr;
  for (size_t i = 0; i < messages->size(); ++i) {
    // Checked before each message, never in the middle of one. With five messages and a shutdown
    // noticed at index 2, two have been handled and the log reports 3 remaining.
    if (global::ShuttingDown()) {
      LOG_DEBUGF("[%s] shutting down, skipping remaining %d messages", kProcessorName, messages->size() - i);
      return lang::NewError("shutting down");
    }
    if (lang::error err = processMessage((*messages)[i])) {
      LOG_ERRORF("processor [%s] failed to process message %d: %v", kProcessorName, i, err);
    }
  }
  return nullptr;
}

lang::error ProcessAttachmentsProcessor::processMessage(const queue::Message& msg) const {
  const std::string& id = msg.Data;
  if (id.empty()) {
    LOG_WARNF("processor [%s] received an empty attachment ID, skipping", kProcessorName);
    return nullptr;
  }
  std::string name;
  if (auto settings = modules::common::AppConfig(); settings->DocumentProcessing) {
    name = settings->DocumentProcessing->DefaultPipelineForAttachment;
  }
  // This comes before the record is read, so without a pipeline even an identifier that is not
  // stored becomes "completed".
  if (name.empty()) {
    LOG_DEBUGF("processor [%s] no attachment pipeline configured, marking attachment [%s] as completed",
               kProcessorName, id);
    SetStatus(id, attachment::kStatusCompleted);
    return nullptr;
  }

  // A read error and an absent record are told apart: the error marks the attachment "failed",
  // absence leaves its status alone.
  auto [stored, fetchErr] = ReadStored<core::Attachment>(id);
  if (fetchErr) {
    SetStatus(id, attachment::kStatusFailed);
    return lang::Errorf("failed to fetch attachment [%s]: %w", id, fetchErr);
  }
  // A deleted attachment is waited for by nobody: its status stays.
  if (!stored || stored->Deleted) {
    LOG_DEBUGF("processor [%s] attachment [%s] not found or already deleted, skipping", kProcessorName, id);
    return nullptr;
  }
  auto [def, defErr] = ReadStored<pipeline::PipelineConfigV2>(name);
  // A missing definition and a failed read take the same branch; the logged error tells them
  // apart. It returns nullptr because the problem is already logged here and Process would log a
  // returned error again.
  if (!def) {
    LOG_WARNF("processor [%s] pipeline [%s] not found (err=%v), skipping attachment [%s]", kProcessorName, name,
              defErr, id);
    SetStatus(id, attachment::kStatusFailed);
    return nullptr;
  }
  auto trees = def->GetProcessorsConfig();
  if (!trees) {
    SetStatus(id, attachment::kStatusFailed);
    return lang::Errorf("failed to build processor configs for pipeline [%s]: %w", name, trees.error());
  }
  auto chain = BuildChain(*trees);
  if (!chain) {
    SetStatus(id, attachment::kStatusFailed);
    return lang::Errorf("failed to instantiate pipeline [%s]: %w", name, chain.error());
  }
  // From here every return releases the chain. The guard is declared after the chain, so it runs
  // while the chain still exists, and after the failed-build return, where there is nothing to
  // release.
  lang::Cleanup releaseChain([&] { chain->Release(); });

  // Set only once the chain is built: a definition that cannot be built goes straight to "failed"
  // without passing through "processing".
  SetStatus(id, attachment::kStatusProcessing);
  auto encoded = lang::json::Encode(*stored);
  if (!encoded) {
    SetStatus(id, attachment::kStatusFailed);
    return encoded.error();
  }
  queue::Message in;
  in.Data = std::move(*encoded);
  in.Size = static_cast<int64_t>(in.Data.size());
  ChainRun run = RunChainOnMessage(*chain, *def, std::string(kSubPipelineKey), in);
  // A failed run is discarded as a whole. If the first step set new text and the second failed,
  // the stored record keeps its old text.
  if (run.err) {
    LOG_ERRORF("processor [%s] pipeline [%s] returned error for attachment [%s]: %v — skipping write-back",
               kProcessorName, name, id, run.err);
    SetStatus(id, attachment::kStatusFailed);
    return nullptr;
  }

  // The processors write the enriched record into the message; a chain that
  // dropped the list changed nothing.
  const std::string& data = run.messages && !run.messages->empty() ? run.messages->front().Data : in.Data;
  core::Attachment enriched;
  // Decoding doubles as the check on what the steps left behind: a payload that is no attachment
  // JSON stops here and never reaches the store.
  if (lang::error err = lang::json::Decode(data, enriched)) {
    LOG_WARNF("processor [%s] sub-pipeline [%s] produced invalid attachment payload for [%s]: %v, skipping write-back",
              kProcessorName, name, id, err);
    SetStatus(id, attachment::kStatusFailed);
    return nullptr;
  }

  // The first read may be long out of date by now. Writing without this second look could bring
  // back a record that was deleted during the run.
  auto [current, recheckErr] = ReadStored<core::Attachment>(id);
  if (recheckErr) {
    SetStatus(id, attachment::kStatusFailed);
    return lang::Errorf("failed to re-check attachment [%s] before write-back: %w", id, recheckErr);
  }
  if (!current || current->Deleted) {
    LOG_DEBUGF("processor [%s] attachment [%s] was deleted during processing, discarding write-back", kProcessorName,
               id);
    // No status is written on this path, so the attachment stays at "processing".
    return nullptr;
  }
  lang::error err = WriteBack(enriched);
  if (err) {
    LOG_WARNF("processor [%s] failed to write back attachment [%s], retrying: %v", kProcessorName, id, err);
    lang::Sleep(kWriteBackRetryDelay);
    // The second and last attempt. Its result replaces the first error, so success here leads to
    // "completed", and a second failure is the one reported.
    err = WriteBack(enriched);
  }
  if (err) {
    SetStatus(id, attachment::kStatusFailed);
    return lang::Errorf("failed to write back updated attachment [%s]: %w", id, err);
  }
  LOG_DEBUGF("processor [%s] attachment [%s] successfully processed and updated", kProcessorName, id);
  SetStatus(id, attachment::kStatusCompleted);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack config of %s processor: %w", kProcessorName, err));
  }
  // Covers a configuration that sets the field to an empty string, which overrides the struct's
  // default.
  if (c.MessageField.empty()) c.MessageField = "messages";
  return std::make_shared<ProcessAttachmentsProcessor>(std::move(c));
}

void Register() {
  static std::once_flag once;
  // The once flag makes repeated calls harmless: the plugin is registered a single time per
  // process.
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kProcessorName, New); });
}

}  // namespace plugins::processors::process_attachments
