// File: pipeline_module.h
// The module "pipeline": one long-lived task per configured pipeline, each
// with its own pipeline Context and processor chain, following the
// configuration files while the process runs (hot reload), plus the
// in-process operations behind the pipeline routes (start, stop, delete and
// create a task at run time).
//
//   modules::pipeline::Register();   // the entry point, before module::Start()
//
// Threads: Setup, Start and Stop run on the module registry's start-up and
// shutdown thread; each task's loop on its own task thread; reloads on the
// configuration watcher's single thread, one at a time; the route handlers
// on request threads. The maps have one lock; the creation of tasks has its
// own; every state change of a task goes through its context's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/api/handler.h"
#include "framework/core/config/notifier.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/module/module.h"
#include "framework/core/pipeline/pipeline_config.h"

namespace framework::core::pipeline {
class Context;
class Processors;
}  // namespace framework::core::pipeline

namespace framework::modules::pipeline {

namespace lang = framework::core::lang;
namespace module = framework::core::module;
namespace api = framework::core::api;
namespace core_pipeline = framework::core::pipeline;
using core_pipeline::PipelineConfigV2;

inline constexpr const char* kSingletonBucket = "pipeline_singleton";

// The section `preference`.
struct PipeModulePreference {
  bool PipelineEnabledByDefault = true;
};
DECLARE_RECORD(PipeModulePreference);

// The status of one pipeline task as the routes answer it: every member is
// always written; times are RFC 3339 texts or null.
struct PipelineTaskStatus {
  std::string State;
  lang::Value CreateTime;
  lang::Value StartTime;
  lang::Value EndTime;
  lang::Value Context;
  lang::Value Config;
  lang::Value Processor;
};
DECLARE_RECORD(PipelineTaskStatus);

struct SearchPipelineTasksRequest {
  std::vector<std::string> IDs;
};
DECLARE_RECORD(SearchPipelineTasksRequest);

class PipeModule final : public module::Module,
                         public api::Handler,
                         public std::enable_shared_from_this<PipeModule> {
 public:
  PipeModule() = default;
  ~PipeModule() override;
  PipeModule(const PipeModule&) = delete;
  PipeModule& operator=(const PipeModule&) = delete;

  std::string Name() const override { return "pipeline"; }
  // Reads `preference` (an unpacking error is raised only with
  // configs.panic_on_config_error), empties the maps, registers "dag",
  // "echo" and the routes (the routes once per process).
  void Setup() override;
  // Creates a task for every configured definition and follows the
  // configuration files from then on.
  lang::error Start() override;
  // Closes the module for good and stops every task, waiting up to 300 s.
  lang::error Stop() override;

  // Starts or resumes a task. False when the module is closed, the id has
  // no context, or the task's loop has ended (nothing would run it).
  bool startTask(const std::string& id);
  // Asks a task to stop (exit flag, STOPPING, the run cancelled). False
  // when the id has no context or its loop has ended.
  bool stopTask(const std::string& id);
  // Forgets the pipeline and releases its context; a run under way goes on
  // until its chain returns.
  void deleteTask(const std::string& id);
  // Marks the context released and wakes a paused task.
  void releaseContext(const std::string& id);
  // Creates the task of one definition: "module closed" once stopped; an
  // id already created, or a disabled definition, succeeds doing nothing.
  lang::error createPipelineTask(bool transient, const PipelineConfigV2& cfg);
  // Stops and releases the pipelines and waits for their loops to end, at
  // most `limit` ("waitForStop timed out" after that).
  void stopAndWaitForRelease(const std::vector<std::string>& ids, lang::Duration limit);
  // The definitions as the configuration files hold them now.
  lang::Result<std::vector<PipelineConfigV2>> getPipelineConfig() const;
  bool isPipelineEnabled(std::optional<bool> enabled) const;
  // The reload callback of the configuration watcher.
  void onConfigChange(const std::string& file, uint32_t op);

  // The status of one task; none when the id has no context. Panics when
  // the processors asked for cannot be read.
  std::optional<PipelineTaskStatus> taskStatus(const std::string& id, bool withConfig, bool withProcessor) const;
  // The ids of every created pipeline (chains that failed to build included).
  std::vector<std::string> configIDs() const;
  bool hasContext(const std::string& id) const;
  std::shared_ptr<core_pipeline::Context> contextOf(const std::string& id) const;
  bool closed() const { return closed_.load(); }

 private:
  lang::error runLoop(const PipelineConfigV2& cfg);
  void runOnce(core_pipeline::Context* ctx, core_pipeline::Processors& chain, PipelineConfigV2& cfg);
  // Called by a loop's exit handler: wakes stopAndWaitForRelease.
  void noteLoopReleased();
  void registerRoutes();

  std::atomic<bool> closed_{false};
  PipeModulePreference preference_;

  mutable std::mutex mapsMu_;
  std::map<std::string, std::shared_ptr<core_pipeline::Processors>> pipelines_;
  std::map<std::string, PipelineConfigV2> configs_;
  std::map<std::string, std::shared_ptr<core_pipeline::Context>> contexts_;
  // Contexts whose loops still run, deleted ones included, so that Stop can
  // reach a loop whose pipeline was forgotten.
  std::map<core_pipeline::Context*, std::shared_ptr<core_pipeline::Context>> liveLoops_;

  std::mutex createMu_;

  std::mutex releaseMu_;
  std::condition_variable loopReleased_;
};

// Registers the module as a user plugin.
void Register();

// Builds the definition's chain once and releases it: the builder's error,
// so the task route refuses a definition that could never run. None for a
// definition without processors.
lang::error CheckPipelineProcessors(const PipelineConfigV2& cfg);

}  // namespace framework::modules::pipeline
