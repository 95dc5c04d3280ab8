/*
 * Keeps registered modules in two lists and takes them through set-up, start and stop. Start sorts
 * both lists, runs Setup across system modules and then plugins, and only after that begins
 * starting any of them. Stop walks the lists backwards in the order that Start left. Each phase
 * asks the configuration anew whether a module is enabled, so a change in between alters which
 * modules the next phase touches.
 */
#include "framework/core/module/module.h"

#include <algorithm>

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::module {

namespace {

struct Registry {
  std::vector<ModuleItem> system;
  std::vector<ModuleItem> user;
};
// Created on first use, so registration works even from another file's static initialiser,
// whatever the order in which those run.
Registry& registry() {
  static Registry r;
  return r;
}

std::string Names(const std::vector<ModuleItem>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += " ";
    out += list[i].Value->Name();
  }
  return out + "]";
}

// This and PluginEnabled share one signature, so the loops below can serve both lists. Only the
// configuration section differs: a plugins entry has no effect on a system module of the same
// name.
bool SystemEnabled(const Module& m) { return env::GetModuleConfig(m.Name()).Enabled(true); }
bool PluginEnabled(const Module& m) { return env::GetPluginConfig(m.Name()).Enabled(true); }

void SortList(std::vector<ModuleItem>& list) {
  // Lower numbers come first: priority -100 is set up before 0 and stopped after it. Items equal
  // in both priority and name keep their registration order.
  std::stable_sort(list.begin(), list.end(), [](const ModuleItem& a, const ModuleItem& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.Value->Name() < b.Value->Name();
  });
}

void SetupAll(const std::vector<ModuleItem>& list, bool (*enabled)(const Module&), const char* kind) {
  for (const ModuleItem& item : list) {
    Module& m = *item.Value;
    const bool on = enabled(m);
    LOG_TRACE(kind, ": ", m.Name(), ", enabled: ", on);
    if (!on) continue;
    LOG_TRACE("start to setup ", kind, ": ", m.Name());
    m.Setup();
    LOG_DEBUG("setup ", kind, ": ", m.Name());
  }
}

void StartAll(const std::vector<ModuleItem>& list, bool (*enabled)(const Module&), const char* kind) {
  for (const ModuleItem& item : list) {
    Module& m = *item.Value;
    if (!enabled(m)) continue;
    LOG_TRACE("starting ", kind, ": ", m.Name());
    // The exception leaves both loops at once, so later modules in this list, and plugins if this
    // is the system list, never get started.
    if (lang::error err = m.Start()) throw lang::Panic(err);
    LOG_INFO("started ", kind, ": ", m.Name());
  }
}

// Looks only at whether a module is enabled, not at whether its Start ran. A module's Stop must
// therefore cope with a Start that failed or was never reached.
void StopAll(const std::vector<ModuleItem>& list, bool (*enabled)(const Module&), const char* kind) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Module& m = *it->Value;
    if (!enabled(m)) continue;
    LOG_DEBUG("stopping ", kind, ": ", m.Name());
    (void)m.Stop();
    LOG_DEBUG("stopped ", kind, ": ", m.Name());
  }
}

}  // namespace

void RegisterSystemModule(ModulePtr m) {
  // The name is taken first because `m` is empty once it has been moved into the list.
  std::string name = m->Name();
  registry().system.push_back({std::move(m), 0});
  LOG_TRACE("system:", name, ", ", Names(registry().system));
}

void RegisterUserPlugin(ModulePtr m) {
  std::string name = m->Name();
  registry().user.push_back({std::move(m), 0});
  LOG_TRACE("user:", name, ", ", Names(registry().user));
}

// Reaches the system list only. User plugins are registered with priority 0, so they are ordered
// by name alone.
void RegisterModuleWithPriority(ModulePtr m, int priority) { registry().system.push_back({std::move(m), priority}); }

void Start() {
  if (global::Env()->ISServiceMode) {
    LOG_DEBUG("skip module start in service control mode");
    return;
  }
  // Has to precede both phases, so that set-up and start follow the same order.
  internal::Sort();
  Registry& r = registry();
  LOG_TRACE("start to setup system modules");
  SetupAll(r.system, SystemEnabled, "module");
  LOG_DEBUG("all system module setup finished");
  LOG_TRACE("start to setup user plugins");
  // Plugins are set up before any system module starts, so a module's Start can rely on what
  // plugin Setup calls have prepared.
  SetupAll(r.user, PluginEnabled, "plugin");
  LOG_DEBUG("all user plugin setup finished");

  LOG_TRACE("start to start system modules");
  StartAll(r.system, SystemEnabled, "module");
  LOG_DEBUG("all system module are started");
  LOG_TRACE("start to start user plugins");
  StartAll(r.user, PluginEnabled, "plugin");
  LOG_DEBUG("all user plugin are started");
  LOG_INFO("all modules are started");
}

void Stop() {
  Registry& r = registry();
  LOG_TRACE("start to unload user");
  StopAll(r.user, PluginEnabled, "plugin");
  LOG_DEBUG("all user module are unloaded");
  LOG_TRACE("start to stop system module");
  StopAll(r.system, SystemEnabled, "module");
  LOG_DEBUG("all system module are stopped");
  LOG_INFO("all modules are stopped");
}

namespace internal {
void Sort() {
  SortList(registry().system);
  SortList(registry().user);
}
const std::vector<ModuleItem>& SystemModules() { return registry().system; }
const std::vector<ModuleItem>& UserPlugins() { return registry().user; }
// Drops the registry's references; a module lives on only if someone else still holds it.
void ResetForTest() {
  registry().system.clear();
  registry().user.clear();
}
}  // namespace internal

}  // namespace framework::core::module
