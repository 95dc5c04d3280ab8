// File: enrichment_processor.h
// What every enrichment processor shares: the common configuration keys
// (`message_field`, `output_queue`), the run's messages (a list of queue
// Messages under `message_field`, written back in place), pushes to the
// output queue, and the run loop over documents in EnrichmentProcessor.
//
//   class Upper final : public processors::EnrichmentProcessor {
//    public:
//     explicit Upper(Resolved r) : EnrichmentProcessor("upper", std::move(r)) {}
//    protected:
//     lang::Result<Handled> handle(core::Document& doc, pipeline::Context&) override {
//       if (doc.Title.empty()) return Handled::Skipped;
//       doc.Title = ToUpper(doc.Title);
//       return Handled::Updated;
//     }
//   };
//
// A processor is built once per pipeline and may serve several runs at once:
// its members are read-only after construction, and each run works on its
// own context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"

namespace plugins::processors {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

// The keys every processor's configuration record starts with.
struct ProcessorConfig {
  std::string MessageField = "messages";
  // Absent: nothing is pushed.
  std::shared_ptr<queue::QueueConfig> OutputQueue;
};
DECLARE_RECORD(ProcessorConfig);

// The registered queue of a configured `output_queue` (SmartGetOrInitConfig:
// by identifier, else by name, created when missing); null for none. An
// identifier that names no queue is an error ("output queue [%v] was not
// found"): documents would otherwise be dropped without a word.
lang::Result<queue::QueueConfigPtr> ResolveOutputQueue(const std::shared_ptr<queue::QueueConfig>& configured);

// The document metadata key that holds the first failed step of a
// document's processing ("[processor] error"); such a document is pushed on
// with `processed` false.
inline constexpr std::string_view kProcessingErrorKey = "processing_error";

// Records a failed step on the document: the metadata key above, and one
// failed item in its datasource's sync status. False (nothing changed) when
// an earlier step already failed.
bool MarkProcessingError(core::Document& doc, std::string_view processor, const lang::error& err);
bool HasProcessingError(const core::Document& doc);

// Pushes one message, retrying a failed write up to 3 times after 100 ms,
// 200 ms and 400 ms; the last error is returned.
lang::error PushWithRetry(const queue::QueueConfigPtr& q, std::string_view data);

// The messages of a run under `key`, or null: absent logs the warning
// "processor [%s] receives an empty pipeline context", a value of another
// kind logs "processor [%s] context value is not []queue.Message" (unless
// `warnWrongKind` is false).
std::shared_ptr<const std::vector<queue::Message>> ReadMessages(pipeline::Context* ctx, std::string_view key,
                                                                std::string_view processor, bool warnWrongKind = true);

// The run's message list for writing back. The list in the context may be
// shared with its producer (the queue consumer keeps its batch), so the
// first change copies it and puts the copy under the same key; later
// processors of the run, and a router reading the list back, see every
// change. Used on the run's thread only.
class WritableMessages {
 public:
  WritableMessages(pipeline::Context* ctx, std::string key, std::shared_ptr<const std::vector<queue::Message>> in);
  WritableMessages(const WritableMessages&) = delete;
  WritableMessages& operator=(const WritableMessages&) = delete;

  size_t size() const { return current_->size(); }
  const queue::Message& operator[](size_t i) const { return (*current_)[i]; }
  void SetData(size_t i, std::string data);

 private:
  pipeline::Context* ctx_;
  std::string key_;
  std::shared_ptr<const std::vector<queue::Message>> current_;
  std::shared_ptr<std::vector<queue::Message>> copy_;  // null until the first change
};

// Whether a file processor handles documents of the connector: "s3" and
// "local_fs" only.
bool IsEligibleFileConnector(std::string_view connectorID);

// The run loop of a document processor. For each message, in order:
// stop with "shutting down" when the process is shutting down (nothing more
// is pushed), decode it as a Document (a message that does not decode stays
// as it is), call handle, and for an updated document write the new JSON
// back into the message and push it to the output queue. Finally every
// message not pushed yet goes out unchanged, in input order. A push that
// fails after its retries ends the run with its error, so a queue consumer
// does not commit the batch.
class EnrichmentProcessor : public pipeline::Processor {
 public:
  enum class Handled {
    Updated,  // the document changed: write back and push now
    Skipped,  // not this processor's, or nothing changed: leave the message
  };

  std::string Name() const override { return name_; }
  lang::error Process(pipeline::Context* ctx) final;

 protected:
  // The configuration a processor is built from, with its queue resolved.
  EnrichmentProcessor(std::string name, std::string messageField, queue::QueueConfigPtr outputQueue);

  // The processor's work on one document. An error is a failure of this
  // document alone: logged by logFailure, the message stays unchanged.
  virtual lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) = 0;

  // "processor [%s] failed to process [%s/%s]: %s" (title, identifier, error).
  virtual void logFailure(const core::Document& doc, const lang::error& err) const;

  const std::string& messageField() const { return messageField_; }
  const queue::QueueConfigPtr& outputQueue() const { return outputQueue_; }

  // What the shutdown line counts ("documents").
  std::string unit_ = "documents";
  // File processors return quietly on a message list of the wrong kind.
  bool warnWrongKind_ = true;
  // A failure of this step leaves the document without what it is for (its
  // text): MarkProcessingError records it. Other steps' failures (a model
  // that is not configured, say) are only logged.
  bool marksFailedDocuments_ = false;

 private:
  const std::string name_;
  const std::string messageField_;
  const queue::QueueConfigPtr outputQueue_;
};

}  // namespace plugins::processors
