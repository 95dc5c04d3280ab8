// File: cron_trigger.h
// Triggers: what turns the history of a task's runs into its next due time.
// A CronTrigger answers from a cron expression; SimpleTriggerContext keeps
// the history (end, start and due time of the last run).
//
//   auto trigger = cronsched::CreateCronTrigger("0 */5 * * * *", std::nullopt);
//   cronsched::SimpleTriggerContext history;
//   std::optional<lang::Time> due = (*trigger)->NextExecutionTime(history);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/task/cronsched/cron_expression.h"
#include "framework/core/task/cronsched/location.h"

namespace framework::core::task::cronsched {

// The history of a task's runs; every time is nullopt until the first run.
class TriggerContext {
 public:
  virtual ~TriggerContext() = default;
  // When the last run ended.
  virtual std::optional<lang::Time> LastCompletionTime() const = 0;
  // When the last run started.
  virtual std::optional<lang::Time> LastExecutionTime() const = 0;
  // When the last run was due.
  virtual std::optional<lang::Time> LastTriggeredExecutionTime() const = 0;
};

// Not synchronised: its owner (a cron-driven task) guards it.
class SimpleTriggerContext : public TriggerContext {
 public:
  std::optional<lang::Time> LastCompletionTime() const override { return lastCompletionTime_; }
  std::optional<lang::Time> LastExecutionTime() const override { return lastExecutionTime_; }
  std::optional<lang::Time> LastTriggeredExecutionTime() const override { return lastTriggeredExecutionTime_; }

  // Records one run: its end, its start and its due time.
  void Update(lang::Time completion, lang::Time execution, lang::Time triggered) {
    lastCompletionTime_ = completion;
    lastExecutionTime_ = execution;
    lastTriggeredExecutionTime_ = triggered;
  }

 private:
  std::optional<lang::Time> lastCompletionTime_;
  std::optional<lang::Time> lastExecutionTime_;
  std::optional<lang::Time> lastTriggeredExecutionTime_;
};

inline SimpleTriggerContext NewSimpleTriggerContext() { return SimpleTriggerContext(); }

class Trigger {
 public:
  virtual ~Trigger() = default;
  // The next due time given the history; nullopt when there is none.
  virtual std::optional<lang::Time> NextExecutionTime(const TriggerContext& ctx) const = 0;
};

// Due at the times of a cron expression; "now" is the process clock
// (lang::Now). Immutable; usable from any thread.
class CronTrigger : public Trigger {
 public:
  CronTrigger(std::shared_ptr<CronExpression> expression, Location location);

  // The expression's next time after now; after a run that ended before its
  // own due time, the next time after that due time, so the run is not
  // repeated for it.
  std::optional<lang::Time> NextExecutionTime(const TriggerContext& ctx) const override;

  const Location& GetLocation() const { return location_; }

 private:
  std::shared_ptr<CronExpression> cronExpression_;
  Location location_;
};

// Parses `expression` (ParseCronExpression) into a trigger whose zone is the
// expression's, else `location`, else the local zone.
lang::Result<std::shared_ptr<CronTrigger>> CreateCronTrigger(std::string_view expression,
                                                             std::optional<Location> location);

}  // namespace framework::core::task::cronsched
