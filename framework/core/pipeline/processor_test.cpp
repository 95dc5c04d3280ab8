/*
 * Checks how constructors are registered by name and how pipeline entries become processors. The
 * test processors write their `value` setting into the context under their own name, which shows
 * both which one ran and what settings reached it. YAML text goes through Tree and Entries into
 * NewPipeline, and expected failures are compared by message. The registration table uses a
 * private Namespace for each row, while the chain tests need the process-wide one, because
 * NewPipeline looks names up there.
 */
#include "framework/core/pipeline/processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"

namespace framework::core::pipeline {
namespace {

// Records the settings it was built with under its name.
class Named final : public Processor {
 public:
  Named(std::string name, std::string settings) : name_(std::move(name)), settings_(std::move(settings)) {}
  std::string Name() const override { return name_; }
  lang::error Process(Context* ctx) override {
    ctx->Set(name_, lang::Value(settings_));
    return nullptr;
  }

 private:
  std::string name_;
  std::string settings_;
};

// A constructor making a Named processor that keeps its `value` setting.
ProcessorConstructor MakeNamed(std::string name) {
  // name is captured by value because the constructor outlives this call.
  return [name](const config::Config& cfg) -> lang::Result<ProcessorPtr> {
    std::string value;
    // A missing `value` leaves the text empty; one that cannot be read as a string fails the
    // build.
    if (cfg.HasField("value")) {
      auto v = cfg.String("value", -1);
      if (!v) return lang::Fail(v.error());
      value = *v;
    }
    return std::make_shared<Named>(name, value);
  };
}

// Registers in the process-wide namespace; a name left by an earlier run of
// the same test (--gtest_repeat) is kept.
void RegisterGlobal(std::string_view name, ProcessorConstructor c) {
  (void)GlobalNamespace().RegisterProcessor(name, std::move(c));
}

config::Config Tree(std::string_view yaml) {
  auto tree = config::NewConfigWithYAML(yaml, "test.yml");
  EXPECT_TRUE(tree.has_value()) << yaml;
  // EXPECT_TRUE does not stop the test, so a failed parse still has to yield something: an empty
  // tree.
  return tree ? *tree : config::NewConfig();
}

std::vector<config::Config> Entries(std::string_view yaml) {
  auto tree = Tree(yaml);
  std::vector<config::Config> out;
  auto n = tree.CountField("");
  // n is tested before it is read, so a failed count gives no entries.
  for (int64_t i = 0; n && i < *n; ++i) out.push_back(*tree.Child("", i));
  return out;
}

TEST(RegistryTest, RegistrationFailures) {
  struct Row {
    std::vector<std::string> before;
    std::string name;
    std::string error;
  };
  // Each row registers `before`, then expects `name` to be refused. For "a.b" twice the clash is
  // reported for b, the name taken at its level; "a.b.c" fails because b is already a plugin.
  const Row rows[] = {
      {{"a"}, "a", "plugin a registration fail a exists already"},
      {{"a.b"}, "a.b", "plugin a.b registration fail b exists already"},
      {{"a.b"}, "a", "plugin a registration fail a exists already"},
      {{"a"}, "a.b", "plugin a.b registration fail non-namespace plugin already registered"},
      {{"a.b"}, "a.b.c", "plugin a.b.c registration fail non-namespace plugin already registered"},
  };
  for (const Row& row : rows) {
    // A fresh namespace keeps the rows from clashing with one another.
    Namespace ns;
    for (const auto& name : row.before) ASSERT_EQ(ns.RegisterProcessor(name, MakeNamed(name)), nullptr) << name;
    lang::error err = ns.RegisterProcessor(row.name, MakeNamed(row.name));
    ASSERT_NE(err, nullptr) << row.name;
    EXPECT_EQ(err.Error(), row.error);
  }
  // Two dotted names with the same first part share one top-level entry, x.
  Namespace ns;
  EXPECT_EQ(ns.RegisterProcessor("x.y", MakeNamed("x.y")), nullptr);
  EXPECT_EQ(ns.RegisterProcessor("x.z", MakeNamed("x.z")), nullptr);
  EXPECT_EQ(ns.ProcessorNames(), std::vector<std::string>{"x"});
  EXPECT_EQ(ns.ProcessorConstructors().size(), 1u);
  EXPECT_EQ(ns.FindProcessor("x.y"), nullptr);  // lookups are by top-level name
}

TEST(RegistryTest, PanicsOnFailedPluginRegistration) {
  // The outcome is ignored, as the name just has to be taken before the second attempt panics.
  RegisterGlobal("registry_test_twice", MakeNamed("registry_test_twice"));
  try {
    RegisterProcessorPlugin("registry_test_twice", MakeNamed("registry_test_twice"));
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "plugin registry_test_twice registration fail registry_test_twice exists already");
  }
}

TEST(RegistryTest, NamespacePluginSelectsItsEntry) {
  RegisterGlobal("registry_test_ns.left", MakeNamed("left"));
  RegisterGlobal("registry_test_ns.right", MakeNamed("right"));
  // The outer key picks the namespace, the key inside picks its entry, and right receives {value:
  // r}.
  auto chain = NewPipeline(Entries("- registry_test_ns: {right: {value: r}}\n"));
  ASSERT_TRUE(chain.has_value()) << chain.error().Error();
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Started();
  ASSERT_EQ(chain->Process(ctx.get()), nullptr);
  EXPECT_EQ(ctx->GetString("right").value, "r");
  EXPECT_FALSE(ctx->Has("left"));

  struct Row {
    std::string yaml;
    std::string error;
  };
  const Row rows[] = {
      {"- registry_test_ns: {left: {}, right: {}}\n", "too many lookup modules configured (left, right)"},
      {"- registry_test_ns: {}\n", "no lookup module configured"},
      {"- registry_test_ns: {middle: {}}\n", "unknown lookup module: middle"},
  };
  for (const Row& row : rows) {
    auto failed = NewPipeline(Entries(row.yaml));
    ASSERT_FALSE(failed.has_value()) << row.yaml;
    EXPECT_EQ(failed.error().Error(), row.error) << row.yaml;
  }
}

TEST(RegistryTest, ChainConstructionErrors) {
  RegisterGlobal("registry_test_plain", MakeNamed("registry_test_plain"));
  // Succeeds but yields no processor, which NewProcessorFromEntry has to turn into an error.
  RegisterGlobal("registry_test_null", [](const config::Config&) -> lang::Result<ProcessorPtr> {
    return ProcessorPtr();
  });
  RegisterGlobal("registry_test_refuses", [](const config::Config&) -> lang::Result<ProcessorPtr> {
    return lang::Fail(lang::NewError("bad settings"));
  });
  struct Row {
    std::string yaml;
    std::string error;  // prefix
  };
  // `stray` sits in the same list item, so that entry has two keys. In the last row the first
  // entry is valid, and the second one's error still fails the whole chain.
  const Row rows[] = {
      {"- registry_test_plain: {}\n  stray: 1\n",
       "each processor must have exactly one action, but found 2 actions (registry_test_plain,stray)"},
      {"- {}\n", "each processor must have exactly one action, but found 0 actions ()"},
      {"- registry_test_missing: {}\n", "the processor registry_test_missing does not exist. valid processors: "},
      {"- registry_test_null: {}\n", "invalid processor: [registry_test_null]"},
      {"- registry_test_plain: {}\n- registry_test_refuses: {}\n", "bad settings"},
  };
  for (const Row& row : rows) {
    auto chain = NewPipeline(Entries(row.yaml));
    ASSERT_FALSE(chain.has_value()) << row.yaml;
    // Only the prefix is compared, since the list of valid processors depends on what else is
    // registered in the process.
    EXPECT_EQ(chain.error().Error().substr(0, row.error.size()), row.error) << row.yaml;
  }
  auto none = NewPipeline({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Error(), "invalid processor config");

  // The tail of that message must list the names that do exist.
  auto missing = NewPipeline(Entries("- registry_test_missing: {}\n"));
  EXPECT_NE(missing.error().Error().find("registry_test_plain"), std::string::npos) << missing.error().Error();
}

}  // namespace
}  // namespace framework::core::pipeline
