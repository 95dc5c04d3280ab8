/*
 * Checks the stats facade against fake handlers that record the increments they receive and return
 * canned timestamps and JSON. Handlers and stats functions sit in state shared by the whole
 * process, so the facade test resets it before its first call and again at its end. Between the
 * two it goes from no handler to two handlers and then to a registered function. Joining of key
 * parts is tested on its own with a table.
 */
#include "framework/core/stats/stats.h"

#include <gtest/gtest.h>

namespace framework::core::stats {
namespace {

class Fake : public StatsInterface {
 public:
  explicit Fake(std::string all, bool ts_ok = true) : all_(std::move(all)), ts_ok_(ts_ok) {}
  void Absolute(const std::string&, const std::string&, int64_t) override {}
  void Decrement(const std::string&, const std::string&) override {}
  void DecrementBy(const std::string&, const std::string&, int64_t) override {}
  void Gauge(const std::string&, const std::string&, int64_t) override {}
  // Fails or answers 42 s depending on ts_ok, so one fake can play a handler without the timestamp
  // and another one that has it.
  lang::Result<lang::Time> GetTimestamp(const std::string&, const std::string&) override {
    if (!ts_ok_) return lang::Fail(lang::NewError("none"));
    return lang::Time(std::chrono::seconds(42));
  }
  void Increment(const std::string&, const std::string&) override {}
  // The one method that records its call. Increment above stays a no-op, so `last` is filled only
  // if the facade turns a plain increment into IncrementBy with 1.
  void IncrementBy(const std::string& c, const std::string& k, int64_t v) override { last = c + "/" + k + "/" + std::to_string(v); }
  void RecordTimestamp(const std::string&, const std::string&, lang::Time) override {}
  int64_t Stat(const std::string&, const std::string&) override { return 0; }
  std::string StatsAll() override { return all_; }
  void Timing(const std::string&, const std::string&, int64_t) override {}
  std::string last;

 private:
  std::string all_;
  bool ts_ok_;
};

TEST(StatsTest, FacadeFansOut) {
  internal::ResetForTest();
  Increment("c", {"a", "b"});  // no handler: nothing happens
  EXPECT_FALSE(GetTimestamp("c", {"k"}).has_value());
  EXPECT_EQ(StatsMap().error().Error(), "invalid stats");

  auto first = std::make_shared<Fake>("", false);
  auto second = std::make_shared<Fake>(R"({"x":1,"pool":"json"})");
  Register(first);
  Register(second);
  Increment("c", {"a", "b"});
  EXPECT_EQ(first->last, "c/a.b/1");
  EXPECT_EQ(second->last, "c/a.b/1");
  // The first handler fails, so 42 s shows that the lookup goes on to the second.
  EXPECT_EQ(GetTimestamp("c", {"k"}), lang::Time(std::chrono::seconds(42)));

  // Uses a key the second handler's JSON also holds: "func" must win over "json", while "x" must
  // survive the merge.
  RegisterStats("pool", [] { return lang::Value(std::string("func")); });
  auto m = StatsMap();
  ASSERT_TRUE(m.has_value()) << m.error().Error();
  EXPECT_EQ(m->Find("pool")->AsString(), "func");
  EXPECT_NE(m->Find("x"), nullptr);
  internal::ResetForTest();
}

TEST(StatsTest, JoinArray) {
  struct {
    std::vector<std::string> parts;
    std::string want;
  } rows[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, "0.1.2.3.4.5.6.7.8.9"},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "0.1.2.3.4.5.6.7.8.9.10"},
  };
  // The want text doubles as the failure label. The rows cover zero, one, ten and eleven parts.
  for (const auto& row : rows) EXPECT_EQ(JoinArray(row.parts, "."), row.want) << row.want;
}

}  // namespace
}  // namespace framework::core::stats
