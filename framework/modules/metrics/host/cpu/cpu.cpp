/*
 * Turns cumulative CPU times into one event per run by comparing them with the times kept from the
 * run before. Collect reads the facility, fills the chosen fields, saves the event and then keeps
 * the new times as the next baseline. Without a baseline it only stores one and saves nothing.
 * Failures are logged and Collect still returns null, so its caller sees no error.
 */
#include "framework/modules/metrics/host/cpu/cpu.h"

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/lib/cfgtree/config_traits.h"
#include "framework/modules/metrics/host/host_event.h"

namespace framework::modules::metrics::host::cpu {

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Metrics, R"(config:"metrics")"));

DESCRIBE_RECORD(Load, NO_BASES,
  (Load1,  R"(json:"load1")"),
  (Load5,  R"(json:"load5")"),
  (Load15, R"(json:"load15")"));

// An unset optional is left out, while a set one is written even at zero, as 0.0. UsedPercent has
// no omitempty and appears in each event.
DESCRIBE_RECORD(Fields, NO_BASES,
  (Idle,        R"(json:"idle,omitempty")"),
  (Iowait,      R"(json:"iowait,omitempty")"),
  (Load,        R"(json:"load,omitempty")"),
  (System,      R"(json:"system,omitempty")"),
  (UsedPercent, R"(json:"used_percent")"),
  (User,        R"(json:"user,omitempty")"));

namespace {
// The collection interval in seconds: the shares are of one CPU.
constexpr double kIntervalSeconds = 10;

// Going from 100 to 105 CPU seconds gives 5 / 10 * 100 = 50. The divisor is fixed, so the result
// holds only if Collect runs every ten seconds; several CPUs together can exceed 100.
KeepZero Share(double now, double before) { return KeepZero{(now - before) / kIntervalSeconds * 100}; }
}  // namespace

lang::error Metric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  auto times = facility_->Times();
  if (!times) {
    LOG_ERROR(times.error());
    // Other errors leave the collector on, and the next run tries again.
    if (lang::Is(times.error(), ErrNotImplemented())) cfg_.Enabled = false;
    return nullptr;
  }
  const CPUTimes& t = *times;
  if (preIOWait_ == 0 && preSystem_ == 0 && preIdle_ == 0 && preUser_ == 0) {
    preIdle_ = t.Idle, preSystem_ = t.System, preIOWait_ = t.Iowait, preUser_ = t.User;
    return nullptr;
  }
  LOG_DEBUGF("Collect CPU metrics, origin: %v",
             lang::Sprintf("{\"user\":%v,\"system\":%v,\"idle\":%v,\"iowait\":%v}", t.User, t.System, t.Idle,
                           t.Iowait));
  Fields f;
  for (const std::string& name : cfg_.Metrics) {
    if (name == "user") {
      f.User = Share(t.User, preUser_);
    } else if (name == "iowait") {
      f.Iowait = Share(t.Iowait, preIOWait_);
    } else if (name == "system") {
      f.System = Share(t.System, preSystem_);
    } else if (name == "idle") {
      f.Idle = Share(t.Idle, preIdle_);
    } else if (name == "load") {
      auto load = facility_->Load();
      if (!load) {
        LOG_ERROR(load.error());
      } else {
        f.Load = cpu::Load{KeepZero{load->Load1}, KeepZero{load->Load5}, KeepZero{load->Load15}};
      }
    }
  }
  auto pct = facility_->CPUPercent();
  if (!pct) LOG_ERRORF("get cpu used percent failed: %v", pct.error());
  // When the percentage cannot be read, the event is still saved with used_percent 0.
  if (pct && !pct->empty()) f.UsedPercent = pct->front();
  if (auto text = lang::json::Encode(f)) LOG_DEBUGF("Collect CPU metrics: %v", *text);
  event::Event e = NewHostEvent("cpu", "gauge", lang::FromRecord(std::move(f)), false);
  if (lang::error err = sink_->Save(&e)) LOG_ERROR(err);
  // The baseline moves on even after a failed save, so the next shares again cover one interval.
  preIdle_ = t.Idle, preSystem_ = t.System, preIOWait_ = t.Iowait, preUser_ = t.User;
  return nullptr;
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  return NewWithSink(cfg, DefaultSink());
}

std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility) {
  return NewCollector<Metric>(cfg, std::move(sink), facility, "cpu");
}

}  // namespace framework::modules::metrics::host::cpu
