// dq_probe: the disk-queue module run as the program runs it, driven by one
// command.
//
//   dq_probe [-config FILE] COMMAND ARG...
//
// Starts like `ruvo` (the App's Init and Setup with the program's module
// registration, which takes the instance lock in the data directory) with
// every module but "badger", "disk_queue", "queue" and "simple_stats"
// switched off; FILE must not hold `modules` or `plugins` itself. The
// queue definitions of FILE are registered before the command runs, and
// saved to the data directory when the modules stop at the end. QUEUE is
// found by name, then by identifier, else created under that name; the
// first line printed is {"id":…,"name":…}. Commands:
//   push QUEUE COUNT SIZE [--producers P]
//       P producers (default 1) push COUNT messages each, at once: message k
//       of producer p is "p<p>-<k>:" padded with "." to SIZE bytes, SIZE
//       being a number or a range "1000-5000" (a size drawn per message).
//       Each acknowledgement prints "ack p<p>-<k> <seg>,<pos>".
//   push QUEUE --stdin
//       each stdin line is a JSON string holding one message; "ack <k>
//       <seg>,<pos>" for line k (from 0).
//   read QUEUE [--group G] [--name N]
//       reads with that consumer (group and name default to "probe") from
//       its committed offset to the end: "msg <seg>,<pos> <size> <first 64
//       bytes as a JSON string>" (size: the message's own bytes) per message, then commits and prints "end
//       <next offset>".
//   stats QUEUE
//       {"depth":…,"latest_offset":"seg,pos","storage_size":…}
// A failure prints its text and exits 1; a usage error exits 2. Everything
// else (greeting, log) goes to stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app/app.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/module/module.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/stats/stats.h"
#include "main/modules.h"
#include "tests/probes/probe_help.h"

// What the probe prints (before the reason) on a usage error, and for --help.
constexpr const char* kProbeUsage = "usage: dq_probe [-config FILE] push|read|stats QUEUE ...";

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace lang = framework::core::lang;
namespace module = framework::core::module;
namespace queue = framework::core::queue;
namespace stats = framework::core::stats;

namespace {

FILE* out = stdout;
std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

struct Usage {
  std::string text;
};

std::string Quote(std::string_view s) {
  auto q = lang::json::Encode(std::string(s));
  return q ? *q : "\"\"";
}

std::string Pos(const queue::Offset& o) { return std::to_string(o.Segment) + "," + std::to_string(o.Position); }

// The modules the probe leaves off, as configuration lines.
constexpr const char* kModulesOff = R"(
modules:
  - name: web
    enabled: false
  - name: api
    enabled: false
  - name: elasticsearch
    enabled: false
  - name: security
    enabled: false
  - name: metrics
    enabled: false
  - name: kafka_queue
    enabled: false
plugins:
  - name: task
    enabled: false
  - name: pipeline
    enabled: false
  - name: statsd
    enabled: false
  - name: security
    enabled: false
  - name: ruvo
    enabled: false
)";

// FILE (or nothing) with the modules switched off, in a directory of its own.
std::string DerivedConfig(const std::string& file, std::string* dir) {
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return "";
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  char tmpl[] = "/tmp/dq_probe-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  *dir = tmpl;
  const std::string path = *dir + "/ruvo.yml";
  std::ofstream o(path);
  o << text << "\n" << kModulesOff;
  return o ? path : "";
}

queue::QueueConfigPtr FindQueue(const std::string& name) {
  if (auto c = queue::GetConfigByKey(name)) return c;
  if (auto c = queue::GetConfigByUUID(name)) return c;
  return queue::GetOrInitConfig(name);
}

struct SizeRange {
  size_t lo = 0, hi = 0;
};

SizeRange ParseSize(const std::string& s) {
  const size_t dash = s.find('-');
  try {
    if (dash == std::string::npos) {
      const size_t n = std::stoul(s);
      return {n, n};
    }
    SizeRange r{std::stoul(s.substr(0, dash)), std::stoul(s.substr(dash + 1))};
    if (r.lo > r.hi) throw Usage{"SIZE range must go up"};
    return r;
  } catch (const std::logic_error&) {
    throw Usage{"SIZE must be a number or a range LO-HI"};
  }
}

long ParseCount(const std::string& s, const char* what) {
  try {
    size_t used = 0;
    const long n = std::stol(s, &used);
    if (used != s.size() || n < 0) throw std::invalid_argument(s);
    return n;
  } catch (const std::logic_error&) {
    throw Usage{std::string(what) + " must be a number"};
  }
}

// The error of producing one message; the acknowledgement is printed. Each
// message is counted under "queue" as the facade's Push counts it, so the
// stats snapshot the probe leaves shows what it queued.
lang::error ProduceOne(const queue::ProducerAPIPtr& producer, const queue::QueueConfigPtr& q, std::string data,
                       const std::string& label) {
  std::vector<queue::ProduceRequest> reqs{queue::ProduceRequest{q->ID, "", std::move(data)}};
  std::vector<queue::ProduceResponse> resps;
  lang::error err = producer->Produce(reqs, resps);
  stats::Increment("queue", {q->ID, err ? "push_error" : "push"});
  if (err) return err;
  Say("ack " + label + " " + Pos(resps.at(0).Offset));
  return nullptr;
}

lang::error Push(const queue::QueueConfigPtr& q, const std::vector<std::string>& args) {
  auto producer = queue::AcquireProducer(q);
  if (!producer) return producer.error();
  if (args.size() == 1 && args[0] == "--stdin") {
    std::string line;
    for (long k = 0; std::getline(std::cin, line); ++k) {
      std::string data;
      if (lang::error err = lang::json::Decode(line, data)) return err;
      if (lang::error err = ProduceOne(*producer, q, std::move(data), std::to_string(k))) return err;
    }
    return nullptr;
  }
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--producers")) {
    throw Usage{"push QUEUE COUNT SIZE [--producers P] | push QUEUE --stdin"};
  }
  const long count = ParseCount(args[0], "COUNT");
  const SizeRange size = ParseSize(args[1]);
  const long producers = args.size() == 4 ? ParseCount(args[3], "P") : 1;
  std::mutex errMu;
  lang::error failure;
  {
    std::vector<std::jthread> threads;
    for (long p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        std::mt19937_64 rnd(static_cast<uint64_t>(p) * 7919 + 1);
        std::uniform_int_distribution<size_t> pick(size.lo, size.hi);
        for (long k = 0; k < count; ++k) {
          const std::string label = "p" + std::to_string(p) + "-" + std::to_string(k);
          std::string data = label + ":";
          const size_t n = pick(rnd);
          if (data.size() < n) data.append(n - data.size(), '.');
          if (lang::error err = ProduceOne(*producer, q, std::move(data), label)) {
            std::lock_guard lock(errMu);
            if (!failure) failure = err;
            return;
          }
        }
      });
    }
  }
  return failure;
}

lang::error Read(const queue::QueueConfigPtr& q, const std::vector<std::string>& args) {
  std::string group = "probe", name = "probe";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) throw Usage{args[i] + " needs a value"};
    if (args[i] == "--group") {
      group = args[++i];
    } else if (args[i] == "--name") {
      name = args[++i];
    } else {
      throw Usage{"unknown argument " + args[i]};
    }
  }
  auto c = queue::GetOrInitConsumerConfig(q->ID, group, name);
  c->FetchMaxMessages = 1000;
  c->EOFMaxRetryTimes = 1;
  c->EOFRetryDelayInMs = 10;
  auto committed = queue::GetOffset(q, c);
  if (!committed) return committed.error();
  auto consumer = queue::AcquireConsumer(q, c, "dq_probe");
  if (!consumer) return consumer.error();
  queue::Context ctx;
  ctx.NextOffset = *committed;
  ctx.InitOffset = *committed;
  lang::error failure;
  for (;;) {
    auto r = (*consumer)->FetchMessages(ctx, 1000);
    for (const queue::Message& m : r.Messages) {
      Say("msg " + Pos(m.Offset) + " " + std::to_string(m.Data.size()) + " " +
          Quote(std::string_view(m.Data).substr(0, 64)));
    }
    if (r.Messages.empty()) {
      if (r.Err && r.Err.Error() != "EOF") failure = r.Err;
      break;
    }
  }
  if (!failure && !ctx.NextOffset.Equals(*committed)) {
    auto done = queue::CommitOffset(q, c, ctx.NextOffset);
    if (!done) failure = done.error();
  }
  (void)queue::ReleaseConsumer(q, c, *consumer);
  if (failure) return failure;
  Say("end " + Pos(ctx.NextOffset));
  return nullptr;
}

lang::error Stats(const queue::QueueConfigPtr& q) {
  const queue::Offset latest = queue::LatestOffset(q);
  Say("{\"depth\":" + std::to_string(queue::Depth(q)) + ",\"latest_offset\":" + Quote(Pos(latest)) +
      ",\"storage_size\":" + std::to_string(queue::GetStorageSize(q->ID)) + "}");
  return nullptr;
}

lang::error Run(const std::vector<std::string>& cmd) {
  if (cmd.size() < 2) throw Usage{"COMMAND QUEUE ... is required"};
  auto q = FindQueue(cmd[1]);
  Say("{\"id\":" + Quote(q->ID) + ",\"name\":" + Quote(q->Name) + "}");
  const std::vector<std::string> rest(cmd.begin() + 2, cmd.end());
  if (cmd[0] == "push") return Push(q, rest);
  if (cmd[0] == "read") return Read(q, rest);
  if (cmd[0] == "stats" && rest.empty()) return Stats(q);
  throw Usage{"unknown command " + cmd[0]};
}

int UsageExit(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProbeUsage, text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // Program output goes to stderr; stdout carries the probe's lines only.
  out = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setenv("SILENT_GREETINGS", "", 1);

  std::string configFile;
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (cmd.empty() && (a == "-config" || a == "--config")) {
      if (i + 1 >= argc) return UsageExit("-config needs a value");
      configFile = argv[++i];
    } else {
      cmd.push_back(a);
    }
  }
  if (cmd.empty()) return UsageExit("COMMAND is required");
  std::string derivedDir;
  const std::string derived = DerivedConfig(configFile, &derivedDir);
  if (derived.empty()) return UsageExit("cannot read " + configFile);

  auto application = framework::app::NewApp("ruvo", "search and chat over your own documents", "0.11.0", "2258",
                                             {"5c22709a1b2c3d4e5f60718293a4b5c6d7e8f901", "2024-06-01T10:20:30Z", "", ""});
  application->SetArgs({"dq_probe", "-config", derived});
  application->Init();
  global::RegisterShutdownCallback([derivedDir] {
    std::error_code ec;
    std::filesystem::remove_all(derivedDir, ec);
  });

  int code = 0;
  try {
    application->Setup(
        [] {
          ruvo::RegisterModules();
          module::Start();
        },
        nullptr, nullptr);
    if (lang::error err = Run(cmd)) {
      Say(err.Error());
      code = 1;
    }
  } catch (const Usage& u) {
    code = UsageExit(u.text);
  } catch (...) {
    Say(lang::CurrentPanic().Text());
    code = 1;
  }
  lang::RunGuarded(
      [] { module::Stop(); },
      [](const lang::Panic& p) { std::fprintf(stderr, "stop: %s\n", p.Text().c_str()); });
  std::fflush(out);
  if (code == 1) application->Shutdown(std::make_exception_ptr(lang::Panic(errors::New("command failed"))));
  if (code != 0) {
    for (const auto& f : global::GetShutdownCallback()) f();
    std::_Exit(code);
  }
  application->Shutdown();
}
