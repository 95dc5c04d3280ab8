// The condition configuration as a member of a larger configuration record,
// read from YAML the way pipeline processors read their `when` clause, and
// conditions checked from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/conditions/conditions.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/cfgtree/unpack.h"
#include "framework/lib/cfgtree/yaml/yaml.h"

namespace framework::core::conditions {

// Runs condition configuration from YAML text to a checked result. ReadStep parses the text and
// unpacks it into a record whose optional `when` member is a condition Config; the test then
// builds that Config into a condition and checks it against a document through the
// MapValuesForConfigTest adapter. The thread test skips YAML: it builds one condition from a value
// and shares it among threads that each have their own document.
struct GuardedStep {
  std::string Name;
  std::optional<Config> When;
};
DESCRIBE_RECORD(GuardedStep, NO_BASES, (Name, R"(config:"name")"), (When, R"(config:"when")"));

namespace {

namespace cfgtree = framework::lib::cfgtree;
namespace util = framework::core::util;

class MapValuesForConfigTest : public ValuesMap {
 public:
  explicit MapValuesForConfigTest(util::MapStr m) : m_(std::move(m)) {}
  lang::Result<lang::Value> GetValue(std::string_view key) override { return m_.GetValue(key); }

 private:
  util::MapStr m_;
};

GuardedStep ReadStep(const std::string& yaml) {
  auto tree = cfgtree::yaml::NewConfig(yaml, {cfgtree::PathSep(".")});
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().Error());
  GuardedStep step;
  // EXPECT only records a failure and runs on, so the tree must be tested again before it is
  // dereferenced; after a parse error the caller gets a default step.
  if (tree) {
    lang::error err = cfgtree::Unpack(*tree, &step, {cfgtree::PathSep(".")});
    EXPECT_FALSE(err) << (err ? err.Error() : "");
  }
  return step;
}

TEST(ConditionConfig, ReadFromYamlAsARecordMember) {
  GuardedStep step = ReadStep(R"(
name: index
when:
  and:
    - equals: {status: 3, kind: "5"}
    - range:
        size.gte: 10
        size:
          lt: 20
    - not:
        in: {tag: [a, b]}
    - network: {client.ip: [private, "2001:db8::/32"]}
)");
  EXPECT_EQ(step.Name, "index");
  ASSERT_TRUE(step.When);
  auto cond = NewCondition(&*step.When);
  ASSERT_TRUE(cond) << cond.error().Error();
  // Both spellings of the size bounds end up in one range, and fields print in key order, so kind
  // precedes status.
  EXPECT_EQ((*cond)->String(),
            "equals: map[kind:5 status:3] and range: map[size:{gte:10 lt:20}] and !in: tag [a b] and "
            "network:(client.ip:private OR 2001:db8::/32)");

  // The document holds 3.0 and the number 5 where the configuration has 3 and "5", so equals must
  // convert between types. 12 lies between 10 and 20, and the address falls in the second network.
  util::MapStr doc;
  doc.Put("status", 3.0);
  doc.Put("kind", 5);
  doc.Put("size", int64_t{12});
  doc.Put("tag", "c");
  doc.Put("client.ip", "2001:db8::7");
  MapValuesForConfigTest values(doc);
  EXPECT_TRUE((*cond)->Check(values));
  // `values` was made from a copy of `doc`, so this change shows only because MapStr copies share
  // their storage.
  doc.Put("tag", "a");
  EXPECT_FALSE((*cond)->Check(values));
}

TEST(ConditionConfig, AbsentWhenStaysAbsent) {
  GuardedStep step = ReadStep("name: plain\n");
  EXPECT_FALSE(step.When);
}

TEST(ConditionConfig, ChecksFromManyThreads) {
  auto cond = NewConditionFromValue(lang::Value(lang::Map{
      {"or", lang::List{lang::Value(lang::Map{{"regexp", lang::Value(lang::Map{{"s", "^a+$"}})}}),
                        lang::Value(lang::Map{{"network", lang::Value(lang::Map{{"ip", "loopback"}})}})}}}));
  ASSERT_TRUE(cond) << cond.error().Error();
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      util::MapStr doc;
      // Odd threads satisfy the regexp; even ones fail it on "b" and need the network branch, so
      // both branches run concurrently and all 1600 checks must hit.
      doc.Put("s", t % 2 ? "aaa" : "b");
      doc.Put("ip", "127.0.0.1");
      MapValuesForConfigTest values(doc);
      for (int i = 0; i < 200; i++) {
        if ((*cond)->Check(values)) hits++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8 * 200);
}

}  // namespace
}  // namespace framework::core::conditions
