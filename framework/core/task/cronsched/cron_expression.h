// File: cron_expression.h
// Cron expressions: six fields (second minute hour day-of-month month
// day-of-week) with names, ranges, steps and lists, an optional
// "CRON_TZ=<zone> " prefix, and several expressions joined by "||".
//
//   auto expr = cronsched::ParseCronExpression("0 30 9 * * MON-FRI || 0 0 12 * * SAT");
//   if (!expr) return expr.error();
//   std::optional<lang::Time> next = (*expr)->NextTime(now);   // nullopt: never again
//
// The next time is the earliest instant strictly after the start at which
// every field holds an allowed value. When a field moves on to a later
// value, every finer field starts again from its minimum, so "0 0 * 1 * *"
// seen from 15 January 10:45 is first due on 1 February at 00:00:00 and then
// every hour of that day. Times past 11 April 2262 (the end of lang::Time's
// range) are never found: an expression whose next match lies beyond has no
// next time.
//
// Parsed expressions are immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/task/cronsched/location.h"

namespace framework::core::task::cronsched {

// The name of one field, as used in error texts ("DAY_OF_MONTH").
using cronField = std::string_view;

struct fieldType {
  cronField Field;
  int64_t MinValue;
  int64_t MaxValue;
};

// The allowed values of one field: bit v set means value v is allowed.
struct cronFieldBits {
  fieldType Typ;
  uint64_t Bits = 0;
};

// The bounds of one list item.
struct valueRange {
  int64_t MinValue;
  int64_t MaxValue;
};

class CronExpression {
 public:
  virtual ~CronExpression() = default;
  // The zone the expression is read in; nullopt for an expression of no parts.
  virtual std::optional<Location> GetLocation() const = 0;
  // The first matching time strictly after `t`; nullopt when there is none
  // within the range of lang::Time.
  virtual std::optional<lang::Time> NextTime(lang::Time t) const = 0;
};

// One six-field expression.
class SimpleCronExpression : public CronExpression {
 public:
  // `fields` in the order nanosecond, second, minute, hour, day of month,
  // month, day of week.
  SimpleCronExpression(std::vector<cronFieldBits> fields, Location loc)
      : fields_(std::move(fields)), loc_(loc) {}

  std::optional<Location> GetLocation() const override { return loc_; }
  std::optional<lang::Time> NextTime(lang::Time t) const override;

  const std::vector<cronFieldBits>& Fields() const { return fields_; }

 private:
  std::vector<cronFieldBits> fields_;
  Location loc_;
};

// Several expressions joined by "||": due whenever one of them is.
class MultiCronExpression : public CronExpression {
 public:
  explicit MultiCronExpression(std::vector<SimpleCronExpression> exps) : cronExps_(std::move(exps)) {}

  // The first part's zone.
  std::optional<Location> GetLocation() const override;
  // The earliest next time among the parts.
  std::optional<lang::Time> NextTime(lang::Time t) const override;

  const std::vector<SimpleCronExpression>& Expressions() const { return cronExps_; }

 private:
  std::vector<SimpleCronExpression> cronExps_;
};

// Parses a whole text: parts split at "||", each trimmed and parsed by
// ParseSingleCronExpression. The result is always a MultiCronExpression.
// Errors: "cron expression must not be empty" for an empty text or part,
// otherwise the first part's error.
lang::Result<std::shared_ptr<CronExpression>> ParseCronExpression(std::string_view text);

// Parses one expression with its optional "CRON_TZ=<zone> " prefix; without
// the prefix the zone is Location::Local().
lang::Result<SimpleCronExpression> ParseSingleCronExpression(std::string_view text);

}  // namespace framework::core::task::cronsched
