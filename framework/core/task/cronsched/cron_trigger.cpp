// Cron triggers.
#include "framework/core/task/cronsched/cron_trigger.h"

#include <chrono>

namespace framework::core::task::cronsched {

CronTrigger::CronTrigger(std::shared_ptr<CronExpression> expression, Location location, Clock now)
    : cronExpression_(std::move(expression)), location_(location), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<lang::Time> CronTrigger::NextExecutionTime(const TriggerContext& ctx) const {
  lang::Time from = now_();
  const std::optional<lang::Time> completed = ctx.LastCompletionTime();
  const std::optional<lang::Time> due = ctx.LastTriggeredExecutionTime();
  if (completed && due && from < *due) from = *due;
  // Times are instants, so reading them in the trigger's zone changes nothing
  // here; the expression does its calendar work in its own zone.
  return cronExpression_->NextTime(from);
}

lang::Result<std::shared_ptr<CronTrigger>> CreateCronTrigger(std::string_view expression,
                                                             std::optional<Location> location,
                                                             CronTrigger::Clock now) {
  auto parsed = ParseCronExpression(expression);
  if (!parsed) return lang::Fail(parsed.error());
  Location zone = Location::Local();
  if (std::optional<Location> own = (*parsed)->GetLocation()) {
    zone = *own;
  } else if (location) {
    zone = *location;
  }
  return std::make_shared<CronTrigger>(std::move(*parsed), zone, std::move(now));
}

}  // namespace framework::core::task::cronsched
