// queue_probe: the queue configuration registry and its local file.
//
//   queue_probe --data DIR [--config FILE.yml] init|register NAME [TYPE]|show
//
// DIR is the data directory (the file is DIR/queue/configs, the key-value
// store DIR/badger). Every command first runs InitQueueMetadata, over the
// file's `queue` section with --config and over an empty configuration
// without. Then:
//   init                 nothing more
//   register NAME [TYPE] registers one more configuration (type "disk"
//                        when none is given)
//   show                 nothing more
// and each waits for the change listeners and prints the file "configs"
// (nothing when there is none). A failure prints the error text and exits
// 1; a usage error exits 2. Logs go to stderr.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/loader.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/task/task.h"
#include "framework/core/util/files.h"
#include "framework/modules/queue/common/data_dir.h"
#include "framework/modules/queue/common/local_config.h"
#include "framework/plugins/badger/badger.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: queue_probe --data DIR [--config FILE.yml] init|register NAME [TYPE]|show\n";

namespace badger = framework::plugins::badger;
namespace common = framework::modules::queue::common;
namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace task = framework::core::task;
namespace util = framework::core::util;

namespace {

constexpr std::string_view kListenerTask = "queue_config_changed_callback";

int usage(const std::string& why) {
  std::cerr << "queue_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

// Installs the file's tree (or an empty one) as the loaded configuration,
// its system settings (configs.panic_on_config_error) included.
lang::error LoadConfiguration(const std::string& file) {
  config::Config tree;
  if (!file.empty()) {
    config::LoadResult loaded = config::LoadFile(file);
    if (loaded.err) return loaded.err;
    tree = loaded.cfg;
  }
  auto system = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  if (tree) {
    if (lang::error err = tree.Unpack(system.get())) return err;
  }
  env::internal::SetLoadedConfig(tree, *system);
  global::Env()->SetSystemConfig(system);
  return nullptr;
}

// Waits (up to a generous bound) until no change-listener task runs.
void WaitForListeners() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = false;
    task::RangeTasks([&](const std::string&, const task::ScheduleTask& t) {
      running = t.Description == kListenerTask;
      return !running;
    });
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string data, configFile;
  int i = 1;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a != "--data" && a != "--config") break;
    if (i + 1 >= argc) return usage(a + " needs a value");
    (a == "--data" ? data : configFile) = argv[++i];
  }
  if (data.empty()) return usage("--data is required");
  if (i >= argc) return usage("no command");
  const std::string cmd = argv[i++];
  const std::vector<std::string> args(argv + i, argv + argc);
  if (cmd == "init" || cmd == "show") {
    if (!args.empty()) return usage(cmd + " takes no arguments");
  } else if (cmd == "register") {
    if (args.empty() || args.size() > 2) return usage("register NAME [TYPE]");
  } else {
    return usage("unknown command " + cmd);
  }

  common::SetDataDir(data);
  if (lang::error err = LoadConfiguration(configFile)) {
    std::cout << err.Error() << std::endl;
    return 1;
  }
  badger::Config kvCfg;
  kvCfg.Path = data + "/badger";
  auto store = std::make_shared<badger::Module>();
  int code = 0;
  try {
    store->SetupWith(kvCfg);
    if (lang::error err = store->Start()) {
      std::cout << err.Error() << std::endl;
      return 1;
    }
    common::InitQueueMetadata();
    if (cmd == "register") {
      auto cfg = std::make_shared<queue::QueueConfig>();
      cfg->Name = args[0];
      cfg->Type = args.size() > 1 ? args[1] : "disk";
      queue::RegisterConfig(cfg);
    }
    WaitForListeners();
    const std::string path = common::GetLocalQueueConfigPath();
    if (util::FileExists(path)) {
      auto text = util::FileGetContent(path);
      if (!text) throw lang::Panic(text.error());
      std::cout << *text << std::endl;
    }
  } catch (...) {
    std::cout << lang::CurrentPanic().Text() << std::endl;
    code = 1;
  }
  task::Shutdown();
  (void)store->Stop();
  return code;
}
