#include "framework/core/pipeline/when.h"

#include <gtest/gtest.h>

#include "framework/core/pipeline/context.h"
#include "framework/lib/briskhttp/request_ctx.h"

namespace framework::core::pipeline {
namespace {

namespace briskhttp = framework::lib::briskhttp;

config::Config WhenTree(std::string_view yaml) {
  auto tree = config::NewConfigWithYAML(yaml, "when.yml");
  EXPECT_TRUE(tree.has_value()) << yaml;
  return *tree;
}

// Its name appears in the wrapper's String text, and the "marked" key proves that Process was
// reached.
class Marker final : public Processor {
 public:
  std::string Name() const override { return "mark"; }
  lang::error Process(Context* ctx) override {
    ctx->Set("marked", lang::Value(true));
    return nullptr;
  }
};

class HeaderFilter final : public Filter {
 public:
  void FilterRequest(briskhttp::RequestCtx* ctx) override { ctx->Set("filtered", lang::Value(true)); }
  std::string Name() const override { return "header"; }
};

TEST(WhenTest, ConditionRuleWrapsOnlyWithACondition) {
  auto p = std::make_shared<Marker>();
  auto wrapped = NewConditionRule(p, WhenTree("equals: {kind: doc}\n"));
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Error();
  auto* when = dynamic_cast<WhenProcessor*>(wrapped->get());
  ASSERT_NE(when, nullptr);
  EXPECT_EQ(when->String(), "mark, condition=equals: map[kind:doc]");

  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Started();
  ctx->Set("kind", lang::Value("doc"));
  EXPECT_EQ(when->Process(ctx.get()), nullptr);
  EXPECT_TRUE(ctx->Has("marked"));

  // The exact text matters here: it is the cause alone, without the wrapper that BuildWhen
  // removes.
  auto broken = NewConditionRule(p, WhenTree("not: {}\n"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Error(), "missing or invalid condition");
}

TEST(WhenTest, ConditionalConstructorReadsWhen) {
  ProcessorConstructor ctor = NewConditional([](const config::Config&) -> lang::Result<ProcessorPtr> {
    return std::make_shared<Marker>();
  });
  // A tree without `when` must give back the very type the inner constructor made, not a wrapper
  // with an empty condition.
  auto plain = ctor(WhenTree("other: 1\n"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(dynamic_cast<Marker*>(plain->get()), nullptr);
  auto conditional = ctor(WhenTree("when: {exists: [id]}\n"));
  ASSERT_TRUE(conditional.has_value()) << conditional.error().Error();
  EXPECT_EQ((*conditional)->Name(), "when");
}

TEST(WhenTest, FilterSide) {
  Namespace ns;
  // The registered constructor knows nothing of conditions, so the name "when" below shows that
  // wrapping happens on the namespace's side.
  ASSERT_EQ(ns.RegisterFilter("header", [](const config::Config&) -> lang::Result<FilterPtr> {
    return std::make_shared<HeaderFilter>();
  }), nullptr);
  EXPECT_EQ(ns.RegisterFilter("header", nullptr).Error(), "plugin header registration fail header exists already");
  auto made = ns.FilterPlugin()(WhenTree("header: {when: {equals: {path: /admin}}}\n"));
  ASSERT_TRUE(made.has_value()) << made.error().Error();
  ASSERT_EQ((*made)->Name(), "when");

  struct Row {
    const char* name;
    const char* path;
    bool finished;
    std::string flow;
    bool filtered;
  };
  // One built filter serves all rows, each with a fresh request context. The last row has a
  // matching path, so only the finished state can explain why the filter is skipped.
  const Row rows[] = {
      {"true", "/admin", false, "header", true},
      {"false", "/home", false, "header-skipped", false},
      {"not continued", "/admin", true, "when-skipped", false},
  };
  for (const Row& row : rows) {
    briskhttp::RequestCtx ctx;
    ctx.EnrichedMetadata = true;
    ctx.Set("path", lang::Value(row.path));
    if (row.finished) ctx.Finished();
    (*made)->FilterRequest(&ctx);
    EXPECT_EQ(std::string(ctx.GetFlowProcess()), row.flow) << row.name;
    EXPECT_EQ(ctx.Has("filtered"), row.filtered) << row.name;
  }
}

}  // namespace
}  // namespace framework::core::pipeline
