/*
 * Passes each stats call on to the registered handlers and builds one combined map for reporting.
 * Writes go to every handler, while reads stop at the first one that has an answer. The handler
 * list is unlocked and must be complete before other threads record; the named stats functions sit
 * behind a mutex of their own.
 */
#include "framework/core/stats/stats.h"

#include <map>
#include <mutex>

#include "framework/core/util/json.h"
#include "framework/core/util/low_precision_clock.h"

namespace framework::core::stats {

namespace {

// Built on first use, so Register works even when called while another file's statics are being
// initialised.
std::vector<StatsPtr>& handlers() {
  static std::vector<StatsPtr> h;
  return h;
}

struct Funcs {
  std::mutex mu;
  std::map<std::string, StatsFunc> fns;
};
Funcs& funcs() {
  static Funcs f;
  return f;
}

}  // namespace

void Register(StatsPtr handler) { handlers().push_back(std::move(handler)); }

// The parts {"a", "b"} become the key "a.b". The early return spares the joining when nobody
// listens.
void Increment(const std::string& category, const std::vector<std::string>& key_parts) {
  if (handlers().empty()) return;
  IncrementBy(category, JoinArray(key_parts, "."), 1);
}

void IncrementBy(const std::string& category, const std::string& key, int64_t value) {
  for (const StatsPtr& h : handlers()) h->IncrementBy(category, key, value);
}
void Timing(const std::string& category, const std::string& key, int64_t value) {
  for (const StatsPtr& h : handlers()) h->Timing(category, key, value);
}
void Gauge(const std::string& category, const std::string& key, int64_t value) {
  for (const StatsPtr& h : handlers()) h->Gauge(category, key, value);
}
void Timestamp(const std::string& category, const std::string& key, lang::Time t) {
  for (const StatsPtr& h : handlers()) h->RecordTimestamp(category, key, t);
}
void TimestampNow(const std::string& category, const std::vector<std::string>& key_parts) {
  if (handlers().empty()) return;
  Timestamp(category, JoinArray(key_parts, "."), util::GetLowPrecisionCurrentTime());
}

std::optional<lang::Time> GetTimestamp(const std::string& category, const std::vector<std::string>& key_parts) {
  if (handlers().empty()) return std::nullopt;
  const std::string key = JoinArray(key_parts, ".");
  // A handler that answers with an error is skipped, so a later one can still supply the time.
  for (const StatsPtr& h : handlers()) {
    auto t = h->GetTimestamp(category, key);
    if (t) return *t;
  }
  return std::nullopt;
}

void RegisterStats(const std::string& name, StatsFunc fn) {
  Funcs& f = funcs();
  std::lock_guard lock(f.mu);
  f.fns[name] = std::move(fn);
}

lang::Result<util::MapStr> StatsMap() {
  std::string text;
  for (const StatsPtr& h : handlers()) {
    text = h->StatsAll();
    // Handlers' stats are not merged: the first one with text wins.
    if (!text.empty()) break;
  }
  if (text.empty()) return lang::Fail(lang::NewError("invalid stats"));
  util::MapStr out;
  if (lang::error err = util::FromJSONBytes(text, out)) return lang::Fail(err);
  // Valid JSON can still leave a nil map, which is replaced before entries are added.
  if (out.IsNil()) out = util::MapStr();
  Funcs& f = funcs();
  std::lock_guard lock(f.mu);
  // A function named like a key of the parsed stats overwrites that key. The mutex is not
  // recursive, so a function must not call RegisterStats or StatsMap.
  for (const auto& [name, fn] : f.fns) out[name] = fn();
  return out;
}

std::string JoinArray(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace internal {
// The handler list is cleared without a lock, so no other thread may be recording at that time.
void ResetForTest() {
  handlers().clear();
  std::lock_guard lock(funcs().mu);
  funcs().fns.clear();
}
}  // namespace internal

}  // namespace framework::core::stats
