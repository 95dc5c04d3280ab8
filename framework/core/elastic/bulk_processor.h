// File: bulk_processor.h
// The bulk processor: sends one filled BulkBuffer to a host of a cluster as
// a bulk request and turns the engine's answer into a decision for the
// caller. It sorts the request's operations by the per-item answer into
// succeeded, retryable and non-retryable ones, re-sends the retryable ones
// up to `max_reject_retry_times`, and parks what cannot be delivered: a
// refused body in the invalid-request queue, retryable items that used up
// their attempts in "<cluster id>_dead_letter_queue" (binary request
// records without credentials). It can publish a summary of each attempt
// (BulkResult) and the versions of written documents to queues.
//
//   BulkProcessor p("main", "prod", config);
//   BulkOutcome out = p.Bulk(ctx, "main", *elastic::GetMetadata("prod"), "es1:9200", buffer);
//   if (out.Continue) commit(); else keepForLater();
//
// The continue flag says whether the buffer's messages are dealt with
// (delivered, or safely parked in a queue) so that they may be committed;
// the error says what went wrong even when the flag is true.
//
// A BulkProcessor serves one thread at a time; its pools are thread-safe.
// Bulk blocks while sending (up to the request timeout), during the
// cluster's traffic throttle, 2 seconds after a logged transport error and
// for the reject delay before each retry; cancellation does not cut it short.
// Bulk raises (lang::Panic) "invalid host", gzip errors, an answer item
// without an integer status and failures of WalkBulkRequests; pooled objects
// go back on those ways out as well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/elastic/bulk_buffer.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/queue/offset.h"
#include "framework/core/util/mapstr.h"

namespace framework::lib::briskhttp {
class Request;
class Response;
class RequestResponsePool;
}  // namespace framework::lib::briskhttp

namespace framework::core::elastic {

class ElasticsearchMetadata;

struct RetryRule {
  std::vector<int> Status;
  std::vector<std::string> Keyword;
};
DECLARE_RECORD(RetryRule);

struct RetryRules {
  bool Retry4xx = false;
  bool Retry429 = true;
  bool Default = true;
  RetryRule Permitted;
  RetryRule Denied;

  // Whether a failure with this status and message is retried; first match
  // wins: a permitted status, a permitted keyword in the message, a denied
  // status, a denied keyword, then 429 / other 4xx / everything else.
  bool Retryable(int status, std::string_view message) const;
};
DECLARE_RECORD(RetryRules);

struct BulkResponseParseConfig {
  bool SaveSuccessBulkResultToMessageQueue = false;
  bool SaveErrorBulkResultToMessageQueue = true;
  bool SaveBusyBulkResultToMessageQueue = true;
  bool OutputResultVersions = false;
  std::string ResultVersionsQueueName;
  bool OutputBulkStats = false;
  bool IncludeIndexStats = true;
  bool IncludeActionStats = true;
  bool IncludeErrorDetails = true;
  int MaxItemOfErrorDetailsCount = 50;
  std::string BulkResultMessageQueue = "bulk_result_messages";
  int MaxRequestBodySize = 10240;
  int MaxResponseBodySize = 10240;
};
DECLARE_RECORD(BulkResponseParseConfig);

struct BulkProcessorConfig {
  int BatchSizeInKb = 0;
  int BatchSizeInMb = 10;
  int BatchSizeInDocs = 1000;
  bool Compress = false;
  int RejectDelayInSeconds = 1;
  int MaxRejectRetryTimes = 0;
  int RequestTimeoutInSecond = 60;
  std::string InvalidRequestsQueue = "bulk_invalid_requests";
  // Accepted and kept; dead letters go to "<cluster id>_dead_letter_queue".
  std::string DeadletterRequestsQueue = "bulk_dead_requests";
  elastic::RetryRules RetryRules;
  elastic::BulkResponseParseConfig BulkResponseParseConfig;
  bool RemoveDuplicatedNewlines = false;

  // The size limit in bytes: batch_size_in_kb KiB when above 0, else
  // batch_size_in_mb MiB, else 10 MiB; kept in the configuration.
  int64_t GetBulkSizeInBytes();

 private:
  int64_t bulkSizeInByte_ = 0;
};
DECLARE_RECORD(BulkProcessorConfig);

struct BulkSummaryItem {
  int Count = 0;
  int Size = 0;
};
DECLARE_RECORD(BulkSummaryItem);

struct BulkSummary {
  BulkSummaryItem Failure;
  BulkSummaryItem Invalid;
  BulkSummaryItem Success;
};
DECLARE_RECORD(BulkSummary);

struct BulkStats {
  std::map<std::string, int> Code;  // status (decimal text) to item count
  std::map<std::string, int> Indices;
  std::map<std::string, int> Actions;
};
DECLARE_RECORD(BulkStats);

struct BulkDetailItem {
  std::vector<std::string> Documents;
  std::vector<std::string> Reasons;
};
DECLARE_RECORD(BulkDetailItem);

struct BulkDetail {
  BulkDetailItem Failure;
  BulkDetailItem Invalid;
};
DECLARE_RECORD(BulkDetail);

struct VersionInfo {
  std::string Path;
  std::string Index;
  std::string ID;
  int64_t Version = 0;
  int64_t PrimaryTerm = 0;
  int64_t SequenceNumber = 0;
  int Status = 0;
  std::vector<std::string> Payload;  // never written
  lang::Time Time;
  int64_t DocOffset = 0;
  std::string MessageOffset;
  queue::Offset ThisMessageOffset;
  std::string ReplicationID;
  lang::Time MessageTime;

  const std::string& GetKey() const { return Path; }
};
DECLARE_RECORD(VersionInfo);

// The JSON summary of one bulk attempt.
struct BulkResult {
  bool Error = false;  // the answer reported item errors
  std::vector<std::string> ErrorMsgs;
  std::vector<int> Codes;
  std::vector<std::string> Indices;
  std::vector<std::string> Actions;
  BulkSummary Summary;
  BulkStats Stats;
  BulkDetail Detail;
  std::vector<VersionInfo> Versions;
};
DECLARE_RECORD(BulkResult);

// What one Bulk call decided.
struct BulkOutcome {
  bool Continue = false;
  // The HTTP status of the engine's last answer; 0 when none came (a
  // transport failure, or nothing sent).
  int Status = 0;
  std::map<int, int> StatusCount;  // item status to count
  std::optional<BulkResult> Result;
  lang::error Err;
};

// What the response handling read from one answer.
struct BulkResponseOutcome {
  bool ContainError = false;
  std::map<int, int> StatusCount;
  std::optional<BulkResult> Result;
};

// Sorts the operations of `requestBytes` by the engine's answer into the
// three buffers (emptied first), counts statuses and builds and publishes a
// BulkResult as the options say. Besides the failed items the answer names,
// an item with status 400 or above counts as failed (its reason is the
// item's JSON) and an operation the answer has no item for is a retryable
// failure ("no item in bulk response"); either sets the item-error flag, as
// do a top-level "errors" of true and a top-level "error". A failed push of results or versions
// is logged only.
BulkResponseOutcome HandleBulkResponse(framework::lib::briskhttp::Request* req,
                                       framework::lib::briskhttp::Response* resp, const util::MapStr& labels,
                                       std::string_view requestBytes, std::string_view resbody,
                                       BulkBuffer* successItems, BulkBuffer* nonRetryableItems,
                                       BulkBuffer* retryableItems, const BulkResponseParseConfig& options,
                                       const RetryRules& retryRules);

class BulkProcessor {
 public:
  // Takes the pools of the tag ("bulk_processor_" + tag, 1 GiB, 100000
  // items; shared by every processor of the tag); sends nothing. A negative
  // max_reject_retry_times becomes 3 here.
  BulkProcessor(const std::string& tag, std::string clusterID, BulkProcessorConfig config);
  ~BulkProcessor();
  BulkProcessor(const BulkProcessor&) = delete;
  BulkProcessor& operator=(const BulkProcessor&) = delete;

  // One bulk call; `ctx` is accepted but not consulted. The buffer gets its
  // final line feed and is otherwise only read; the caller resets it.
  BulkOutcome Bulk(const lang::Context& ctx, const std::string& tag, ElasticsearchMetadata& metadata,
                   const std::string& host, BulkBuffer* buffer);

  BulkProcessorConfig Config;

 private:
  const std::string clusterID_;
  std::shared_ptr<BulkBufferPool> bulkBufferPool_;
  framework::lib::briskhttp::RequestResponsePool* httpPool_;
};

namespace internal {
// Pushes through the queue facade to the queue of that name (its
// configuration made on first use). Throws lang::Panic for an empty name.
lang::error PushBulkMessage(const std::string& queueName, std::string_view data);
// Status counts as Go prints a map of them: "map[200:3 429:1]".
std::string StatusCountsText(const std::map<int, int>& counts);
}  // namespace internal

std::unique_ptr<BulkProcessor> NewBulkProcessor(const std::string& tag, const std::string& clusterID,
                                                BulkProcessorConfig config);

}  // namespace framework::core::elastic
