/*
 * Checks that message batches are shared between copies of a value, and that a missing batch is
 * told apart from a value of the wrong type.
 */
#include "framework/core/queue/message_list.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/panic_text.h"

namespace framework::core::queue {
namespace {

TEST(MessageListTest, MessagesAreSharedByEveryCopyOfTheValue) {
  Message m;
  m.Data = "a\nb";
  // The second, default message makes the batch two long, so the size check shows that no item is
  // lost.
  lang::Value batch = MessageListValue({m, Message{}});
  lang::Value copy = batch;
  auto held = MessagesOf(batch);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 2u);
  (*held)[0]->Data = "changed";
  // Reading through the copy, after the change was made through the original, proves that both
  // refer to one record.
  auto again = BatchOf(copy);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0]->Data, "changed");
  EXPECT_EQ(batch.GoType(), "[]queue.Message");
}

TEST(MessageListTest, WhatIsNoBatch) {
  // A failed lookup and a null value both mean "nothing there" and must not throw.
  EXPECT_FALSE(BatchOf(lang::Fail(lang::NewError("key not found"))).has_value());
  EXPECT_FALSE(BatchOf(lang::Value()).has_value());
  struct Row {
    lang::Value value;
    std::string want;
  } rows[] = {
      {lang::Value("text"), "interface conversion: interface {} is string, not []queue.Message"},
      {lang::Value::TypedList({lang::Value(1)}, lang::Kind::Int),
       "interface conversion: interface {} is []int, not []queue.Message"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(util::testing::PanicText([&] { BatchOf(row.value); }), row.want) << row.want;
  }
}

}  // namespace
}  // namespace framework::core::queue
