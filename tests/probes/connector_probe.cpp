// connector_probe: the connector framework's text-driven rules.
//
//   connector_probe dedup PATH...                           the paths the local folder connector scans, one a line
//   connector_probe due --last TEXT|none --interval TEXT --now RFC3339
//                                                           "due" or "not due" by the dispatcher's rule
//   connector_probe hierarchy PATH ROOT                     the categories JSON and the category of PATH below ROOT
//   connector_probe run --connector NAME --config JSON     one run of the connector over the settings; each
//                                                           document sent, one JSON line each
//
// A failure prints its text and exits 1; a usage error exits 2.
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/backend.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/s3/s3.h"
#include "stderr_sink.h"

#include "framework/core/lang/duration.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "modules/common/hierarchy.h"
#include "plugins/connectors/local_fs/local_fs.h"
#include "plugins/processors/dispatcher/dispatcher.h"

namespace {

namespace lang = framework::core::lang;
namespace local_fs = plugins::connectors::local_fs;
namespace dispatcher = plugins::processors::dispatcher;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;
namespace common = plugins::connectors::common;
namespace config = framework::core::config;

int Usage() {
  std::cerr << "usage: connector_probe dedup PATH... | due --last TEXT|none --interval TEXT --now RFC3339 | "
               "hierarchy PATH ROOT | run --connector NAME --config JSON\n";
  return 2;
}

int Due(const std::vector<std::string>& args) {
  std::string last, interval, now;
  bool haveLast = false, haveInterval = false, haveNow = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--last") {
      last = args[i + 1] == "none" ? "" : args[i + 1];
      haveLast = true;
    } else if (args[i] == "--interval") {
      interval = args[i + 1];
      haveInterval = true;
    } else if (args[i] == "--now") {
      now = args[i + 1];
      haveNow = true;
    } else {
      return Usage();
    }
  }
  if (args.size() % 2 != 0 || !haveLast || !haveInterval || !haveNow) return Usage();
  lang::Result<lang::Time> at = lang::ParseTime(lang::kRFC3339, now);
  if (!at) {
    std::cout << at.error().Error() << "\n";
    return 1;
  }
  std::cout << (dispatcher::CheckDue(last, interval, *at).Due ? "due" : "not due") << "\n";
  return 0;
}

int Hierarchy(const std::string& path, const std::string& root) {
  std::vector<std::string> categories = local_fs::buildParentCategoryArray(path, root);
  lang::List list;
  for (const std::string& c : categories) list.emplace_back(c);
  std::string json;
  if (lang::error err = lang::json::Write(json, lang::Value(std::move(list)))) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << json << "\n"
            << (categories.empty() ? local_fs::internal::DirName(path)
                                   : modules::common::GetFullPathForCategories(categories))
            << "\n";
  return 0;
}

// The output queue: each message on its own stdout line as it is pushed.
class PrintBackend final : public queue::SimpleQueueAPI {
 public:
  std::string Name() override { return "print"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string&, std::string_view data) override {
    std::lock_guard lock(mu_);
    std::cout << data << "\n" << std::flush;
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }
  int64_t Depth(const std::string&) override { return 0; }
  queue::PopResult Pop(const std::string&, lang::Duration) override { return {"", true}; }

 private:
  std::mutex mu_;
};

int Run(const std::vector<std::string>& args) {
  std::string name, settingsText;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--connector") name = args[i + 1];
    else if (args[i] == "--config") settingsText = args[i + 1];
    else return Usage();
  }
  if (args.size() % 2 != 0 || name.empty() || settingsText.empty()) return Usage();
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  auto finish = [](int code, const std::string& text) {
    lang::log::Flush();
    if (!text.empty()) std::cout << text << "\n";
    return code;
  };
  lang::Result<lang::Value> settings = lang::json::Parse(settingsText);
  if (!settings) return finish(1, settings.error().Error());
  framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  auto backend = std::make_shared<PrintBackend>();
  queue::Register("print", backend);
  queue::RegisterDefaultHandler(backend);
  local_fs::Register();
  plugins::connectors::s3::Register();
  pipeline::ProcessorConstructor make = pipeline::GlobalNamespace().FindProcessor(name);
  if (!make) return finish(1, "unknown connector [" + name + "]");
  try {
    lang::Result<config::Config> cfg = config::NewConfigFrom(*settings);
    if (!cfg) return finish(1, cfg.error().Error());
    lang::Result<pipeline::ProcessorPtr> processor = make(*cfg);
    if (!processor) return finish(1, processor.error().Error());
    auto connector = std::make_shared<core::Connector>();
    connector->ID = name;
    connector->Name = name;
    auto ds = std::make_shared<core::DataSource>();
    ds->ID = "probe";
    ds->Name = "probe";
    ds->Connector.Config = *settings;
    auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
    common::SetBasicInfo(ctx.get(), connector, ds);
    if (lang::error err = (*processor)->Process(ctx.get())) return finish(1, err.Error());
  } catch (const lang::Panic& p) {
    return finish(1, p.Text());
  }
  return finish(0, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dedup") {
    for (const std::string& p : local_fs::deduplicatePaths(args)) std::cout << p << "\n";
    return 0;
  }
  if (cmd == "due") return Due(args);
  if (cmd == "run") return Run(args);
  if (cmd == "hierarchy" && args.size() == 2) return Hierarchy(args[0], args[1]);
  return Usage();
}
