// pipeline_probe: pipeline definitions and chain runs.
//
//   pipeline_probe run FILE [--sync]     runs the chain of a definition (YAML)
//   pipeline_probe equals A.yml B.yml    prints true or false (Equals)
//   pipeline_probe condition 'CONDITION-JSON' [--debug]   see pipeline_probe_condition.h
//
// `run` registers the test processors below, acquires a context, calls
// Started, builds the chain and runs it, then prints
// {"state","flow","error","errors","exit","data","elapsed_ms"}: the run
// state, the flow log, the returned error text or null, the recorded error
// texts, the exit error text or null, the parameter data and the time the
// chain took. A definition or chain that cannot be built prints the error's
// text and exits 1. With --sync the definition runs through RunPipelineSync
// instead (on a context that is not started first), and "error" is its
// error text. Logs go to stderr.
//
// Processors: "dag" and "replay" beside the test processors set {key, value}; fail
// {message} returns that error; panic {message} panics with that text; sleep
// {ms, key} sets `key` to true after sleeping when given; cancel calls
// CancelTask; finish calls Finished.
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/dag.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/pipeline/transient.h"
#include "framework/plugins/replay/replay.h"
#include "tests/probes/pipeline_probe_condition.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: pipeline_probe run FILE [--sync] | equals A.yml B.yml | condition 'CONDITION-JSON' [--debug]\n";

namespace config = framework::core::config;
namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

namespace probe {

struct SetConfig {
  std::string Key;
  lang::Value Value;
};
DESCRIBE_RECORD(SetConfig, NO_BASES, (Key, R"(config:"key")"), (Value, R"(config:"value")"));

struct MessageConfig {
  std::string Message;
};
DESCRIBE_RECORD(MessageConfig, NO_BASES, (Message, R"(config:"message")"));

struct SleepConfig {
  int64_t Ms = 0;
  std::string Key;
};
DESCRIBE_RECORD(SleepConfig, NO_BASES, (Ms, R"(config:"ms")"), (Key, R"(config:"key")"));

}  // namespace probe

namespace {

// A processor named `name` that runs `fn` with its settings.
template <class Settings, class Fn>
class TestProcessor final : public pipeline::Processor {
 public:
  TestProcessor(std::string name, Settings s, Fn fn) : name_(std::move(name)), s_(std::move(s)), fn_(fn) {}
  std::string Name() const override { return name_; }
  lang::error Process(pipeline::Context* ctx) override { return fn_(s_, ctx); }

 private:
  std::string name_;
  Settings s_;
  Fn fn_;
};

template <class Settings, class Fn>
void RegisterTest(const std::string& name, Fn fn) {
  pipeline::RegisterProcessorPlugin(name, [name, fn](const config::Config& cfg) -> lang::Result<pipeline::ProcessorPtr> {
    Settings s;
    if (cfg) {
      if (lang::error err = cfg.Unpack(&s)) return lang::Fail(err);
    }
    return std::make_shared<TestProcessor<Settings, Fn>>(name, std::move(s), fn);
  });
}

void RegisterTestProcessors() {
  pipeline::RegisterDAGProcessor();
  framework::plugins::replay::RegisterReplayProcessor();
  RegisterTest<probe::SetConfig>("set", [](const probe::SetConfig& s, pipeline::Context* ctx) -> lang::error {
    ctx->Set(s.Key, s.Value);
    return nullptr;
  });
  RegisterTest<probe::MessageConfig>("fail", [](const probe::MessageConfig& s, pipeline::Context*) -> lang::error {
    return lang::NewError(s.Message);
  });
  RegisterTest<probe::MessageConfig>("panic", [](const probe::MessageConfig& s, pipeline::Context*) -> lang::error {
    throw lang::Panic(s.Message);
  });
  RegisterTest<probe::SleepConfig>("sleep", [](const probe::SleepConfig& s, pipeline::Context* ctx) -> lang::error {
    lang::Sleep(lang::Duration::Milliseconds(s.Ms));
    if (!s.Key.empty()) ctx->Set(s.Key, lang::Value(true));
    return nullptr;
  });
  RegisterTest<probe::MessageConfig>("cancel", [](const probe::MessageConfig&, pipeline::Context* ctx) -> lang::error {
    ctx->CancelTask();
    return nullptr;
  });
  RegisterTest<probe::MessageConfig>("finish", [](const probe::MessageConfig&, pipeline::Context* ctx) -> lang::error {
    ctx->Finished();
    return nullptr;
  });
}

lang::Result<pipeline::PipelineConfigV2> ReadDefinition(const std::string& path) {
  std::ifstream in(path);
  if (!in) return lang::Fail(lang::NewError("cannot read " + path));
  std::stringstream text;
  text << in.rdbuf();
  auto tree = config::NewConfigWithYAML(text.str(), path);
  if (!tree) return lang::Fail(tree.error());
  pipeline::PipelineConfigV2 cfg;
  if (lang::error err = tree->Unpack(&cfg)) return lang::Fail(err);
  return cfg;
}

lang::Value TextOrNull(const lang::error& err) { return err ? lang::Value(err.Error()) : lang::Value(); }

int PrintFailure(const lang::error& err) {
  std::cout << err.Error() << "\n";
  return 1;
}

int Run(const std::string& path, bool sync) {
  RegisterTestProcessors();
  auto cfg = ReadDefinition(path);
  if (!cfg) return PrintFailure(cfg.error());
  std::shared_ptr<pipeline::Context> ctx = pipeline::AcquireContext(*cfg);
  lang::error err;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  if (sync) {
    err = pipeline::RunPipelineSync(ctx.get(), *cfg);
    elapsed = std::chrono::steady_clock::now() - start;
  } else {
    auto trees = cfg->GetProcessorsConfig();
    if (!trees) return PrintFailure(trees.error());
    ctx->Started();
    auto chain = pipeline::NewPipeline(*trees);
    if (!chain) return PrintFailure(chain.error());
    start = std::chrono::steady_clock::now();
    err = chain->Process(ctx.get());
    // Before the chain goes: its threads are joined when it is destroyed.
    elapsed = std::chrono::steady_clock::now() - start;
  }

  lang::Map out;
  out["state"] = lang::Value(ctx->GetRunningState());
  lang::List flow;
  for (const auto& name : ctx->GetFlowProcess()) flow.emplace_back(name);
  out["flow"] = lang::Value(std::move(flow));
  out["error"] = TextOrNull(err);
  lang::List errs;
  for (const auto& e : ctx->Errors()) errs.push_back(TextOrNull(e));
  out["errors"] = lang::Value(std::move(errs));
  out["exit"] = TextOrNull(ctx->ExitError());
  out["data"] = lang::Value(ctx->CloneData());
  out["elapsed_ms"] = lang::Value(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  std::string text;
  if (lang::error werr = lang::json::Write(text, lang::Value(std::move(out)))) return PrintFailure(werr);
  std::cout << text << "\n";
  return 0;
}

int Equals(const std::string& a, const std::string& b) {
  auto left = ReadDefinition(a);
  if (!left) return PrintFailure(left.error());
  auto right = ReadDefinition(b);
  if (!right) return PrintFailure(right.error());
  bool equal = false;
  std::string failure;
  if (!lang::RunGuarded([&] { equal = left->Equals(*right); }, [&](const lang::Panic& p) { failure = p.Text(); })) {
    std::cout << failure << "\n";
    return 1;
  }
  std::cout << (equal ? "true" : "false") << "\n";
  return 0;
}

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "run" && argc == 3) return Run(argv[2], false);
  if (mode == "run" && argc == 4 && std::string(argv[3]) == "--sync") return Run(argv[2], true);
  if (mode == "equals" && argc == 4) return Equals(argv[2], argv[3]);
  if (mode == "condition") return RunConditionMode(argc - 2, argv + 2);
  return Usage();
}
