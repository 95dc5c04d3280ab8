// HandleBulkResponse: the engine's per-item answer matched with the
// operations of the request that was sent. The answer is read with
// simdjson's On-Demand parser: its items are walked once, each item read
// from its own raw text (which is also the reason recorded for a failed
// item without an "error" member).
#include <algorithm>
#include <optional>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/elastic/bulk_json_internal.h"
#include "framework/core/elastic/bulk_parser.h"
#include "framework/core/elastic/bulk_processor.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/bytes.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::core::elastic {

namespace brisk = framework::lib::briskhttp;
namespace ondemand = internal::ondemand;

// The request half of a published result; Uri and Body stay empty when the handler was given no
// request.
struct BulkMessageRequest {
  std::string Uri;
  int64_t BodyLength = 0;
  std::string Body;
};

// StatusCode is 0 when the handler was given no response object. Body may be a shortened copy, so
// BodyLength is kept as its own field.
struct BulkMessageResponse {
  int64_t StatusCode = 0;
  int64_t BodyLength = 0;
  std::string Body;
};

// One published bulk result.
struct BulkResultMessage {
  lang::Time Timestamp;
  BulkResult BulkResults;
  lang::Value Labels;
  config::NodeConfig Node;
  BulkMessageRequest Request;
  BulkMessageResponse Response;
};

DESCRIBE_RECORD(BulkMessageRequest, NO_BASES,
  (Uri,        R"(json:"uri")"),
  (BodyLength, R"(json:"body_length")"),
  (Body,       R"(json:"body")"));

DESCRIBE_RECORD(BulkMessageResponse, NO_BASES,
  (StatusCode, R"(json:"status_code")"),
  (BodyLength, R"(json:"body_length")"),
  (Body,       R"(json:"body")"));

DESCRIBE_RECORD(BulkResultMessage, NO_BASES,
  (Timestamp,   R"(json:"timestamp")"),
  (BulkResults, R"(json:"bulk_results")"),
  (Labels,      R"(json:"labels")"),
  (Node,        R"(json:"node")"),
  (Request,     R"(json:"request")"),
  (Response,    R"(json:"response")"));

namespace {

// Reason written for an operation that the answer has no usable item for.
constexpr std::string_view kNoItem = "no item in bulk response";

// What the answer says of one operation.
struct ItemAnswer {
  bool present = false;  // the item has an action object
  std::string id;
  int status = 0;
  // Set when the action object has an "error" member or its status is 400 or higher.
  bool failed = false;
  // Raw JSON text, not a parsed message: either the "error" value or the whole item.
  std::string reason;
};

// Holds the parser for the outer answer. It must differ from ItemReader: an On-Demand document
// stays tied to its parser while it is walked, and items are parsed in the middle of that walk.
internal::BulkJSONReader& ResponseReader() {
  thread_local internal::BulkJSONReader reader;
  return reader;
}

internal::BulkJSONReader& ItemReader() {
  thread_local internal::BulkJSONReader reader;
  return reader;
}

// Ranks the action names by preference, lowest first; -1 marks a key that is not an action.
int ActionRank(std::string_view key) {
  if (key == "index") return 0;
  if (key == "delete") return 1;
  if (key == "create") return 2;
  if (key == "update") return 3;
  return -1;
}

// The candidate answer of one action object; `statusErr` when its status is
// missing or no integer.
struct ActionObject {
  ItemAnswer answer;
  VersionInfo version;
  lang::error statusErr;
  bool hasError = false;
};

// Walks the members once in document order and collects what it knows. A broken object ends the
// walk early with statusErr set, while an unreadable _id or version member is tolerated, since
// only the status is required of an item.
ActionObject ReadActionObject(ondemand::value value, bool versions) {
  ActionObject out;
  out.answer.present = true;
  ondemand::object obj;
  // simdjson's get returns an error code that is zero on success, so a true condition means
  // failure here and a negated one means success.
  if (auto err = value.get_object().get(obj)) {
    out.statusErr = internal::SimdError(err);
    return out;
  }
  bool sawStatus = false;
  bool sawID = false;
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.error() ? field.error() : field.unescaped_key().get(key)) {
      out.statusErr = internal::SimdError(err);
      return out;
    }
    ondemand::value v = field.value();
    if (key == "_id") {
      sawID = true;
      std::string_view id;
      if (auto err = v.get_string().get(id)) {
        LOG_ERROR("failed to read the _id of a bulk item, ", out.answer.id, ", ", internal::SimdError(err));
      } else {
        // Copied because the view points into the parser's own buffer, which the next item parsed
        // on this thread reuses.
        out.answer.id.assign(id);
      }
    } else if (key == "status") {
      int64_t status = 0;
      if (auto err = v.get_int64().get(status)) {
        // The walk goes on after an unusable status, so that _id and the reason can still be read;
        // the error is acted on in ReadItem.
        out.statusErr = internal::SimdError(err);
      } else {
        sawStatus = true;
        out.answer.status = static_cast<int>(status);
      }
    } else if (key == "error") {
      std::string_view raw;
      if (auto err = internal::RawValue(v, raw)) {
        out.statusErr = internal::SimdError(err);
        return out;
      }
      // The member's presence is what counts; its value is kept as text and not interpreted.
      out.hasError = true;
      out.answer.reason.assign(raw);
    } else if (versions) {
      if (key == "_index") {
        std::string_view s;
        if (!v.get_string().get(s)) out.version.Index.assign(s);
      } else if (key == "_version") {
        if (int64_t n = 0; !v.get_int64().get(n)) out.version.Version = n;
      } else if (key == "_primary_term") {
        if (int64_t n = 0; !v.get_int64().get(n)) out.version.PrimaryTerm = n;
      } else if (key == "_seq_no") {
        if (int64_t n = 0; !v.get_int64().get(n)) out.version.SequenceNumber = n;
      }
    }
  }
  if (!sawID) LOG_ERROR("failed to read the _id of a bulk item, ", out.answer.id, ", Key path not found");
  // Keeps an earlier, more precise error, such as a status of the wrong type, instead of replacing
  // it with the missing-key one.
  if (!sawStatus && !out.statusErr) out.statusErr = lang::NewError("Key path not found");
  out.version.ID = out.answer.id;
  return out;
}

// Reads one item from its raw text. Raises the parser's error for an action
// object without an integer status.
ItemAnswer ReadItem(std::string_view raw, bool versions, std::vector<VersionInfo>& versionsOut) {
  ondemand::document doc;
  ondemand::object obj;
  if (ItemReader().Iterate(raw, doc) || doc.get_object().get(obj)) return {};
  std::optional<ActionObject> best;
  // One above the highest rank, so the first action found is accepted whatever it is.
  int bestRank = 4;
  for (auto field : obj) {
    std::string_view key;
    if (field.error() || field.unescaped_key().get(key)) break;
    const int rank = ActionRank(key);
    // The lowest rank wins, and of equal keys the first. With "update" then "index", rank 3 is
    // taken and then replaced by 0; in the other order "update" is skipped unread.
    if (rank < 0 || rank >= bestRank) continue;
    best = ReadActionObject(field.value(), versions);
    bestRank = rank;
  }
  if (!best) return {};
  // Nothing in HandleBulkResponse catches this, so it ends the whole call, at a point where the
  // three buffers have been reset but not yet filled.
  if (best->statusErr) throw lang::Panic(best->statusErr);
  ItemAnswer& answer = best->answer;
  // An item that failed without saying why still failed: the engine did not
  // take the document.
  if (best->hasError || answer.status >= 400) {
    answer.failed = true;
    if (!best->hasError) answer.reason.assign(raw);
  }
  // Failed items are included, items without an action object are not, so positions in this list
  // need not match operation offsets.
  if (versions) versionsOut.push_back(std::move(best->version));
  // answer is a reference into best, so without the move the strings would be copied.
  return std::move(answer);
}

// Stands in for a document ID that is not known: offset 3 gives "N/A(3)".
std::string Placeholder(int offset) { return lang::Sprintf("N/A(%v)", offset); }

// Replaces a dot at either end of the name, so ".tasks" becomes "#tasks" and dots inside stay. An
// empty name passes both tests untouched.
std::string IndexStatsName(std::string name) {
  if (name.starts_with(".")) name[0] = '#';
  if (name.ends_with(".")) name.back() = '#';
  return name;
}

// Keeps at most max bytes; 0 gives an empty string and a negative max means no limit.
std::string Cut(std::string_view text, int max) {
  if (max >= 0 && text.size() > static_cast<size_t>(max)) text = text.substr(0, static_cast<size_t>(max));
  return std::string(text);
}

// Applies the limit to the IDs and to the reasons separately; as in Cut, a negative max keeps
// everything.
BulkDetailItem DetailOf(const BulkBuffer& buffer, int max) {
  BulkDetailItem item;
  const auto cut = [max](const std::vector<std::string>& all) {
    const size_t n = max >= 0 ? std::min(all.size(), static_cast<size_t>(max)) : all.size();
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  };
  item.Documents = cut(buffer.MessageIDs);
  item.Reasons = cut(buffer.Reason);
  return item;
}

}  // namespace

// The map is ordered, so codes come out ascending: {200: 3, 429: 1} gives "map[200:3 429:1]", and
// an empty map "map[]".
std::string internal::StatusCountsText(const std::map<int, int>& counts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [status, count] : counts) {
    if (!first) out += " ";
    first = false;
    out += std::to_string(status) + ":" + std::to_string(count);
  }
  return out + "]";
}

// Works in a fixed order: the buffers are reset, the answer is read into items, and then the
// request is walked, pairing each operation with the item at the same offset. Sorting into the
// three buffers always precedes the stats and queue part, which the options may skip. The buffer
// pointers, unlike req and resp, are used without a null check.
BulkResponseOutcome HandleBulkResponse(brisk::Request* req, brisk::Response* resp, const util::MapStr& labels,
                                       std::string_view requestBytes, std::string_view resbody,
                                       BulkBuffer* successItems, BulkBuffer* nonRetryableItems,
                                       BulkBuffer* retryableItems, const BulkResponseParseConfig& options,
                                       const RetryRules& retryRules) {
  successItems->ResetData();
  nonRetryableItems->ResetData();
  retryableItems->ResetData();

  BulkResponseOutcome out;
  out.ContainError = util::LimitedBytesSearch(resbody, "\"errors\":true", 64);

  std::vector<std::string> errorMsgs;
  bool topLevelError = false;
  std::vector<ItemAnswer> items;
  std::vector<VersionInfo> versions;
  ondemand::document doc;
  ondemand::object top;
  // An answer that cannot be parsed leaves items empty, so each operation in the walk below counts
  // as unconfirmed and goes to the retryable buffer.
  if (!ResponseReader().Iterate(resbody, doc) && !doc.get_object().get(top)) {
    for (auto field : top) {
      std::string_view key;
      if (field.error() || field.unescaped_key().get(key)) break;
      if (key == "error") {
        std::string_view raw;
        if (internal::RawValue(field.value(), raw)) break;
        // Replaces instead of appending, so at most one message is kept.
        errorMsgs.assign(1, std::string(raw));
        // The engine refused the whole request: nothing in it was delivered.
        topLevelError = true;
        out.ContainError = true;
      } else if (key == "errors") {
        // A late "errors" member decides too: the 64-byte search only finds an early one.
        bool errorsFlag = false;
        if (!field.value().get_bool().get(errorsFlag) && errorsFlag) out.ContainError = true;
      } else if (key == "items") {
        ondemand::array arr;
        if (field.value().get_array().get(arr)) break;
        bool damaged = false;
        for (auto element : arr) {
          std::string_view raw;
          // value_unsafe skips the error check, which is valid only because element.error() is
          // tested first.
          if (element.error() || internal::RawValue(element.value_unsafe(), raw)) {
            // A parser error ends the reading of the array and of the whole answer. Items read so
            // far stay valid; operations beyond them count as unconfirmed.
            damaged = true;
            break;
          }
          // An item without an action object is stored too, because the index in items has to stay
          // equal to the operation's offset.
          items.push_back(ReadItem(raw, options.OutputResultVersions, versions));
          if (items.back().present) out.StatusCount[items.back().status]++;
        }
        if (damaged) break;
      }
    }
  }

  if (lang::DebugMode()) {
    std::string invalid = "[";
    for (const ItemAnswer& a : items) {
      if (!a.failed) continue;
      if (invalid.size() > 1) invalid += " ";
      invalid += std::to_string(a.status);
    }
    LOG_TRACE(labels.String(), " bulk status:", internal::StatusCountsText(out.StatusCount), ",invalid status:", invalid + "]");
  }

  std::map<std::string, int> indexStats;
  std::map<std::string, int> actionStats;
  // Carries the choice made for an action line over to the payload callback, so that a document
  // lands in the same buffer as its action line.
  BulkBuffer* payloadTarget = nullptr;
  const std::string path = req ? std::string(req->PhantomURI().Path()) : std::string("/_bulk");
  const bool debug = lang::DebugMode();
  WalkBulkRequests(
      path, requestBytes, nullptr,
      [&](std::string_view metaLine, const ActionMeta& meta, int offset) -> lang::error {
        // On a refused request only placeholder IDs are recorded: no action line, payload, reason
        // or index and action count.
        if (topLevelError) {
          nonRetryableItems->WriteMessageID(Placeholder(offset));
          payloadTarget = nullptr;
          return nullptr;
        }
        if (options.IncludeIndexStats) indexStats[IndexStatsName(meta.Index)]++;
        if (options.IncludeActionStats) actionStats[meta.Action]++;
        // Two cases count as unanswered: fewer items than operations, and an item without an
        // action object.
        const bool answered = offset < static_cast<int>(items.size()) && items[offset].present;
        if (answered && !items[offset].failed) {
          successItems->WriteNewByteBufferLine("success", metaLine);
          // Uses the ID from the request, so a document sent without one is listed by its offset.
          // Failed items below use the ID from the answer instead.
          successItems->WriteMessageID(meta.ID.empty() ? Placeholder(offset) : meta.ID);
          payloadTarget = successItems;
          return nullptr;
        }
        // Failed, or not confirmed by the answer at all: nothing here says the
        // engine took the document.
        std::string docID;
        std::string reason;
        int status = 0;
        // Stays true for an unanswered operation, with status 0; the retry rules are asked only
        // when there is an answer to judge.
        bool retryable = true;
        if (answered) {
          const ItemAnswer& item = items[offset];
          docID = item.id.empty() ? Placeholder(offset) : item.id;
          reason = item.reason;
          status = item.status;
          retryable = retryRules.Retryable(status, reason);
        } else {
          docID = meta.ID.empty() ? Placeholder(offset) : meta.ID;
          reason = std::string(kNoItem);
        }
        // One failed or unconfirmed operation is enough, even if the engine's own "errors" flag
        // was false.
        out.ContainError = true;
        if (debug) {
          LOG_DEBUGF("index:%v, offset:%v, docID:%v, action:%v, code:%v, retryable:%v, reason:%v", meta.Index, offset,
                     docID, meta.Action, status, retryable, reason);
        }
        BulkBuffer* target = retryable ? retryableItems : nonRetryableItems;
        target->WriteNewByteBufferLine(retryable ? "retryable" : "none-retryable", metaLine);
        target->WriteMessageID(docID);
        target->WriteErrorReason(reason);
        payloadTarget = target;
        return nullptr;
      },
      [&](std::string_view payload, const ActionMeta&) {
        if (topLevelError || !payloadTarget || payload.empty()) return;
        payloadTarget->WriteByteBuffer(payload);
      },
      nullptr);

  const int status = resp ? static_cast<int>(resp->StatusCode()) : 0;
  // The buffers, StatusCount and ContainError are complete by now; what a 429 skips here is the
  // version queue, the result message and out.Result.
  if (status == 429 && !options.SaveBusyBulkResultToMessageQueue) return out;
  if (!options.OutputBulkStats && !options.OutputResultVersions && !options.SaveErrorBulkResultToMessageQueue &&
      !options.SaveSuccessBulkResultToMessageQueue) {
    return out;
  }

  if (options.OutputResultVersions) {
    // Has to run before versions is moved into the result further down. A failure to encode or
    // push is only logged, so it does not change the outcome.
    auto encoded = lang::json::Encode(versions);
    if (!encoded) {
      LOG_ERROR("failed to encode bulk result versions, ", encoded.error());
    } else if (lang::error err = internal::PushBulkMessage(options.ResultVersionsQueueName, *encoded)) {
      LOG_ERROR("failed to push bulk result versions to queue [", options.ResultVersionsQueueName, "], ", err);
    }
  }

  BulkResult result;
  result.Error = out.ContainError;
  result.ErrorMsgs = std::move(errorMsgs);
  for (const auto& [code, count] : out.StatusCount) {
    result.Codes.push_back(code);
    result.Stats.Code[std::to_string(code)] = count;
  }
  // The names are taken before the maps are moved away below; both lists come out sorted.
  for (const auto& [name, count] : indexStats) result.Indices.push_back(name);
  for (const auto& [name, count] : actionStats) result.Actions.push_back(name);
  result.Stats.Indices = std::move(indexStats);
  result.Stats.Actions = std::move(actionStats);
  // Retryable items are reported as Failure and non-retryable ones as Invalid.
  result.Summary.Failure = {retryableItems->GetMessageCount(), retryableItems->GetMessageSize()};
  result.Summary.Invalid = {nonRetryableItems->GetMessageCount(), nonRetryableItems->GetMessageSize()};
  result.Summary.Success = {successItems->GetMessageCount(), successItems->GetMessageSize()};
  result.Versions = std::move(versions);
  if (options.IncludeErrorDetails) {
    if (nonRetryableItems->GetMessageCount() > 0) {
      result.Detail.Invalid = DetailOf(*nonRetryableItems, options.MaxItemOfErrorDetailsCount);
    }
    if (retryableItems->GetMessageCount() > 0) {
      result.Detail.Failure = DetailOf(*retryableItems, options.MaxItemOfErrorDetailsCount);
    }
  }

  // ContainError selects which of the two switches applies, so a result with errors is not
  // published just because the success switch is on. An empty queue name turns publishing off.
  const bool publish = !options.BulkResultMessageQueue.empty() &&
                       ((out.ContainError && options.SaveErrorBulkResultToMessageQueue) ||
                        (!out.ContainError && options.SaveSuccessBulkResultToMessageQueue));
  if (publish) {
    BulkResultMessage msg;
    msg.Timestamp = lang::GetClock().Now();
    // Copied, not moved, because the same result is returned to the caller at the end.
    msg.BulkResults = result;
    msg.Labels = labels.IsNil() ? lang::Value() : labels.ToValue();
    if (auto cfg = global::Env()->GetSystemConfig()) msg.Node = cfg->NodeConfig;
    if (req) {
      msg.Request.Uri = std::string(req->PhantomURI().FullURI());
      msg.Request.Body = Cut(req->Body(), options.MaxRequestBodySize);
    }
    // The size of the bytes that were walked, set even without a request object and not reduced by
    // the cut above.
    msg.Request.BodyLength = static_cast<int64_t>(requestBytes.size());
    msg.Response.StatusCode = status;
    // Full size of the answer, so a reader can tell when Body was shortened.
    msg.Response.BodyLength = static_cast<int64_t>(resbody.size());
    msg.Response.Body = Cut(resbody, options.MaxResponseBodySize);
    auto encoded = lang::json::Encode(msg);
    if (!encoded) {
      LOG_ERROR("failed to encode bulk result, ", encoded.error());
    } else if (lang::error err = internal::PushBulkMessage(options.BulkResultMessageQueue, *encoded)) {
      LOG_ERROR("failed to push bulk result to queue [", options.BulkResultMessageQueue, "], ", err);
    }
  }
  out.Result = std::move(result);
  return out;
}

}  // namespace framework::core::elastic
