// File: context.h
// The pipeline Context: the state of one run of a processor chain. It holds
// the run's data (it is a param::Parameters), a copy of the pipeline
// definition, the run state with its times, the errors processors record,
// the flow log (names of the processors that ran, were skipped or canceled)
// and the driver's controls: pause and resume, the exit flag, cancellation
// and release.
//
//   std::shared_ptr<Context> ctx = AcquireContext(cfg);   // state FINISHED
//   ctx->Started();
//   lang::error err = chain.Process(ctx.get());
//   err ? ctx->Failed(err) : ctx->Finished();
//   ReleaseContext(ctx.get());
//
// Threads: a context is shared (by std::shared_ptr) between the thread that
// runs the chain, request handlers and the threads of a DAG processor; every
// operation may be called from any thread. The state lock guards the state,
// the times, the errors, the cancellable context and the flags; the flow
// log has its own lock; the parameters have theirs. Pause blocks without
// holding any lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/conditions/conditions.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/param/parameters.h"
#include "framework/core/pipeline/pipeline_config.h"

namespace framework::core::pipeline {

namespace param = framework::core::param;

// "STARTING", "STARTED", "STOPPING", "STOPPED", "FINISHED", "FAILED"; a
// context built directly has the empty state.
using RunningState = std::string;
inline constexpr std::string_view STARTING = "STARTING";
inline constexpr std::string_view STARTED = "STARTED";
inline constexpr std::string_view STOPPING = "STOPPING";
inline constexpr std::string_view STOPPED = "STOPPED";
inline constexpr std::string_view FINISHED = "FINISHED";
inline constexpr std::string_view FAILED = "FAILED";

// True for FAILED, FINISHED and STOPPED.
bool IsEnded(std::string_view state);

// Contexts made by AcquireContext are shared-owned, so that threads that
// outlive a call (a DAG's "first_win" branches) can keep theirs alive
// through weak_from_this().
class Context : public param::Parameters,
                public conditions::ValuesMap,
                public std::enable_shared_from_this<Context> {
 public:
  // A context built directly: empty state, a live cancellable context.
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The context this one was derived from; set by callers that derive one.
  std::shared_ptr<Context> ParentContext;
  // A copy of the pipeline's definition. Set before the context is shared.
  PipelineConfigV2 Config;

  // Parameters' dotted lookup; makes the context a condition's value source.
  lang::Result<lang::Value> GetValue(std::string_view key) override { return Parameters::GetValue(key); }

  // ---- identity and times ------------------------------------------------
  const std::string& ID() const { return id_; }
  lang::Time GetCreateTime() const { return createTime_; }
  std::optional<lang::Time> GetStartTime() const;
  // Empty while running.
  std::optional<lang::Time> GetEndTime() const;
  RunningState GetRunningState() const;
  // Number of state changes since the context was made.
  int64_t Steps() const;

  // Start time now, no end time, a new cancellable context, no errors, an
  // empty flow log, fresh parameters. State, identifier, steps and the
  // pause, exit and release flags stay.
  void ResetContext();

  // ---- the cancellable part ------------------------------------------------
  // The current cancellable context (replaced by ResetContext), for calls
  // that take one.
  lang::Context CancelContext() const;
  bool Done() const { return CancelContext().Done(); }
  lang::error Err() const { return CancelContext().Err(); }
  // Whether the current cancellable context is cancelled (does not block).
  bool IsCanceled() const { return Done(); }
  // Cancels the current cancellable context until the next ResetContext.
  void CancelTask();
  // Puts `next` in place of the current cancellable context and returns the
  // one it replaced, so that a step can run with a value added
  // (lang::WithValue over CancelContext(), which CancelTask still cancels)
  // and put the old one back when it ends. ResetContext replaces both.
  lang::Context SwapCancelContext(lang::Context next);

  // ---- state ----------------------------------------------------------------
  // Each change counts one step and, with Config.Logging.Enabled, writes a
  // state event; setting the state it already has changes nothing. After
  // ReleaseContext the setters do nothing.
  void Starting();
  void Started();
  // Only from STARTED or STARTING.
  void Stopping();
  void Stopped();
  // End time now, then FINISHED.
  void Finished();
  // Keeps the error, FAILED, end time now.
  void Failed(lang::error err);
  bool IsFailed() const;
  // Whether the state is other than FINISHED.
  bool ShouldContinue() const;

  // ---- errors and the flow log --------------------------------------------
  void RecordError(lang::error err);
  bool HasError() const;
  std::vector<lang::error> Errors() const;
  // Appends unless `name` is empty.
  void AddFlowProcess(std::string_view name);
  // Copies of the flow log.
  std::vector<std::string> GetFlowProcess() const;
  std::vector<std::string> GetRequestProcess() const { return GetFlowProcess(); }
  // The error given to Failed, or null.
  lang::error ExitError() const;

  // ---- driver controls -------------------------------------------------------
  // Blocks until Resume; returns at once when already paused.
  void Pause();
  // Wakes a paused caller; nothing when not paused.
  void Resume();
  bool IsPause() const;
  void Exit();
  void Restart();
  bool IsExit() const;
  bool IsReleased() const;
  void SetLoopReleased();
  bool IsLoopReleased() const;

 private:
  friend std::shared_ptr<Context> AcquireContext(const PipelineConfigV2& cfg);
  friend void ReleaseContext(Context* ctx);

  // Under stateLock_: replaces the state, counts a step and writes the
  // state event when it changed.
  void ChangeStateLocked(std::string_view state);
  void PushPipelineLogLocked();

  std::string id_;
  lang::Time createTime_{};

  mutable std::mutex stateLock_;
  lang::Context cancelCtx_;
  lang::CancelFunc cancelFunc_;
  std::optional<lang::Time> startTime_;
  std::optional<lang::Time> endTime_;
  RunningState runningState_;
  lang::error exitErr_;
  std::vector<lang::error> processErrs_;
  int64_t steps_ = 0;
  bool isPaused_ = false;
  uint64_t pauseGeneration_ = 0;  // advanced by Resume
  std::condition_variable resumed_;
  bool isQuit_ = false;
  bool released_ = false;
  bool loopReleased_ = false;

  mutable std::mutex flowLock_;
  std::vector<std::string> processHistory_;
};

// A new context for `cfg`: reset, a new identifier, created now, FINISHED.
std::shared_ptr<Context> AcquireContext(const PipelineConfigV2& cfg);
// Marks the context released (idempotent); its state no longer changes.
void ReleaseContext(Context* ctx);

}  // namespace framework::core::pipeline
