// File: task.h
// The process's background tasks: a registry of ScheduleTask records keyed
// by id, periodic tasks scheduled through one shared cron-engine scheduler,
// and one-off ("transient") tasks run at once on a thread of their own.
//
//   task::ScheduleTask t;
//   t.Description = "memory check";
//   t.Interval = "30s";
//   t.Task = [](const lang::Context&) { CheckMemory(); };
//   std::string id = task::RegisterScheduleTask(t);   // waits for RunTasks
//   task::RunTasks();                                 // the task module's start
//   task::RunWithContext("reindex", [](const lang::Context& ctx) { return Reindex(ctx); }, ctx);
//   task::StopTasks();                                // the task module's stop
//
// Runs of every task go through cronsched::DefaultWorkerPool(). Aborts
// (lang::Panic or any exception) in task functions are logged at error level
// and do not end the process, except in debug mode (lang::DebugMode()).
// Scheduling errors are logged, never returned. All functions may be called
// from any thread.
//
// The process environment calls Shutdown() as one of its shutdown callbacks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/value.h"
#include "framework/core/task/schedule_task.h"

namespace framework::core::task {

// Registers a periodic task (a copy of `task`) and returns its id (a new one
// when ID is empty). Type defaults to "interval" when Interval is set, else
// to "crontab" when Crontab is set. A record already registered under the id
// is stopped and replaced. Scheduled at once when RunTasks has run.
std::string RegisterScheduleTask(const ScheduleTask& task);

// Registers a one-off task and starts it at once; returns its new id. `fn`
// gets a cancellable child of `parent` (StopTask cancels it). The record
// leaves the registry when the run ends.
std::string RegisterTransientTask(std::string_view group, std::string_view description, TransientFunc fn,
                                  const lang::Context& parent);
// RegisterTransientTask with an empty description and a background context.
std::string RunWithinGroup(std::string_view group, TransientFunc fn);
// RegisterTransientTask with an empty description.
std::string RunWithinGroupWithContext(std::string_view group, const lang::Context& ctx, TransientFunc fn);
// RegisterTransientTask in the group "default".
std::string RunWithContext(std::string_view description, TransientFunc fn, const lang::Context& ctx);

// Sets the started flag and schedules every registered task.
void RunTasks();
// Schedules the task with this id; unknown ids are ignored. A task already
// "STARTED", or one whose scheduler entry is still live, is left alone, so a
// task never gets a second entry.
void StartTask(std::string_view id);
// Stops one task: cancels a transient task's context or a periodic task's
// scheduler entry (a run under way completes) and sets "CANCELED". The
// record stays registered. Unknown ids are ignored.
void StopTask(std::string_view id);
// StopTask for every registered task, each on a worker; does not wait.
void StopAllTasks();
// StopTask, then removes the record.
void DeleteTask(std::string_view id);
// Clears the started flag, stops every task and shuts the shared scheduler
// down for good, returning once every periodic run under way has ended
// (transient tasks are not waited for). Later registrations are stored but
// never scheduled. A second call aborts ("executor is already shut down").
void StopTasks();

// Process shutdown: StopTasks unless the shared scheduler is already shut
// down, then the worker pool runs what it was given and joins its threads
// (transient tasks included, whose contexts were cancelled). Idempotent.
void Shutdown();

// A copy of the record registered under `id`.
std::optional<ScheduleTask> GetTask(std::string_view id);
// Visits a copy of every registered record (in no fixed order) until `fn`
// returns false. `fn` may call the functions of this package.
void RangeTasks(const std::function<bool(const std::string& id, const ScheduleTask& task)>& fn);

// The context's value under `key` when it is a string; otherwise aborts
// (lang::Panic) with the error "invalid key: <key name>".
std::string MustGetString(const lang::Context& ctx, const lang::ContextKey<lang::Value>& key);

namespace internal {
// Tests: stops everything, empties the registry and gives the package a
// fresh shared scheduler.
void ResetForTesting();
}  // namespace internal

}  // namespace framework::core::task
