/*
 * Checks which store answers when an operation context reads a flag, and what the readers give for
 * wrong types, absent contexts and shared objects. Request values are planted with
 * WithParaKeyValue over the background context, own parameters with SetValue, and results are read
 * through the getters and free functions. No backend is needed, and each test builds the contexts
 * it uses.
 */
#include "framework/core/orm/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"

namespace framework::core::orm {
namespace {

struct Doc {
  std::string Name;
};
DESCRIBE_RECORD(Doc, NO_BASES, (Name, R"(json:"name")"));

TEST(ContextTest, RequestContextValueUnderParaKeyWins) {
  lang::Context req = WithParaKeyValue(lang::Background(), kDirectReadWithoutPermissionCheck, true);
  ContextRef ctx = NewContextWithParent(req);
  EXPECT_TRUE(ctx->GetBool(kDirectReadWithoutPermissionCheck, false));

  // Even over the context's own parameter.
  ContextRef both = NewContextWithParent(WithParaKeyValue(lang::Background(), kIndexPattern, "req-*"));
  both->SetValue(kIndexPattern, "own-*");
  // Get finds the node on the request context and returns before it reaches the parameter map,
  // where own-* sits.
  EXPECT_EQ(GetIndexPattern(both), "req-*");

  // A later value of the same key shadows an earlier one.
  lang::Context twice = WithParaKeyValue(WithParaKeyValue(lang::Background(), kCollapseField, "a"), kCollapseField, "b");
  // The list reads b, then a, and the search stops at the first node with the key.
  EXPECT_EQ(GetCollapseField(NewContextWithParent(twice)), "b");
}

// Both context keys carry the same text as the parameter key, one even with a lang::Value, yet
// neither is the key object the node list is stored under. The lookup finds no node and the empty
// parameter map gives null.
TEST(ContextTest, PlainTextKeyOnRequestContextIsNotSeen) {
  static const lang::ContextKey<std::string> kPlain{"direct_read_without_permission_check"};
  static const lang::ContextKey<lang::Value> kPlainValue{"direct_read_without_permission_check"};
  lang::Context req = lang::WithValue(lang::Background(), kPlain, std::string("true"));
  req = lang::WithValue(req, kPlainValue, lang::Value(true));
  ContextRef ctx = NewContextWithParent(req);
  EXPECT_FALSE(ctx->GetBool(kDirectReadWithoutPermissionCheck, false));
  EXPECT_TRUE(ctx->Get(kDirectReadWithoutPermissionCheck).IsNull());
  // The request context's values stay reachable through their own keys.
  ASSERT_NE(ctx->Value(kPlain), nullptr);
  EXPECT_EQ(*ctx->Value(kPlain), "true");
}

TEST(ContextTest, TypedGettersFallBackToDefaults) {
  ContextRef ctx = NewContext();
  ctx->SetValue(kWildcardIndex, "true");          // text, not a bool
  ctx->SetValue(kCollapseField, 5);               // not a string
  ctx->SetValue(kIndices, lang::Value(lang::List{"a", "b"}));  // []interface{}, not []string
  EXPECT_FALSE(ctx->GetBool(kWildcardIndex, false));
  // The same stored text gives true here and false above, which shows that the caller's default is
  // returned and the text is not parsed.
  EXPECT_TRUE(ctx->GetBool(kWildcardIndex, true));
  EXPECT_FALSE(IsWildcardIndex(ctx));
  EXPECT_EQ(GetCollapseField(ctx), "");
  EXPECT_FALSE(ctx->GetString(kCollapseField).found);
  EXPECT_TRUE(GetIndices(ctx).empty());
}

TEST(ContextTest, FlagSettersChainAndSetTheirKeys) {
  ContextRef ctx = NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  EXPECT_TRUE(ctx->GetBool(kDirectReadWithoutPermissionCheck, false));
  EXPECT_FALSE(ctx->GetBool(kDirectWriteWithoutPermissionCheck, false));
  EXPECT_EQ(ctx->GetIntOrDefault(kPermissionCheckingScope, 0), 2);

  ContextRef w = NewContext();
  w->DirectWriteAccess();
  EXPECT_FALSE(w->GetBool(kDirectReadWithoutPermissionCheck, false));
  EXPECT_TRUE(w->GetBool(kDirectWriteWithoutPermissionCheck, false));

  ContextRef all = NewContext();
  all->DirectAccess();
  EXPECT_TRUE(all->GetBool(kDirectReadWithoutPermissionCheck, false));
  EXPECT_TRUE(all->GetBool(kDirectWriteWithoutPermissionCheck, false));
}

TEST(ContextTest, InheritedTypedGettersReadParametersOnly) {
  lang::Context req = WithParaKeyValue(lang::Background(), kPermissionCheckingScope, 7);
  ContextRef ctx = NewContextWithParent(req);
  // The 7 lives on the request context alone, so the inherited getter finds no parameter and
  // returns its default of 1, while Get below sees the 7.
  EXPECT_EQ(ctx->GetIntOrDefault(kPermissionCheckingScope, 1), 1);
  EXPECT_EQ(ctx->Get(kPermissionCheckingScope), lang::Value(7));
}

TEST(ContextTest, ReadersOfAnAbsentContext) {
  ContextRef none;
  EXPECT_TRUE(GetIndices(none).empty());
  EXPECT_EQ(GetIndexPattern(none), "");
  EXPECT_FALSE(IsWildcardIndex(none));
  EXPECT_EQ(GetCollapseField(none), "");
  EXPECT_TRUE(GetModel(none).IsNull());
  EXPECT_EQ(GetTemplatedQuery(none), nullptr);
  EXPECT_EQ(GetQueryArgs(none), nullptr);
  // The setters pass a null context through instead of creating one, so a caller cannot rely on
  // them to make a context.
  EXPECT_EQ(WithModel(none, Doc{"x"}), nullptr);
  EXPECT_EQ(WithCollapseField(none, "f"), nullptr);
}

TEST(ContextTest, StoredValuesComeBack) {
  ContextRef ctx = NewContext();
  EXPECT_EQ(WithModel(ctx, Doc{"m"}), ctx);
  lang::Value model = GetModel(ctx);
  ASSERT_TRUE(model.IsRecord());
  // The cast on the next line is valid only if the stored value has exactly this record type.
  EXPECT_EQ(model.record_info(), &lang::RecordOf<Doc>());
  EXPECT_EQ(static_cast<Doc*>(model.record_object())->Name, "m");

  EXPECT_EQ(WithCollapseField(ctx, "url"), ctx);
  EXPECT_EQ(GetCollapseField(ctx), "url");

  std::vector<std::string> indices{"a", "b"};
  ctx->SetValue(kIndices, lang::TypeOf<std::vector<std::string>>().to_value(&indices));
  EXPECT_EQ(GetIndices(ctx), indices);

  auto tq = std::make_shared<TemplatedQuery>();
  tq->TemplateID = "t1";
  ctx->SetValue(kTemplatedQuery, TemplatedQueryValue(tq));
  EXPECT_EQ(GetTemplatedQuery(ctx), tq);  // the same object, shared

  auto args = std::make_shared<std::vector<util::KV>>();
  ctx->SetValue(kQueryArgs, QueryArgsValue(args));
  // Added after the value was stored; the size of 1 read below proves that the context holds a
  // reference and not a copy.
  args->push_back({"routing", "x"});
  ASSERT_EQ(GetQueryArgs(ctx), args);
  EXPECT_EQ(GetQueryArgs(ctx)->size(), 1u);

  // A value of another kind under those keys reads as absent.
  ctx->SetValue(kTemplatedQuery, "t1");
  EXPECT_EQ(GetTemplatedQuery(ctx), nullptr);
}

TEST(ContextTest, CancellationComesFromTheRequestContext) {
  auto [req, cancel] = lang::WithCancel(lang::Background());
  ContextRef ctx = NewContextWithParent(req);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), lang::Canceled());
  // A context without a parent stands over the background context, so cancelling req does not
  // reach it.
  EXPECT_FALSE(NewContext()->Done());
}

}  // namespace
}  // namespace framework::core::orm
