// File: collector.h
// What the host collectors share: the unpacking of their sub-section over
// their defaults, and a base holding their settings, their event sink and
// the host statistics facility they read.
//
//   struct Config { bool Enabled = true; };
//   class Metric : public host::Collector<Config> { using Collector::Collector; ... };
//   Config c = host::UnpackSection<Config>(subtree);   // lang::Panic on an unpack error
#pragma once

#include <memory>
#include <string>

#include "framework/core/event/save.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/modules/metrics/host/facility.h"

namespace framework::modules::metrics::host {

namespace cfgtree = framework::lib::cfgtree;
namespace event = framework::core::event;

// Unpacks `cfg` (null: nothing) into `target` with the configuration's
// options; throws lang::Panic with the unpack error.
void UnpackSectionTyped(const cfgtree::ConfigPtr& cfg, void* target, const lang::TypeInfo& type);

template <class T>
T UnpackSection(const cfgtree::ConfigPtr& cfg) {
  T target;
  UnpackSectionTyped(cfg, &target, lang::TypeOf<T>());
  return target;
}

// The event store's queue sink, which every collector saves through by default.
std::shared_ptr<event::EventSink> DefaultSink();


template <class C>
class Collector {
 public:
  using ConfigType = C;
  Collector(C cfg, std::shared_ptr<event::EventSink> sink, Facility* facility)
      : cfg_(std::move(cfg)), sink_(std::move(sink)), facility_(facility) {}
  bool Enabled() const { return cfg_.Enabled; }
  const C& config() const { return cfg_; }

 protected:
  C cfg_;
  std::shared_ptr<event::EventSink> sink_;
  Facility* facility_;
};

// The collector `M` of the sub-section `cfg`; its metric list is logged at
// debug level as "<what> stats will be included for %v".
template <class M>
std::unique_ptr<M> NewCollector(const cfgtree::ConfigPtr& cfg, std::shared_ptr<event::EventSink> sink,
                                Facility* facility, const char* what) {
  typename M::ConfigType c = UnpackSection<typename M::ConfigType>(cfg);
  LOG_DEBUGF("%s stats will be included for %v", what, c.Metrics);
  return std::make_unique<M>(std::move(c), std::move(sink), facility);
}

}  // namespace framework::modules::metrics::host
