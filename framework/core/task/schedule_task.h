// File: schedule_task.h
// The record of one background task of the process: a periodic task
// ("interval" or "crontab") or a one-off ("transient") task, with its state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/task/cronsched/executor.h"

namespace framework::core::task {

// "PENDING" (registered, not scheduled), "STARTED" (scheduled; a transient
// task: running), "FINISHED" (a run has ended), "CANCELED" (stopped).
using State = std::string;
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kStarted = "STARTED";
inline constexpr std::string_view kFinished = "FINISHED";
inline constexpr std::string_view kCanceled = "CANCELED";

// The work of a periodic task.
using PeriodicFunc = std::function<void(const lang::Context&)>;
// The work of a transient task; a returned error is logged.
using TransientFunc = std::function<lang::error(const lang::Context&)>;

struct ScheduleTask {
  std::string ID;
  std::string Group;        // transient tasks
  std::string Description;  // used in log messages
  std::string Type;         // "interval", "crontab" or "transient"
  std::string Interval;     // "30s", "5m", "1h"
  std::string Crontab;      // a cron expression
  lang::Time CreateTime{};
  std::optional<lang::Time> StartTime;  // start of the run under way or of the last run
  std::optional<lang::Time> EndTime;    // end of the last run; absent while a run is under way
  bool Singleton = false;               // at most one run at a time
  PeriodicFunc Task;
  // The scheduler's entry of a periodic task, used to cancel it.
  std::shared_ptr<cronsched::ScheduledTask> taskHandle;
  ::framework::core::task::State State;
  lang::Context Ctx;         // transient task: its own cancellable context
  lang::CancelFunc Cancel;   // transient task: cancels Ctx
  // The singleton guard, true while a run is under way; shared by copies.
  std::shared_ptr<std::atomic<bool>> running;
};

DECLARE_RECORD(ScheduleTask);

}  // namespace framework::core::task
