/*
 * Tests that cloned contexts carry the requested values but neither cancellation nor deadline, and
 * that MapLength counts the entries of a map that offers Range.
 */
#include "framework/core/util/context_values.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace framework::core::util {
namespace {

const lang::ContextKey<std::string> kUser{"user"};
const lang::ContextKey<int> kAttempt{"attempt"};
const lang::ContextKey<std::string> kMissing{"missing"};

TEST(CloneContextValuesTest, CopiesValuesIntoAContextThatIsNeverCancelled) {
  auto [ctx, cancel] = lang::WithCancel(lang::WithValue(lang::WithValue(lang::Background(), kUser, std::string("alice")),
                                                        kAttempt, 3));
  // Cancelled before the clone is made, so a clone that took over the parent's state would already
  // be done.
  cancel();
  ASSERT_TRUE(ctx.Done());

  // The missing key stands between two present ones to show that skipping it doesn't stop the
  // later copy.
  lang::Context clone = CloneContextValues(ctx, kUser, kMissing, kAttempt);
  EXPECT_FALSE(clone.Done());
  EXPECT_EQ(clone.Err(), nullptr);
  EXPECT_FALSE(clone.Deadline().has_value());
  ASSERT_NE(clone.Value(kUser), nullptr);
  EXPECT_EQ(*clone.Value(kUser), "alice");
  ASSERT_NE(clone.Value(kAttempt), nullptr);
  EXPECT_EQ(*clone.Value(kAttempt), 3);
  EXPECT_EQ(clone.Value(kMissing), nullptr);

  lang::Context only_user = CloneContextValues(ctx, kUser);
  EXPECT_EQ(only_user.Value(kAttempt), nullptr) << "keys not asked for are not carried";
}

TEST(CloneContextValuesTest, DeadlineIsNotCarried) {
  auto [ctx, cancel] = lang::WithTimeout(lang::WithValue(lang::Background(), kAttempt, 1), lang::Duration::Seconds(60));
  lang::Context clone = CloneContextValues(ctx, kAttempt);
  EXPECT_FALSE(clone.Deadline().has_value());
  // Here the cancel comes after the clone, which must stay unaffected by it.
  cancel();
  EXPECT_FALSE(clone.Done());
}

// A minimal concurrent map of the shape MapLength walks.
class LockedMap {
 public:
  void Store(const std::string& k, int v) {
    std::lock_guard lock(mu_);
    m_[k] = v;
  }
  template <class F>
  void Range(F f) const {
    // Held for the whole walk, so a visitor that calls back into the same map would lock a
    // non-recursive mutex twice.
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : m_) {
      if (!f(k, v)) return;
    }
  }

 private:
  // Mutable so that the const Range can lock it.
  mutable std::mutex mu_;
  std::map<std::string, int> m_;
};

TEST(MapLengthTest, CountsEveryEntry) {
  LockedMap m;
  EXPECT_EQ(MapLength(m), 0u);
  m.Store("a", 1);
  m.Store("b", 2);
  // Overwrites the first entry, so three stores leave two entries.
  m.Store("a", 3);
  EXPECT_EQ(MapLength(m), 2u);
}

}  // namespace
}  // namespace framework::core::util
