// diskqueue_probe: one disk queue, opened in a data directory, driven by one
// command.
//
//   diskqueue_probe --data DIR [--set KEY=VALUE]... [--check-capacity] COMMAND ARG...
//
// DIR is the data directory itself (the queue lives in DIR/queue/<id>, the
// key-value store in DIR/badger); --set takes `disk_queue` keys
// ("max_bytes_per_file=100", "compress.message.enabled=true");
// --check-capacity runs the capacity check first and prints "capacity: TEXT"
// when it fails. QUEUE is the queue's identifier and name. Commands:
//   put QUEUE PAYLOAD...          SEGMENT,POSITION or "error TEXT" per payload
//   put-loop QUEUE COUNT SIZE [--hold]
//                                 payload i is i zero-padded to SIZE bytes;
//                                 "ack i SEGMENT,POSITION" per put; --hold
//                                 then sleeps until killed
//   pop QUEUE COUNT [--timeout D] a JSON array of the payloads read
//   depth QUEUE                   the depth
//   register-consumer QUEUE GROUP NAME [--fetch-max-messages N]
//       [--fetch-max-bytes N] [--eof-retry-delay-in-ms N] [--eof-max-retry-times N]
//   fetch QUEUE GROUP NAME [--from S,P] [--count N] [--commit]
//                                 the batch as JSON, offsets as "S,P"
//   commit QUEUE GROUP NAME S,P[,V]   true or the error
//   compress QUEUE SEGMENT        archives finished segments (compressFiles)
//   cleanup QUEUE SEGMENT         deletes passed segments (deleteUnusedFiles)
//   prepare QUEUE SEGMENT         restores ahead (prepareFilesToRead), prints
//                                 the number it returns
//   last-compress QUEUE           the last archived segment, -1 when none
// The last four work on the queue's directory without opening the queue;
// consumer offsets come from the committed ones.
// A failure prints the error text and exits 1; a usage error exits 2. Logs
// go to stderr.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/task/task.h"
#include "framework/core/util/numbers.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/consumer.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/offset_store.h"
#include "framework/modules/queue/disk_queue/paths.h"
#include "framework/plugins/badger/badger.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: diskqueue_probe --data DIR [--set KEY=VALUE]... [--check-capacity] COMMAND ARG...\n";

namespace badger = framework::plugins::badger;
namespace config = framework::core::config;
namespace dq = framework::modules::queue::disk_queue;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace util = framework::core::util;

namespace {

// Returns the exit code for main to pass on. Both main's own argument checks and the Usage
// exceptions thrown by the commands end here.
int usage(const std::string& why) {
  std::cerr << "diskqueue_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

// Gives s as a JSON string literal with its quotes. It serves the printed JSON and also the YAML
// built from --set, where a double-quoted scalar accepts the same form.
std::string Quote(const std::string& s) {
  std::string out;
  (void)lang::json::Write(out, lang::Value(s));
  return out;
}

// Writes an offset in the S,P form of the command line: segment 3, position 120 becomes "3,120",
// which can be given back to --from or commit.
std::string Pos(const queue::Offset& o) { return std::to_string(o.Segment) + "," + std::to_string(o.Position); }

// Splits "--name value" options off args; the rest stay in order.
struct Options {
  // Includes QUEUE as the first element, because the commands pass their complete args; the size
  // checks count it.
  std::vector<std::string> positional;
  // Keyed by the option name with its dashes. When an option is repeated, the last value wins.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};
// Sorts args by the two sets the command allows. With --count valued, {"q", "--count", "5", "g"}
// gives the positionals q and g and the value 5 for --count. Any other token that starts with "--"
// is an error, so a mistyped option is not taken for a positional argument.
lang::Result<Options> SplitOptions(const std::vector<std::string>& args, const std::set<std::string>& valued,
                                   const std::set<std::string>& flags) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (valued.contains(a)) {
      if (i + 1 >= args.size()) return lang::Fail(lang::NewError(a + " needs a value"));
      // Takes the next token whatever it looks like, even one that starts with "--", and moves i
      // past it so that it is not read again as an argument.
      o.values[a] = args[++i];
    } else if (flags.contains(a)) {
      o.flags.insert(a);
    } else if (a.starts_with("--")) {
      return lang::Fail(lang::NewError("unknown option " + a));
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

lang::Result<int64_t> Int(const std::string& text) {
  auto n = util::ToInt64(text);
  if (!n) return lang::Fail(lang::NewError("not a number: " + text));
  return *n;
}

// The queue's identifier doubles as its name. The type "disk" matches the name under which
// RunUpkeep registers CommittedOffsets, which ties the queue to that backend.
queue::QueueConfigPtr QueueConfigOf(const std::string& id) {
  auto q = std::make_shared<queue::QueueConfig>();
  q->ID = id;
  q->Name = id;
  q->Type = "disk";
  return q;
}

// Thrown by a command for wrong arguments and caught in main, which stops the key-value store
// before it prints the usage text. Returning a code from deep inside a command would not tell main
// to do that.
struct Usage {
  std::string why;
};

// The disk backend as far as the segment upkeep asks it: the committed
// offsets of the queue's consumers. Everything else is refused.
class CommittedOffsets : public queue::AdvancedQueueAPI {
 public:
  std::string Name() override { return "disk"; }
  lang::error Init(const std::string&) override { return Refused(); }
  lang::error Push(const std::string&, std::string_view) override { return Refused(); }
  // This and GetStorageSize have no way to return an error, so they answer with nothing and zero
  // instead of a refusal.
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return Refused(); }
  lang::error Close() override { return nullptr; }
  lang::Result<queue::ConsumerAPIPtr> AcquireConsumer(const queue::QueueConfigPtr&,
                                                      const queue::ConsumerConfigPtr&) override {
    return lang::Fail(Refused());
  }
  lang::error ReleaseConsumer(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                              const queue::ConsumerAPIPtr&) override {
    return Refused();
  }
  lang::Result<queue::ProducerAPIPtr> AcquireProducer(const queue::QueueConfigPtr&) override {
    return lang::Fail(Refused());
  }
  lang::error ReleaseProducer(const queue::QueueConfigPtr&, const queue::ProducerAPIPtr&) override {
    return Refused();
  }
  // The one question that gets a real answer: the offset is read through loadOffset, without an
  // open queue or a live consumer.
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) override {
    return dq::loadOffset(q, c);
  }
  lang::Result<bool> CommitOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                                  const queue::Offset&) override {
    return lang::Fail(Refused());
  }
  lang::error DeleteOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&) override {
    return Refused();
  }
  queue::Offset LatestOffset(const queue::QueueConfigPtr&) override { return {}; }

 private:
  // A real error, since a null one would tell the caller that the operation had succeeded.
  static lang::error Refused() { return lang::NewError("not offered by the probe"); }
};

// Separates the commands that must not open the queue from those in Run. A new upkeep command has
// to be named here as well as handled in RunUpkeep, or main sends it to Run, which opens the queue
// first.
bool IsUpkeepCommand(const std::string& cmd) {
  return cmd == "compress" || cmd == "cleanup" || cmd == "prepare" || cmd == "last-compress";
}

// The segment upkeep, run directly against the queue's directory.
int RunUpkeep(const std::string& cmd, const std::vector<std::string>& args, const dq::DiskQueueConfigPtr& cfg) {
  // Arguments after the command name: last-compress takes QUEUE alone, the other three also take
  // SEGMENT.
  const size_t want = cmd == "last-compress" ? 1 : 2;
  if (args.size() != want) throw Usage{cmd + (want == 1 ? " QUEUE" : " QUEUE SEGMENT")};
  const std::string id = args[0];
  // Checked before the id is registered or used to find files, so a malformed id stops here with
  // its error text and exit code 1.
  if (lang::error err = dq::ValidateQueueID(id)) {
    std::cout << err.Error() << std::endl;
    return 1;
  }
  // The backend and the queue's config are registered before the upkeep methods run, because these
  // ask for the consumers' committed offsets through the queue registry.
  queue::Register("disk", std::make_shared<CommittedOffsets>());
  queue::RegisterConfig(QueueConfigOf(id));
  if (cmd == "last-compress") {
    std::cout << dq::GetLastCompressFileNum(id) << std::endl;
    return 0;
  }
  auto segment = Int(args[1]);
  if (!segment) throw Usage{"SEGMENT is a number"};
  // Built from the same config as an opened queue would be, so --set values apply to the upkeep
  // too. compress and cleanup print nothing on success; prepare prints the number it gets back.
  dq::DiskQueue module(cfg);
  if (cmd == "compress") {
    module.compressFiles(id, *segment);
  } else if (cmd == "cleanup") {
    module.deleteUnusedFiles(id, *segment);
  } else {
    std::cout << module.prepareFilesToRead(id, *segment) << std::endl;
  }
  return 0;
}

// Opens the queue, runs one command on it and closes it. Wrong arguments leave by a Usage
// exception; failures of the operation itself are printed and noted in the exit code, so that
// control still reaches Close() at the end.
int Run(const std::string& cmd, const std::vector<std::string>& args, const dq::DiskQueueConfigPtr& cfg) {
  if (args.empty()) throw Usage{"QUEUE is required"};
  const std::string id = args[0];
  const std::string path = dq::GetDataPath(id);
  if (lang::error err = dq::ValidateQueueID(id)) {
    std::cout << err.Error() << std::endl;
    return 1;
  }
  // Makes the queue's directory on first use, before the queue is opened in it; a directory that
  // is already there is no error. The id has passed validation by now, so a refused id creates
  // nothing.
  std::filesystem::create_directories(path);
  auto opened = dq::NewDiskQueueByConfig(id, path, cfg);
  if (!opened) {
    std::cout << opened.error().Error() << std::endl;
    return 1;
  }
  std::shared_ptr<dq::DiskBasedQueue> q = *opened;
  int code = 0;

  if (cmd == "put") {
    // Starts at 1 because args[0] is QUEUE. The payloads do not go through SplitOptions, so one
    // that starts with "--" is stored as it stands. A failed put prints its error and the loop
    // goes on, giving one output line per payload.
    for (size_t i = 1; i < args.size(); ++i) {
      dq::WriteResponse w = q->Put(args[i]);
      if (!w) {
        std::cout << "error " << w.error().Error() << std::endl;
        code = 1;
      } else {
        std::cout << w->Segment << "," << w->Position << std::endl;
      }
    }
  } else if (cmd == "put-loop") {
    auto o = SplitOptions(args, {}, {"--hold"});
    if (!o || o->positional.size() != 3) throw Usage{"put-loop QUEUE COUNT SIZE [--hold]"};
    auto count = Int(o->positional[1]);
    auto size = Int(o->positional[2]);
    // A negative SIZE is refused, while a COUNT of zero or less is accepted and simply writes
    // nothing.
    if (!count || !size || *size < 0) throw Usage{"COUNT and SIZE are numbers"};
    for (int64_t i = 0; i < *count; ++i) {
      std::string payload = std::to_string(i);
      // With SIZE 4, payload 7 becomes "0007" and payload 12345 stays "12345", since longer
      // numbers are not cut. The comparison also protects the subtraction, which is unsigned and
      // would wrap to a huge count.
      if (static_cast<int64_t>(payload.size()) < *size) payload.insert(0, *size - payload.size(), '0');
      dq::WriteResponse w = q->Put(payload);
      if (!w) {
        std::cout << "error " << w.error().Error() << std::endl;
        code = 1;
        // Stops at the first failure, so the acks printed form an unbroken run from 0.
        break;
      }
      // Printed after Put has returned, and flushed by std::endl, so a reader sees the ack even if
      // the process is killed right afterwards.
      std::cout << "ack " << i << " " << w->Segment << "," << w->Position << std::endl;
    }
    if (o->flags.contains("--hold")) {
      // pause() returns after a handled signal, hence the loop. The process stays here with the
      // queue open, and the Close() below is not reached.
      for (;;) ::pause();
    }
  } else if (cmd == "pop") {
    auto o = SplitOptions(args, {"--timeout"}, {});
    if (!o || o->positional.size() != 2) throw Usage{"pop QUEUE COUNT [--timeout D]"};
    auto count = Int(o->positional[1]);
    if (!count) throw Usage{"COUNT is a number"};
    // The wait for one payload, not for the whole command; the time starts anew with each receive.
    lang::Duration timeout = lang::Duration::Seconds(2);
    if (o->values.contains("--timeout")) {
      auto d = lang::Duration::Parse(o->values["--timeout"]);
      if (!d) throw Usage{"bad --timeout"};
      timeout = *d;
    }
    std::string out = "[";
    for (int64_t i = 0; i < *count; ++i) {
      std::string m;
      // A timeout or a closed channel ends the loop without an error. With COUNT 5 and three
      // payloads available, the output is an array of three and the exit code is 0.
      if (q->ReadChan().ReceiveFor(timeout, m) != lang::RecvStatus::kOk) break;
      // Longer than the opening bracket means a payload is already there, so a comma is due.
      if (out.size() > 1) out += ",";
      out += Quote(m);
    }
    std::cout << out << "]" << std::endl;
  } else if (cmd == "depth") {
    std::cout << q->Depth() << std::endl;
  } else if (cmd == "register-consumer") {
    auto o = SplitOptions(args,
                          {"--fetch-max-messages", "--fetch-max-bytes", "--eof-retry-delay-in-ms",
                           "--eof-max-retry-times"},
                          {});
    if (!o || o->positional.size() != 3) throw Usage{"register-consumer QUEUE GROUP NAME [options]"};
    auto c = queue::NewConsumerConfig(id, o->positional[1], o->positional[2]);
    c->Source = "probe";
    // Pairs each option with the config field it sets. The pointers lead into *c, so the loop
    // below changes the config that is then registered.
    const std::pair<const char*, int64_t*> fields[] = {
        {"--fetch-max-messages", &c->FetchMaxMessages},
        {"--fetch-max-bytes", &c->FetchMaxBytes},
        {"--eof-retry-delay-in-ms", &c->EOFRetryDelayInMs},
        {"--eof-max-retry-times", &c->EOFMaxRetryTimes},
    };
    for (const auto& [name, field] : fields) {
      // An option that was not given leaves the value NewConsumerConfig chose.
      if (!o->values.contains(name)) continue;
      auto n = Int(o->values[name]);
      if (!n) throw Usage{std::string(name) + " takes a number"};
      *field = *n;
    }
    auto registered = queue::RegisterConsumer(id, c);
    if (!registered) {
      std::cout << registered.error().Error() << std::endl;
      code = 1;
    } else {
      std::cout << "true" << std::endl;
    }
  } else if (cmd == "fetch" || cmd == "commit") {
    auto o = SplitOptions(args, {"--from", "--count"}, {"--commit"});
    // Counts QUEUE, GROUP and NAME, plus the offset for commit.
    const size_t want = cmd == "commit" ? 4 : 3;
    if (!o || o->positional.size() != want) throw Usage{cmd + ": wrong arguments"};
    auto qc = QueueConfigOf(id);
    // Fetch and commit work on a consumer that is already registered; they do not create one. An
    // unknown one is reported through code, so the queue is still closed.
    auto c = queue::GetConsumerConfig(id, o->positional[1], o->positional[2]);
    if (!c) {
      std::cout << "consumer not found" << std::endl;
      code = 1;
    } else if (cmd == "commit") {
      auto committed = dq::saveOffset(qc, c, queue::DecodeFromString(o->positional[3]));
      std::cout << (committed ? std::string("true") : committed.error().Error()) << std::endl;
      code = committed ? 0 : 1;
    } else {
      // An explicit --from overrides the committed offset for this fetch. Without it, reading
      // resumes where the consumer last committed.
      queue::Offset from = o->values.contains("--from") ? queue::DecodeFromString(o->values["--from"])
                                                        : dq::loadOffset(qc, c);
      int count = 0;
      if (o->values.contains("--count")) {
        auto n = Int(o->values["--count"]);
        if (!n) throw Usage{"--count takes a number"};
        count = static_cast<int>(*n);
      }
      dq::AcquireConsumerResult acquired = q->AcquireConsumer(qc, c, from);
      queue::Context ctx;
      queue::ConsumerAPI::FetchResult r;
      // A failed acquire is put into the fetch result, so the output keeps the same JSON shape: an
      // empty messages list with the error text beside it.
      if (acquired.Err) {
        r.Err = acquired.Err;
      } else {
        r = acquired.Consumer->FetchMessages(ctx, count);
      }
      // Put together by hand: texts and offsets go through Quote, while sizes, counts and the
      // timeout flag are written bare. An absent error becomes null without quotes.
      std::string out = "{\"messages\":[";
      for (size_t i = 0; i < r.Messages.size(); ++i) {
        const queue::Message& m = r.Messages[i];
        if (i > 0) out += ",";
        out += "{\"offset\":" + Quote(Pos(m.Offset)) + ",\"next_offset\":" + Quote(Pos(m.NextOffset)) +
               ",\"size\":" + std::to_string(m.Size) + ",\"data\":" + Quote(m.Data) + "}";
      }
      out += "],\"init_offset\":" + Quote(Pos(ctx.InitOffset)) + ",\"next_offset\":" + Quote(Pos(ctx.NextOffset)) +
             ",\"message_count\":" + std::to_string(ctx.MessageCount) +
             ",\"timeout\":" + (r.TimedOut ? "true" : "false") +
             ",\"error\":" + (r.Err ? Quote(r.Err.Error()) : "null") + "}";
      std::cout << out << std::endl;
      // Saves the offset after the last fetched message, once the batch has been printed. A fetch
      // that returned no messages leaves the committed offset as it was.
      if (o->flags.contains("--commit") && ctx.MessageCount > 0) {
        auto committed = dq::saveOffset(qc, c, ctx.NextOffset);
        if (!committed) {
          std::cout << committed.error().Error() << std::endl;
          code = 1;
        }
      }
      (void)acquired.Consumer->Close();
      if (r.Err) code = 1;
    }
  } else {
    throw Usage{"unknown command " + cmd};
  }
  // Reports a close error just when the command had none, so the first failure is the one the
  // caller sees.
  if (lang::error err = q->Close(); err && code == 0) {
    std::cout << err.Error() << std::endl;
    code = 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // Set before other work begins, so that log lines go to stderr and do not mix with the results
  // on stdout.
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string data;
  std::vector<std::string> sets;
  bool checkCapacity = false;
  int i = 1;
  // Reads the probe's own options up to the first token that is not one of them, which is the
  // command. Options after it, such as --count in "--data d fetch q g n --count 5", are left to
  // the command.
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--data" || a == "--set") {
      // The assignment below overwrites data when --data is repeated, but adds a new entry to sets
      // for each --set.
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--data" ? data : sets.emplace_back()) = argv[++i];
    } else if (a == "--check-capacity") {
      checkCapacity = true;
    } else {
      break;
    }
  }
  if (data.empty()) return usage("--data is required");
  if (i >= argc) return usage("no command");
  const std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  auto cfg = std::make_shared<dq::DiskQueueConfig>();
  std::string yaml;
  for (const std::string& s : sets) {
    // Splits at the first "=", so "a=b=c" sets a to "b=c". "a=" gives an empty value, while "=b"
    // has no key and is refused.
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return usage("--set takes KEY=VALUE");
    // "max_bytes_per_file=100" becomes the line max_bytes_per_file: "100". Quoting the value keeps
    // characters such as ":" or "#" from being read as YAML syntax.
    yaml += s.substr(0, eq) + ": " + Quote(s.substr(eq + 1)) + "\n";
  }
  if (!yaml.empty()) {
    auto tree = config::NewConfigWithYAML(yaml, "--set");
    if (!tree) {
      std::cout << tree.error().Error() << std::endl;
      return 1;
    }
    if (lang::error err = tree->Unpack(cfg.get())) {
      std::cout << err.Error() << std::endl;
      return 1;
    }
  }
  // Has to come before the commands, which get the queue's directory from GetDataPath().
  dq::SetDataDir(data);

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
    if (checkCapacity) {
      // The failure is printed for the caller to see, but the command still runs and the exit code
      // does not change.
      if (lang::error err = dq::checkCapacity(*cfg)) std::cout << "capacity: " << err.Error() << std::endl;
    }
    code = IsUpkeepCommand(cmd) ? RunUpkeep(cmd, args, cfg) : Run(cmd, args, cfg);
  } catch (const Usage& u) {
    (void)store->Stop();
    // This handler must stand before the catch-all, or a usage error would be printed as a panic
    // and exit 1 instead of 2.
    return usage(u.why);
  } catch (...) {
    // Prints the text of whatever was thrown and then goes on to the shutdown below, so a panic
    // also stops the tasks and the store.
    std::cout << lang::CurrentPanic().Text() << std::endl;
    code = 1;
  }
  // Tasks end before the store stops, so that none is still running when the store goes away.
  framework::core::task::Shutdown();
  (void)store->Stop();
  return code;
}
