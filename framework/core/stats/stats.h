// File: stats.h
// The stats-handler interface and the facade that fans out to every
// registered handler in registration order. With no handler registered the
// facade returns at once (it lies on hot paths):
//
//   stats::Increment("consumer", {id, "last_active"});   // key "<id>.last_active"
//
// Handlers are registered during module set-up and start (one thread) and
// only read afterwards, so the handler list takes no lock. The stats-function
// map has its own lock; its functions run while StatsMap holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::stats {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

class StatsInterface {
 public:
  virtual ~StatsInterface() = default;
  virtual void Absolute(const std::string& category, const std::string& key, int64_t value) = 0;
  virtual void Decrement(const std::string& category, const std::string& key) = 0;
  virtual void DecrementBy(const std::string& category, const std::string& key, int64_t value) = 0;
  virtual void Gauge(const std::string& category, const std::string& key, int64_t value) = 0;
  virtual lang::Result<lang::Time> GetTimestamp(const std::string& category, const std::string& key) = 0;
  virtual void Increment(const std::string& category, const std::string& key) = 0;
  virtual void IncrementBy(const std::string& category, const std::string& key, int64_t value) = 0;
  virtual void RecordTimestamp(const std::string& category, const std::string& key, lang::Time t) = 0;
  virtual int64_t Stat(const std::string& category, const std::string& key) = 0;
  // All stats as one JSON object in text; "" when the handler has none.
  virtual std::string StatsAll() = 0;
  virtual void Timing(const std::string& category, const std::string& key, int64_t value) = 0;
};

using StatsPtr = std::shared_ptr<StatsInterface>;
using StatsFunc = std::function<lang::Value()>;

// Appends a handler (duplicates allowed).
void Register(StatsPtr handler);

void Increment(const std::string& category, const std::vector<std::string>& key_parts);
void IncrementBy(const std::string& category, const std::string& key, int64_t value);
void Timing(const std::string& category, const std::string& key, int64_t value);
void Gauge(const std::string& category, const std::string& key, int64_t value);
void Timestamp(const std::string& category, const std::string& key, lang::Time t);
void TimestampNow(const std::string& category, const std::vector<std::string>& key_parts);
// The first time point a handler answers without error; absent otherwise.
std::optional<lang::Time> GetTimestamp(const std::string& category, const std::vector<std::string>& key_parts);

// Stores the function under `name`, replacing an earlier one.
void RegisterStats(const std::string& name, StatsFunc fn);
// The first non-empty StatsAll of the handlers, parsed, with every stats
// function's value at the top level under its name. Errors: "invalid stats"
// when no handler has stats, or the JSON parse error.
lang::Result<util::MapStr> StatsMap();

// The parts joined with `sep` between them.
std::string JoinArray(const std::vector<std::string>& parts, const std::string& sep);

namespace internal {
void ResetForTest();
}  // namespace internal

}  // namespace framework::core::stats
