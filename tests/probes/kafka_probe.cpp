// kafka_probe: the Kafka queue backend's client settings, and one round of
// push, fetch and commit against librdkafka's mock cluster.
//
//   kafka_probe settings KIND [QUEUE GROUP NAME]
//       reads the `kafka_queue` section as YAML on stdin (the section's own
//       keys, or a document holding a `kafka_queue` key); KIND is admin,
//       topic, consumer (which needs QUEUE GROUP NAME) or producer. Prints
//       that client's librdkafka properties as a JSON object with sorted
//       keys, secrets as "******".
//   kafka_probe mock QUEUE COUNT GROUP
//       starts a mock cluster of three brokers, creates QUEUE there as a
//       one-partition topic and enables the module against it over an
//       in-memory key-value store; pushes COUNT messages, acquires GROUP's
//       consumer, fetches everything and commits. Prints
//       {"topic","group","depth","latest","first","last_next","committed",
//        "second_node_error"}, offsets as "segment,position,version"; the
//       last member is the error of an acquisition by another node id while
//       the lock is fresh.
// A failure prints the error text and exits 1; a usage error exits 2. Log
// lines go to stderr.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/numbers.h"
#include "framework/plugins/queue/kafka_queue/kafka.h"
#include "framework/plugins/queue/kafka_queue/testing/mock_cluster.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: kafka_probe settings KIND [QUEUE GROUP NAME] < section.yml\n"
    "       kafka_probe mock QUEUE COUNT GROUP\n";

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kafka_queue = framework::plugins::queue::kafka_queue;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace queue = framework::core::queue;
namespace util = framework::core::util;

namespace {

int usage(const std::string& why) {
  std::cerr << "kafka_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

int fail(const std::string& text) {
  std::cout << text << "\n";
  return 1;
}

void SetNode(const std::string& id) {
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->NodeConfig.ID = id;
  global::Env()->SetSystemConfig(cfg);
}

lang::Result<kafka_queue::Config> ReadSection(const std::string& text) {
  kafka_queue::Config cfg;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return cfg;
  auto tree = config::NewConfigWithYAML(text, "stdin");
  if (!tree) return lang::Fail(tree.error());
  if (tree->HasField("kafka_queue")) {
    auto found = env::ParseConfigSection(*tree, "kafka_queue", &cfg);
    if (!found) return lang::Fail(found.error());
    return cfg;
  }
  if (lang::error err = tree->Unpack(&cfg)) return lang::Fail(err);
  return cfg;
}

int Settings(const std::vector<std::string>& args) {
  if (args.empty()) return usage("settings needs KIND");
  const std::string& kind = args[0];
  bool consumer = kind == "consumer";
  if (consumer ? args.size() != 4 : args.size() != 1) return usage("wrong arguments for " + kind);
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto cfg = ReadSection(text);
  if (!cfg) return fail(cfg.error()->Error());
  std::string node = global::Env()->GetSystemConfig()->NodeConfig.ID;
  kafka_queue::Properties props;
  if (kind == "admin") {
    props = kafka_queue::AdminProperties(*cfg, node);
  } else if (kind == "topic") {
    props = kafka_queue::TopicProperties(*cfg);
  } else if (kind == "producer") {
    props = kafka_queue::ProducerProperties(*cfg, node);
  } else if (consumer) {
    auto c = queue::NewConsumerConfig(args[1], args[2], args[3]);
    props = kafka_queue::ConsumerProperties(*cfg, node, kafka_queue::getGroupForKafka(args[2], args[1]), *c);
  } else {
    return usage("unknown KIND " + kind);
  }
  std::cout << props.MaskedJSON() << "\n";
  return 0;
}

int Mock(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage("mock needs QUEUE COUNT GROUP");
  const std::string& id = args[0];
  auto count = util::ToInt64(args[1]);
  if (!count || *count < 0) return usage("COUNT must be a number of 0 or more");
  const std::string& group = args[2];

  SetNode("kafka_probe_node");
  kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  kafka_queue::testing::MockCluster cluster;
  cluster.CreateTopic(id, 1);
  auto module = std::make_shared<kafka_queue::KafkaQueue>();
  module->SetAdminWrapper(cluster.AdminWrapper());
  kafka_queue::Config cfg;
  cfg.Enabled = true;
  cfg.TLS = false;
  cfg.Brokers = {cluster.Bootstraps()};
  module->SetupWith(cfg);

  for (int64_t i = 0; i < *count; ++i) {
    if (lang::error err = module->Push(id, "message " + std::to_string(i))) return fail(err->Error());
  }
  auto q = std::make_shared<queue::QueueConfig>();
  q->ID = id;
  q->Name = id;
  q->Type = "kafka";
  queue::RegisterConfig(q);
  auto c = queue::NewConsumerConfig(id, group, "kafka_probe");
  // Everything pushed comes well within the wait; with nothing pushed the
  // fetch only has to time out.
  c->FetchMaxWaitMs = *count > 0 ? 30000 : 1000;
  auto acquired = module->AcquireConsumer(q, c);
  if (!acquired) return fail(acquired.error()->Error());
  queue::Context ctx;
  auto batch = (*acquired)->FetchMessages(ctx, static_cast<int>(*count));
  if (batch.Err) return fail(batch.Err->Error());
  if (ctx.MessageCount > 0) {
    auto committed = module->CommitOffset(q, c, ctx.NextOffset);
    if (!committed) return fail(committed.error()->Error());
  }
  auto committed = module->GetOffset(q, c);
  if (!committed) return fail(committed.error()->Error());

  SetNode("kafka_probe_other_node");
  std::string second;
  try {
    auto other = module->AcquireConsumer(q, c);
    second = other ? "" : other.error()->Error();
  } catch (const lang::Panic& p) {
    second = p.what();
  }
  SetNode("kafka_probe_node");

  lang::Map out;
  out["topic"] = lang::Value(id);
  out["group"] = lang::Value(kafka_queue::getGroupForKafka(group, id));
  out["depth"] = lang::Value(module->Depth(id));
  out["latest"] = lang::Value(module->LatestOffset(q).EncodeToString());
  out["first"] = lang::Value(ctx.InitOffset.EncodeToString());
  out["last_next"] = lang::Value(ctx.NextOffset.EncodeToString());
  out["committed"] = lang::Value(committed->EncodeToString());
  out["second_node_error"] = lang::Value(second);
  (void)module->ReleaseConsumer(q, c, *acquired);
  (void)module->Stop();
  std::string text;
  (void)lang::json::Write(text, lang::Value(std::move(out)));
  std::cout << text << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  std::string command = args[0];
  args.erase(args.begin());
  int code = 2;
  try {
    if (command == "settings") {
      code = Settings(args);
    } else if (command == "mock") {
      code = Mock(args);
    } else {
      code = usage("unknown command " + command);
    }
  } catch (const lang::Panic& p) {
    code = fail(p.what());
  }
  lang::log::Flush();
  return code;
}
