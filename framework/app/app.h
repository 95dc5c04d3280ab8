// File: app.h
// App: the application object the entry point drives, one per process.
// NewApp makes it with the process environment; Init reads the flags and the
// main configuration file, sets up the environment and logging and the
// memory watch; Setup runs the program's module set-up; Run runs the
// program (or hands a control action to the service manager) until a stop
// signal; Shutdown ends the process on every way out.
//
//   int main(int argc, char** argv) {
//     auto app = app::NewApp("ruvo", "...", "0.11.0", "2258", {commit, date, header, ""});
//     app->SetArgs(argc, argv);
//     app->IgnoreMainConfigMissing();
//     app->Init();
//     try {
//       if (app->Setup([] { ruvo::RegisterModules(); module::Start(); }, [] {}, nullptr)) app->Run();
//     } catch (...) {
//       app->Shutdown(std::current_exception());
//     }
//     app->Shutdown();
//   }
//
// NewApp blocks the stop signals (interrupt, terminate, quit) in the calling
// thread, so it must come before any other thread starts, and starts the one
// thread that takes them: once the service runs it hands the first to the
// signal waiter (later ones are dropped); before that, and in
// service-control mode, a signal has its default effect. Init, Setup, Run and Shutdown run on the entry point's
// thread; Start and Stop on the thread that runs the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app/service.h"
#include "framework/core/env/env.h"
#include "framework/core/lang/channel.h"
#include "framework/core/lang/error.h"

namespace framework::app {

namespace env = framework::core::env;
namespace lang = framework::core::lang;

struct AppBuildInfo {
  std::string commit;
  std::string buildDate;  // RFC 3339
  std::string terminalHeader;
  std::string terminalFooter;  // empty: the built-in footer
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The process's arguments (the first one is the program). Without it
  // Init parses no flags.
  void SetArgs(int argc, char** argv);
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  // Used in place of the main configuration file when that is not found
  // (and missing files are tolerated); the text is YAML.
  void SetDefaultConfig(std::string yaml) { defaultConfig_ = std::move(yaml); }

  void IgnoreMainConfigMissing();
  // The greeting, the flags, the configuration, the environment and logging,
  // the initialisation callbacks and the memory watch. Ends the process for
  // the version flag (1), a usage error (2), help (0), a main file that
  // cannot be loaded (1) and the key-store sub-command (its code).
  void Init(std::function<void()> custom = nullptr);
  // Always true. In service-control mode it does nothing; otherwise takes the
  // instance lock (a live holder ends the process with 1), applies the CPU
  // settings, logs the start-up lines, restores the identifier counters and
  // runs the before-setup functions, `setup` and the after-setup functions.
  bool Setup(std::function<void()> setup, std::function<void()> start, std::function<void()> stop);
  // Hands the control action to the service manager ("Success"), or runs
  // the service until a stop signal. A failure is raised (lang::Panic).
  void Run();
  // The service's start: the run thread (signal waiter, background jobs).
  lang::error Start();
  // The service's stop: returns once the modules are stopped.
  lang::error Stop();
  // Releases the lock, runs the shutdown callbacks, logs `failure` (an
  // exception caught on the way out) after "panic: ", saves the counters,
  // flushes the logs, says goodbye and ends the process: 0, or 1 after a
  // failure.
  [[noreturn]] void Shutdown(std::exception_ptr failure = nullptr);

  env::EnvPtr Environment() const { return environment_; }
  // The service definition Run hands to the service manager.
  lang::Result<ServiceConfig> serviceConfig() const;

 private:
  friend std::unique_ptr<App> NewApp(std::string name, std::string desc, std::string version, std::string buildNumber,
                                     AppBuildInfo info);
  App() = default;
  void initWithFlags();
  void initEnvironment(const std::function<void()>& custom);
  void registerMemoryWatch();
  void run();
  void waitForSignal();
  void takeSignals(std::stop_token stop);
  void stopThreads();

  env::EnvPtr environment_;
  int64_t numCPU_ = -1;
  int64_t maxMEM_ = -1;
  std::shared_ptr<lang::Channel<bool>> quitSignal_;
  bool disableVerbose_ = false;
  bool isDebug_ = false;
  std::string configFile_;
  std::string logLevel_;
  std::function<void()> start_;
  std::function<void()> stop_;
  std::optional<ServiceManager> svc_;
  std::shared_ptr<lang::Channel<int>> exit_;
  std::string svcFlag_;
  std::string svcUser_;

  std::vector<std::string> args_;
  std::string defaultConfig_;
  std::string defaultConfigDir_;  // where the default configuration was written
  // A stop signal has been taken; the service wrapper then calls Stop.
  std::shared_ptr<lang::Channel<int>> signalled_ = std::make_shared<lang::Channel<int>>(1);
  std::mutex threadsMu_;  // guards armed_, exit_ for the signal thread, the threads
  bool armed_ = false;
  std::jthread runThread_, signalThread_, waiterThread_;
};

std::unique_ptr<App> NewApp(std::string name, std::string desc, std::string version, std::string buildNumber,
                            AppBuildInfo info);

// Registers the framework's own modules and processors (framework/modules,
// framework/plugins). A program built on the framework calls it from its own
// list, which adds its packages (ruvo's is main/modules.h).
void RegisterModules();

namespace internal {
// Binds the process to the first `n` CPUs it may run on; false when the
// system refuses.
bool BindToFirstCPUs(int n);
// The resident set size of this process in bytes (/proc/self/statm).
lang::Result<uint64_t> ResidentBytes();
// The stop signals: interrupt, terminate, quit.
const std::vector<int>& StopSignals();
// The signal's name as the "got signal" line prints it.
std::string SignalName(int sig);
}  // namespace internal

}  // namespace framework::app
