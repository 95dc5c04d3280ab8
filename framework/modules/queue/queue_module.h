// File: queue_module.h
// The user plugin "queue": loads the queue definitions of the `queue`
// section when it starts and writes the local copy of every definition when
// it stops. Its routes (queue_api.h) are registered with it, once per
// process, whether or not the module is enabled.
//
//   modules::queue::Register();   // the program's module registration
//
// Setup, Start and Stop run on the start-up and shutdown threads.
#pragma once

#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/module/module.h"

namespace framework::modules::queue {

namespace lang = framework::core::lang;

class Module final : public framework::core::module::Module {
 public:
  std::string Name() const override { return "queue"; }
  void Setup() override {}
  // Registers the configured definitions (common::InitQueueMetadata).
  lang::error Start() override;
  // Writes "configs" (and its ".bak") in the data directory's "queue"; a
  // failure to write is raised.
  lang::error Stop() override;
};

// Registers the module as a user plugin, the queue routes and the
// processor "consumer" that drains queues in pipelines.
void Register();

}  // namespace framework::modules::queue
