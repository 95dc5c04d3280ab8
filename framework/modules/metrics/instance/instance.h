// File: instance.h
// The instance collector: one "instance" event per run carrying the
// process's stats map (the stats handler's statistics and the registered
// stats providers), labelled with the node's id, name and ip.
//
//   auto m = instance::New(subtree);  // throws lang::Panic on an unpack error
//   m->Collect();                     // throws lang::Panic when the stats map is unreadable
#pragma once

#include <memory>

#include "framework/core/event/event.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::modules::metrics::instance {

namespace cfgtree = framework::lib::cfgtree;
namespace event = framework::core::event;
namespace lang = framework::core::lang;

// The sub-section `metrics.instance`.
struct Config {
  bool Enabled = true;
};
DECLARE_RECORD(Config);

class Metric {
 public:
  explicit Metric(Config cfg) : cfg_(cfg) {}
  // Saves one instance event; the event store's error.
  lang::error Collect();
  bool Enabled() const { return cfg_.Enabled; }

 private:
  Config cfg_;
};

// The event of one run, from the registered environment and the stats map.
event::Event BuildInstanceEvent();

std::unique_ptr<Metric> New(const cfgtree::ConfigPtr& cfg);

}  // namespace framework::modules::metrics::instance
