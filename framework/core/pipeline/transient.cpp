/*
 * Runs a pipeline definition once, on the caller's thread or as a task, and lets a singleton
 * definition run only while its node holds a shared lock. The asynchronous path puts the
 * definition and the context into a task context, from which the task function takes them back and
 * makes the synchronous call. That call takes the lock first, then builds the chain, starts the
 * context and processes it. The renewal thread belongs to the call, so it ends on every way out of
 * it.
 */
#include "framework/core/pipeline/transient.h"

#include <algorithm>
#include <atomic>

#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/task/task.h"

namespace framework::core::pipeline {

const lang::ContextKey<PipelineConfigV2> kTransientConfigKey{"cfg"};
const lang::ContextKey<std::shared_ptr<Context>> kTransientContextKey{"ctx"};

namespace {

// In nanoseconds. Zero makes LockRenewal derive its own step; the value is read when a singleton
// run begins, so a change does not reach renewals already going.
std::atomic<int64_t> renewalPollNs{0};

// The name under which this node holds locks; empty when there is no system config.
std::string NodeID() {
  auto cfg = global::Env()->GetSystemConfig();
  return cfg ? cfg->NodeConfig.ID : std::string();
}

std::string Label(const PipelineConfigV2& cfg, const Context& ctx) {
  return lang::Sprintf("[%v][%v]", cfg.Name, ctx.ID());
}

}  // namespace

namespace internal {
void SetRenewalPollForTest(lang::Duration poll) { renewalPollNs.store(poll.Nanoseconds()); }
}  // namespace internal

// Without a positive `poll` the step is a third of `hold`, kept between 1 ns and 1 s: a hold of 60
// s gives 20 s, cut to 1 s, and a hold of 1.5 s gives 500 ms. `thread_` is declared last and so is
// initialized last, which means Loop finds the other members ready.
LockRenewal::LockRenewal(std::string bucket, std::string name, std::string holder, lang::Duration hold,
                         lang::Duration poll)
    : bucket_(std::move(bucket)),
      name_(std::move(name)),
      holder_(std::move(holder)),
      hold_(hold),
      poll_(poll.Nanoseconds() > 0
                ? poll
                : lang::Duration(std::clamp<int64_t>(hold.Nanoseconds() / 3, 1, lang::Duration::Seconds(1).Nanoseconds()))),
      granted_(lang::Now()),
      thread_([this](std::stop_token stop) { Loop(std::move(stop)); }) {}

// The stop request wakes the wait in Loop at once, but a renewal already under way is waited for.
LockRenewal::~LockRenewal() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Renews at thirds of the hold time: with 60 s, about 20 s after the grant, then 20 s after each
// attempt.
void LockRenewal::Loop(std::stop_token stop) {
  const auto every = std::chrono::nanoseconds(hold_.Nanoseconds() / 3);
  lang::Time due = granted_ + every;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate is never true, so only the timeout or a stop request ends the wait. The wait
      // runs on steady time while `due` is compared with lang::Now(), so a jump of that clock is
      // noticed within one poll. `mu_` guards no data and is released before the lock call below.
      wake_.wait_for(lock, stop, poll_.ToChrono(), [] { return false; });
    }
    if (stop.stop_requested()) return;
    lang::Time now = lang::Now();
    if (now < due) continue;
    // A panic must not leave the thread function, as that would end the process; it is logged and
    // the loop goes on.
    lang::RunGuarded(
        [&] {
          auto held = locker::Hold(bucket_, name_, holder_, hold_, true);
          // Covers both a failed call and a refusal. The run is not stopped, and the next attempt
          // comes a third of the hold time later.
          if (!held || !*held) {
            LOG_WARNF("pipeline [%v] lost its singleton lock while running, %v", name_,
                      held ? lang::error() : held.error());
          }
        },
        [&](const lang::Panic& p) { LOG_ERRORF("pipeline [%v] failed to renew its singleton lock: %v", name_, p.Text()); });
    // Counted from the time read before the attempt, so time spent in the call is included, and
    // renewals missed by a late wake-up are not made up for.
    due = now + every;
  }
}

const lang::error& ErrAlreadyRunning() {
  // Allocated once and never freed, so the reference stays valid for threads still running while
  // the process exits.
  static const lang::error& err =
      *new lang::error(lang::Immortal(lang::NewError("pipeline is already running somewhere")));
  return err;
}

// A panic caught by the chain does not show in the result: Process then returns none, so this does
// too, and the caller has to look at the context's state for FAILED.
lang::error RunPipelineSync(Context* ctx, const PipelineConfigV2& cfg) {
  const std::string label = Label(cfg, *ctx);
  LOG_DEBUGF("pipeline %v task started", label);
  // Declared outside the block so that the renewal lasts until the function returns, whether the
  // chain fails to build, fails or completes.
  std::unique_ptr<LockRenewal> renewal;
  if (cfg.Singleton) {
    LOG_DEBUGF("pipeline %v is configured as singleton, checking distributed lock", label);
    int64_t hold_ms = cfg.MaxRunningInMs;
    if (hold_ms <= 0) {
      hold_ms = kDefaultMaxRunningInMs;
      LOG_DEBUGF("pipeline %v MaxRunningInMs not set, using default: %v ms", label, hold_ms);
    }
    const lang::Duration hold = lang::Duration::Milliseconds(hold_ms);
    const std::string holder = NodeID();
    // The lock is named by cfg.Name alone, so definitions of the same name exclude each other
    // across nodes, while the same node is granted it again.
    auto held = locker::Hold(kTransientSingletonGroup, cfg.Name, holder, hold, true);
    if (!held || !*held) {
      ctx->Finished();
      // An error of the lock call refuses the run just like another holder does, and has the same
      // kind; only the cause in the text differs, being empty for a plain refusal.
      lang::error cause = held ? lang::error() : held.error();
      LOG_DEBUGF("pipeline %v is already running somewhere, %v", label, cause);
      return lang::NewErrorOfKind(lang::Sprintf("pipeline %v is already running somewhere, %v", label, cause),
                                  ErrAlreadyRunning());
    }
    LOG_DEBUGF("pipeline %v acquired distributed lock successfully", label);
    renewal = std::make_unique<LockRenewal>(kTransientSingletonGroup, cfg.Name, holder, hold,
                                            lang::Duration(renewalPollNs.load()));
  }
  auto trees = cfg.GetProcessorsConfig();
  if (!trees) return lang::Errorf("failed to get processor config, %v", trees.error());
  auto chain = NewPipeline(*trees);
  if (!chain) return lang::Errorf("pipeline %v failed to create processor: %v", label, chain.error());
  LOG_DEBUGF("pipeline %v processor created successfully", label);
  // Comes after the chain is built, so a definition that cannot be built leaves the context
  // unstarted. Without this call the chain would skip every processor.
  ctx->Started();
  LOG_DEBUGF("pipeline %v start processing...", label);
  if (lang::error err = chain->Process(ctx)) return lang::Errorf("pipeline %v processor failed: %v", label, err);
  LOG_DEBUGF("pipeline %v processor completed successfully", label);
  return nullptr;
}

// Value gives null for a key that is not set, and a null context pointer is refused as well.
lang::error RunTransientTask(const lang::Context& task_ctx, const std::string& label) {
  const PipelineConfigV2* cfg = task_ctx.Value(kTransientConfigKey);
  if (cfg == nullptr) return lang::Errorf("pipeline %v failed to get valid pipeline config from task context", label);
  const std::shared_ptr<Context>* ctx = task_ctx.Value(kTransientContextKey);
  if (ctx == nullptr || *ctx == nullptr) {
    return lang::Errorf("pipeline %v failed to get valid pipeline context from task context", label);
  }
  LOG_TRACEF("pipeline %v config retrieved successfully", label);
  return RunPipelineSync(ctx->get(), *cfg);
}

lang::error RunPipelineAsync(std::shared_ptr<Context> ctx, const PipelineConfigV2& cfg,
                             std::function<void(const lang::error&)> onEnd) {
  // Taken before `ctx` is moved into the task context below.
  const std::string label = Label(cfg, *ctx);
  LOG_TRACEF("starting RunPipelineAsync for %v", label);
  lang::Context task_ctx = lang::WithValue(lang::Background(), kTransientConfigKey, cfg);
  task_ctx = lang::WithValue(task_ctx, kTransientContextKey, std::move(ctx));
  task::RegisterTransientTask(
      "pipeline:transient", label,
      [label, onEnd = std::move(onEnd)](const lang::Context& c) {
        // The end is reported even when the run raises.
        struct Ended {
          const std::function<void(const lang::error&)>& fn;
          // Stands until the assignment below replaces it, so it is what `onEnd` receives when
          // RunTransientTask throws.
          lang::error err = lang::NewError("the run raised");
          ~Ended() {
            if (fn) fn(err);
          }
        } ended{onEnd};
        ended.err = RunTransientTask(c, label);
        // The result is copied out before `ended` is destroyed, so `onEnd` still sees the same
        // error.
        return ended.err;
      },
      task_ctx);
  LOG_DEBUGF("pipeline %v task scheduled successfully", label);
  return nullptr;
}

}  // namespace framework::core::pipeline
