/*
 * Keeps a JSON status map per attachment in the key-value store and polls those maps until parsing
 * has ended. Writers go through UpdateAttachmentStats, which reads, merges and writes under a
 * lock; readers take no lock. The wait repeats passes over the unfinished identifiers, with
 * growing pauses on a WaitClock, until none is left, the limit passes or the context ends.
 */
#include "modules/attachment/stats.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace modules::attachment {

namespace {

namespace kv = framework::core::kv;

constexpr lang::Duration kFirstPollInterval = lang::Duration::Milliseconds(200);
constexpr lang::Duration kMaxPollInterval = lang::Duration::Seconds(2);

// Updates of one identifier take the same stripe, so a read-merge-write is
// never interleaved with another of that identifier in this process.
std::mutex& StripeFor(const std::string& id) {
  // Two identifiers may share a mutex, which only makes one wait for the other. The mutexes are
  // not recursive, so code holding one must not call UpdateAttachmentStats.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(id) % stripes.size()];
}

class SteadyClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitFor(const lang::Context& ctx, lang::Duration d) override { return ctx.WaitFor(d); }
};

}  // namespace

WaitClock& SteadyWaitClock() {
  static SteadyClock clock;
  return clock;
}

std::optional<lang::Map> GetAttachmentStats(const std::string& id) {
  auto stored = kv::GetValue(kAttachmentStatsBucket, id);
  if (!stored) return std::nullopt;
  lang::Map out;
  // Nothing written gives an empty map, kept apart from the nullopt of a store error.
  if (!*stored || (*stored)->empty()) return out;
  auto parsed = lang::json::Parse(**stored);
  if (!parsed) throw lang::Panic(parsed.error());
  if (parsed->IsNull()) return out;
  if (!parsed->IsMapLike()) {
    throw lang::Panic(lang::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                   parsed->IsList() ? "array" : "value"));
  }
  return parsed->AsMap();
}

void UpdateAttachmentStats(const std::string& id, const lang::Map& entries) {
  // Held from the read to the write. Otherwise two updates could both read {}, add "a" and "b",
  // and the later write would drop the other's key.
  std::lock_guard lock(StripeFor(id));
  std::optional<lang::Map> current = GetAttachmentStats(id);
  lang::Map merged = current ? std::move(*current) : lang::Map{};
  // The merge is one level deep: a nested map is replaced whole.
  for (const auto& [key, value] : entries) merged[key] = value;
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(std::move(merged)))) throw lang::Panic(err);
  if (lang::error err = kv::AddValue(kAttachmentStatsBucket, id, text)) throw lang::Panic(err);
}

ParsingState IsAttachmentInitialParsingTerminal(const std::string& id) {
  std::optional<lang::Map> stats = GetAttachmentStats(id);
  if (!stats) return {};
  auto it = stats->find(kInitialParsing);
  // The type is checked before AsString, so a status such as the number 3 counts as unfinished.
  if (it == stats->end() || !it->second.IsString()) return {};
  const std::string& status = it->second.AsString();
  if (status == kStatusCompleted) return {true, false};
  if (status == kStatusFailed || status == kStatusCanceled) return {true, true};
  return {};
}

WaitResult WaitForAttachmentsCompletion(const lang::Context& ctx, const std::vector<std::string>& ids,
                                        lang::Duration limit,
                                        const std::function<void(const std::vector<std::string>&)>& pending,
                                        WaitClock& clock) {
  WaitResult result;
  if (ids.empty()) return result;
  std::optional<WaitClock::TimePoint> deadline;
  // With a limit of zero or less no deadline is set, and only the context can cut the wait short.
  if (limit > lang::Duration()) deadline = clock.Now() + limit.ToChrono();
  // The set drops duplicates and sorts, so failures found in one pass are listed in identifier
  // order.
  std::set<std::string> waiting;
  for (const std::string& id : ids) {
    if (!id.empty()) waiting.insert(id);
  }
  lang::Duration interval = kFirstPollInterval;
  for (;;) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      // A store error reads as unfinished and is tried again on the next pass; a stored value that
      // is not an object throws out of the wait.
      const ParsingState state = IsAttachmentInitialParsingTerminal(*it);
      if (!state.finished) {
        ++it;
        continue;
      }
      if (state.failed) result.Failed.push_back(*it);
      it = waiting.erase(it);
    }
    if (waiting.empty()) return result;
    if (pending) pending(std::vector<std::string>(waiting.begin(), waiting.end()));
    lang::Duration wait = interval;
    if (deadline) {
      // Measured after the callback, whose time therefore counts against the limit. With 6 s and 5
      // s already waited, the next wait is 1 s instead of 2 s; an overrun is raised to zero.
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock.Now());
      wait = std::min(wait, lang::Duration(std::max(left, std::chrono::nanoseconds(0))));
    }
    if (clock.WaitFor(ctx, wait)) {
      result.Err = ctx.Err();
      return result;
    }
    // The limit wins over a pass due at the same moment.
    if (deadline && clock.Now() >= *deadline) {
      result.Err = lang::DeadlineExceeded();
      return result;
    }
    // Gives 200, 400, 800, 1600, then 2000 ms, as 3200 is over the cap.
    interval = std::min(interval * 2, kMaxPollInterval);
  }
}

}  // namespace modules::attachment
