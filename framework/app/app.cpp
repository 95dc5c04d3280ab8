// Creation and initialisation of the App: flags, configuration, environment,
// logging and the memory watch.
#include "framework/app/app.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "framework/app/flags.h"
#include "framework/core/config/config.h"
#include "framework/core/config/notifier.h"
#include "framework/core/config/watcher.h"
#include "framework/core/global/global.h"
#include "framework/core/keystore/command.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/keystore/resolver.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/task/task.h"
#include "framework/core/util/byte_size.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/uuid.h"

namespace framework::app {

namespace fs = std::filesystem;
namespace config = framework::core::config;
namespace global = framework::core::global;
namespace keystore = framework::core::keystore;
namespace logger = framework::core::logging::logger;
namespace task = framework::core::task;
namespace util = framework::core::util;

namespace {

constexpr const char* kDefaultFooter =
    "   ___  __ ____  _____\n"
    "  / _ \\/ // / / / / _ \\\n"
    " / , _/ // /| |/ / // /\n"
    "/_/|_|\\___/ |___/\\___/\n"
    "\n"
    "Thanks for running it; questions and patches are welcome.\n";

// Only the variable's presence counts: SILENT_GREETINGS set to an empty value silences the
// greeting too.
bool SilentGreetings() { return getenv("SILENT_GREETINGS") != nullptr; }

// Ends the process before Shutdown is in place: what is written so far
// reaches its destination first.
[[noreturn]] void ExitNow(int code) {
  lang::log::Flush();
  logger::Flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit runs no static destructors or atexit handlers and flushes no streams, hence the flushes
  // above. It also ends the process without joining the signal thread that NewApp started.
  std::_Exit(code);
}

}  // namespace

std::unique_ptr<App> NewApp(std::string name, std::string desc, std::string version, std::string buildNumber,
                            AppBuildInfo info) {
  // Every later thread inherits the mask, so only the signal thread of the
  // App takes these signals.
  sigset_t set;
  // The mask must be set before the signal thread below is created, because a thread copies its
  // creator's mask at creation.
  sigemptyset(&set);
  for (int sig : internal::StopSignals()) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // The constructor is private and NewApp is a friend, so std::make_unique could not be used here.
  std::unique_ptr<App> app(new App());
  // The thread keeps a raw pointer to the App. Returning the unique_ptr moves only the pointer, so
  // the object's address stays valid for the thread.
  app->signalThread_ = std::jthread([a = app.get()](std::stop_token stop) { a->takeSignals(stop); });
  const std::string commit = util::TrimSpaces(info.commit);
  std::string footer = info.terminalFooter.empty() ? kDefaultFooter : info.terminalFooter;
  app->environment_ = env::NewEnv(util::TrimSpaces(name), util::TrimSpaces(desc), util::TrimSpaces(version),
                                  util::TrimSpaces(buildNumber), commit, util::TrimSpaces(info.buildDate),
                                  info.terminalHeader, footer);
  // One repository holds program and framework alike.
  app->environment_->SetFrameworkCommits(commit, commit);
  return app;
}

void App::SetArgs(int argc, char** argv) {
  // Clearing first makes a repeated call replace the earlier arguments instead of adding to them.
  args_.clear();
  for (int i = 0; i < argc; i++) args_.emplace_back(argv[i]);
}

// Must be called before Init, since initWithFlags reads this setting when it finds no
// configuration file.
void App::IgnoreMainConfigMissing() { environment_->IgnoreOnConfigMissing = true; }

// Flags come first because they give the configuration path and log level that initEnvironment
// relies on. Only these two steps are inside the try; an exception from an initialisation callback
// or from the memory watch goes on to the caller.
void App::Init(std::function<void()> custom) {
  try {
    initWithFlags();
    initEnvironment(custom);
  } catch (...) {
    // Shutdown is not in place yet: the failure ends start-up here.
    std::cout << "panic: " << lang::CurrentPanic().Text() << std::endl;
    ExitNow(1);
  }
  // This is a copy of the list, so a callback registered while the loop runs is not picked up by
  // it.
  std::vector<global::Callback> callbacks = global::GetInitCallback();
  for (size_t i = 0; i < callbacks.size(); i++) {
    LOG_TRACE("executing callback: ", i);
    callbacks[i]();
    LOG_TRACE("executed callback: ", i);
  }
  registerMemoryWatch();
}

// Works in a fixed order: parse, answer the requests that end the process, copy the values into
// members, settle the configuration path, then register the environment. The key-store command
// branches off once the data directory is known, before the configuration watch is set up and
// initEnvironment runs.
void App::initWithFlags() {
  env::Env& e = *environment_;
  const std::string program = e.GetAppLowercaseName();
  FlagSet flags(program);
  bool* version = flags.Bool("v", false, "version");
  std::string* logLevel = flags.String("log", "", "the log level, options: trace,debug,info,warn,error,off");
  std::string* configFile = flags.String("config", program + ".yml", "the location of config file");
  bool* debug = flags.Bool("debug", false,
                           "run in debug mode, " + e.GetAppName() +
                               " will quit on panic immediately with full stack trace");
  int64_t* cpu = flags.Int("cpu", -1, "the number of CPUs to use");
  int64_t* mem = flags.Int("mem", -1, "the max size of Memory to use, soft limit in megabyte");
  std::string* service = flags.String("service", "", "service management, options: install,uninstall,start,stop");
  std::string* serviceUser = flags.String("service-user", "", "OS user account used when installing the service");

  // The emptiness test guards begin() + 1, which would step past the end when SetArgs was never
  // called. Otherwise the program name is dropped and flags start at index 0.
  const std::vector<std::string> args = args_.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>(args_.begin() + 1, args_.end());
  // Parsing stops at the first argument that is no flag, so a "keystore"
  // sub-command only ever comes first; flags before it rule it out.
  FlagParse parsed = flags.Parse(args);
  // A version request answers with its one line alone, for scripts that read it.
  if (parsed.status == FlagParse::kOK && *version) {
    std::cout << lang::Sprint(e.GetAppName(), " ", e.GetVersion(), " ", e.GetBuildNumber(), " ",
                              lang::FormatTime(e.GetBuildDate(), "2006-01-02 15:04:05.999999999 -0700 MST"), " ",
                              e.GetLastCommitHash(), " ", e.GetLastFrameworkCommitHash(), " ",
                              e.GetLastFrameworkVendorCommitHash())
              << std::endl;
    ExitNow(0);
  }
  // Printed after the version check but before help and usage errors, so those two still show the
  // greeting.
  if (!SilentGreetings()) std::cout << e.GetWelcomeMessage() << std::endl;
  if (parsed.status == FlagParse::kHelp) {
    std::cerr << flags.Usage();
    ExitNow(0);
  }
  if (parsed.status == FlagParse::kError) {
    std::cerr << parsed.error << "\n" << flags.Usage();
    ExitNow(2);
  }
  const bool keystoreCmd = !args.empty() && args[0] == "keystore";
  // The flag pointers refer to storage inside the local FlagSet and die with it, so the values are
  // copied into members here.
  logLevel_ = *logLevel;
  configFile_ = *configFile;
  isDebug_ = *debug;
  numCPU_ = *cpu;
  maxMEM_ = *mem;
  svcFlag_ = *service;
  svcUser_ = *serviceUser;

  e.ISServiceMode = !svcFlag_.empty();
  e.IsDebug = isDebug_;
  lang::SetDebugMode(isDebug_);

  // "-config=" gives an empty value, which falls back to the same name as the flag's default.
  if (configFile_.empty()) configFile_ = program + ".yml";
  configFile_ = util::TryGetFileAbsPath(configFile_, true);
  if (!util::FileExists(configFile_)) {
    std::cout << lang::Sprintf("main config file [%v] not exists", configFile_) << std::endl;
    if (!e.IgnoreOnConfigMissing) ExitNow(1);
    if (!defaultConfig_.empty()) {
      // The built-in configuration takes the missing file's place; it lives
      // in a private directory removed at shutdown.
      char dir[] = "/tmp/ruvo-config-XXXXXX";
      // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
      // string literal.
      if (mkdtemp(dir) != nullptr) {
        defaultConfigDir_ = dir;
        const std::string path = (fs::path(dir) / (program + ".yml")).string();
        // WriteFileAtomic returns an error that tests true on failure, so configFile_ moves to the
        // new file only after a successful write. Otherwise it keeps the path that was not found.
        if (!util::WriteFileAtomic(path, defaultConfig_)) configFile_ = path;
      }
    }
  }

  e.SetConfigFile(configFile_);
  if (lang::error err = e.InitPaths(configFile_)) {
    std::cout << err.Error() << std::endl;
    ExitNow(1);
  }
  // Registered only after InitPaths succeeded, since the data directory provider below and the
  // reload handler reach the environment through global::Env().
  global::RegisterEnv(environment_);
  keystore::SetDataDirProvider([] { return global::Env()->GetDataDir(); });

  // The error_code overloads report a failure in ec instead of throwing, so a directory that
  // cannot be created does not end start-up at this point.
  std::error_code ec;
  fs::create_directories(e.GetDataDir(), ec);
  fs::create_directories(e.GetLogDir(), ec);

  // args[0] is the word "keystore" itself; RunCmd gets only what follows, and its return value
  // becomes the exit code.
  if (keystoreCmd) {
    ExitNow(keystore::RunCmd(std::vector<std::string>(args.begin() + 1, args.end()), std::cin, std::cout));
  }

  config::NotifyOnConfigChange([](const config::Event& ev) {
    // Other kinds of change are left alone here; only a file removed or renamed away triggers this
    // reload.
    if (ev.Op != config::Remove && ev.Op != config::Rename) return;
    LOG_INFOF("config file [%v] removed, reload config", ev.Name);
    // The configuration in force stays whatever made the reload fail.
    try {
      if (lang::error err = global::Env()->RefreshConfig()) LOG_ERROR(err.Error());
    } catch (...) {
      LOG_ERROR(lang::CurrentPanic().Text());
    }
  });
}

void App::initEnvironment(const std::function<void()>& custom) {
  env::Env& e = *environment_;
  // Without a resolver the "keystore" option is not registered, but start-up continues with only a
  // log entry.
  if (auto resolver = keystore::GetVariableResolver()) {
    config::RegisterOption("keystore", framework::lib::cfgtree::Resolve(*resolver));
  } else {
    LOG_ERROR(resolver.error().Error());
  }
  task::RunWithContext(
      "keystore_changes_notify",
      [](const lang::Context&) -> lang::error {
        // A key store that fails to open is logged and the watch still starts; the task itself
        // reports success either way.
        if (auto ks = keystore::GetOrInitKeystore(); !ks) LOG_ERROR(ks.error().Error());
        keystore::Watch();
        return nullptr;
      },
      lang::Background());
  global::RegisterShutdownCallback([] { keystore::CloseWatch(); });

  e.Init();
  // Works on a copy of the configuration, so the log level from the command line never alters the
  // object the environment handed out. The copy is installed only when that flag was given.
  auto cfg = std::make_shared<config::SystemConfig>(*e.GetSystemConfig());
  if (!logLevel_.empty()) {
    cfg->LoggingConfig.LogLevel = logLevel_;
    e.SetSystemConfig(cfg);
  }
  // The configuration can switch debug mode on but not off: with LogLevel settings aside, a false
  // IsDebug here leaves the -debug flag's effect in place.
  if (cfg->LoggingConfig.IsDebug) {
    e.IsDebug = true;
    lang::SetDebugMode(true);
  }
  e.CheckSetup();
  // Comes after the override above so that logging starts with the level from the command line.
  logger::SetLogging(std::make_shared<config::LoggingConfig>(cfg->LoggingConfig), e.GetAppLowercaseName(),
                     e.GetLogDir());
  // Runs last among the set-up steps, so the caller's hook can already use the configuration and
  // logging.
  if (custom) custom();
  global::RegisterShutdownCallback([] { config::StopWatchers(); });
}

void App::registerMemoryWatch() {
  const auto cfg = environment_->GetSystemConfig();
  if (!cfg->ResourceLimit) return;
  // A positive -mem value wins over the configuration and is given in megabytes: 512 becomes 512
  // << 20 = 536870912 bytes. Clamping the configured value at 0 keeps a negative number from
  // turning into a huge unsigned limit; 0 means no watch.
  const uint64_t limit = maxMEM_ > 0 ? static_cast<uint64_t>(maxMEM_) << 20
                                     : static_cast<uint64_t>(std::max<int64_t>(0, cfg->ResourceLimit->Mem.MaxMemoryInBytes));
  if (limit == 0) return;
  // The limit is watched only: the allocator has no soft limit to set.
  task::ScheduleTask t;
  t.ID = util::GetUUID();
  t.Description = "detect highly memory usage";
  t.Interval = "10s";
  // limit is captured by value because the task runs after this function has returned. A failed
  // reading is logged and skips only that round.
  t.Task = [limit](const lang::Context&) {
    lang::Result<uint64_t> used = internal::ResidentBytes();
    if (!used) {
      LOG_ERROR(used.error().Error());
      return;
    }
    if (*used > limit) {
      LOG_WARNF("reached max memory limit! used: %v, limit:%v", util::ByteSize(*used), util::ByteSize(limit));
    }
  };
  task::RegisterScheduleTask(t);
}

}  // namespace framework::app
