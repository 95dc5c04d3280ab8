/*
 * Checks the fields that the condition builders fill in, and that a query's optional lists appear
 * with the first entry and keep call order.
 */
#include "framework/core/orm/legacy_query.h"

#include <gtest/gtest.h>

namespace framework::core::orm {
namespace {

TEST(LegacyQueryTest, Conditions) {
  CondRef eq = Eq("name", "x");
  EXPECT_EQ(eq->Field, "name");
  EXPECT_EQ(eq->SQLOperator, " = ");
  EXPECT_EQ(eq->QueryType, "match");
  EXPECT_EQ(eq->BoolType, "must");
  EXPECT_EQ(eq->Value, lang::Value("x"));

  CondRef in = InStringArray("tags", {"a", "b"});
  EXPECT_EQ(in->SQLOperator, " in ");
  EXPECT_EQ(in->QueryType, "string_terms");
  EXPECT_EQ(in->Value.GoType(), "[]string");
  EXPECT_EQ(in->Value.Size(), 2u);

  // Starts as "should" so that the rewrite by And is visible.
  CondRef should = std::make_shared<Cond>(Cond{"f", " = ", "match", "should", 1});
  std::vector<CondRef> all = And(eq, should);
  ASSERT_EQ(all.size(), 2u);
  // Compares pointers: And returns the same condition objects, not copies, so the local handle
  // below sees the new type.
  EXPECT_EQ(all[0], eq);
  EXPECT_EQ(all[1], should);
  EXPECT_EQ(should->BoolType, "must");  // changed in place
  EXPECT_TRUE(And(std::vector<CondRef>{}).empty());
}

TEST(LegacyQueryTest, ListsAppearOnFirstUse) {
  Query q;
  EXPECT_FALSE(q.Sort.has_value());
  EXPECT_FALSE(q.QueryArgs.has_value());
  // Works as one chain because each call returns the query itself by reference; a returned copy
  // would leave q without its entries.
  q.AddSort("a", "asc").AddSort("b", "desc").AddQueryArgs("k1", "v1").AddQueryArgs("k2", "v2").Collapse("url");
  ASSERT_EQ(q.Sort->size(), 2u);
  EXPECT_EQ((*q.Sort)[0].String(), "a:asc");
  EXPECT_EQ((*q.Sort)[1].String(), "b:desc");
  ASSERT_EQ(q.QueryArgs->size(), 2u);
  EXPECT_EQ((*q.QueryArgs)[1].Key, "k2");
  EXPECT_EQ(q.CollapseField, "url");
}

}  // namespace
}  // namespace framework::core::orm
