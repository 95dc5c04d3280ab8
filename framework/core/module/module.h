// File: module.h
// The module registry: system modules and user plugins, set up and started
// in two phases (all Setup, then all Start) ordered by priority then name,
// and stopped in the reverse order, plugins first.
//
//   module::RegisterSystemModule(std::make_shared<WebModule>());
//   module::Start();   // start-up thread, once
//   ...
//   module::Stop();    // shutdown thread, once
//
// Whether a module runs is read from the `modules` (system) or `plugins`
// (user) entry named like the module, in lower case (`enabled`, default
// true). The lists are not locked: registration, Start and Stop all happen
// on the start-up or shutdown thread, one at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::module {

namespace lang = framework::core::lang;

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string Name() const = 0;
  virtual void Setup() = 0;
  virtual lang::error Start() = 0;
  virtual lang::error Stop() = 0;
};

using ModulePtr = std::shared_ptr<Module>;

struct ModuleItem {
  ModulePtr Value;
  int Priority = 0;
};

void RegisterSystemModule(ModulePtr m);
void RegisterUserPlugin(ModulePtr m);
void RegisterModuleWithPriority(ModulePtr m, int priority);

// Sets up and starts every enabled module. An error from a Start is fatal:
// it throws lang::Panic carrying that error, so start-up ends there; the
// modules after it are not started and nothing is stopped. Does nothing in
// service-control mode.
void Start();
// Stops every enabled module, user plugins first, each list from its last
// entry to its first; errors from Stop are ignored.
void Stop();

namespace internal {
// The sorted order of each list (tests).
void Sort();
const std::vector<ModuleItem>& SystemModules();
const std::vector<ModuleItem>& UserPlugins();
void ResetForTest();
}  // namespace internal

}  // namespace framework::core::module
