/*
 * Delivers one buffer of bulk operations to a cluster host over HTTP and decides from the answer
 * whether the caller may commit the messages. The record descriptions tie struct fields to the
 * keys under which settings are read and results written. Bulk builds one request and then loops:
 * throttle, send, unpack the answer, have HandleBulkResponse sort the operations into three leased
 * buffers, then return or load the retryable ones into the same request. RetryRules judges
 * failures, and PushBulkMessage parks in a queue what will not be sent again. The request, its
 * plain body and the three buffers are shared by all attempts of a call.
 */
#include "framework/core/elastic/bulk_processor.h"

#include <algorithm>
#include <string>

#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/rate/rate.h"
#include "framework/core/stats/stats.h"
#include "framework/lib/briskhttp/binary_codec.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_response_pool.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/uri.h"

namespace framework::core::elastic {

// A key missing from the decoded JSON leaves its field at the default set in the struct. A key
// renamed here no longer matches configurations written with the old name.
DESCRIBE_RECORD(RetryRule, NO_BASES,
  (Status,  R"(json:"status,omitempty" config:"status")"),
  (Keyword, R"(json:"keyword,omitempty" config:"keyword")"));

DESCRIBE_RECORD(RetryRules, NO_BASES,
  (Retry4xx,  R"(json:"retry_4xx" config:"retry_4xx")"),
  (Retry429,  R"(json:"retry_429" config:"retry_429")"),
  (Default,   R"(json:"default" config:"default")"),
  (Permitted, R"(json:"permitted" config:"permitted")"),
  (Denied,    R"(json:"denied" config:"denied")"));

DESCRIBE_RECORD(BulkResponseParseConfig, NO_BASES,
  (SaveSuccessBulkResultToMessageQueue, R"(json:"save_success_results" config:"save_success_results")"),
  (SaveErrorBulkResultToMessageQueue,   R"(json:"save_error_results" config:"save_error_results")"),
  (SaveBusyBulkResultToMessageQueue,    R"(json:"save_busy_results" config:"save_busy_results")"),
  (OutputResultVersions,                R"(json:"output_result_versions" config:"output_result_versions")"),
  (ResultVersionsQueueName,             R"(json:"result_versions_queue_name" config:"result_versions_queue_name")"),
  (OutputBulkStats,                     R"(json:"output_bulk_stats" config:"output_bulk_stats")"),
  (IncludeIndexStats,                   R"(json:"include_index_stats" config:"include_index_stats")"),
  (IncludeActionStats,                  R"(json:"include_action_stats" config:"include_action_stats")"),
  (IncludeErrorDetails,                 R"(json:"include_error_details" config:"include_error_details")"),
  (MaxItemOfErrorDetailsCount,          R"(json:"max_error_details_count" config:"max_error_details_count")"),
  (BulkResultMessageQueue,              R"(json:"bulk_result_message_queue" config:"bulk_result_message_queue")"),
  (MaxRequestBodySize,                  R"(json:"max_request_body_size" config:"max_request_body_size")"),
  (MaxResponseBodySize,                 R"(json:"max_response_body_size" config:"max_response_body_size")"));

DESCRIBE_RECORD(BulkProcessorConfig, NO_BASES,
  (BatchSizeInKb,            R"(json:"batch_size_in_kb,omitempty" config:"batch_size_in_kb")"),
  (BatchSizeInMb,            R"(json:"batch_size_in_mb,omitempty" config:"batch_size_in_mb")"),
  (BatchSizeInDocs,          R"(json:"batch_size_in_docs,omitempty" config:"batch_size_in_docs")"),
  (Compress,                 R"(json:"compress" config:"compress")"),
  (RejectDelayInSeconds,     R"(json:"reject_retry_delay_in_seconds" config:"reject_retry_delay_in_seconds")"),
  (MaxRejectRetryTimes,      R"(json:"max_reject_retry_times" config:"max_reject_retry_times")"),
  (RequestTimeoutInSecond,   R"(json:"request_timeout_in_second" config:"request_timeout_in_second")"),
  (InvalidRequestsQueue,     R"(json:"invalid_queue" config:"invalid_queue")"),
  (DeadletterRequestsQueue,  R"(json:"dead_letter_queue" config:"dead_letter_queue")"),
  (RetryRules,               R"(json:"retry_rules" config:"retry_rules")"),
  (BulkResponseParseConfig,  R"(json:"response_handle" config:"response_handle")"),
  (RemoveDuplicatedNewlines, R"(json:"remove_duplicated_newlines" config:"remove_duplicated_newlines")"));

// Zero values are left out, so an outcome without any items is written as {} while one failure of
// 35 bytes becomes {"count":1,"size":35}.
DESCRIBE_RECORD(BulkSummaryItem, NO_BASES,
  (Count, R"(json:"count,omitempty")"),
  (Size,  R"(json:"size,omitempty")"));

DESCRIBE_RECORD(BulkSummary, NO_BASES,
  (Failure, R"(json:"failure")"),
  (Invalid, R"(json:"invalid")"),
  (Success, R"(json:"success")"));

DESCRIBE_RECORD(BulkStats, NO_BASES,
  (Code,    R"(json:"code,omitempty")"),
  (Indices, R"(json:"indices,omitempty")"),
  (Actions, R"(json:"actions,omitempty")"));

DESCRIBE_RECORD(BulkDetailItem, NO_BASES,
  (Documents, R"(json:"documents,omitempty")"),
  (Reasons,   R"(json:"reasons,omitempty")"));

DESCRIBE_RECORD(BulkDetail, NO_BASES,
  (Failure, R"(json:"failure")"),
  (Invalid, R"(json:"invalid")"));

DESCRIBE_RECORD(VersionInfo, NO_BASES,
  (Path,              R"(json:"path")"),
  (Index,             R"(json:"_index")"),
  (ID,                R"(json:"_id")"),
  (Version,           R"(json:"_version")"),
  (PrimaryTerm,       R"(json:"_primary_term")"),
  (SequenceNumber,    R"(json:"_seq_no")"),
  (Status,            R"(json:"status")"),
  (Payload,           R"(json:"-")"),
  (Time,              R"()"),
  (DocOffset,         R"(json:"doc_offset,omitempty")"),
  (MessageOffset,     R"(json:"msg_offset,omitempty")"),
  (ThisMessageOffset, R"(json:"this_msg_offset,omitempty")"),
  (ReplicationID,     R"(json:"replication_id,omitempty")"),
  (MessageTime,       R"()"));

// Fields are written in this order. Empty lists such as error_msgs and versions disappear from the
// JSON, while summary, stats and detail carry no omitempty and are written even when they have
// nothing to report.
DESCRIBE_RECORD(BulkResult, NO_BASES,
  (Error,     R"(json:"error,omitempty")"),
  (ErrorMsgs, R"(json:"error_msgs,omitempty")"),
  (Codes,     R"(json:"codes,omitempty")"),
  (Indices,   R"(json:"indices,omitempty")"),
  (Actions,   R"(json:"actions,omitempty")"),
  (Summary,   R"(json:"summary")"),
  (Stats,     R"(json:"stats")"),
  (Detail,    R"(json:"detail")"),
  (Versions,  R"(json:"versions,omitempty")"));

namespace brisk = framework::lib::briskhttp;

namespace {

bool Contains(const std::vector<int>& list, int v) {
  for (int x : list) {
    if (x == v) return true;
  }
  return false;
}

// Returns the first keyword in list order that occurs in the message as a plain, case-sensitive
// substring, or null. The pointer refers into `keywords` and lives only as long as that list. An
// empty message matches nothing, not even an empty keyword, which would otherwise be found in
// every text.
const std::string* FoundKeyword(const std::vector<std::string>& keywords, std::string_view message) {
  if (message.empty()) return nullptr;
  for (const std::string& k : keywords) {
    if (message.find(k) != std::string_view::npos) return &k;
  }
  return nullptr;
}

std::string Head(std::string_view text, size_t max) { return std::string(text.substr(0, std::min(max, text.size()))); }

// Collapses line feeds in one pass, pair by pair: after a line feed is copied, one directly
// following it is skipped. Two in a row become one, but three become two, because the third starts
// a new pair. Longer runs therefore shrink by half and do not vanish.
std::string RemoveDuplicatedNewlines(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); i++) {
    out.push_back(body[i]);
    if (body[i] == '\n' && i + 1 < body.size() && body[i + 1] == '\n') i++;
  }
  return out;
}

// The pooled objects of one call, given back on every way out.
struct HttpLease {
  brisk::RequestResponsePool& pool;
  brisk::Request* req;
  brisk::Response* resp;
  // Stays null until Bulk has cloned the URI, so a lease that ends earlier has no URI to release.
  brisk::URI* uri = nullptr;
  ~HttpLease() {
    if (uri) brisk::ReleaseURI(uri);
    pool.ReleaseRequest(req);
    pool.ReleaseResponse(resp);
  }
};

// Dead letters are kept on disk: no credential of any kind goes with them.
std::string EncodeDeadLetter(brisk::Request& req) {
  // The headers are deleted from the request itself, not from a copy. That is fine only after the
  // last attempt: a request encoded here could not be sent again with its credentials.
  for (std::string_view name : {"X-API-TOKEN", "Cookie", "Authorization", "Proxy-Authorization"}) req.Header.Del(name);
  return brisk::EncodeRequest(req);
}

}  // namespace

// Permitted rules come before denied ones, so a permitted keyword rescues a denied status: with
// 429 in Denied.Status and "rejected" in Permitted.Keyword, the message "es_rejected_execution"
// returns true at the second check. Bulk itself asks only about request statuses other than 200,
// 201 and 4xx; for single items it hands the rules to HandleBulkResponse.
bool RetryRules::Retryable(int status, std::string_view message) const {
  if (Contains(Permitted.Status, status)) return true;
  if (const std::string* k = FoundKeyword(Permitted.Keyword, message)) {
    LOG_DEBUG("message: ", std::string(message), " contains keyword: [", *k, "], allow retry");
    return true;
  }
  if (Contains(Denied.Status, status)) return false;
  if (const std::string* k = FoundKeyword(Denied.Keyword, message)) {
    LOG_DEBUG("message: ", std::string(message), " contains keyword: [", *k, "], skip retry");
    return false;
  }
  // 429 also lies in the 4xx range, so it has to be tested first or Retry429 would have no effect.
  // Default then covers everything left, for example 302 as well as 500.
  if (status == 429) return Retry429;
  if (status >= 400 && status < 500) return Retry4xx;
  return Default;
}

int64_t BulkProcessorConfig::GetBulkSizeInBytes() {
  // Widening to 64 bits before multiplying matters: 2048 MiB is already 2147483648 bytes, one more
  // than a 32-bit int holds. A KiB value above 0 replaces the MiB one, so 512 KiB with 2 MiB gives
  // 524288. Zero or negative settings end at 10485760.
  int64_t size = static_cast<int64_t>(BatchSizeInMb) * 1048576;
  if (BatchSizeInKb > 0) size = static_cast<int64_t>(BatchSizeInKb) * 1024;
  if (size <= 0) size = 10485760;
  bulkSizeInByte_ = size;
  return size;
}

namespace internal {
lang::error PushBulkMessage(const std::string& queueName, std::string_view data) {
  return queue::Push(queue::GetOrInitConfig(queueName), data);
}
}  // namespace internal

BulkProcessor::BulkProcessor(const std::string& tag, std::string clusterID, BulkProcessorConfig config)
    : Config(std::move(config)),
      clusterID_(std::move(clusterID)),
      bulkBufferPool_(NewBulkBufferPool("bulk_processor_" + tag, 1073741824, 100000)),
      httpPool_(&brisk::SharedRequestResponsePool("bulk_processor_" + tag)) {
  // Only negative values are replaced. Zero stays and means that rejected items are sent once and
  // not repeated.
  if (Config.MaxRejectRetryTimes < 0) Config.MaxRejectRetryTimes = 3;
}

BulkProcessor::~BulkProcessor() = default;

std::unique_ptr<BulkProcessor> NewBulkProcessor(const std::string& tag, const std::string& clusterID,
                                                BulkProcessorConfig config) {
  return std::make_unique<BulkProcessor>(tag, clusterID, std::move(config));
}

// Runs the attempts for one buffer. Only item-level rejections inside a 200 or 201 answer are
// repeated here; a transport error or any other status ends the call at once. Continue starts out
// false, so a path that returns early without setting it leaves the messages with the caller. Item
// status counts add up over the attempts, while Status and Result are overwritten by each answer.
BulkOutcome BulkProcessor::Bulk(const lang::Context&, const std::string& tag, ElasticsearchMetadata& metadata,
                                const std::string& host, BulkBuffer* buffer) {
  BulkOutcome out;
  if (!buffer || buffer->GetMessageSize() == 0) {
    // There is nothing to deliver, so the caller may move on although an error is reported.
    out.Continue = true;
    out.Err = errors::New("invalid or empty message");
    return out;
  }
  const std::string chosenHost = metadata.GetActivePreferredHost(host);
  if (chosenHost.empty()) throw lang::Panic("invalid host");
  std::shared_ptr<brisk::Client> client = metadata.GetHttpClient(chosenHost);
  const std::string schema = metadata.GetSchema();
  const std::string url = (schema == "https" ? "https://" : "http://") + chosenHost + "/_bulk";
  const std::string& clusterName = metadata.Config->Name;

  // From here on the lease returns the pooled objects, whether the function leaves by return or by
  // a thrown lang::Panic.
  HttpLease http{*httpPool_, httpPool_->AcquireRequestWithTag("bulk_processing_request"),
                 httpPool_->AcquireResponseWithTag("bulk_processing_response")};
  brisk::Request* req = http.req;
  brisk::Response* resp = http.resp;
  req->Header.SetMethod("POST");
  req->Header.SetUserAgent("_bulk");
  req->Header.SetContentType("application/x-ndjson");
  req->SetRequestURI(url);
  // This clone is what each attempt sends, since the request's own URI is put back after every
  // send.
  http.uri = req->CloneURI();
  http.uri->ResetUser();
  if (lang::error err = ApplyAuthToBriskHTTPRequestIfAvailable(req, metadata.Config.get())) {
    out.Err = err;
    return out;
  }

  // The bulk API requires the last line to end with a line feed. This changes the caller's buffer,
  // and it must happen before the body is copied below.
  buffer->SafetyEndWithNewline();
  // The plain body of the current attempt: walked against the answer and
  // parked as it is; the request may carry it compressed.
  std::string body = Config.RemoveDuplicatedNewlines ? RemoveDuplicatedNewlines(buffer->GetMessageBytes())
                                                     : std::string(buffer->GetMessageBytes());
  // Level 1 is the fastest gzip setting. Only the request carries the compressed form; `body`
  // stays plain because HandleBulkResponse has to walk its lines. Asking for gzip in return is why
  // the answer may need unpacking further down.
  if (Config.Compress && !req->IsGzipped()) {
    req->ResetBody();
    if (lang::error err = brisk::WriteGzipLevel(req->BodyWriter(), body, 1).err) throw lang::Panic(err);
    req->Header.Set("Accept-Encoding", "gzip");
    req->Header.Set("content-encoding", "gzip");
  } else {
    req->SetBody(body);
  }
  if (req->Header.Host().empty() || req->Header.Host() != http.uri->Host()) req->Header.SetHost(chosenHost);
  if (http.uri->Scheme() != schema) http.uri->SetScheme(schema);

  BulkBufferLease successItems(*bulkBufferPool_);
  BulkBufferLease retryableItems(*bulkBufferPool_);
  BulkBufferLease nonRetryableItems(*bulkBufferPool_);
  const bool debug = lang::DebugMode();

  for (int attempt = 0;; attempt++) {
    // Charged again for each attempt with the current request length, so a retry that carries
    // fewer items also costs less of the traffic allowance.
    metadata.CheckNodeTrafficThrottle(std::string(req->Header.Host()), 1, req->GetRequestLength(), 0);
    stats::Increment("elasticsearch.bulk", {"submit"});

    // Both values are copied into strings of their own because SetURI and the send work on the
    // request they come from. They are restored before the error check, so the next throttle call
    // and an encoded dead letter see the original URI and host.
    const std::string savedURI(req->RequestURI());
    const std::string savedHost(req->Header.Host());
    req->SetURI(http.uri);
    lang::error sendErr =
        client->DoTimeout(*req, *resp, lang::Duration::Seconds(std::max(Config.RequestTimeoutInSecond, 0)));
    req->SetRequestURI(savedURI);
    req->Header.SetHost(savedHost);

    if (sendErr) {
      // The limiter, keyed by cluster and host, covers both the log line and the 2 second pause.
      // When it refuses, the error is returned straight away.
      if (rate::GetRateLimiter(clusterID_, chosenHost + "5xx_on_error", 1, 1, lang::Duration::Seconds(5))->Allow()) {
        LOG_ERROR("status:", resp->StatusCode(), ",", chosenHost, ",", sendErr, " ", Head(resp->Body(), 256));
        lang::Sleep(lang::Duration::Seconds(2));
      }
      out.Continue = false;
      out.Err = sendErr;
      return out;
    }

    std::string respBody;
    if (const auto [compressed, coding] = resp->IsCompressed(); compressed) {
      auto plain = resp->BodyUncompressed();
      if (!plain) throw lang::Panic(plain.error());
      respBody = std::move(*plain);
    } else {
      respBody.assign(resp->Body());
    }
    const int status = static_cast<int>(resp->StatusCode());
    out.Status = status;
    if (debug) {
      std::string shownBody = body, shownResp = respBody;
      for (std::string* s : {&shownBody, &shownResp}) {
        // Line feeds become a visible backslash and n so that each trace entry stays on one line.
        // The replacement contains no line feed itself, so the search ends.
        for (size_t at; (at = s->find('\n')) != std::string::npos;) s->replace(at, 1, "\\n");
      }
      LOG_TRACE(status, ",", shownBody, ",", shownResp);
    }

    util::MapStr labels{{"cluster_id", lang::Value(clusterID_)},
                        {"host", lang::Value(std::string(http.uri->Host()))},
                        {"queue", lang::Value(buffer->Queue)}};
    if (attempt > 0) labels["retry_times"] = lang::Value(attempt);

    if (status == 200 || status == 201) {
      BulkResponseOutcome handled = HandleBulkResponse(req, resp, labels, body, respBody, successItems.get(),
                                                       nonRetryableItems.get(), retryableItems.get(),
                                                       Config.BulkResponseParseConfig, Config.RetryRules);
      // Counts accumulate, so an item rejected repeatedly is counted each time: one item with 201
      // and another with 429 on four attempts give {201:1, 429:4}.
      for (const auto& [code, count] : handled.StatusCount) {
        out.StatusCount[code] += count;
        if (debug) stats::IncrementBy("bulk::" + tag, std::to_string(code), count);
      }
      out.Result = std::move(handled.Result);
      const int retryCount = retryableItems->GetMessageCount();
      const int invalidCount = nonRetryableItems->GetMessageCount();
      if (attempt > 0 || debug) {
        LOG_DEBUGF("#%v, code:%v, contain_err:%v, status:%v, success:%v, failure:%v, invalid:%v, result:%+v", attempt,
                   status, handled.ContainError, internal::StatusCountsText(handled.StatusCount),
                   successItems->GetMessageCount(), retryCount, invalidCount,
                   out.Result ? lang::json::Encode(*out.Result).value_or("") : std::string("<nil>"));
      }
      if (!handled.ContainError) {
        out.Continue = true;
        return out;
      }
      // An item error without anything to retry ends the call. It also covers an answer that sets
      // its error flag while no item failed: both counts are then 0, nothing is parked, and the
      // error is still reported.
      if (retryCount == 0) {
        if (invalidCount > 0 && !Config.InvalidRequestsQueue.empty()) {
          if (lang::error err = internal::PushBulkMessage(Config.InvalidRequestsQueue, body)) {
            // Nothing was stored, so the caller must keep the messages.
            out.Continue = false;
            out.Err = err;
            return out;
          }
        }
        out.Continue = true;
        out.Err = errors::Errorf("bulk response contains error, config: %v, non-retryable docs: %v, retryable docs:%v",
                                 clusterName, invalidCount, retryCount);
        return out;
      }

      LOG_DEBUGF("%v, retry item: %v", tag, retryCount);
      retryableItems->SafetyEndWithNewline();
      // The items have to be copied out now: the next HandleBulkResponse call empties this buffer
      // while it walks the bytes of `body`.
      body.assign(retryableItems->GetMessageBytes());
      req->SetBody(body);
      // The retry body is plain even when the first one was compressed. A leftover encoding header
      // would make the engine try to unpack plain text.
      req->Header.Del("content-encoding");
      req->Header.Del("Content-Encoding");
      // The pause comes before the attempt limit is checked, so it also precedes parking. A delay
      // of 0 or less means 5 seconds.
      lang::Sleep(lang::Duration::Seconds(Config.RejectDelayInSeconds > 0 ? Config.RejectDelayInSeconds : 5));
      // Attempts count from 0, so a limit of 3 lets attempts 0, 1 and 2 continue and stops at
      // attempt 3, after four sends.
      if (attempt < Config.MaxRejectRetryTimes) {
        LOG_INFOF("%v, bulk partial failure, #%v retry, %v items left, size: %v, stats:%v", tag, attempt, retryCount,
                  retryableItems->GetMessageSize(), internal::StatusCountsText(handled.StatusCount));
        stats::Increment("elasticsearch." + tag + "." + clusterName + ".bulk", {"retry"});
        continue;
      }
      // By now the request holds just the items still rejected, so the dead letter contains those
      // and not the delivered ones. With an unavailable cluster nothing is parked, and Continue
      // stays false to keep the messages with the caller.
      if (metadata.IsAvailable()) {
        if (lang::error err = internal::PushBulkMessage(clusterID_ + "_dead_letter_queue", EncodeDeadLetter(*req))) {
          out.Continue = false;
          out.Err = err;
          return out;
        }
        out.Continue = true;
        out.Err = errors::Errorf("bulk partial failure, retried %v times, quit retry", attempt);
        return out;
      }
      out.Continue = false;
      out.Err = errors::Errorf("elasticsearch [%v] is not available", clusterName);
      return out;
    }

    // The engine judged the request as a whole, so each message of the buffer is counted under
    // that one status. HandleBulkResponse still runs, to build and publish the result.
    out.StatusCount[status] += buffer->GetMessageCount();
    BulkResponseOutcome handled =
        HandleBulkResponse(req, resp, labels, body, respBody, successItems.get(), nonRetryableItems.get(),
                           retryableItems.get(), Config.BulkResponseParseConfig, Config.RetryRules);
    out.Result = std::move(handled.Result);
    // Must come before the 4xx branch, which would park the body of a merely busy cluster as
    // invalid.
    if (status == 429) {
      out.Continue = false;
      out.Err = errors::Errorf("code 429, [%v] is too busy", clusterName);
      return out;
    }
    // With a queue configured the refused body is parked and the call ends without an error.
    // Without one, Continue stays false.
    if (status >= 400 && status < 500) {
      if (Config.InvalidRequestsQueue.empty()) {
        out.Continue = false;
        out.Err = errors::Errorf("invalid requests, code: %v", status);
        return out;
      }
      if (lang::error err = internal::PushBulkMessage(Config.InvalidRequestsQueue, body)) {
        out.Continue = false;
        out.Err = err;
        return out;
      }
      out.Continue = true;
      return out;
    }
    if (debug) LOG_DEBUG(status, ",", body, ",", respBody);
    // Reached by 5xx and by codes below 400 other than 200 and 201. With default rules a 503
    // returns Continue false, so the caller keeps the messages; with 503 in Denied.Status it ends
    // below with Continue true and an error.
    if (Config.RetryRules.Retryable(status, respBody)) {
      out.Continue = false;
      out.Err = errors::Errorf("request failed, code: %v", status);
      return out;
    }
    // A negative limit is raised to 0 first, since converting it to size_t would turn it into a
    // huge length.
    const std::string shown = Head(respBody, static_cast<size_t>(std::max(Config.BulkResponseParseConfig.MaxResponseBodySize, 0)));
    LOG_WARNF("code: %v, but hit condition to skip retry, response: %v", status, shown);
    out.Continue = true;
    out.Err = errors::Errorf("code: %v, response: %v", status, shown);
    return out;
  }
}

}  // namespace framework::core::elastic
