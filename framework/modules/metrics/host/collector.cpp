/*
 * Fills a settings record in place from its configuration subtree, so members the subtree omits
 * keep their defaults, and turns an unpack error into an exception; it also supplies the queue
 * sink.
 */
#include "framework/modules/metrics/host/collector.h"

#include "framework/core/config/config.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::modules::metrics::host {

void UnpackSectionTyped(const cfgtree::ConfigPtr& cfg, void* target, const lang::TypeInfo& type) {
  if (!cfg) return;
  if (lang::error err = cfgtree::UnpackTyped(cfg, target, type, core::config::Config::UnpackOptions({}))) {
    throw lang::Panic(err);
  }
}

std::shared_ptr<event::EventSink> DefaultSink() { return std::make_shared<event::QueueEventSink>(); }

}  // namespace framework::modules::metrics::host
