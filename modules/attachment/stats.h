// File: stats.h
// How far the enrichment pipeline has got with each attachment: a small JSON
// status map per attachment in the key-value bucket "attachment_stats"
// (this system's key is "initial_parsing"), and the wait of the chat reply
// for attachments whose parsing has not finished.
//
//   UpdateAttachmentStats(id, lang::Map{{"initial_parsing", lang::Value("completed")}});
//   auto [finished, failed] = IsAttachmentInitialParsingTerminal(id);
//   WaitResult done = WaitForAttachmentsCompletion(ctx, ids, lang::Duration::Seconds(30), report);
//
// Any thread. Updates of one attachment within this process are serialised
// (read, merge and write under a lock striped by identifier), so no key an
// update sets is lost to a concurrent one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace modules::attachment {

namespace lang = framework::core::lang;

inline constexpr std::string_view kAttachmentStatsBucket = "attachment_stats";
inline constexpr std::string_view kInitialParsing = "initial_parsing";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";

// The status map of the attachment; an empty map when none was written;
// none when the store reports an error. A stored value that is not a JSON
// object throws lang::Panic.
std::optional<lang::Map> GetAttachmentStats(const std::string& id);

// Merges the entries into the stored map (given keys replace, others stay;
// the given map alone when the stored one cannot be read) and writes it back.
// A store write error throws lang::Panic.
void UpdateAttachmentStats(const std::string& id, const lang::Map& entries);

struct ParsingState {
  bool finished = false;
  bool failed = false;
};
// "completed": finished; "failed" and "canceled": finished and failed;
// anything else, no map or no text: not finished.
ParsingState IsAttachmentInitialParsingTerminal(const std::string& id);

// What the wait measures time with and sleeps on; tests give their own.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual TimePoint Now() = 0;
  // Waits for d or until ctx ends; true when ctx ended.
  virtual bool WaitFor(const lang::Context& ctx, lang::Duration d) = 0;
};
// The steady clock, waits that return when the context ends.
WaitClock& SteadyWaitClock();

struct WaitResult {
  std::vector<std::string> Failed;  // finished as failed
  lang::error Err;                  // the context's error, or the deadline
};

// Polls the distinct non-empty identifiers until each has finished, with
// waits of 200 ms doubling up to 2 s; `pending` (when given) gets the still
// pending identifiers before each wait. A limit above zero ends the wait
// with lang::DeadlineExceeded() once it has passed on `clock`; the end of
// `ctx` ends it with ctx.Err(). Either way the failures seen so far come
// back too.
WaitResult WaitForAttachmentsCompletion(const lang::Context& ctx, const std::vector<std::string>& ids,
                                        lang::Duration limit,
                                        const std::function<void(const std::vector<std::string>&)>& pending,
                                        WaitClock& clock = SteadyWaitClock());

}  // namespace modules::attachment
