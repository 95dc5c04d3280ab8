// File: global.h
// What the whole process shares: a registry of named values, the process
// environment with the shutdown test, four lists of lifecycle callbacks, and
// the periodic background jobs with the loop that runs them.
//
//   global::Register("global_system_elasticsearch_id", lang::Value(id));
//   if (global::ShuttingDown()) return;
//   global::RegisterBackgroundCallback({.Tag = "cleanup", .Func = fn, .Interval = 30s});
//
// The registry has a reader-writer lock, the callback lists share one lock,
// the job map has its own. The environment reference is set during
// single-threaded start-up (RegisterEnv) and read without a lock afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::core::global {

namespace lang = framework::core::lang;

using RegisterKey = std::string;

void Register(const RegisterKey& key, lang::Value value);
// The value, or null when absent.
lang::Value Lookup(const RegisterKey& key);
// Throws lang::Panic "invalid key: %v" when absent.
lang::Value MustLookup(const RegisterKey& key);
// MustLookup, then the value must be a non-empty text ("invalid key: %v"
// when empty; a type error for another kind).
std::string MustLookupString(const RegisterKey& key);

void RegisterEnv(env::EnvPtr e);
// The registered environment; before any registration, one built with
// EmptyEnv, initialised and registered.
env::EnvPtr Env();
// The run state is above 0 (stopping or stopped).
bool ShuttingDown();

using Callback = std::function<void()>;
void RegisterInitCallback(Callback f);
std::vector<Callback> GetInitCallback();
void RegisterFuncBeforeSetup(Callback f);
std::vector<Callback> GetFuncBeforeSetup();
void RegisterFuncAfterSetup(Callback f);
std::vector<Callback> GetFuncAfterSetup();
void RegisterShutdownCallback(Callback f);
std::vector<Callback> GetShutdownCallback();

struct BackgroundTask {
  std::string Tag;
  Callback Func;
  lang::Duration Interval;
  lang::Duration InitialDelay;  // 0: the same as Interval
  lang::Time lastRunning{};     // end of the last run; zero before the first
};

// Stores the job under its Tag, replacing an earlier one (and its lastRunning).
void RegisterBackgroundCallback(BackgroundTask task);
// The loop: visits every job while not ShuttingDown; sleeps 10 s after a
// pass shorter than 1 s (waking early on shutdown). Returns when shutting down.
void RunBackgroundCallbacks();
// Runs `fn` on this thread unless the 1-second limit derived from `ctx` is
// already over (then its error). A panic inside is logged ("error: ...")
// unless the environment's debug flag is set, in which case it propagates.
lang::error FuncWithTimeout(const lang::Context& ctx, const Callback& fn);

namespace internal {
// One pass of the loop at `now` (tests).
void RunBackgroundPass(lang::Time now);
// Wakes a sleeping loop (shutdown calls it after moving the run state).
void WakeBackgroundLoop();
void ResetEnvForTest();
}  // namespace internal

}  // namespace framework::core::global
