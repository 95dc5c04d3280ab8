// File: transient.h
// Transient runs: a pipeline definition run once outside the pipeline
// module's loop, on the caller's thread (RunPipelineSync) or as a one-off
// task (RunPipelineAsync). A definition marked Singleton runs on one node
// per hold period, guarded by the key-value lock "pipeline_transient_tasks_singleton".
//
//   auto ctx = pipeline::AcquireContext(cfg);
//   ctx->Set("connector", ...);
//   if (lang::error err = pipeline::RunPipelineSync(ctx.get(), cfg)) Log(err);
//
// While a singleton run lasts, a LockRenewal holds its lock again every
// third of the hold time, so a run longer than the hold time never lets a
// second node in; the lock is never given back and lapses one hold time
// after the run ended. Every function may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/pipeline_config.h"

namespace framework::core::pipeline {

class Context;

inline constexpr const char* kTransientSingletonGroup = "pipeline_transient_tasks_singleton";
inline constexpr int kDefaultMaxRunningInMs = 60000;

// Keeps a key-value lock held while it lives, made right after the lock was
// granted: from its own thread it holds the lock again (with force) every
// third of `hold` from then, measured on the process clock, which it looks at every `poll` of steady time (at most one second).
// It never releases the lock. Destruction stops and joins the thread.
class LockRenewal {
 public:
  LockRenewal(std::string bucket, std::string name, std::string holder, lang::Duration hold,
              lang::Duration poll = lang::Duration());
  ~LockRenewal();
  LockRenewal(const LockRenewal&) = delete;
  LockRenewal& operator=(const LockRenewal&) = delete;

 private:
  void Loop(std::stop_token stop);

  const std::string bucket_, name_, holder_;
  const lang::Duration hold_, poll_;
  // When the lock was last granted before the renewal began.
  const lang::Time granted_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// The kind of the error of a singleton run whose lock another holder has
// (the run did not start).
const lang::error& ErrAlreadyRunning();

// Runs the definition's chain on `ctx` and returns when it has ended; the
// context is left as the chain left it (FINISHED only when a singleton's
// lock was refused). Errors: "pipeline %v is already running somewhere,
// %v", "failed to get processor config, %v", "pipeline %v failed to create
// processor: %v", "pipeline %v processor failed: %v", each with the label
// "[NAME][ID]"; the first is of the kind ErrAlreadyRunning().
lang::error RunPipelineSync(Context* ctx, const PipelineConfigV2& cfg);

// Schedules RunPipelineSync as a transient task in the group
// "pipeline:transient" and returns none at once; the run's errors go to the
// log. `onEnd`, when given, is called on the task's thread with the run's
// error once the run has ended, whatever its outcome.
lang::error RunPipelineAsync(std::shared_ptr<Context> ctx, const PipelineConfigV2& cfg,
                             std::function<void(const lang::error&)> onEnd = {});

// The task context's values of RunPipelineAsync.
extern const lang::ContextKey<PipelineConfigV2> kTransientConfigKey;
extern const lang::ContextKey<std::shared_ptr<Context>> kTransientContextKey;

// The task function of RunPipelineAsync: reads both values from `task_ctx`.
lang::error RunTransientTask(const lang::Context& task_ctx, const std::string& label);

namespace internal {
// Tests: the steady-time step at which singleton renewals look at the clock.
void SetRenewalPollForTest(lang::Duration poll);
}  // namespace internal

}  // namespace framework::core::pipeline
