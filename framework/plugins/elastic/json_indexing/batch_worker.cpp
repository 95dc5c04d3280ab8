/*
 * Runs the worker threads that turn queued JSON documents into bulk bodies. Process starts the
 * workers and waits for them; each one calls the sink's Ready, then loops over pop, MetaLine and
 * append, and hands the batch to Send on size, on time or at the end. Each worker has its own two
 * buffers, so the state shared here is the settings, of which TypeName is written under a lock. A
 * panic ends one worker and is recorded on the context, while the others go on.
 */
#include "framework/plugins/elastic/json_indexing/batch_worker.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/lib/bytepool/pool.h"
#include "framework/modules/elastic/adapter/construction.h"

namespace framework::plugins::elastic::json_indexing {

namespace queue = framework::core::queue;
namespace global = framework::core::global;

DESCRIBE_RECORD(MergeConfig, NO_BASES,
                (NumOfWorkers, R"(config:"worker_size")"),
                (IdleTimeoutInSeconds, R"(config:"idle_timeout_in_seconds")"),
                (BulkSizeInKb, R"(config:"bulk_size_in_kb,omitempty")"),
                (BulkSizeInMb, R"(config:"bulk_size_in_mb,omitempty")"),
                (IndexName, R"(config:"index_name")"),
                (TypeName, R"(config:"type_name")"),
                (Elasticsearch, R"(config:"elasticsearch,omitempty")"),
                (InputQueue, R"(config:"input_queue")"),
                (FailureQueue, R"(config:"failure_queue")"));

// With BulkSizeInKb 512 the limit is 524288 bytes; with 0 and the default 10 MB it is 10485760.
// Widening before the multiplication matters, since 2048 MB would already overflow an int.
int64_t MergeConfig::SizeLimit() const {
  if (BulkSizeInKb > 0) return static_cast<int64_t>(BulkSizeInKb) * 1024;
  return static_cast<int64_t>(BulkSizeInMb) * 1048576;
}

lang::error MergeProcessorBase::Process(framework::core::pipeline::Context* ctx) {
  lang::RunGuarded([&] { BatchWorkers(merge_, tags_, this).Run(ctx); },
                   [](const lang::Panic& p) { LOG_ERROR("error in json indexing,", p.Text()); });
  // Worker failures reach the caller through the context's errors, not through this result.
  return nullptr;
}

// Called by each worker from Ready. The lock is held during the lookup, so a second worker waits
// and then finds the type filled in; a cluster that yields an empty type is asked again.
void MergeProcessorBase::ResolveType() {
  std::lock_guard lock(typeLock_);
  if (merge_.TypeName.empty()) merge_.TypeName = framework::modules::elastic::adapter::GetClusterDocType(merge_.Elasticsearch);
}

// Returns a copy, so the caller's string stays valid after the lock is released.
std::string MergeProcessorBase::CurrentType() {
  std::lock_guard lock(typeLock_);
  return merge_.TypeName;
}

// For a"b the encoder yields "a\"b" with outer quotes, and cutting the first and last character
// leaves a\"b.
std::string JSONStringContent(std::string_view s) {
  lang::Result<std::string> quoted = lang::json::Encode(std::string(s));
  if (!quoted || quoted->size() < 2) return std::string(s);
  return quoted->substr(1, quoted->size() - 2);
}

// A returned error and a panic both end up in the log, so a caller inside a catch block can still
// rethrow its original exception.
void PushToFailureQueue(const std::string& queueName, std::string_view data) {
  lang::error err;
  lang::RunGuarded([&] { err = queue::Push(queue::GetOrInitConfig(queueName), data); },
                   [&](const lang::Panic& p) { err = p.Error() ? p.Error() : lang::NewError(p.Text()); });
  if (err) LOG_ERRORF("failed to push %v bytes to failure queue [%v]: %v", data.size(), queueName, err);
}

void BatchWorkers::Run(framework::core::pipeline::Context* ctx) {
  std::vector<std::jthread> workers;
  // A negative worker count would turn into a huge size_t; with 0 or less no thread starts and Run
  // returns at once.
  workers.reserve(static_cast<size_t>(std::max(0, config_.NumOfWorkers)));
  for (int i = 0; i < config_.NumOfWorkers; i++) {
    workers.emplace_back([this, ctx] {
      lang::RunGuarded([&] { Work(ctx); },
                       [&](const lang::Panic& p) {
                         LOG_ERROR("error in json indexing worker,", p.Text());
                         ctx->RecordError(lang::Errorf(tags_.PanicFormat, p.Text()));
                       });
    });
  }
  for (std::jthread& w : workers) w.join();
}

namespace {

// Takes a buffer from its pool and gives it back on every way out.
class PooledBuffer {
 public:
  explicit PooledBuffer(const std::string& tag) : tag_(tag), buf_(bytepool::Get(tag)) {}
  ~PooledBuffer() { bytepool::Put(tag_, std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  bytepool::ByteBuffer* operator->() const { return buf_.get(); }

 private:
  // A reference, so the tag must outlive the buffer.
  const std::string& tag_;
  bytepool::BufferPtr buf_;
};

bool Stopped(framework::core::pipeline::Context* ctx) { return ctx->IsCanceled() || global::ShuttingDown(); }

}  // namespace

void BatchWorkers::Work(framework::core::pipeline::Context* ctx) {
  LOG_TRACE("start bulk worker");
  PooledBuffer batch(tags_.BatchPoolTag);
  PooledBuffer docs(tags_.DocsPoolTag);

  // Stands outside the try block: nothing has been popped yet, so a panic here leaves no batch to
  // deliver.
  sink_->Ready(ctx);

  using SteadyClock = std::chrono::steady_clock;
  const auto idle = std::chrono::seconds(config_.IdleTimeoutInSeconds);
  const int64_t limit = config_.SizeLimit();
  const lang::Duration readWait = lang::Duration::Seconds(std::clamp(config_.IdleTimeoutInSeconds, 0, 1));
  SteadyClock::time_point idleStart = SteadyClock::now();

  // Closes the batch with an extra line feed, delivers it and restarts the idle clock from before
  // the delivery, so a slow Send counts towards the next idle period. Documents left in `docs` by
  // an interrupted append are moved over first.
  auto send = [&] {
    const SteadyClock::time_point started = SteadyClock::now();
    if (docs->Len() > 0) {
      batch->Write(docs->Bytes());
      docs->Reset();
    }
    if (batch->Len() > 0) {
      batch->WriteByte('\n');
      sink_->Send(batch->View());
    }
    LOG_TRACE("clean buffer");
    // Comes after Send, which gets a view into this buffer.
    batch->Reset();
    idleStart = started;
  };

  try {
    while (!Stopped(ctx)) {
      // Reads wait at most a second, so a canceled run ends promptly; the
      // idle clock still decides when a batch goes out.
      queue::PopTimeoutResult popped = queue::PopTimeout(queue::GetOrInitConfig(config_.InputQueue), readWait);
      if (popped.Err) {
        LOG_ERROR(popped.Err);
        throw lang::Panic(popped.Err);
      }
      // An empty read adds nothing, but the checks below still run, so a waiting batch goes out
      // without new input.
      if (!popped.Data.empty()) {
        std::string meta;
        try {
          meta = sink_->MetaLine(popped.Data);
        } catch (...) {
          // The document was taken off the input queue: park it as it was read.
          PushToFailureQueue(config_.FailureQueue, popped.Data);
          throw;
        }
        // A bulk body holds one document per line. This follows MetaLine so that a refused
        // document is parked unchanged.
        std::replace(popped.Data.begin(), popped.Data.end(), '\n', ' ');
        docs->WriteString(meta);
        docs->WriteString(popped.Data);
        docs->WriteByte('\n');
        batch->Write(docs->Bytes());
        docs->Reset();
      }
      // Time is counted from the last send, not from the last document: with a timeout of 5 and
      // the last send 20 seconds ago, a new document goes out at once.
      if (SteadyClock::now() - idleStart > idle && batch->Len() > 0) {
        if (lang::DebugMode()) LOG_TRACE("hit idle timeout, ", config_.IdleTimeoutInSeconds);
        send();
      } else if (static_cast<int64_t>(batch->Len()) > limit) {
        if (lang::DebugMode()) LOG_TRACE("hit buffer size, ", batch->Len());
        send();
      }
    }
  } catch (...) {
    // The worker ends, but what it already took off the queue is delivered.
    if (batch->Len() > 0 || docs->Len() > 0) {
      // Guarded so that a second panic is logged and the first one is rethrown to Run.
      lang::RunGuarded(send, [](const lang::Panic& p) { LOG_ERROR("error in json indexing worker,", p.Text()); });
    }
    throw;
  }
  send();
}

}  // namespace framework::plugins::elastic::json_indexing
