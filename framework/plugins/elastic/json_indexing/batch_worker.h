// File: batch_worker.h
// The worker loop that "json_indexing" and "indexing_merge" share: each
// worker thread pops JSON documents off the input queue one at a time,
// appends a meta line and the document (line feeds turned into spaces) to a
// pooled batch, and hands the batch to its sink when it grows past the size
// limit or sits idle longer than the idle timeout. On cancellation the last
// partial batch is delivered before the worker ends; reads wait at most a
// second, so that happens promptly.
//
//   class MyProcessor : public MergeProcessorBase { ... Ready, MetaLine, Send ... };
//   processor.Process(ctx);   // runs the workers until the run is canceled
//
// A document that cannot be added (its sink refuses it) is pushed, as it was
// read, to the failure queue before the worker ends, and a batch collected
// so far is still delivered, so nothing popped is dropped silently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::core::pipeline {
class Context;
}

namespace framework::plugins::elastic::json_indexing {

namespace lang = framework::core::lang;
namespace bytepool = framework::lib::bytepool;

// What a processor adds to the shared loop. Called from every worker thread
// at once; implementations keep shared state locked.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // Waits for and checks the target; throws lang::Panic when the worker
  // cannot work (the worker then ends).
  virtual void Ready(framework::core::pipeline::Context* ctx) = 0;
  // The meta line of one document; throws lang::Panic for a document that
  // cannot be indexed. Must not change `document`.
  virtual std::string MetaLine(std::string_view document) = 0;
  // Delivers one finished batch (ending with its empty line); failures are
  // handled inside (failure queue, counters), never thrown.
  virtual void Send(std::string_view batch) = 0;
};

// The settings both merging processors share.
struct MergeConfig {
  int NumOfWorkers = 1;
  int IdleTimeoutInSeconds = 5;
  int BulkSizeInKb = 0;
  int BulkSizeInMb = 10;
  std::string IndexName;
  std::string TypeName;
  std::string Elasticsearch;
  std::string InputQueue;
  std::string FailureQueue;

  // BulkSizeInKb * 1024 when above 0, else BulkSizeInMb * 1048576.
  int64_t SizeLimit() const;
};
DECLARE_RECORD(MergeConfig);

// What tells one processor's workers apart.
struct WorkerTags {
  // Pool tags of the batch and the docs buffer.
  std::string BatchPoolTag;
  std::string DocsPoolTag;
  // What a worker failure is recorded as on the run, with the panic's text.
  std::string PanicFormat;
};

// The JSON string content of `s` (escaped, without the quotes).
std::string JSONStringContent(std::string_view s);

// Pushes `data` to the named queue; a failure is logged at error level with
// the queue and the size. Used for every write to a failure queue.
void PushToFailureQueue(const std::string& queueName, std::string_view data);

class BatchWorkers {
 public:
  // `config` and `sink` must outlive Run; the workers only read `config`
  // (apart from TypeName, which they never touch).
  BatchWorkers(const MergeConfig& config, const WorkerTags& tags, BatchSink* sink)
      : config_(config), tags_(tags), sink_(sink) {}

  // Starts NumOfWorkers threads and waits for all of them. A worker's failure
  // is logged ("error in json indexing worker,") and recorded on `ctx`.
  void Run(framework::core::pipeline::Context* ctx);

 private:
  void Work(framework::core::pipeline::Context* ctx);

  const MergeConfig& config_;
  const WorkerTags& tags_;
  BatchSink* sink_;
};

// The part of the two processors that is the same: Process runs the
// workers, and the mapping type is filled in once from the cluster.
class MergeProcessorBase : public framework::core::pipeline::Processor, protected BatchSink {
 public:
  // `config` is the derived processor's, which outlives this base.
  MergeProcessorBase(MergeConfig& config, WorkerTags tags) : merge_(config), tags_(std::move(tags)) {}
  // Runs the workers until the run is canceled; always returns none.
  lang::error Process(framework::core::pipeline::Context* ctx) override;

 protected:
  // Sets an empty TypeName to the cluster's default document type.
  void ResolveType();
  std::string CurrentType();

 private:
  MergeConfig& merge_;
  WorkerTags tags_;
  std::mutex typeLock_;  // guards merge_.TypeName, filled in by the first worker
};

}  // namespace framework::plugins::elastic::json_indexing
