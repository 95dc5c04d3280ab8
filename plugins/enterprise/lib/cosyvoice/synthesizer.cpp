// The synthesizer's connection, its send and receive loops and the task steps.
#include "plugins/enterprise/lib/cosyvoice/synthesizer.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/wsclient/wsclient.h"

namespace plugins::enterprise::lib::cosyvoice {

namespace global = ::framework::core::global;
namespace util = ::framework::core::util;
namespace wsclient = ::framework::lib::wsclient;

namespace {

class Discard final : public Logger {
 public:
  void Line(Level, const std::string&) override {}
};

class Stderr final : public Logger {
 public:
  void Line(Level level, const std::string& text) override {
    // Indexed by the numeric value of Level, so the order must match the enumerators: Error is 0
    // and Debug is 3.
    static constexpr const char* kPrefix[] = {"[ERROR] ", "[WARN] ", "[INFO] ", "[DEBUG] "};
    // The line is put together first and written with one call, which keeps lines from different
    // threads from mixing.
    std::string line = std::string(kPrefix[static_cast<int>(level)]) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// A one-time signal, also left when the context given to Wait ends.
class Barrier {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True when released; false when `stop` was requested first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a Release that came before Wait is not lost.
    // The overload that takes a stop token is why cv_ is a condition_variable_any.
    return cv_.wait(lock, stop, [&] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

// A deadline that never arrives: a send given it ends only by success, a closed queue or a stop
// request.
constexpr auto kFar = std::chrono::steady_clock::time_point::max();

}  // namespace

std::shared_ptr<Logger> DiscardLogger() { return std::make_shared<Discard>(); }
std::shared_ptr<Logger> StderrLogger() { return std::make_shared<Stderr>(); }

SynthesizerOption WithSynthesizerConfig(std::string model, std::string voice, std::string format, int64_t sampleRate,
                                        int64_t volume, int64_t rate, int64_t pitch) {
  // Captures copies, because the option runs later, inside Client::AsyncSynthesizer. It replaces
  // the whole config, so zeros passed here also overwrite earlier values.
  return [=](SynthesizerOptions& o) {
    o.config = SynthesizerConfig{model, voice, format, sampleRate, volume, rate, pitch};
  };
}
SynthesizerOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](SynthesizerOptions& o) { o.logger = logger; };
}
SynthesizerOption WithPingIntervalForTest(lang::Duration interval) {
  return [interval](SynthesizerOptions& o) { o.pingInterval = interval; };
}

// One WebSocket connection with the loops of its current task. The
// connection's context is a child of the one the synthesizer was opened
// with; its end (Close, the caller's time limit) ends every loop.
class WsConn {
 public:
  WsConn(lang::Context ctx, lang::CancelFunc cancel, std::unique_ptr<wsclient::Conn> conn,
         std::shared_ptr<Logger> logger, lang::Duration pingInterval)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), conn_(std::move(conn)), logger_(std::move(logger)),
        pingInterval_(pingInterval) {
    // Turns the end of the context into a stop request, the form in which the barrier and the
    // queues can be interrupted. The callback holds this, so the destructor has to remove it.
    cancelWatch_ = ctx_.OnCancel([this] { stop_.request_stop(); });
  }
  ~WsConn() {
    // Cancel and close come before the join: a loop still waiting on the barrier, a queue or the
    // socket would otherwise hold the join up.
    cancel_();
    (void)conn_->Close();
    JoinLoops();
    ctx_.RemoveOnCancel(cancelWatch_);
  }

  wsclient::Conn& conn() { return *conn_; }
  Logger& logger() { return *logger_; }

  // Starts the two loops of a new task (the earlier task's have ended).
  void StartLoops(std::shared_ptr<lang::Channel<Task>> input, Results output) {
    // Joining first makes sure no LoopEnded of the earlier task can count down the number set for
    // the new one.
    JoinLoops();
    // A barrier is never reset once released, so each task needs a new one; with the old one, text
    // could go out before the new task has started.
    barrier_ = std::make_shared<Barrier>();
    {
      std::lock_guard lock(mu_);
      // Set before either thread exists, since a loop that ended at once would otherwise take the
      // count from 0 to -1 and WaitFor would miss the end.
      running_ = 2;
    }
    sender_ = std::jthread([this, input, barrier = barrier_] {
      sendMessage(*input, *barrier);
      LoopEnded();
    });
    // The results queue is closed before the loop counts as ended. When WaitFor returns true, the
    // reader is therefore certain to find the end of the queue after the last result.
    receiver_ = std::jthread([this, output, barrier = barrier_] {
      handleReceiveMessage(*output, *barrier);
      output->Close();
      LoopEnded();
    });
  }

  // Waits at most `d` for both loops to end; true when they have.
  bool WaitFor(lang::Duration d) {
    // The count is tested under the lock, so loops that ended before the call are noticed at once.
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, d.ToChrono(), [&] { return running_ == 0; });
  }

  lang::error Close() {
    logger_->Infof("closing synthesizer");
    // Stops the loops' waits before the socket is closed and the threads are joined. The join
    // means that no loop touches the connection once this returns.
    cancel_();
    lang::error err = conn_->Close();
    JoinLoops();
    return err;
  }

 private:
  void LoopEnded() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) ended_.notify_all();
  }
  void JoinLoops() {
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }

  // Writes the queued commands in order, but only after the service has reported the task started;
  // until then they wait in the queue. Pings share this loop, so while it runs a ping never
  // overlaps a command.
  void sendMessage(lang::Channel<Task>& input, Barrier& barrier) {
    if (!barrier.Wait(stop_.get_token())) return;
    // The ping clock starts when the barrier opens, so no ping is sent while the task is still
    // waiting to start.
    auto nextPing = std::chrono::steady_clock::now() + pingInterval_.ToChrono();
    while (!global::ShuttingDown()) {
      Task task;
      switch (input.ReceiveUntil(nextPing, task, stop_.get_token())) {
        case lang::RecvStatus::kOk:
          if (lang::error err = conn_->WriteText(ctx_, task.data)) {
            logger_->Errorf("failed to send message: %v", err);
            // Our connection fails for good on a write error; then nothing more can go out.
            if (conn_->Broken()) return;
            // Leaves only the switch: the failed command is dropped and the loop goes on with the
            // next one, keeping the old ping deadline.
            break;
          }
          LOG_DEBUGF("send message success: %s", task.data);
          // Each successful write pushes the ping back, so pings go out only on an idle
          // connection. With the default 45 seconds, a write at second 10 moves the next ping to
          // second 55.
          nextPing = std::chrono::steady_clock::now() + pingInterval_.ToChrono();
          break;
        // FinishTask closes the queue behind its finish command, so this is the normal end of the
        // loop.
        case lang::RecvStatus::kClosed:
          return;
        case lang::RecvStatus::kTimeout:
          // A failed ping is only logged. The deadline moves on in either case, as a past one
          // would make the loop ping without pause.
          if (lang::error err = conn_->Ping(ctx_)) {
            LOG_ERRORF("ping err: %v", err);
          } else {
            LOG_DEBUG("ping success");
          }
          nextPing = std::chrono::steady_clock::now() + pingInterval_.ToChrono();
          break;
        case lang::RecvStatus::kStopped:
          LOG_INFOF("sendMessage stopped: %v", ctx_.Err());
          return;
      }
    }
  }

  // Puts a result, unless the connection's context ends first (the reader
  // is gone then and nobody drains the queue).
  bool Put(lang::Channel<Result>& output, Result r) {
    return output.SendUntil(r, kFar, stop_.get_token()) == lang::SendStatus::kOk;
  }

  // Reads until the task ends: binary messages are audio and go to the caller in order of arrival,
  // text messages are events that steer the task. An error is put as the last result, and the
  // thread that runs this closes the queue afterwards.
  void handleReceiveMessage(lang::Channel<Result>& output, Barrier& barrier) {
    while (!global::ShuttingDown()) {
      if (ctx_.Done()) {
        LOG_INFOF("handleReceiveMessage stopped: %v", ctx_.Err());
        // Put can give up here because the context has ended, so a reader has to take the closing
        // of the queue as the end and not count on an error.
        Put(output, lang::Fail(ctx_.Err()));
        return;
      }
      auto msg = conn_->Read(ctx_);
      if (!msg) {
        Put(output, lang::Fail(msg.error()));
        return;
      }
      if (msg->binary) {
        // A full queue blocks here, which also stops reading from the socket until the caller
        // takes a result or the context ends.
        if (!Put(output, std::move(msg->data))) return;
        continue;
      }
      Event event;
      if (lang::error err = lang::json::Decode(msg->data, event)) {
        Put(output, lang::Fail(err));
        return;
      }
      LOG_DEBUGF("received event: %s", event.Header.Event);
      // Event names other than these three match no branch and are skipped.
      if (event.Header.Event == "task-started") {
        barrier.Release();
      } else if (event.Header.Event == "task-finished") {
        // Ends the loop but leaves the connection open, so that RunTask can start another task on
        // it.
        return;
      } else if (event.Header.Event == "task-failed") {
        // The reader sees, for example, "received task-failed event: code: InvalidParameter,
        // message: bad voice".
        Put(output, lang::Fail(lang::Errorf("received task-failed event: %w", lang::NewError(event.Header.Error.Text()))));
        return;
      }
    }
  }

  lang::Context ctx_;
  lang::CancelFunc cancel_;
  std::unique_ptr<wsclient::Conn> conn_;
  std::shared_ptr<Logger> logger_;
  const lang::Duration pingInterval_;
  std::stop_source stop_;  // requested when the connection's context ends
  uint64_t cancelWatch_ = 0;
  std::shared_ptr<Barrier> barrier_;
  std::mutex mu_;
  std::condition_variable ended_;
  // Loops of the current task still running, from 2 down to 0; guarded by mu_.
  int running_ = 0;
  std::jthread sender_, receiver_;
};

AsyncSynthesizer::AsyncSynthesizer(std::unique_ptr<WsConn> conn, SynthesizerOptions options)
    : conn_(std::move(conn)), config_(std::move(options.config)), chanSize_(options.queueSize) {}

// Defined here because the header only forward-declares WsConn, and deleting it through unique_ptr
// needs the full type.
AsyncSynthesizer::~AsyncSynthesizer() = default;

lang::Result<Results> AsyncSynthesizer::RunTask(const lang::Context& ctx) {
  Logger& log = conn_->logger();
  // A non-empty ID marks a task as running; FinishTask clears it once both loops have ended.
  if (!taskID_.empty()) {
    log.Warnf("RunTask called but task %s is already running", taskID_);
    return lang::Fail(lang::NewError("task already running"));
  }
  taskID_ = util::GetUUID();
  log.Infof("starting new task %s", taskID_);
  auto cmd = generateRunTaskCmd(taskID_, config_.Model, config_.Voice, config_.Format, config_.SampleRate,
                                config_.Volume, config_.Rate, config_.Pitch);
  // Written straight to the connection and not queued: the send loop waits for "task-started",
  // which the service reports only after it has this command. No send loop of this task exists yet
  // to write at the same time.
  lang::error err = cmd ? conn_->conn().WriteText(ctx, *cmd) : cmd.error();
  if (err) {
    log.Errorf("failed to send run task cmd: %v", err);
    return lang::Fail(err);
  }
  // New queues for each task, because the earlier ones were closed when their task ended.
  input_ = std::make_shared<lang::Channel<Task>>(chanSize_);
  output_ = std::make_shared<lang::Channel<Result>>(chanSize_);
  log.Infof("starting wsConn input/output loop for task %s", taskID_);
  conn_->StartLoops(input_, output_);
  return output_;
}

namespace {

// Queues a command unless `ctx` ends first (its error) or the task's input
// is gone.
lang::error Queue(const std::shared_ptr<lang::Channel<Task>>& input, const lang::Context& ctx, std::string data) {
  if (!input) return lang::NewError("no task running");
  std::stop_source stop;
  // The callback refers to the local stop source, so it has to be removed before this function
  // returns, whatever the outcome of the send.
  const uint64_t watch = ctx.OnCancel([&stop] { stop.request_stop(); });
  Task task{std::move(data)};
  const lang::SendStatus status = input->SendUntil(task, kFar, stop.get_token());
  ctx.RemoveOnCancel(watch);
  if (status == lang::SendStatus::kStopped) return ctx.Err();
  if (status == lang::SendStatus::kClosed) return lang::NewError("task input closed");
  return nullptr;
}

}  // namespace

// Success means the text is queued, not sent: a later write error reaches the logger, not this
// caller.
lang::error AsyncSynthesizer::SendText(const lang::Context& ctx, const std::string& text) {
  Logger& log = conn_->logger();
  log.Debugf("sending text for task %s: %s", taskID_, text);
  auto cmd = generateContinueTaskCmd(taskID_, text);
  if (!cmd) {
    log.Errorf("failed to generate continue task cmd: %v", cmd.error());
    return cmd.error();
  }
  if (lang::error err = Queue(input_, ctx, std::move(*cmd))) {
    // Only an ended context is logged here; a missing or closed input is left to the returned
    // error.
    if (ctx.Done()) log.Warnf("context done before sending text for task %s: %v", taskID_, err);
    return err;
  }
  log.Debugf("text sent to input channel for task %s", taskID_);
  return nullptr;
}

// Another thread should drain the results meanwhile. With the default queue of 32, a receive loop
// holding a 33rd undrained result blocks, and the wait below lasts until the context ends or the
// process shuts down.
lang::error AsyncSynthesizer::FinishTask(const lang::Context& ctx) {
  Logger& log = conn_->logger();
  log.Infof("starting FinishTask for task %s", taskID_);
  auto cmd = generateFinishTaskCmd(taskID_);
  if (!cmd) {
    log.Errorf("failed to generate finish task cmd: %v", cmd.error());
    return cmd.error();
  }
  if (lang::error err = Queue(input_, ctx, std::move(*cmd))) {
    if (ctx.Done()) log.Warnf("context canceled before sending finish command for task %s: %v", taskID_, err);
    return err;
  }
  log.Infof("finish command sent to input channel for task %s", taskID_);
  // Must follow the finish command: closing is what lets the send loop end, and nothing can be
  // queued for this task afterwards.
  input_->Close();
  log.Infof("input channel closed for task %s, waiting for conn.Wait()", taskID_);
  log.Debugf("conn.Wait() started for task %s", taskID_);
  while (!global::ShuttingDown()) {
    // Waits in steps of 100 ms, so that shutdown and the caller's context are noticed even when
    // the service never answers.
    if (conn_->WaitFor(lang::Duration::Milliseconds(100))) {
      log.Debugf("conn.Wait() finished for task %s", taskID_);
      log.Infof("task %s Wait() complete", taskID_);
      log.Infof("task %s finished", taskID_);
      // Reached only after both loops have ended. On the other ways out the ID stays set, so
      // RunTask keeps refusing a new task.
      taskID_.clear();
      input_.reset();
      // Drops only this object's reference; the caller's own pointer keeps undrained results
      // readable.
      output_.reset();
      return nullptr;
    }
    if (ctx.Done()) {
      log.Warnf("context canceled while waiting for task %s to finish: %v", taskID_, ctx.Err());
      return ctx.Err();
    }
    log.Debugf("still waiting for task %s...", taskID_);
  }
  log.Warnf("shutdown detected while waiting for task %s to finish", taskID_);
  return lang::NewError("shutdown in progress");
}

lang::error AsyncSynthesizer::Close() { return conn_->Close(); }

Client NewClient(std::string apiKey) { return Client(DefaultConfig(std::move(apiKey))); }
Client NewClientWithConfig(std::string apiKey, std::string wsURL) {
  return Client(ClientConfig{std::move(apiKey), std::move(wsURL)});
}

lang::Result<std::unique_ptr<cosyvoice::AsyncSynthesizer>> Client::AsyncSynthesizer(
    const lang::Context& ctx, const std::vector<SynthesizerOption>& options) const {
  SynthesizerOptions o;
  // Applied in the order given, so a later option wins over an earlier one that sets the same
  // field.
  for (const SynthesizerOption& apply : options) apply(o);
  // A child context, so that closing this synthesizer leaves the caller's context running, while
  // the end of the caller's context still ends the connection.
  auto [connCtx, cancel] = lang::WithCancel(ctx);
  auto ws = wsclient::Dial(connCtx, config_.WsUrl,
                           {{"Authorization", lang::Sprintf("bearer %s", config_.ApiKey)},
                            {"X-DashScope-DataInspection", "enable"}});
  if (!ws) {
    // No WsConn exists yet to cancel the child context, so it is released here.
    cancel();
    return lang::Fail(ws.error());
  }
  // Copies the logger and the ping interval out of o before the next line moves from it.
  auto conn = std::make_unique<WsConn>(connCtx, cancel, std::move(*ws), o.logger, o.pingInterval);
  return std::make_unique<cosyvoice::AsyncSynthesizer>(std::move(conn), std::move(o));
}

}  // namespace plugins::enterprise::lib::cosyvoice
