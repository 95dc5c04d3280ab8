// File: watcher.h
// Watching configuration files: file-system changes become path callbacks,
// change callbacks (every accepted event) and section callbacks (the old and
// the new tree of one top-level section of a changed YAML file).
//
//   config::NotifyOnConfigSectionChange("elasticsearch", [](const config::Config& old, const config::Config& now) {
//     Reconnect(now);
//   });
//   config::EnableWatcher("config");        // a directory: its entries' changes
//   config::EnableWatcher("ruvo.yml");      // a file: its own changes
//   ...
//   config::StopWatchers();                 // at shutdown; joins every thread
//
// Threads: one forwarder per watched path moves its notifier's events into
// one bounded queue of 10 events; one dispatcher per process takes them out
// at once and runs every callback, one at a time. Events are merged per
// file: a file is dispatched once it has seen no change for the delay (2
// seconds), with the operations of all its events since the last dispatch,
// so a burst of edits gives one dispatch, of the last content. Editor
// backups ("~" at the end) are dropped by the forwarders; attribute-only
// changes and names without a valid extension by the dispatcher.
//
// Nothing stops watching without a word: lost notifications (the kernel's
// queue overflowed) are logged at error level and every watched file is
// looked at again; a watched file replaced by a rename, or removed and
// written again, is watched again; a failure that ends a path's watching is
// logged at error level. A changed YAML file that does not load (bad YAML, a
// bad template) is logged at error level with its name, and its sections'
// callbacks are not called, so the configuration running stays. A fault
// thrown by a callback is logged at error level and the next event is
// handled. StopWatchers closes the notifiers and the queue and joins all
// threads; events still queued or waiting are then dropped, so no callback
// runs after it returns. Registration functions may be called from any
// thread; the watched paths and the valid extensions are meant to be set
// during start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/notifier.h"
#include "framework/core/lang/duration.h"

namespace framework::core::config {

// A path callback: the changed file and the operation set.
using CallbackFunc = std::function<void(const std::string& file, Op op)>;
using ChangeCallback = std::function<void(const Event& ev)>;
// The section's last tree seen (null the first time) and the new one.
using SectionCallback = std::function<void(const Config& old_cfg, const Config& new_cfg)>;

// Watches `path` with the reload-logging callback when it exists.
void EnableWatcher(const std::string& path);
// Watches `path` (again: only adds the callback). Starts the dispatcher on
// the first call. Failures of the notifier are logged.
void AddPathToWatch(const std::string& path, CallbackFunc callback);
// File-name endings an event must have to be dispatched; empty: every name.
void SetValidExtension(std::vector<std::string> endings);
void NotifyOnConfigChange(ChangeCallback callback);
void NotifyOnConfigSectionChange(const std::string& section, SectionCallback callback);
// Stops and joins every forwarder and the dispatcher. Called from a
// callback, it stops everything but cannot join the dispatcher it runs on.
void StopWatchers();

namespace internal {
// How long a file must see no change before it is dispatched (2 seconds);
// tests shorten it.
void SetDispatchDelay(lang::Duration d);
// Stops everything and forgets all callbacks, extensions and sections seen,
// so that a test starts from the state of a fresh process.
void ResetWatchersForTest();
}  // namespace internal

}  // namespace framework::core::config
