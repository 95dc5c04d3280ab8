/*
 * Runs a list of queue messages through a processor's handle step, one decoded document at a time,
 * and forwards the results to an optional output queue. Process gets the list from ReadMessages,
 * wraps it in WritableMessages, and makes two passes: the first handles each document and pushes
 * the updated ones, the second pushes what the first left over. A failure in one document is
 * logged and the run goes on, whereas a shutdown or a push that is still failing after its retries
 * ends it with an error. The context sees edits through WritableMessages, which replaces the
 * shared list with a private copy on the first change.
 */
#include "plugins/processors/enrichment_processor.h"

#include "core/sync_status.h"

#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/queue/backend.h"
#include "framework/core/util/json.h"
#include "framework/plugins/queue/consumer/consumer.h"

namespace plugins::processors {

namespace consumer = framework::plugins::queue::consumer;
namespace global = framework::core::global;
namespace util = framework::core::util;

DESCRIBE_RECORD(ProcessorConfig, NO_BASES,
                (MessageField, R"(config:"message_field" json:"message_field")"),
                (OutputQueue, R"(config:"output_queue" json:"output_queue,omitempty")"));

// Success may carry a null pointer, which means no queue was configured. Callers therefore test
// the result for an error first and the pointer separately.
lang::Result<queue::QueueConfigPtr> ResolveOutputQueue(const std::shared_ptr<queue::QueueConfig>& configured) {
  if (!configured) return queue::QueueConfigPtr();
  queue::QueueConfigPtr q = queue::SmartGetOrInitConfig(configured);
  if (!q) return lang::Fail(lang::Errorf("output queue [%v] was not found", configured->ID));
  return q;
}

lang::error PushWithRetry(const queue::QueueConfigPtr& q, std::string_view data) {
  constexpr int kRetries = 3;
  lang::Duration delay = lang::Duration::Milliseconds(100);
  lang::error err = queue::Push(q, data);
  // The loop is left as soon as a push succeeds, so err holds the outcome of the latest attempt.
  // With three refusals the fourth push goes through after 100 + 200 + 400 = 700 ms of waiting on
  // the calling thread.
  for (int attempt = 0; err && attempt < kRetries; ++attempt) {
    lang::Sleep(delay);
    delay = delay * 2;
    err = queue::Push(q, data);
  }
  return err;
}

std::shared_ptr<const std::vector<queue::Message>> ReadMessages(pipeline::Context* ctx, std::string_view key,
                                                                std::string_view processor, bool warnWrongKind) {
  lang::Value v = ctx->Get(key);
  if (v.IsNull()) {
    LOG_WARNF("processor [%s] receives an empty pipeline context", processor);
    return nullptr;
  }
  auto messages = consumer::GetMessages(ctx, key);
  if (!messages && warnWrongKind) LOG_WARNF("processor [%s] context value is not []queue.Message", processor);
  return messages;
}

// The list must not be null, because size() and operator[] dereference it unchecked; Process
// returns before this point when there is none.
WritableMessages::WritableMessages(pipeline::Context* ctx, std::string key,
                                   std::shared_ptr<const std::vector<queue::Message>> in)
    : ctx_(ctx), key_(std::move(key)), current_(std::move(in)) {}

void WritableMessages::SetData(size_t i, std::string data) {
  if (!copy_) {
    // From here current_ and copy_ point to the same vector, so operator[] reads back every later
    // edit and the context needs setting only once. A reference taken from operator[] before the
    // first change still points into the old list, so don't hold one across this call.
    copy_ = std::make_shared<std::vector<queue::Message>>(*current_);
    current_ = copy_;
    ctx_->Set(key_, consumer::MessagesValue(current_));
  }
  (*copy_)[i].Data = std::move(data);
}

bool IsEligibleFileConnector(std::string_view connectorID) { return connectorID == "s3" || connectorID == "local_fs"; }

bool MarkProcessingError(core::Document& doc, std::string_view processor, const lang::error& err) {
  // The first failure of a document counts once; later steps only log.
  if (doc.Metadata.contains(std::string(kProcessingErrorKey))) return false;
  // For processor "title" and error "no good" the metadata holds "[title] no good", and the sync
  // status of a document titled "Report" gets "Report: [title] no good". A document without a
  // source identifier is marked but not counted.
  const std::string text = lang::Sprintf("[%s] %v", std::string(processor), err);
  doc.Metadata[std::string(kProcessingErrorKey)] = lang::Value(text);
  if (!doc.Source.ID.empty()) core::CountSyncFailed(doc.Source.ID, lang::Sprintf("%s: %s", doc.Title, text));
  return true;
}

bool HasProcessingError(const core::Document& doc) { return doc.Metadata.contains(std::string(kProcessingErrorKey)); }

EnrichmentProcessor::EnrichmentProcessor(std::string name, std::string messageField, queue::QueueConfigPtr outputQueue)
    : name_(std::move(name)), messageField_(std::move(messageField)), outputQueue_(std::move(outputQueue)) {}

void EnrichmentProcessor::logFailure(const core::Document& doc, const lang::error& err) const {
  LOG_ERRORF("processor [%s] failed to process [%s/%s]: %s", name_, doc.Title, doc.ID, err);
}

lang::error EnrichmentProcessor::Process(pipeline::Context* ctx) {
  auto in = ReadMessages(ctx, messageField_, name_, warnWrongKind_);
  if (!in) return nullptr;
  WritableMessages messages(ctx, messageField_, std::move(in));
  const size_t n = messages.size();
  // Tracks which messages have gone out already, so that the second pass sends each remaining one
  // once. Anything that leaves the first pass through continue without setting its flag is picked
  // up there.
  std::vector<bool> pushed(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (global::ShuttingDown()) {
      LOG_DEBUGF("[%s] shutting down, skipping remaining %d %s", name_, n - i, unit_);
      return lang::NewError("shutting down");
    }
    core::Document doc;
    if (lang::error err = util::FromJSONBytes(messages[i].Data, doc)) {
      LOG_ERRORF("processor [%s] failed to deserialize document: %s", name_, err);
      continue;
    }
    lang::Result<Handled> handled = handle(doc, *ctx);
    if (!handled) {
      logFailure(doc, handled.error());
      if (marksFailedDocuments_ && MarkProcessingError(doc, name_, handled.error())) {
        // The marked document is only written back here; its flag stays false, so the second pass
        // pushes it with the error in its metadata. If encoding fails, the message keeps its
        // earlier bytes.
        if (lang::Result<std::string> marked = lang::json::Encode(doc)) messages.SetData(i, std::move(*marked));
      }
      continue;
    }
    if (*handled == Handled::Skipped) continue;
    lang::Result<std::string> bytes = lang::json::Encode(doc);
    if (!bytes) {
      logFailure(doc, bytes.error());
      continue;
    }
    // The write comes before the push because bytes is moved from here, and the push then reads
    // the new JSON out of the message.
    messages.SetData(i, std::move(*bytes));
    if (!outputQueue_) continue;
    // Returning here also skips the second pass. Documents pushed earlier in this run have already
    // gone out and are not taken back.
    if (lang::error err = PushWithRetry(outputQueue_, messages[i].Data)) {
      LOG_ERRORF("processor [%s] failed to push document [%s/%s] to output queue: %v", name_, doc.Title, doc.ID, err);
      return err;
    }
    pushed[i] = true;
  }
  if (!outputQueue_) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (pushed[i]) continue;
    if (lang::error err = PushWithRetry(outputQueue_, messages[i].Data)) {
      LOG_ERRORF("processor [%s] failed to push skipped document [%d] to output queue: %v", name_, i, err);
      return err;
    }
  }
  return nullptr;
}

}  // namespace plugins::processors
