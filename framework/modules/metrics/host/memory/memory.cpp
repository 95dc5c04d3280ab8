/*
 * Turns memory and swap readings into events. Collect walks the configured entries in order, asks
 * the facility for each reading, copies the figures into a flat map and saves it through the sink.
 * No state is kept between runs.
 */
#include "framework/modules/metrics/host/memory/memory.h"

#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/metrics/host/host_event.h"

namespace framework::modules::metrics::host::memory {

namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Metrics, R"(config:"metrics")"));

// The result is nullptr in every case: failed readings and saves are only logged. Unknown entries
// are skipped silently, and an entry listed twice is read and saved twice.
lang::error Metric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  for (const std::string& entry : cfg_.Metrics) {
    std::string name = lang::ToLowerASCII(entry);
    if (name == "swap") {
      auto s = facility_->Swap();
      if (!s) {
        LOG_ERROR(s.error());
        // Moves on to the next entry, so a host without swap figures still reports its memory.
        continue;
      }
      util::MapStr m;
      m["total.bytes"] = lang::Value::Uint64(s->Total);
      m["free.bytes"] = lang::Value::Uint64(s->Free);
      m["used.bytes"] = lang::Value::Uint64(s->Used);
      m["used.percent"] = lang::Value(s->UsedPercent);
      m["page_in"] = lang::Value::Uint64(s->PageIn);
      m["page_out"] = lang::Value::Uint64(s->PageOut);
      m["swap_in"] = lang::Value::Uint64(s->SwapIn);
      m["swap_out"] = lang::Value::Uint64(s->SwapOut);
      m["page_fault"] = lang::Value::Uint64(s->PageFault);
      m["major_page_fault"] = lang::Value::Uint64(s->MajorPageFault);
      event::Event e = NewHostEvent("swap", "accumulate", m, false);
      if (lang::error err = sink_->Save(&e)) LOG_ERROR(err);
    } else if (name == "memory") {
      auto v = facility_->Memory();
      if (!v) {
        LOG_ERROR(v.error());
        continue;
      }
      util::MapStr m;
      // Used plus available rather than the reported total, so the parts add up.
      m["total.bytes"] = lang::Value::Uint64(v->Used + v->Available);
      m["free.bytes"] = lang::Value::Uint64(v->Free);
      m["cached.bytes"] = lang::Value::Uint64(v->Cached);
      m["available.bytes"] = lang::Value::Uint64(v->Available);
      m["used.bytes"] = lang::Value::Uint64(v->Used);
      // Taken from the reading as it is, not recomputed from the total.bytes set above.
      m["used.percent"] = lang::Value(v->UsedPercent);
      event::Event e = NewHostEvent("memory", "accumulate", m, false);
      if (lang::error err = sink_->Save(&e)) LOG_ERROR(err);
    }
  }
  return nullptr;
}

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg) {
  return NewWithSink(cfg, DefaultSink());
}

// Both constructors end here; New supplies the default sink and leaves the facility to the default
// argument, while tests pass their own of each.
std::unique_ptr<Metric> NewWithSink(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                    Facility* facility) {
  return NewCollector<Metric>(cfg, std::move(sink), facility, "memory");
}

}  // namespace framework::modules::metrics::host::memory
