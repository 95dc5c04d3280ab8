/*
 * Checks how the kafka_queue section turns into librdkafka properties. Most tests parse a small
 * YAML text with Read or start from a default Config, pass it to one of the property builders and
 * compare single keys through Value. No client is made and no broker is needed. The TLS warning is
 * the one piece of shared state: its flag lasts for the whole process, so the test that counts
 * warnings resets it and swaps the log sink for its own.
 */
#include "framework/plugins/queue/kafka_queue/config.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/lang/log.h"

namespace framework::plugins::queue::kafka_queue {
namespace {

namespace env = framework::core::env;
namespace log = framework::core::lang::log;

// Counts the warnings of the TLS rule.
class TLSWarnings final : public log::Sink {
 public:
  // The text must equal the one BaseProperties logs, character for character; if either changes
  // alone, the count stays 0.
  void Write(const log::Record& r) override {
    if (r.level == log::Level::Warn && r.message == "kafka_queue: tls is ignored without username, connecting in plaintext") {
      count++;
    }
  }
  // Atomic, so that Write may count on another thread than the one that reads the total.
  std::atomic<int> count{0};
};

// Parses the section over a default Config, so keys the YAML leaves out keep their defaults. The
// checks are EXPECT because the fatal ASSERT macros need a function returning void; a failed parse
// therefore returns the defaults and the test goes on.
Config Read(const std::string& yaml) {
  Config cfg;
  auto tree = framework::core::config::NewConfigWithYAML(yaml, "test.yml");
  EXPECT_TRUE(tree.has_value());
  if (!tree) return cfg;
  auto found = env::ParseConfigSection(*tree, "kafka_queue", &cfg);
  EXPECT_TRUE(found.has_value() && *found) << yaml;
  return cfg;
}

// Returns a marker for an absent key, which keeps "not set, librdkafka's default applies" apart
// from a key set to an empty value.
std::string Value(const Properties& p, const std::string& key) {
  auto it = p.values.find(key);
  return it == p.values.end() ? "<unset>" : it->second;
}

TEST(KafkaSettingsTest, SecurityFollowsUsernameTLSAndMechanism) {
  // Where the YAML leaves out tls it defaults to true, hence SASL_SSL in the second and third
  // case. The last case sets a password, TLS and a mechanism but no username, and BaseProperties
  // returns before it sets any security key.
  struct Case {
    std::string name, yaml, protocol, mechanism;
  } cases[] = {
      {"scram 512 in plaintext", "kafka_queue: {username: u, password: p, tls: false, mechanism: SCRAM-SHA-512}",
       "SASL_PLAINTEXT", "SCRAM-SHA-512"},
      {"scram 256 over tls", "kafka_queue: {username: u, password: p, mechanism: SCRAM-SHA-256}", "SASL_SSL",
       "SCRAM-SHA-256"},
      {"lower case is plain", "kafka_queue: {username: u, password: p, mechanism: scram-sha-256}", "SASL_SSL",
       "PLAIN"},
      {"no mechanism is plain", "kafka_queue: {username: u, tls: false}", "SASL_PLAINTEXT", "PLAIN"},
      {"no username, no security", "kafka_queue: {password: p, tls: true, mechanism: SCRAM-SHA-512}", "<unset>",
       "<unset>"},
  };
  for (const Case& c : cases) {
    Properties p = BaseProperties(Read(c.yaml));
    EXPECT_EQ(Value(p, "security.protocol"), c.protocol) << c.name;
    EXPECT_EQ(Value(p, "sasl.mechanisms"), c.mechanism) << c.name;
    if (c.protocol == "<unset>") {
      EXPECT_EQ(Value(p, "sasl.username"), "<unset>") << c.name;
      EXPECT_EQ(Value(p, "sasl.password"), "<unset>") << c.name;
    } else {
      EXPECT_EQ(Value(p, "sasl.username"), "u") << c.name;
    }
  }
}

TEST(KafkaSettingsTest, PasswordIsSentButNeverPrinted) {
  Properties p = BaseProperties(Read("kafka_queue: {username: u, password: hunter2}"));
  EXPECT_EQ(Value(p, "sasl.password"), "hunter2");
  std::string printed = p.MaskedJSON();
  EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
  // The missing password alone would also hold for empty output; this shows that the key is
  // printed with its value masked.
  EXPECT_NE(printed.find(R"("sasl.password":"******")"), std::string::npos) << printed;
}

TEST(KafkaSettingsTest, TLSWithoutUsernameWarnsOncePerProcess) {
  // Any earlier test in the process that built settings with TLS on and no username has already
  // used up the single warning, so the flag is cleared first.
  internal::ResetTLSWarningForTest();
  auto warnings = std::make_shared<TLSWarnings>();
  log::SetSink(warnings);
  (void)BaseProperties(Config{});
  (void)BaseProperties(Config{});
  Config plain;
  plain.TLS = false;
  (void)BaseProperties(plain);
  // Flushes before the count is read, and puts the console sink back so that later tests do not
  // log into this one.
  log::Flush();
  log::SetSink(log::ConsoleSink());
  EXPECT_EQ(warnings->count.load(), 1);
}

TEST(KafkaSettingsTest, CompressionAndBrokers) {
  Properties off = BaseProperties(Read("kafka_queue: {brokers: [\"a:9092\", \"b:9093\"]}"));
  EXPECT_EQ(Value(off, "bootstrap.servers"), "a:9092,b:9093");
  EXPECT_EQ(Value(off, "compression.codec"), "none");
  Properties on = BaseProperties(Read("kafka_queue: {compression: true}"));
  // With compression on no codec is named, which leaves the choice to librdkafka's default.
  EXPECT_EQ(Value(on, "compression.codec"), "<unset>");
}

TEST(KafkaSettingsTest, ConsumerCarriesItsIdentityGroupAndFetchSettings) {
  auto c = queue::NewConsumerConfig("q1", "g", "n");
  c->FetchMaxWaitMs = 1234;
  // The reset value is compared exactly, so "LATEST" is not taken as "latest" and falls back to
  // "earliest", as the empty value does.
  struct Case {
    std::string reset, want;
    bool auto_commit;
  } cases[] = {{"earliest", "earliest", false}, {"latest", "latest", true}, {"LATEST", "earliest", false}, {"", "earliest", false}};
  for (const Case& k : cases) {
    c->AutoResetOffset = k.reset;
    c->AutoCommitOffset = k.auto_commit;
    Properties p = ConsumerProperties(Config{}, "node1", getGroupForKafka(c->Group, "q1"), *c);
    // Value gives "<unset>" for a missing key, so this also fails if the consumer was made with an
    // empty ID.
    EXPECT_EQ(Value(p, "group.instance.id"), c->ID) << k.reset;
    EXPECT_EQ(Value(p, "group.id"), "g_q1") << k.reset;
    EXPECT_EQ(Value(p, "client.id"), "node1") << k.reset;
    EXPECT_EQ(Value(p, "session.timeout.ms"), "60000") << k.reset;
    EXPECT_EQ(Value(p, "heartbeat.interval.ms"), "10000") << k.reset;
    EXPECT_EQ(Value(p, "max.poll.interval.ms"), "60000") << k.reset;
    EXPECT_EQ(Value(p, "fetch.min.bytes"), "1") << k.reset;
    // The default of 20 * 1024 * 1024 bytes, as the test sets only the wait time.
    EXPECT_EQ(Value(p, "fetch.max.bytes"), "20971520") << k.reset;
    // The 1234 ms set above are cut to the broker limit: min(1234, 500) = 500.
    EXPECT_EQ(Value(p, "fetch.wait.max.ms"), "500") << k.reset;
    EXPECT_EQ(Value(p, "allow.auto.create.topics"), "true") << k.reset;
    EXPECT_EQ(Value(p, "auto.offset.reset"), k.want) << k.reset;
    EXPECT_EQ(Value(p, "enable.auto.commit"), k.auto_commit ? "true" : "false") << k.reset;
    EXPECT_EQ(Value(p, "compression.codec"), "none") << k.reset;
  }
  Config compressed;
  compressed.Compression = true;
  EXPECT_EQ(Value(ConsumerProperties(compressed, "node1", "g_q1", *c), "compression.codec"), "<unset>");
}

// librdkafka sends a seek only after the fetch a broker holds has returned,
// so the broker's wait stays short whatever the consumer's own wait.
TEST(KafkaSettingsTest, BrokerHoldsAFetchAtMostHalfASecond) {
  // Values up to the limit pass unchanged, 0 included; 500 and 501 sit on either side of the cut,
  // and both give 500.
  struct Case {
    int64_t wait_ms;
    std::string want;
  } cases[] = {{0, "0"}, {100, "100"}, {500, "500"}, {501, "500"}, {20000, "500"}};
  for (const Case& k : cases) {
    auto c = queue::NewConsumerConfig("q1", "g", "n");
    c->FetchMaxWaitMs = k.wait_ms;
    Properties p = ConsumerProperties(Config{}, "node1", "g_q1", *c);
    EXPECT_EQ(Value(p, "fetch.wait.max.ms"), k.want) << k.wait_ms;
  }
}

TEST(KafkaSettingsTest, ProducerBatchBufferAndFlushing) {
  Properties plain = ProducerProperties(Read("kafka_queue: {producer_batch_max_bytes: 1000, max_buffered_records: 7}"),
                                        "node1");
  EXPECT_EQ(Value(plain, "batch.size"), "1000");
  EXPECT_EQ(Value(plain, "queue.buffering.max.messages"), "7");
  EXPECT_EQ(Value(plain, "delivery.timeout.ms"), "10000");
  EXPECT_EQ(Value(plain, "transaction.timeout.ms"), "10000");
  // The linger is set only for manual flushing, so an ordinary producer keeps librdkafka's own.
  EXPECT_EQ(Value(plain, "queue.buffering.max.ms"), "<unset>");
  Properties manual = ProducerProperties(Read("kafka_queue: {manual_flushing: true}"), "node1");
  // The default batch limit, 50 * 1024 * 1024 bytes.
  EXPECT_EQ(Value(manual, "batch.size"), "52428800");
  // 900000 ms is 15 minutes: records wait that long unless a flush sends them earlier.
  EXPECT_EQ(Value(manual, "queue.buffering.max.ms"), "900000");
}

TEST(KafkaSettingsTest, DefaultsOfTheSection) {
  // Read expects the section to be found, so it names one key; the values checked below, apart
  // from the prefix, are the initialisers of Config.
  Config cfg = Read("kafka_queue: {prefix: pre}");
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_FALSE(cfg.Default);
  EXPECT_FALSE(cfg.Compression);
  EXPECT_TRUE(cfg.TLS);
  EXPECT_EQ(cfg.NumOfPartition, 1);
  EXPECT_EQ(cfg.NumOfReplica, 1);
  EXPECT_EQ(cfg.MaxBufferedRecords, 10000);
  EXPECT_EQ(cfg.Prefix, "pre");
  EXPECT_EQ(getGroupForKafka("g", "q1"), "g_q1");
}

}  // namespace
}  // namespace framework::plugins::queue::kafka_queue
