// The pipeline context: run states, state events, errors, flow log and the
// driver's controls.
#include "framework/core/pipeline/context.h"

#include <utility>

#include "framework/core/env/env.h"
#include "framework/core/event/event.h"
#include "framework/core/event/save.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/uuid.h"

namespace framework::core::pipeline {

namespace event = framework::core::event;
namespace env = framework::core::env;
namespace util = framework::core::util;

bool IsEnded(std::string_view state) { return state == FAILED || state == FINISHED || state == STOPPED; }

// Gives a directly built context a live cancel function from the start, so CancelTask works before
// any ResetContext. runningState_ stays empty, which IsEnded does not count as an end.
Context::Context() { std::tie(cancelCtx_, cancelFunc_) = lang::WithCancel(lang::Background()); }

std::shared_ptr<Context> AcquireContext(const PipelineConfigV2& cfg) {
  auto ctx = std::make_shared<Context>();
  ctx->ResetContext();
  ctx->id_ = util::GetUUID();
  ctx->createTime_ = lang::Now();
  // Written directly rather than through ChangeStateLocked, so a new context has zero steps and
  // pushes no event; the first Started then counts step 1.
  ctx->runningState_ = std::string(FINISHED);
  ctx->Config = cfg;
  return ctx;
}

// Frees nothing: owners of the shared pointer keep the context alive and its getters keep working.
// Taking the state lock lets a state change already under way complete first. `ctx` must not be
// null.
void ReleaseContext(Context* ctx) {
  std::lock_guard lock(ctx->stateLock_);
  ctx->released_ = true;
}

std::optional<lang::Time> Context::GetStartTime() const {
  std::lock_guard lock(stateLock_);
  return startTime_;
}

std::optional<lang::Time> Context::GetEndTime() const {
  std::lock_guard lock(stateLock_);
  return endTime_;
}

RunningState Context::GetRunningState() const {
  std::lock_guard lock(stateLock_);
  return runningState_;
}

int64_t Context::Steps() const {
  std::lock_guard lock(stateLock_);
  return steps_;
}

void Context::ResetContext() {
  // Made before the lock is taken, so the lock covers only the replacement. The old cancel
  // function is overwritten without being called; from here on CancelTask uses the new one.
  auto [fresh, cancel] = lang::WithCancel(lang::Background());
  {
    std::lock_guard lock(stateLock_);
    startTime_ = lang::Now();
    endTime_.reset();
    cancelCtx_ = std::move(fresh);
    cancelFunc_ = std::move(cancel);
    exitErr_ = nullptr;
    processErrs_.clear();
    // Lock order: state, then flow log.
    std::lock_guard flow(flowLock_);
    processHistory_.clear();
  }
  // Runs after both locks are released, because the parameters have their own. Another thread can
  // therefore see the errors already cleared while the old parameters are still there.
  ResetParameters();
}

lang::Context Context::CancelContext() const {
  std::lock_guard lock(stateLock_);
  return cancelCtx_;
}

lang::Context Context::SwapCancelContext(lang::Context next) {
  std::lock_guard lock(stateLock_);
  // After the swap `next` holds the previous context, which is returned. cancelFunc_ is left
  // alone, so CancelTask reaches the new context only if it was derived from the old one.
  std::swap(cancelCtx_, next);
  return next;
}

void Context::CancelTask() {
  lang::CancelFunc cancel;
  {
    std::lock_guard lock(stateLock_);
    // Copied under the lock but called after it is released: stateLock_ is not recursive, so
    // anything run by the cancellation that used this context would deadlock.
    cancel = cancelFunc_;
  }
  if (cancel) cancel();
}

// The caller must hold stateLock_. State and step count are updated before the event is built,
// since the event reads both: Started on a new context gives steps 1 and status STARTED, and a
// second Started returns early with neither a step nor an event.
void Context::ChangeStateLocked(std::string_view state) {
  if (released_) return;
  bool changed = runningState_ != state;
  runningState_ = std::string(state);
  if (!changed) return;
  ++steps_;
  if (Config.Logging.Enabled) PushPipelineLogLocked();
}

void Context::Starting() {
  std::lock_guard lock(stateLock_);
  ChangeStateLocked(STARTING);
}

void Context::Started() {
  std::lock_guard lock(stateLock_);
  ChangeStateLocked(STARTED);
}

void Context::Stopping() {
  std::lock_guard lock(stateLock_);
  // The guard keeps a late stop request from moving an ended run back to STOPPING.
  if (runningState_ == STARTED || runningState_ == STARTING) ChangeStateLocked(STOPPING);
}

void Context::Stopped() {
  std::lock_guard lock(stateLock_);
  ChangeStateLocked(STOPPED);
}

void Context::Finished() {
  std::lock_guard lock(stateLock_);
  // ChangeStateLocked has the same check, but it would come too late to protect endTime_. On a
  // context already FINISHED the end time still moves, without a step or an event.
  if (released_) return;
  endTime_ = lang::Now();
  ChangeStateLocked(FINISHED);
}

void Context::Failed(lang::error err) {
  std::lock_guard lock(stateLock_);
  if (released_) return;
  // Must be stored before the state changes, because the FAILED event derives its success flag and
  // error text from exitErr_. A repeated call replaces the error and end time but writes no second
  // event.
  exitErr_ = std::move(err);
  ChangeStateLocked(FAILED);
  endTime_ = lang::Now();
}

bool Context::IsFailed() const {
  std::lock_guard lock(stateLock_);
  return runningState_ == FAILED;
}

bool Context::ShouldContinue() const {
  std::lock_guard lock(stateLock_);
  return runningState_ != FINISHED;
}

namespace {

// The definition as JSON with secret-looking members masked: processor
// settings may hold passwords, and state events are stored.
std::string MaskedConfigJSON(const PipelineConfigV2& cfg) {
  auto text = lang::json::Encode(cfg);
  if (!text) return {};
  auto parsed = lang::json::Parse(*text);
  // Masking works on a parsed value tree, so the definition goes through text once. A failure at
  // any stage yields an empty string, and the event is then written without the definition.
  if (!parsed) return {};
  std::string out;
  if (lang::json::Write(out, env::internal::MaskSecrets(*parsed))) return {};
  return out;
}

lang::Value ErrorList(const std::vector<lang::error>& errs) {
  lang::List items;
  items.reserve(errs.size());
  for (const auto& e : errs) items.push_back(lang::internal::ErrorArg(e));
  return lang::Value(std::move(items));
}

}  // namespace

// Runs with stateLock_ held until the event is saved, so it reads the fields directly; calling a
// locking getter such as GetRunningState from here would deadlock.
void Context::PushPipelineLogLocked() {
  if (lang::DebugMode()) {
    LOG_INFO("received pipeline state change, id: ", Config.Name, ", state: ", runningState_);
  }
  event::Event e;
  e.Metadata.Category = "pipeline";
  e.Metadata.Name = "logging";
  e.Metadata.Datatype = "event";
  util::MapStr labels;
  labels["task_id"] = lang::Value(Config.Name);
  labels["context_id"] = lang::Value(id_);
  // Copied last, so a configured label named task_id or context_id replaces the built-in one.
  for (const auto& [k, v] : Config.Labels) labels[k] = v;
  e.Metadata.Labels = labels;

  util::MapStr logging;
  logging["steps"] = lang::Value::Int64(steps_);
  logging["status"] = lang::Value(runningState_);
  logging["config"] = lang::Value(MaskedConfigJSON(Config));
  logging["context"] = lang::Value(CloneData());
  if (IsEnded(runningState_)) {
    util::MapStr result;
    // Only the error given to Failed decides success; recorded errors add text, as in "exit:
    // <nil>, process: [doc 7 refused]" with success true. exitErr_ lasts until ResetContext, so a
    // later end without a reset still reports false.
    result["success"] = lang::Value(exitErr_ == nullptr);
    if (exitErr_ || !processErrs_.empty()) {
      result["error"] = lang::Value(lang::Sprintf("exit: %v, process: %v", exitErr_, ErrorList(processErrs_)));
    }
    logging["result"] = lang::Value(result);
  }
  util::MapStr pipeline;
  pipeline["logging"] = lang::Value(logging);
  e.Fields = util::MapStr();
  e.Fields["pipeline"] = lang::Value(pipeline);

  // A state event that cannot be written must not undo the state change nor
  // break the run loop that made it.
  lang::RunGuarded(
      [&] {
        if (lang::error err = event::SaveLog(&e)) {
          LOG_ERRORF("failed to save pipeline state event: %v", err);
        }
      },
      [](const lang::Panic& p) { LOG_ERRORF("failed to save pipeline state event: %v", p.Text()); });
}

void Context::RecordError(lang::error err) {
  std::lock_guard lock(stateLock_);
  processErrs_.push_back(std::move(err));
}

bool Context::HasError() const {
  std::lock_guard lock(stateLock_);
  return !processErrs_.empty();
}

std::vector<lang::error> Context::Errors() const {
  std::lock_guard lock(stateLock_);
  return processErrs_;
}

lang::error Context::ExitError() const {
  std::lock_guard lock(stateLock_);
  return exitErr_;
}

void Context::AddFlowProcess(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(flowLock_);
  processHistory_.emplace_back(name);
}

std::vector<std::string> Context::GetFlowProcess() const {
  std::lock_guard lock(flowLock_);
  return processHistory_;
}

void Context::Pause() {
  std::unique_lock lock(stateLock_);
  if (isPaused_) return;
  isPaused_ = true;
  // Waiting on a number rather than on isPaused_ keeps a wakeup from being lost. If the number is
  // 4, Resume makes it 5; should another thread pause again before this one wakes, isPaused_ is
  // true once more, but 5 differs from 4 and this caller still leaves. Cancelling or Exit does not
  // end the wait.
  uint64_t generation = pauseGeneration_;
  // wait releases the state lock while blocked.
  resumed_.wait(lock, [&] { return pauseGeneration_ != generation; });
}

void Context::Resume() {
  std::lock_guard lock(stateLock_);
  if (!isPaused_) return;
  isPaused_ = false;
  ++pauseGeneration_;
  // Wakes all, since an earlier waiter may not have left yet when a newer one arrives.
  resumed_.notify_all();
}

bool Context::IsPause() const {
  std::lock_guard lock(stateLock_);
  return isPaused_;
}

// Only raises a flag for callers that poll IsExit; it neither cancels the task, changes the state
// nor wakes a paused caller.
void Context::Exit() {
  std::lock_guard lock(stateLock_);
  isQuit_ = true;
}

void Context::Restart() {
  std::lock_guard lock(stateLock_);
  isQuit_ = false;
}

bool Context::IsExit() const {
  std::lock_guard lock(stateLock_);
  return isQuit_;
}

bool Context::IsReleased() const {
  std::lock_guard lock(stateLock_);
  return released_;
}

void Context::SetLoopReleased() {
  std::lock_guard lock(stateLock_);
  loopReleased_ = true;
}

bool Context::IsLoopReleased() const {
  std::lock_guard lock(stateLock_);
  return loopReleased_;
}

}  // namespace framework::core::pipeline
