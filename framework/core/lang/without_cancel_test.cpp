/*
 * Checks that a context detached by WithoutCancel outlives its parent's cancellation while still
 * finding its values, and that a timeout placed on top works by itself.
 */
#include "framework/core/lang/without_cancel.h"

#include <gtest/gtest.h>

namespace framework::core::lang {
namespace {

const ContextKey<std::string> kDetachTestKey{"detach-test"};

TEST(WithoutCancelTest, KeepsValuesButNotCancellationOrDeadline) {
  auto [parent, cancelParent] = WithTimeout(WithValue(Background(), kDetachTestKey, std::string("v")),
                                            Duration::Seconds(60));
  Context detached = WithoutCancel(parent);
  auto [reply, cancelReply] = WithTimeout(detached, Duration::Seconds(600));
  // Cancelling the parent first means the checks on detached and reply run with an ancestor that
  // is already done.
  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.Err(), nullptr);
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(reply.Done());
  ASSERT_NE(detached.Value(kDetachTestKey), nullptr);
  EXPECT_EQ(*reply.Value(kDetachTestKey), "v");
  bool called = false;
  reply.OnCancel([&] { called = true; });
  cancelReply();
  EXPECT_TRUE(called);
  EXPECT_EQ(reply.Err().Error(), "context canceled");
}

TEST(WithoutCancelTest, ChildDeadlineStillFires) {
  auto [reply, cancel] = WithTimeout(WithoutCancel(Background()), Duration::Milliseconds(20));
  // The 30 seconds only limit a hang; the 20 millisecond deadline should end the wait long before.
  EXPECT_TRUE(reply.WaitFor(Duration::Seconds(30)));
  EXPECT_EQ(reply.Err().Error(), "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace framework::core::lang
