/*
 * Runs each configured pipeline as a long-lived loop on its own task and keeps that set in step
 * with the configuration files. A definition enters configs_ first. The task then builds the
 * processor chain, registers a context and loops on the context's running state until it is
 * released, the module closes or the process shuts down. Start, stop and delete calls do not run
 * the chain themselves; they change the context and wake the loop, which acts on its next turn. A
 * reload stops and forgets changed pipelines before it creates their replacements. The maps are
 * guarded by mapsMu_, and releaseMu_ pairs with the condition variable on which stopping threads
 * wait for loops to end.
 */
#include "framework/modules/pipeline/pipeline_module.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "framework/core/config/loader.h"
#include "framework/core/config/system_config.h"
#include "framework/core/config/watcher.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/dag.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/pipeline/transient.h"
#include "framework/core/rate/rate.h"
#include "framework/core/task/task.h"
#include "framework/core/util/files.h"
#include "framework/modules/pipeline/echo.h"

namespace framework::modules::pipeline {

DESCRIBE_RECORD(PipeModulePreference, NO_BASES,
                (PipelineEnabledByDefault, R"(config:"pipeline_enabled_by_default" json:"pipeline_enabled_by_default")"));
DESCRIBE_RECORD(PipelineTaskStatus, NO_BASES, (State, R"(json:"state")"), (CreateTime, R"(json:"create_time")"),
                (StartTime, R"(json:"start_time")"), (EndTime, R"(json:"end_time")"), (Context, R"(json:"context")"),
                (Config, R"(json:"config")"), (Processor, R"(json:"processor")"));
DESCRIBE_RECORD(SearchPipelineTasksRequest, NO_BASES, (IDs, R"(json:"ids,omitempty")"));

namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace locker = framework::core::locker;
namespace rate = framework::core::rate;
namespace task = framework::core::task;
namespace util = framework::core::util;
using core_pipeline::Context;

// Carries the definition from createPipelineTask to the task body, which hands it on to runLoop.
const lang::ContextKey<PipelineConfigV2> kConfigKey{"cfg"};

// Used between runs of a KeepRunning pipeline when RetryDelayInMs is zero or negative.
constexpr int kDefaultRetryDelayMs = 1000;
// One limit for all the pipelines a reload cleans, not a limit for each of them.
constexpr auto kReloadWait = lang::Duration::Seconds(60);
constexpr auto kStopWait = lang::Duration::Seconds(300);
// How often a waiting stop repeats its stop and release, which reaches a
// loop that paused just after the previous release.
constexpr auto kReleaseRetry = std::chrono::milliseconds(50);

// Without a system configuration this is false, so configuration errors are then tolerated.
bool PanicOnConfigError() {
  auto cfg = global::Env()->GetSystemConfig();
  return cfg && cfg->Configs.PanicOnConfigError;
}

std::string NodeID() {
  auto cfg = global::Env()->GetSystemConfig();
  return cfg ? cfg->NodeConfig.ID : std::string();
}

}  // namespace

PipeModule::~PipeModule() = default;

// A definition's own setting wins; the preference decides only when the definition leaves it
// unset.
bool PipeModule::isPipelineEnabled(std::optional<bool> enabled) const {
  return enabled.value_or(preference_.PipelineEnabledByDefault);
}

void PipeModule::Setup() {
  if (lang::DebugMode()) LOG_DEBUGF("pipeline framework config: %v", lang::FromRecord(preference_));
  // Reset first, so that a repeated Setup does not keep values from an earlier configuration.
  preference_ = PipeModulePreference{};
  // No loaded configuration at all: the defaults.
  if (config::Config loaded = env::GetLoadedConfig()) {
    lang::Result<bool> found = env::ParseConfigSection(loaded, "preference", &preference_);
    // Without the panic flag an unreadable section does not stop the set-up.
    if (!found && PanicOnConfigError()) throw lang::Panic(found.error());
  }
  {
    std::lock_guard lock(mapsMu_);
    pipelines_.clear();
    configs_.clear();
    contexts_.clear();
  }
  // The plugin registrations are guarded by a function-local static, so they happen once per
  // process even when several modules are set up, as the tests do.
  static std::once_flag once;
  std::call_once(once, [] {
    core_pipeline::RegisterProcessorPlugin("dag", core_pipeline::NewDAGProcessor);
    core_pipeline::RegisterProcessorPlugin("echo", NewEchoProcessor);
  });
  registerRoutes();
}

// Reads the files afresh on each call, which is how a reload sees new content. The main file is
// the base and the configuration directory, if it exists, is merged into it. A load, merge or
// unpack error fails the whole call, so callers never get a partial list. Without a "pipeline"
// section the result is an empty list, not an error.
lang::Result<std::vector<PipelineConfigV2>> PipeModule::getPipelineConfig() const {
  env::Env& e = *global::Env();
  const std::string file = e.GetConfigFile();
  config::LoadResult main = config::LoadFile(file);
  if (main.err) return lang::Fail(lang::Errorf("failed to load config file: %v, path: %s", main.err, file));
  config::Config tree = main.cfg ? main.cfg : config::NewConfig();
  const std::string dir = e.GetConfigDir();
  if (!dir.empty() && util::FileExists(dir)) {
    config::LoadResult d = config::LoadPath(dir);
    if (d.err) return lang::Fail(lang::Errorf("failed to load config dir: %v, path: %s", d.err, dir));
    if (d.cfg) {
      if (lang::error err = tree.Merge(d.cfg)) return lang::Fail(lang::Errorf("failed to merge configs: %v", err));
    }
  }
  std::vector<PipelineConfigV2> out;
  if (tree.HasField("pipeline")) {
    lang::Result<config::Config> section = tree.Child("pipeline", -1);
    if (!section) return lang::Fail(section.error());
    if (lang::error err = section->Unpack(&out)) return lang::Fail(err);
  }
  for (PipelineConfigV2& cfg : out) {
    // The id is the key of every map here and of the singleton lock, so a definition without one
    // goes by its name.
    if (cfg.ID.empty()) cfg.ID = cfg.Name;
  }
  return out;
}

lang::error PipeModule::Start() {
  auto defs = getPipelineConfig();
  if (!defs) {
    if (PanicOnConfigError()) throw lang::Panic(defs.error());
    // Going on with no definitions still reaches the change callback below, so pipelines can be
    // created once the files are corrected.
    defs = std::vector<PipelineConfigV2>{};
  }
  for (const PipelineConfigV2& cfg : *defs) {
    // A failure is logged and the remaining definitions still get their tasks.
    if (lang::error err = createPipelineTask(false, cfg)) {
      LOG_ERRORF("error on running pipeline: %v(%v), err: %v", cfg.Name, cfg.ID, err);
    }
  }
  // The callback holds only a weak reference, so it does not keep the module alive, and a change
  // reported after the module is gone does nothing.
  std::weak_ptr<PipeModule> self = weak_from_this();
  config::NotifyOnConfigChange([self](const config::Event& ev) {
    if (auto m = self.lock()) m->onConfigChange(ev.Name, ev.Op);
  });
  return nullptr;
}

lang::error PipeModule::Stop() {
  // The exchange lets one caller do the shutdown; a later call returns at once without waiting.
  // The flag must go up before the ids are collected below, since it is what stops new loops from
  // registering afterwards.
  if (closed_.exchange(true)) return nullptr;
  // Taken once and shared by both waits. If the first wait takes 200 s, the second has about 100 s
  // left; if the first uses up the limit, the second ends on its first check.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait.ToChrono();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mapsMu_);
    for (const auto& [id, ctx] : contexts_) ids.push_back(id);
  }
  if (!ids.empty()) {
    LOG_INFO("shutting down pipelines");
    stopAndWaitForRelease(ids, kStopWait);
    LOG_INFO("finished shut down pipelines");
  }
  // Loops of pipelines deleted while their run went on: closed, each leaves
  // at its next turn once woken, within the same limit.
  for (;;) {
    std::vector<std::shared_ptr<Context>> live;
    {
      std::lock_guard lock(mapsMu_);
      for (const auto& [ptr, ctx] : liveLoops_) live.push_back(ctx);
    }
    if (live.empty() || std::chrono::steady_clock::now() >= deadline) break;
    // The contexts were copied out, so mapsMu_ is free here and an ending loop can take it to
    // remove itself from liveLoops_.
    for (const auto& ctx : live) {
      core_pipeline::ReleaseContext(ctx.get());
      ctx->Resume();
    }
    // No predicate is needed: whether it was a notice or the timeout, the next pass reads
    // liveLoops_ again.
    std::unique_lock lock(releaseMu_);
    loopReleased_.wait_for(lock, kReleaseRetry);
  }
  return nullptr;
}

// ---- task operations -----------------------------------------------------------

std::shared_ptr<Context> PipeModule::contextOf(const std::string& id) const {
  // Returns shared ownership, so the caller can use the context after the lock is dropped even if
  // a delete removes it from the map meanwhile.
  std::lock_guard lock(mapsMu_);
  auto it = contexts_.find(id);
  return it == contexts_.end() ? nullptr : it->second;
}

bool PipeModule::hasContext(const std::string& id) const { return contextOf(id) != nullptr; }

std::vector<std::string> PipeModule::configIDs() const {
  std::lock_guard lock(mapsMu_);
  std::vector<std::string> ids;
  for (const auto& [id, cfg] : configs_) ids.push_back(id);
  return ids;
}

bool PipeModule::startTask(const std::string& id) {
  if (closed_.load()) return false;
  std::shared_ptr<Context> ctx = contextOf(id);
  // A loop that has ended (a panic ended it) would never run the task.
  if (!ctx || ctx->IsLoopReleased()) return false;
  // The exit flag has to be cleared before the task is resumed, since the loop turns a raised flag
  // into STOPPED before it looks at the state.
  if (ctx->IsExit()) ctx->Restart();
  if (ctx->IsPause()) {
    // The state is set before the wake-up so that the loop finds STARTING when it reads it. A task
    // that is not paused is left as it is, yet the call still returns true.
    ctx->Starting();
    ctx->Resume();
  }
  return true;
}

bool PipeModule::stopTask(const std::string& id) {
  std::shared_ptr<Context> ctx = contextOf(id);
  if (!ctx || ctx->IsLoopReleased()) return false;
  if (lang::DebugMode()) {
    const std::string state = ctx->GetRunningState();
    if (rate::GetRateLimiterPerSecond("pipeline", "shutdown " + id + state, 1)->Allow()) {
      LOG_TRACE("start shutting down pipeline:", id, ",state:", state);
    }
  }
  // The exit flag makes the loop settle in STOPPED on its next turn, while CancelTask addresses a
  // run in progress. The context is not released here, so the task can be started again.
  ctx->Exit();
  ctx->Stopping();
  ctx->CancelTask();
  return true;
}

// Releasing comes before waking: a loop that is resumed checks IsReleased first and leaves,
// whereas one woken earlier could pause again. An unknown id is ignored.
void PipeModule::releaseContext(const std::string& id) {
  std::shared_ptr<Context> ctx = contextOf(id);
  if (!ctx) return;
  core_pipeline::ReleaseContext(ctx.get());
  if (ctx->IsPause()) ctx->Resume();
}

// The order matters. The configuration goes first, so a task still building its chain finds itself
// forgotten and leaves. The context goes last, because releaseContext looks it up by id. The lock
// is dropped in between since that lookup takes mapsMu_ again, and the mutex is not recursive. A
// run under way keeps its chain alive through runLoop's own reference.
void PipeModule::deleteTask(const std::string& id) {
  {
    std::lock_guard lock(mapsMu_);
    pipelines_.erase(id);
    configs_.erase(id);
  }
  releaseContext(id);
  std::lock_guard lock(mapsMu_);
  contexts_.erase(id);
}

void PipeModule::noteLoopReleased() {
  // Taking releaseMu_ keeps the notice from falling between a waiter's check of its predicate and
  // the moment it goes to sleep.
  std::lock_guard lock(releaseMu_);
  loopReleased_.notify_all();
}

// Repeats a pass of stop and release over the ids, then waits for at most 50 ms, until no loop is
// pending or the limit is reached. A timeout is only logged and the function returns normally, so
// a caller can't take its return as proof that the loops have ended.
void PipeModule::stopAndWaitForRelease(const std::vector<std::string>& ids, lang::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  while (std::chrono::steady_clock::now() <= deadline) {
    for (const std::string& id : ids) {
      stopTask(id);
      releaseContext(id);
    }
    auto pending = [&]() -> bool {
      // Ids without a context count as done, as their chain may have failed to build. The search
      // ends at the first loop still running, so only that one is logged, at a limited rate.
      for (const std::string& id : ids) {
        std::shared_ptr<Context> ctx = contextOf(id);
        if (!ctx || ctx->IsLoopReleased()) continue;
        const std::string state = ctx->GetRunningState();
        if (rate::GetRateLimiterPerSecond("pipeline", "shutdown" + id + state, 1)->Allow()) {
          LOG_DEBUG("pipeline still running: ", id, ",state: ", state);
        }
        return true;
      }
      return false;
    };
    // The predicate runs under releaseMu_ and takes mapsMu_ inside it. No code may therefore take
    // releaseMu_ while holding mapsMu_, or the two could deadlock; runLoop gives up mapsMu_ before
    // it sends its notice.
    std::unique_lock lock(releaseMu_);
    // Woken by each loop's release notice; the pass repeats now and then so
    // that a loop that paused just after a release is woken again.
    if (!loopReleased_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kReleaseRetry),
                                  [&] { return !pending(); })) {
      continue;
    }
    return;
  }
  LOG_ERROR("waitForStop timed out");
}

// Claims the id in configs_ before the task starts, so a second creation of the same id is skipped
// even while the first is still building its chain. The build runs inside the task, so nullptr
// here does not mean that the chain could be built. After a failed build the entry stays, and the
// id remains taken until it is deleted or reloaded.
lang::error PipeModule::createPipelineTask(bool transient, const PipelineConfigV2& def) {
  PipelineConfigV2 cfg = def;
  if (closed_.load()) return lang::NewError("module closed");
  if (!isPipelineEnabled(cfg.Enabled)) return nullptr;
  std::lock_guard create(createMu_);
  // Remembers who owns the pipeline: a reload leaves transient ones alone.
  cfg.Transient = transient;
  {
    std::lock_guard lock(mapsMu_);
    if (configs_.contains(cfg.ID)) {
      LOG_TRACEF("pipeline [%v] is already created, skip", cfg.Name);
      return nullptr;
    }
    configs_.emplace(cfg.ID, cfg);
  }
  LOG_INFO("creating pipeline: " + cfg.Name + (cfg.Singleton ? ", singleton" : ""));
  // The task body captures a shared reference, so the module outlives the tasks that use it.
  std::shared_ptr<PipeModule> self = shared_from_this();
  lang::Context task_ctx = lang::WithValue(lang::Background(), kConfigKey, cfg);
  task::RunWithContext(
      "pipeline:" + cfg.Name,
      [self](const lang::Context& c) -> lang::error {
        const PipelineConfigV2* got = c.Value(kConfigKey);
        if (got == nullptr) return lang::NewError("invalid pipeline config");
        return self->runLoop(*got);
      },
      task_ctx);
  return nullptr;
}

// ---- the run loop ------------------------------------------------------------------

lang::error PipeModule::runLoop(const PipelineConfigV2& def) {
  PipelineConfigV2 cfg = def;
  auto trees = cfg.GetProcessorsConfig();
  if (!trees) return lang::Errorf("failed to get processor config, %v", trees.error());
  auto built = core_pipeline::NewPipeline(*trees);
  if (!built) return built.error();
  auto chain = std::make_shared<core_pipeline::Processors>(std::move(*built));
  std::shared_ptr<Context> ctx = core_pipeline::AcquireContext(cfg);
  {
    std::lock_guard lock(mapsMu_);
    // A delete or reload while the chain was built forgot this pipeline.
    auto it = configs_.find(cfg.ID);
    if (closed_.load() || it == configs_.end() || it->second.Transient != cfg.Transient) {
      chain->Release();
      return nullptr;
    }
    // The check above and these inserts share one hold of mapsMu_. Stop raises closed_ before it
    // reads contexts_ under the same lock, so it either finds this context or this loop has
    // already left.
    pipelines_[cfg.ID] = chain;
    contexts_[cfg.ID] = ctx;
    liveLoops_[ctx.get()] = ctx;
  }
  std::string state;
  lang::RunGuarded(
      [&] {
        if (cfg.AutoStart) {
          ctx->Starting();
        } else {
          // Without AutoStart the raised exit flag makes the first turn end in STOPPED and pause,
          // so nothing runs until startTask clears it.
          ctx->Exit();
        }
        LOG_DEBUG("processing pipeline_v2: ", cfg.Name);
        for (;;) {
          if (global::ShuttingDown()) {
            LOG_DEBUGF("system is shutting down, pipeline [%v] will be stopped", cfg.Name);
            break;
          }
          // Checked before the state, so a released context does not begin another run, even if
          // its state says STARTING.
          if (ctx->IsReleased() || closed_.load()) break;
          // The exit flag outranks the state: a stop that came during a run or a retry sleep ends
          // in STOPPED here, before the state is read.
          if (ctx->IsExit()) ctx->Stopped();
          state = ctx->GetRunningState();
          if (lang::DebugMode()) {
            LOG_TRACEF("pipeline [%v], state: %v", cfg.Name, state);
            lang::Sleep(lang::Duration::Milliseconds(500));
          }
          if (state == core_pipeline::STARTING) {
            runOnce(ctx.get(), *chain, cfg);
          } else if (state == core_pipeline::FINISHED || state == core_pipeline::FAILED) {
            // Failed runs are repeated just like finished ones. The delay is counted from the end
            // of a run, not from its start: a run of 400 ms with a delay of 1000 ms starts about
            // every 1400 ms.
            if (cfg.KeepRunning) {
              const int delay = cfg.RetryDelayInMs > 0 ? cfg.RetryDelayInMs : kDefaultRetryDelayMs;
              if (lang::DebugMode()) {
                LOG_TRACEF("pipeline [%v] end running, restart again, retry in [%v]ms", cfg.Name, delay);
              }
              LOG_TRACEF("start sleep [%v]ms", delay);
              lang::Sleep(lang::Duration::Milliseconds(delay));
              LOG_TRACEF("end sleep [%v]ms", delay);
              ctx->Starting();
            } else {
              ctx->Stopped();
              // The loop waits here until something resumes it, then starts its next turn with the
              // release and exit checks.
              ctx->Pause();
            }
          } else if (state == core_pipeline::STOPPED) {
            ctx->Pause();
          } else if (state == core_pipeline::STARTED || state == core_pipeline::STOPPING) {
            LOG_ERRORF("pipeline [%v] loop should not detect %s", cfg.Name, state);
          }
        }
        state = ctx->GetRunningState();
        LOG_DEBUGF("pipeline [%v] loop exited with state [%v]", cfg.Name, state);
      },
      [&](const lang::Panic& p) { LOG_ERRORF("pipeline [%v] loop ended by a panic: %v", cfg.Name, p.Text()); });
  // The order matters to waiters: the context must read as released, and be gone from liveLoops_,
  // before the notice wakes them to check exactly that. The entry in contexts_ stays, so the
  // status of an ended loop can still be read.
  ctx->SetLoopReleased();
  chain->Release();
  {
    std::lock_guard lock(mapsMu_);
    liveLoops_.erase(ctx.get());
  }
  noteLoopReleased();
  return nullptr;
}

void PipeModule::runOnce(Context* ctx, core_pipeline::Processors& chain, PipelineConfigV2& cfg) {
  std::unique_ptr<core_pipeline::LockRenewal> renewal;
  if (cfg.Singleton) {
    // Written into the loop's own copy of the definition, so the stored one used for reload
    // comparison stays as configured.
    if (cfg.MaxRunningInMs <= 0) cfg.MaxRunningInMs = core_pipeline::kDefaultMaxRunningInMs;
    const lang::Duration hold = lang::Duration::Milliseconds(cfg.MaxRunningInMs);
    const std::string holder = NodeID();
    lang::Result<bool> held = locker::Hold(kSingletonBucket, cfg.ID, holder, hold, true);
    if (!held || !*held) {
      LOG_DEBUGF("pipeline [%v] is already running somewhere, %v", cfg.Name, held ? lang::error() : held.error());
      // Counts as a finished run, not a failed one: with KeepRunning the lock is tried again after
      // the retry delay, otherwise the task pauses until it is started.
      ctx->Finished();
      return;
    }
    // Held again every third of the hold time while the chain runs, so a
    // long run never lets a second node in; never released.
    renewal = std::make_unique<core_pipeline::LockRenewal>(kSingletonBucket, cfg.ID, holder, hold);
  }
  ctx->Started();
  ctx->ResetContext();
  lang::error err = chain.Process(ctx);
  // Renewal ends before the outcome is recorded, so the lock is not extended while the task sits
  // idle or sleeps between runs.
  renewal.reset();
  if (err) {
    LOG_ERRORF("error on pipeline:%v, %v", cfg.Name, err);
    ctx->Failed(err);
    return;
  }
  if (lang::DebugMode()) LOG_DEBUGF("pipeline [%v] end running", cfg.Name);
  ctx->Finished();
}

// ---- hot reload -----------------------------------------------------------------

void PipeModule::onConfigChange(const std::string& file, uint32_t op) {
  if (closed_.load() || global::ShuttingDown()) {
    LOG_WARN("module closed, skip reloading pipelines");
    return;
  }
  LOG_INFOF("config changed, checking for new pipeline configs, %v, %v", config::OpString(op), file);
  auto defs = getPipelineConfig();
  if (!defs) {
    // A file that can't be read or parsed, as while it is being edited, leaves the running
    // pipelines as they are.
    LOG_ERROR(defs.error());
    return;
  }
  lang::RunGuarded(
      [&] {
        std::map<std::string, PipelineConfigV2> fresh;
        std::vector<std::string> freshIDs;
        for (const PipelineConfigV2& cfg : *defs) {
          if (!fresh.contains(cfg.ID)) freshIDs.push_back(cfg.ID);
          // When an id is repeated the last definition wins, while freshIDs lists it once.
          fresh[cfg.ID] = cfg;
        }
        LOG_DEBUGF("we now have %v new pipelines: %v", defs->size(), freshIDs);
        std::vector<std::pair<std::string, PipelineConfigV2>> old;
        {
          std::lock_guard lock(mapsMu_);
          // Works on a copy, because the stop and delete steps below take mapsMu_ themselves.
          old.assign(configs_.begin(), configs_.end());
        }
        std::vector<std::string> clean;
        for (const auto& [id, prev] : old) {
          if (prev.Transient) {
            LOG_DEBUGF("transient pipeline %v should not be reloaded", prev.Name);
            continue;
          }
          auto it = fresh.find(id);
          const bool exists = it != fresh.end();
          // A definition gone from the files is compared as an empty one, but exists is false, so
          // it is cleaned whatever the comparison says.
          const PipelineConfigV2 next = exists ? it->second : PipelineConfigV2{};
          const bool equal = next.Equals(prev);
          const bool enabled = isPipelineEnabled(next.Enabled);
          // Keeping a pipeline takes all three: still present, equal by Equals, and enabled.
          // Setting enabled to false therefore stops a running pipeline, and the creation step
          // below then does nothing for it.
          if (exists && equal && enabled) {
            LOG_DEBUGF("pipeline %v config not changed, skip reloading", prev.Name);
            continue;
          }
          LOG_DEBUG("pipeline config changed, stop and clean:", prev.Name, lang::FromRecord(prev), exists, equal,
                    enabled);
          clean.push_back(id);
        }
        LOG_DEBUGF("we now have %v old pipelines need to clean: %v", clean.size(), clean);
        if (!clean.empty()) {
          LOG_TRACE("stop and wait for pipelines to release: ", clean);
          // Waiting before deletion matters because stopTask finds a context by its id, which
          // deleteTask removes. Loops still running after the limit are forgotten all the same,
          // but liveLoops_ keeps them within reach of Stop.
          stopAndWaitForRelease(clean, kReloadWait);
          LOG_DEBUG("old pipelines released");
          for (const std::string& id : clean) {
            LOG_INFOF("removing pipeline [%s]", id);
            deleteTask(id);
          }
        }
        LOG_DEBUGF("starting %v pipelines", fresh.size());
        // Every definition is offered again. Those kept above are still in configs_ and get
        // skipped, so only new and cleaned ones start; a file definition whose id belongs to a
        // transient pipeline is skipped too.
        for (const auto& [id, cfg] : fresh) {
          if (lang::error err = createPipelineTask(false, cfg)) {
            LOG_ERRORF("failed to create pipeline: %v, err: %v", id, err);
          }
        }
      },
      [](const lang::Panic& p) { LOG_ERROR("error on apply pipeline change,", p.Text()); });
}

// ---- status ------------------------------------------------------------------------

std::optional<PipelineTaskStatus> PipeModule::taskStatus(const std::string& id, bool withConfig,
                                                         bool withProcessor) const {
  std::shared_ptr<Context> ctx = contextOf(id);
  if (!ctx) return std::nullopt;
  // An unset time becomes a null value, for instance the start time of a task that has not run
  // yet.
  auto rfc3339 = [](std::optional<lang::Time> t) -> lang::Value {
    return t ? lang::Value(lang::FormatTime(*t, lang::kRFC3339)) : lang::Value();
  };
  PipelineTaskStatus s;
  s.State = ctx->GetRunningState();
  s.CreateTime = rfc3339(ctx->GetCreateTime());
  s.StartTime = rfc3339(ctx->GetStartTime());
  s.EndTime = rfc3339(ctx->GetEndTime());
  util::MapStr data = ctx->CloneData();
  // A context without data answers an empty object, not null.
  s.Context = data.IsNil() ? lang::Value(lang::Map{}) : data.ToValue();
  if (withConfig) {
    // Copied under the lock so that parsing the processors, which may panic, happens outside it.
    // The configuration can be gone while the context is still listed, since a delete removes it
    // first; Config and Processor then stay null.
    std::optional<PipelineConfigV2> cfg;
    {
      std::lock_guard lock(mapsMu_);
      auto it = configs_.find(id);
      if (it != configs_.end()) cfg = it->second;
    }
    if (cfg) {
      s.Config = lang::FromRecord(*cfg);
      // Processors are filled in only along with the configuration; asking for them alone has no
      // effect.
      if (withProcessor) {
        auto trees = cfg->GetProcessorsConfig();
        if (!trees) throw lang::Panic(trees.error());
        lang::List list;
        for (const config::Config& tree : *trees) {
          lang::Map entry;
          if (lang::error err = tree.Unpack(&entry)) throw lang::Panic(err);
          list.emplace_back(std::move(entry));
        }
        s.Processor = lang::Value(std::move(list));
      }
    }
  }
  return s;
}

// The module has to be owned by a shared_ptr, because Start and createPipelineTask take references
// to it through enable_shared_from_this.
void Register() { module::RegisterUserPlugin(std::make_shared<PipeModule>()); }

}  // namespace framework::modules::pipeline
