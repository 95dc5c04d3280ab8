// File: disk_queue_module.h
// The system module "disk_queue": reads the `disk_queue` section, makes the
// DiskQueue backend "disk" (and, with `default`, the facade's default
// handler), and runs the event thread that handles the segment events of
// every queue: archive, upload, capacity check and clean-up when a writer
// completes a segment; restore ahead and clean-up when a consumer finishes
// one.
//
//   disk_queue::Register();   // the program's module registration
//
// Setup, Start and Stop run on the start-up and shutdown threads. Queues
// open on demand from Setup on; their events wait (events.h) until Start
// starts the event thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "framework/core/lang/channel.h"
#include "framework/core/module/module.h"
#include "framework/core/queue/queue_config.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/module.h"

namespace framework::modules::queue::disk_queue {

namespace module = framework::core::module;

class DiskQueueModule final : public module::Module {
 public:
  ~DiskQueueModule() override;
  std::string Name() const override { return "disk_queue"; }
  // Settings, the stored queue definitions ("configs" in the data
  // directory's "queue"; an unreadable file is raised), the event listener,
  // the object-store client under s3.server, the facade registration.
  void Setup() override;
  // The capacity check (its error fails the start), the event thread and
  // the events held so far, the stored definitions of this backend, and
  // with upload_to_s3 the one upload sweep of the completed segments.
  lang::error Start() override;
  // Ends the event thread and the sweep, closes every open queue.
  lang::error Stop() override;

  // The backend made by Setup (null before, or when disabled).
  std::shared_ptr<DiskQueue> Backend() const { return dq_; }

 private:
  void eventLoop();
  void uploadSweep();

  DiskQueueConfigPtr cfg_;
  std::shared_ptr<DiskQueue> dq_;
  std::shared_ptr<lang::Channel<Event>> messages_;
  std::map<std::string, queue::QueueConfigPtr> cfgs_;
  std::jthread eventThread_;
  std::jthread sweepThread_;
};

// Registers the module as a system module.
void Register();

}  // namespace framework::modules::queue::disk_queue
