// Cron triggers.
#include "framework/core/task/cronsched/cron_trigger.h"

#include "framework/core/lang/clock.h"

namespace framework::core::task::cronsched {

CronTrigger::CronTrigger(std::shared_ptr<CronExpression> expression, Location location)
    : cronExpression_(std::move(expression)), location_(location) {}

std::optional<lang::Time> CronTrigger::NextExecutionTime(const TriggerContext& ctx) const {
  lang::Time from = lang::Now();
  const std::optional<lang::Time> completed = ctx.LastCompletionTime();
  const std::optional<lang::Time> due = ctx.LastTriggeredExecutionTime();
  if (completed && due && from < *due) from = *due;
  // Times are instants, so reading them in the trigger's zone changes nothing
  // here; the expression does its calendar work in its own zone.
  return cronExpression_->NextTime(from);
}

lang::Result<std::shared_ptr<CronTrigger>> CreateCronTrigger(std::string_view expression,
                                                             std::optional<Location> location) {
  auto parsed = ParseCronExpression(expression);
  if (!parsed) return lang::Fail(parsed.error());
  Location zone = Location::Local();
  if (std::optional<Location> own = (*parsed)->GetLocation()) {
    zone = *own;
  } else if (location) {
    zone = *location;
  }
  return std::make_shared<CronTrigger>(std::move(*parsed), zone);
}

}  // namespace framework::core::task::cronsched
