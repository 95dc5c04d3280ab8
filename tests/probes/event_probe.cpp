// event_probe: one event driven line by line from stdin.
//
//   meta CATEGORY NAME   sets the metadata's category and name   -> ok
//   time RFC3339         sets the timestamp                      -> ok
//   put KEY JSON         PutValue                                -> the previous value as JSON
//   get KEY              GetValue                                -> the value as JSON
//   delete KEY           Delete                                  -> ok
//   string               String                                  -> the text
//   json                 the event's JSON
//   save [QUEUE]         sets the queue name (empty without QUEUE), Save
//   savelog              SaveLog
// save and savelog print the name of the queue pushed to, a blank and the
// pushed JSON (queues live in memory). A failing line prints the error's
// text and the run goes on; the exit code is then 1. An unknown line is a
// usage error (exit 2). Logs go to stderr.
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/core/event/save.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/json.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// The lines the probe reads, shown on a line it cannot read and for --help.
constexpr const char* kLines =
    "lines: meta CATEGORY NAME | time RFC3339 | put KEY JSON | get KEY | delete KEY | string | json |"
    " save [QUEUE] | savelog\n";

namespace event = framework::core::event;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace util = framework::core::util;

namespace {

// Keeps the last push: the queue's identifier and the bytes.
class MemoryQueue final : public queue::QueueAPI {
 public:
  std::string Name() override { return "memory"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    last_ = {id, std::string(data)};
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  // "<queue name> <bytes>" of the last push.
  std::string Last() {
    std::lock_guard lock(mu_);
    queue::QueueConfigPtr cfg = queue::GetConfigByUUID(last_.first);
    return (cfg ? cfg->Name : last_.first) + " " + last_.second;
  }

 private:
  std::mutex mu_;
  std::pair<std::string, std::string> last_;
};

std::string Json(const lang::Value& v) { return util::MustToJSON(v); }

int Usage(const std::string& line) {
  std::cerr << "event_probe: cannot read line: " << line << "\n" << kLines;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(std::string("usage: event_probe < LINES\n") + kLines);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  auto backend = std::make_shared<MemoryQueue>();
  queue::RegisterDefaultHandler(backend);

  event::Event e;
  bool failed = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string op, key;
    in >> op;
    std::string rest;
    std::getline(in >> std::ws, rest);
    const size_t blank = rest.find(' ');
    key = rest.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : rest.substr(blank + 1);

    std::string out;
    lang::error err;
    try {
      if (op == "meta" && !key.empty() && !arg.empty()) {
        e.Metadata.Category = key;
        e.Metadata.Name = arg;
        out = "ok";
      } else if (op == "time" && !rest.empty()) {
        auto t = lang::ParseTime(lang::kRFC3339Nano, rest);
        if (t) e.Timestamp = *t, out = "ok";
        else err = t.error();
      } else if (op == "put" && !key.empty() && !arg.empty()) {
        auto v = lang::json::Parse(arg);
        if (!v) {
          err = v.error();
        } else {
          auto previous = e.PutValue(key, *v);
          if (previous) out = Json(*previous);
          else err = previous.error();
        }
      } else if (op == "get" && !key.empty() && arg.empty()) {
        auto v = e.GetValue(key);
        if (v) out = Json(*v);
        else err = v.error();
      } else if (op == "delete" && !key.empty() && arg.empty()) {
        err = e.Delete(key);
        out = "ok";
      } else if (op == "string" && rest.empty()) {
        out = e.String();
      } else if (op == "json" && rest.empty()) {
        out = util::MustToJSON(e);
      } else if (op == "save" && arg.empty()) {
        e.QueueName = key;
        err = event::Save(&e);
        out = backend->Last();
      } else if (op == "savelog" && rest.empty()) {
        err = event::SaveLog(&e);
        out = backend->Last();
      } else {
        return Usage(line);
      }
    } catch (...) {
      err = lang::NewError(lang::CurrentPanic().Text());
    }
    if (err) {
      failed = true;
      std::cout << err.Error() << std::endl;
    } else {
      std::cout << out << std::endl;
    }
  }
  lang::log::Flush();
  return failed ? 1 : 0;
}
