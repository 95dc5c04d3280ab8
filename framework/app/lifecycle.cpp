// Set-up, run, the service's start and stop, the signal thread and waiter,
// and the shutdown of the App.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "framework/app/app.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/executable.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/module/module.h"
#include "framework/core/pipeline/pool.h"
#include "framework/core/stats/stats.h"
#include "framework/core/task/task.h"
#include "framework/core/util/files.h"
#include "framework/core/util/instance_lock.h"
#include "framework/core/util/sequence.h"
#include "framework/core/util/strings.h"
#include "framework/core/wrapper/taskset/taskset.h"
#include "framework/lib/bytepool/pool.h"
#include "framework/modules/configs/client/client.h"

namespace framework::app {

namespace fs = std::filesystem;
namespace bytepool = framework::lib::bytepool;
namespace configs = framework::modules::configs::client;
namespace global = framework::core::global;
namespace logger = framework::core::logging::logger;
namespace module = framework::core::module;
namespace pipeline = framework::core::pipeline;
namespace stats = framework::core::stats;
namespace task = framework::core::task;
namespace taskset = framework::core::wrapper::taskset;
namespace util = framework::core::util;

namespace {

// Flushes both log paths; Shutdown needs it because _Exit would drop whatever is still buffered.
void FlushLogs() {
  lang::log::Flush();
  logger::Flush();
}

// Calls the functions in vector order on the calling thread. An exception leaves the loop at once,
// so the later ones don't run, and a "before" trace without its "after" shows which index threw.
void RunEach(const std::vector<global::Callback>& fns, const char* before, const char* after) {
  for (size_t i = 0; i < fns.size(); i++) {
    LOG_TRACE(before, i);
    fns[i]();
    LOG_TRACE(after, i);
  }
}

// Only printable ASCII and line breaks of a stack stay.
std::string Printable(const std::string& s) {
  // The bytes are read as unsigned so that those from 0x80 up fail the range test instead of
  // turning negative. "a\tb" followed by an escape byte and "[0m" comes out as "ab[0m".
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// With a service action given, nothing is set up, since Run then only talks to the service
// manager. Otherwise the order matters: instance lock, CPU limits, persisted IDs, then callbacks
// around `setup`. Failures leave as exceptions; a return is true on both paths.
bool App::Setup(std::function<void()> setup, std::function<void()> start, std::function<void()> stop) {
  if (!svcFlag_.empty()) return true;
  env::Env& e = *environment_;
  auto cfg = e.GetSystemConfig();
  // Before any module opens the data directory's queues and stores.
  if (!cfg->SkipInstanceDetect) {
    if (lang::error err = util::CheckInstanceLock(e.GetDataDir())) throw lang::Panic(err);
  }
  // A configured limit above 0 replaces numCPU_; 0 or less keeps the value it had. With numCPU_ 4,
  // a limit of 2 gives 2 and a limit of 0 leaves 4.
  if (cfg->ResourceLimit && cfg->ResourceLimit->CPU.MaxNumOfCPUs > 0) numCPU_ = cfg->ResourceLimit->CPU.MaxNumOfCPUs;
  // Binding precedes the callbacks and `setup` so that threads they start inherit the CPU set. A
  // failure only costs the limit, not the start.
  if (numCPU_ > 0 && !internal::BindToFirstCPUs(static_cast<int>(numCPU_))) {
    LOG_WARNF("failed to limit the process to %v CPUs", numCPU_);
  }
  if (cfg->ResourceLimit && !cfg->ResourceLimit->CPU.CPUAffinityList.empty()) {
    taskset::SetCPUAffinityList(getpid(), cfg->ResourceLimit->CPU.CPUAffinityList);
  }
  LOG_INFOF("initializing %s, pid: %v", e.GetAppName(), getpid());
  LOG_INFOF("using data: %s", e.GetDataDir());
  LOG_INFOF("using config: %s", e.GetConfigFile());
  util::RestorePersistID(e.GetDataDir());
  RunEach(global::GetFuncBeforeSetup(), "executing func: ", "executed func: ");
  if (setup) setup();
  RunEach(global::GetFuncAfterSetup(), "executing func: ", "executed func: ");
  // Both are only stored here: start_ runs later on the run thread, stop_ on the waiter thread.
  if (start) start_ = std::move(start);
  if (stop) stop_ = std::move(stop);
  return true;
}

lang::Result<ServiceConfig> App::serviceConfig() const {
  const env::Env& e = *environment_;
  ServiceConfig c;
  // Only an unset variable falls back to the application's name. One holding just blanks trims to
  // an empty name, which ServiceManager::Control refuses.
  if (const char* name = getenv("SERVICE_NAME")) {
    c.Name = util::TrimSpaces(name);
    if (e.IsDebug) LOG_DEBUG("customized service name: ", c.Name);
  } else {
    c.Name = e.GetAppLowercaseName();
  }
  c.DisplayName = e.GetAppName();
  c.Description = e.GetAppDesc();
  c.UserName = util::TrimSpaces(svcUser_);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return lang::Fail(lang::Errorf("getwd: %s", ec.message()));
  c.WorkingDirectory = cwd.string();
  auto exe = lang::Executable();
  c.Executable = exe ? *exe : (args_.empty() ? e.GetAppLowercaseName() : args_[0]);
  // The pairs become "name=value" lines of the unit, sorted by name because the map is. Status 1,
  // with which Shutdown reports a failure, counts as success for systemd, yet Restart=always still
  // brings the service back after 120 seconds.
  c.Option = {{"Restart", "always"},
              {"RestartSec", "120"},
              {"SuccessExitStatus", "1 2 8 SIGKILL"},
              {"LimitNOFILE", "1024000"}};
  return c;
}

// Either carries out one service action and returns, or starts the App and blocks until the signal
// thread reports a stop signal.
void App::Run() {
  lang::Result<ServiceConfig> def = serviceConfig();
  if (!def) throw lang::Panic(def.error());
  svc_.emplace(*def);
  if (!svcFlag_.empty()) {
    // Set before Control, so Shutdown leaves out its farewell even when the action fails and
    // throws.
    disableVerbose_ = true;
    if (lang::error err = svc_->Control(svcFlag_)) throw lang::Panic(err);
    std::cout << "Success" << std::endl;
    return;
  }
  // The console run and the service manager's run end the same way: the
  // manager stops a service with the terminate signal.
  if (lang::error err = Start()) {
    LOG_ERROR(err.Error());
    return;
  }
  (void)signalled_->Receive();
  // The signal that ended the wait was also queued on exit_, so the waiter may already be stopping
  // the modules; Stop waits for it to finish.
  if (lang::error err = Stop()) LOG_ERROR(err.Error());
}

lang::error App::Start() {
  // Created before the run thread starts, because the waiter launched from there sends on it.
  quitSignal_ = std::make_shared<lang::Channel<bool>>(0);
  {
    // From here on the signal thread queues the first signal for the waiter
    // that run starts.
    std::lock_guard lock(threadsMu_);
    // The channel and the flag change under one lock, so takeSignals can't see armed_ set without
    // a channel to send to.
    exit_ = std::make_shared<lang::Channel<int>>(1);
    armed_ = true;
  }
  runThread_ = std::jthread([this] { run(); });
  return nullptr;
}

void App::run() {
  {
    // The waiter starts ahead of start_, so a signal that arrives during a slow start is already
    // acted on.
    std::lock_guard lock(threadsMu_);
    waiterThread_ = std::jthread([this] { waitForSignal(); });
  }
  if (start_) start_();

  global::BackgroundTask cleanup;
  cleanup.Tag = "cleanup_bytes_buffer";
  cleanup.Func = [] { bytepool::CleanupIdleCachedBytesBuffer(); };
  cleanup.Interval = lang::Duration::Seconds(30);
  global::RegisterBackgroundCallback(cleanup);
  // The function builds a new map when it is called: pool tag, then counter name, then a 32-bit
  // value.
  stats::RegisterStats("worker_pools", [] {
    lang::Map pools;
    for (const auto& [tag, values] : pipeline::GetPoolStats()) {
      lang::Map m;
      for (const auto& [k, v] : values) m[k] = lang::Value::Int32(v);
      pools[tag] = lang::Value(std::move(m));
    }
    return lang::Value(std::move(pools));
  });
  task::RunWithContext(
      "background_jobs",
      [](const lang::Context&) -> lang::error {
        // A panic in the background loop is logged here and the task ends normally, instead of the
        // exception leaving the task.
        lang::RunGuarded([] { global::RunBackgroundCallbacks(); },
                         [](const lang::Panic& p) { LOG_ERROR("error on running background jobs,", p.Text()); });
        return nullptr;
      },
      lang::Background());
  // Both failures are only warnings, so the App runs on without its manager; listening is set up
  // even if connecting failed.
  if (environment_->GetSystemConfig()->Configs.Managed) {
    if (lang::error err = configs::ConnectToManager()) LOG_WARN(err);
    if (lang::error err = configs::ListenConfigChanges()) LOG_WARN(err);
  }
  LOG_INFOF("%s is up and running now.", environment_->GetAppName());
}

// Runs on the waiter thread and handles one value: a signal from the signal thread or the SIGINT
// that Stop queues.
void App::waitForSignal() {
  std::optional<int> sig = exit_->Receive();
  if (!sig) return;  // closed at shutdown without a signal
  std::cout << lang::Sprintf("\n[%s] got signal: %v, start shutting down\n", environment_->GetAppCapitalName(),
                             internal::SignalName(*sig))
            << std::flush;
  // The guard makes sure the code below is reached when stop_ or a module throws, as Stop would
  // otherwise wait for a notice that doesn't come.
  lang::RunGuarded(
      [this] {
        if (stop_) stop_();
        environment_->UpdateState(1);
        global::internal::WakeBackgroundLoop();
        module::Stop();
        environment_->UpdateState(2);
      },
      [](const lang::Panic& p) { LOG_ERROR("error on stopping modules,", p.Text()); });
  // Repeated for the case where an exception skipped the update inside the guard.
  environment_->UpdateState(2);
  // Stop returns only once it has this notice, also after a failure above.
  (void)quitSignal_->Send(true);
}

// Needs a preceding Start, which creates both channels. The SIGINT sets the waiter off when no
// signal came; if one did, the waiter has its value and an extra one stays unread.
lang::error App::Stop() {
  LOG_TRACE("hit stop signal");
  (void)exit_->TrySend(SIGINT);
  (void)quitSignal_->Receive();
  LOG_TRACE("stopped");
  return nullptr;
}

// Loop of the signal thread. sigtimedwait collects pending signals, which requires the stop
// signals to be blocked in the process's threads.
void App::takeSignals(std::stop_token stop) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : internal::StopSignals()) sigaddset(&set, sig);
  // 200 million nanoseconds, so a stop request is noticed within about 200 ms even if no signal
  // arrives.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    std::unique_lock lock(threadsMu_);
    if (!armed_) {
      // Nothing runs that would stop the modules (service control, a
      // failure at start): the signal does what it does by default.
      lock.unlock();
      // Unblocking affects just this thread, which is enough because raise directs the signal at
      // its caller.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    // The waiter takes the first; later ones find the queue full.
    (void)exit_->TrySend(sig);
    (void)signalled_->TrySend(sig);
  }
}

// The order follows who uses what: the run thread creates the waiter, and the signal thread sends
// on exit_, so both have ended before the channels close. The waiter is joined last, as closing
// exit_ is what releases it when no signal came.
void App::stopThreads() {
  if (runThread_.joinable()) runThread_.join();
  // Signals that still come are dropped (armed) or do what they do by
  // default (never armed), until the signal thread ends here.
  if (signalThread_.joinable()) {
    signalThread_.request_stop();
    signalThread_.join();
  }
  std::lock_guard lock(threadsMu_);
  if (exit_) exit_->Close();
  if (quitSignal_) quitSignal_->Close();
  if (waiterThread_.joinable()) waiterThread_.join();
}

// Ends the process and doesn't return. `failure` is what broke set-up or the run, or null; it or
// an exception from the steps below makes the exit status 1.
void App::Shutdown(std::exception_ptr failure) {
  env::Env& e = *environment_;
  const auto cfg = e.GetSystemConfig();
  std::string failureText;
  bool failed = false;
  std::string stack;
  // Must be called inside a catch block, as it reads the current exception. The first failure is
  // kept: if the run failed and a callback throws too, the log names the run's failure.
  auto capture = [&] {
    lang::Panic p = lang::CurrentPanic();
    if (!failed) {
      failed = true;
      failureText = p.Text();
      stack = p.Stack();
    }
  };
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      capture();
    }
  }
  // One try covers the lock and the callbacks: a callback that throws skips those after it, but
  // the rest of the shutdown goes on.
  try {
    if (!cfg->SkipInstanceDetect) util::ClearInstanceLock();
    std::vector<global::Callback> callbacks = global::GetShutdownCallback();
    for (size_t i = 0; i < callbacks.size(); i++) {
      LOG_TRACE("executing callback: ", i);
      callbacks[i]();
      LOG_TRACE("executed callback: ", i);
    }
  } catch (...) {
    capture();
  }
  if (failed) {
    LOG_ERROR("panic: ", failureText);
    if (e.IsDebug) std::cout << "\n" << Printable(stack) << "\n" << std::flush;
  }
  // The threads this App started end before the process does.
  if (e.GetState() == 0) {
    e.UpdateState(1);
    global::internal::WakeBackgroundLoop();
  }
  stopThreads();
  // Follows stopThreads because the run thread starts the background task; once it is joined, it
  // can add no more.
  task::Shutdown();
  if (!defaultConfigDir_.empty()) {
    std::error_code ec;
    fs::remove_all(defaultConfigDir_, ec);
  }
  // Taken after the threads and tasks have been told to end, so it reflects what they left behind.
  util::SnapshotPersistID();
  FlushLogs();
  if (e.IsDebug) {
    if (auto m = stats::StatsMap(); m && !m->empty()) {
      std::string text;
      if (!lang::json::WriteIndent(text, m->ToValue(), "", "  ")) std::cout << text << std::endl;
    }
  }
  if (!disableVerbose_) {
    LOG_INFOF("%s now terminated.", e.GetAppName());
    FlushLogs();
    if (!getenv("SILENT_GREETINGS")) std::cout << e.GetGoodbyeMessage() << std::endl;
  }
  std::cout.flush();
  std::fflush(nullptr);
  // _Exit runs no static destructors or exit handlers and flushes no streams, hence the flushes by
  // hand above.
  std::_Exit(failed ? 1 : 0);
}

}  // namespace framework::app
