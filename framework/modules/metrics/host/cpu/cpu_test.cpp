/*
 * Tests the number format and the CPU collector's runs against a fake host and a sink that records
 * events. A run test sets the host's times, calls Collect once for the baseline and again for an
 * event, then compares the recorded JSON. The order matters, as the first successful read saves
 * nothing.
 */
#include "framework/modules/metrics/host/cpu/cpu.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/modules/metrics/host/fake_facility_test_support.h"

namespace framework::modules::metrics::host::cpu {
namespace {

using host::testing::FakeFacility;
using host::testing::RecordingSink;

TEST(KeepZeroTest, AlwaysADecimalPoint) {
  struct {
    double in;
    const char* want;
  } cases[] = {{0, "0.0"},
               {3, "3.0"},
               {12.5, "12.5"},
               {-2, "-2.0"},
               {0.1, "0.1"},
               {33.333333333, "33.333332"},
               // whole only once rounded to a 32-bit float
               {244.00000000000003, "244.0"},
               {-7.0000000001, "-7.0"},
               {1e-50, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(KeepZero{c.in}.MarshalJSON(), c.want) << c.in;
}

cfgtree::ConfigPtr Section(const std::string& yaml) {
  auto c = core::config::NewConfigWithYAML(yaml, "test.yml");
  EXPECT_TRUE(c) << c.error().Error();
  return c->tree();
}

class CPURunTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeFacility host;

  void SetTimes(double user, double system, double idle, double iowait) {
    CPUTimes t;
    t.User = user, t.System = system, t.Idle = idle, t.Iowait = iowait;
    host.times = t;
  }
};

TEST_F(CPURunTest, SecondRunSavesTheShares) {
  // Metric names are matched by exact case, so "Load" and "nice" are ignored without an error.
  auto m = NewWithSink(Section("metrics: [user, system, idle, iowait, load, Load, nice]\n"), sink, &host);
  host.load = LoadAvg{1.5, 2, 0.25};
  host.percent = std::vector<double>{37.5};
  SetTimes(100, 50, 1000, 10);
  m->Collect();
  EXPECT_TRUE(sink->saved.empty());
  // Over ten seconds, 5 more user seconds give 50, 2 system seconds give 20 and 18 idle seconds
  // give 180; the unchanged iowait still appears as 0.0.
  SetTimes(105, 52, 1018, 10);
  m->Collect();
  ASSERT_EQ(sink->Names(), std::vector<std::string>{"cpu"});
  EXPECT_EQ(sink->saved[0].datatype, "gauge");
  EXPECT_EQ(sink->saved[0].fields,
            R"({"idle":180.0,"iowait":0.0,"load":{"load1":1.5,"load5":2.0,"load15":0.25},"system":20.0,)"
            R"("used_percent":37.5,"user":50.0})");
}

// The busy percentage does not depend on the metric list, so an event is saved even when no share
// was chosen.
TEST_F(CPURunTest, AnEmptyListGivesOnlyTheBusyShare) {
  auto m = NewWithSink(Section("enabled: true\n"), sink, &host);
  SetTimes(1, 1, 1, 1);
  m->Collect();
  SetTimes(2, 2, 2, 2);
  m->Collect();
  ASSERT_EQ(sink->saved.size(), 1u);
  EXPECT_EQ(sink->saved[0].fields, R"({"used_percent":0})");
}

// A failed load read drops only the load field and does not stop the event.
TEST_F(CPURunTest, UnreadableLoadIsLeftOut) {
  auto m = NewWithSink(Section("metrics: [load]\n"), sink, &host);
  host.load = lang::Fail(lang::NewError("no loadavg"));
  SetTimes(1, 1, 1, 1);
  m->Collect();
  m->Collect();
  ASSERT_EQ(sink->saved.size(), 1u);
  EXPECT_EQ(sink->saved[0].fields, R"({"used_percent":0})");
}

// The wrapped sentinel is still recognised. Times that become readable later do not turn the
// collector on again, so two more runs save nothing.
TEST_F(CPURunTest, NotImplementedSwitchesTheCollectorOff) {
  auto m = NewWithSink(nullptr, sink, &host);
  host.times = lang::Fail(lang::Errorf("cpu times: %w", ErrNotImplemented()));
  m->Collect();
  EXPECT_FALSE(m->Enabled());
  SetTimes(1, 1, 1, 1);
  m->Collect();
  m->Collect();
  EXPECT_TRUE(sink->saved.empty());
}

TEST(CPUConfigTest, BadSectionThrows) {
  EXPECT_THROW(NewWithSink(Section("enabled: [1, 2]\n"), std::make_shared<RecordingSink>()), lang::Panic);
}

}  // namespace
}  // namespace framework::modules::metrics::host::cpu
