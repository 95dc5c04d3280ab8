/*
 * Checks how YAML text becomes a PipelineConfigV2 and which differences between two definitions
 * count as a change. Definition parses and unpacks a text; kBase is the shared starting text,
 * which the tests vary by appending keys or by replacing it whole. One test reads the fields, the
 * processor trees and the JSON form back, the other compares pairs of definitions.
 */
#include "framework/core/pipeline/pipeline_config.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace framework::core::pipeline {
namespace {

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller gets a definition either way, a default one when the text does not parse.
PipelineConfigV2 Definition(std::string_view yaml) {
  PipelineConfigV2 cfg;
  auto tree = config::NewConfigWithYAML(yaml, "pipeline.yml");
  EXPECT_TRUE(tree.has_value()) << yaml;
  if (tree) {
    lang::error err = tree->Unpack(&cfg);
    EXPECT_EQ(err, nullptr) << (err ? err.Error() : "");
  }
  return cfg;
}

// Ends with a newline, so text appended to it starts a new top-level key. It leaves out `enabled`,
// which the row on an unset Enabled depends on.
constexpr std::string_view kBase = R"(
name: ingest
auto_start: true
keep_running: true
retry_delay_in_ms: 100
logging: {enabled: true}
processor:
  - set: {key: a, value: 1}
  - fail: {message: x, when: {equals: {a: 1}}}
)";

TEST(PipelineConfigTest, ReadsTheConfigurationKeys) {
  PipelineConfigV2 cfg = Definition(std::string(kBase) + "singleton: true\nmax_running_in_ms: 5000\nenabled: false\n"
                                    "labels: {team: search}\nid: p1\n");
  EXPECT_EQ(cfg.ID, "p1");
  EXPECT_EQ(cfg.Name, "ingest");
  EXPECT_TRUE(cfg.AutoStart);
  EXPECT_TRUE(cfg.KeepRunning);
  EXPECT_TRUE(cfg.Singleton);
  EXPECT_EQ(cfg.RetryDelayInMs, 100);
  EXPECT_EQ(cfg.MaxRunningInMs, 5000);
  EXPECT_EQ(cfg.Enabled, std::optional<bool>(false));
  EXPECT_TRUE(cfg.Logging.Enabled);
  ASSERT_EQ(cfg.Processors.size(), 2u);
  EXPECT_TRUE(cfg.Processors[0].contains("set"));
  EXPECT_EQ(cfg.Labels.at("team"), lang::Value("search"));
  auto trees = cfg.GetProcessorsConfig();
  ASSERT_TRUE(trees.has_value());
  ASSERT_EQ(trees->size(), 2u);
  EXPECT_TRUE((*trees)[1].HasField("fail"));

  auto json = lang::json::Encode(cfg);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("\"processor\":[{\"set\":"), std::string::npos) << *json;
  // Transient is written to JSON even though no configuration key fills it.
  EXPECT_NE(json->find("\"transient\":false"), std::string::npos) << *json;
  EXPECT_TRUE(PipelineConfigV2{}.GetProcessorsConfig()->empty());
}

TEST(PipelineConfigTest, Equals) {
  struct Row {
    const char* name;
    std::string extra;  // appended to the second definition, or replacing it when `whole`
    bool whole;
    bool want;
  };
  // Rows that append a key kBase already has, such as "name: other", count on the later value
  // winning. The processor rows replace the whole text instead; "value: 1" is 8 characters long,
  // hence the count given to replace.
  const Row rows[] = {
      {"same", "", false, true},
      {"singleton, max running time, labels and id are not compared",
       "singleton: true\nmax_running_in_ms: 1\nlabels: {a: b}\nid: other\n", false, true},
      {"enabled unset on one side", "enabled: false\n", false, true},
      {"name", "name: other\n", false, false},
      {"auto start", "auto_start: false\n", false, false},
      {"keep running", "keep_running: false\n", false, false},
      {"retry delay", "retry_delay_in_ms: 1\n", false, false},
      {"logging", "logging: {enabled: false}\n", false, false},
      {"a processor setting", std::string(kBase).replace(std::string(kBase).find("value: 1"), 8, "value: 2"), true,
       false},
      {"one processor fewer",
       "name: ingest\nauto_start: true\nkeep_running: true\nretry_delay_in_ms: 100\nlogging: {enabled: true}\n"
       "processor:\n  - set: {key: a, value: 1}\n",
       true, false},
      {"no processors against some",
       "name: ingest\nauto_start: true\nkeep_running: true\nretry_delay_in_ms: 100\nlogging: {enabled: true}\n", true,
       false},
  };
  PipelineConfigV2 base = Definition(kBase);
  for (const Row& row : rows) {
    PipelineConfigV2 other = Definition(row.whole ? row.extra : std::string(kBase) + row.extra);
    EXPECT_EQ(base.Equals(other), row.want) << row.name;
    // Compared both ways round because the rule for Enabled looks at both sides: the answer must
    // not depend on which one leaves it unset.
    EXPECT_EQ(other.Equals(base), row.want) << row.name;
  }
  // Here both sides set Enabled, so its value decides, unlike in the row where kBase leaves it
  // unset.
  PipelineConfigV2 on = Definition(std::string(kBase) + "enabled: true\n");
  PipelineConfigV2 off = Definition(std::string(kBase) + "enabled: false\n");
  EXPECT_FALSE(on.Equals(off));
  EXPECT_TRUE(on.Equals(on));
  // Both without processors: equal (the reload compares with an empty definition).
  EXPECT_TRUE(PipelineConfigV2{}.Equals(PipelineConfigV2{}));
  EXPECT_TRUE(PipelineConfigV2{}.ProcessorsEquals(PipelineConfigV2{}));
  // Processors without settings differ by their names alone.
  PipelineConfigV2 echo = Definition("name: p\nprocessor:\n  - echo: {}\n  - sleep: {}\n");
  PipelineConfigV2 dump = Definition("name: p\nprocessor:\n  - dump: {}\n  - sleep: {}\n");
  EXPECT_FALSE(echo.Equals(dump));
  EXPECT_TRUE(echo.Equals(Definition("name: p\nprocessor:\n  - echo: {}\n  - sleep: {}\n")));
}

}  // namespace
}  // namespace framework::core::pipeline
