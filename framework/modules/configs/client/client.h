// File: client.h
// The configuration manager's client: a node whose `configs.managed` is set
// registers once with the manager ("/instance/_register"), then sends the
// list of its configuration files with a hash of that list ("/configs/_sync")
// at once and every `configs.interval`, and applies what the manager answers:
// plaintext key-store secrets, and files to delete, create or update. It
// keeps only the newest `configs.max_backup_files` backups.
//
// The manager hands out files that become pipelines and secrets, so https is
// verified with the `http_client.configs` TLS settings; plain http to a host
// that is not loopback is allowed but logged as a warning once.
//
// Both calls are made by the App's run thread, registration first.
#pragma once

#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::modules::configs::client {

namespace lang = framework::core::lang;

// Registers this node with the first manager that answers, unless the
// key-value store records an earlier registration (and
// `always_register_after_restart` is off). Nothing when not managed.
lang::error ConnectToManager();

// Starts the sync: one pass on the calling thread, then a background job
// (or a scheduled task) every `configs.interval`. Only the first call acts;
// always returns null.
lang::error ListenConfigChanges();

namespace internal {
// Whether the manager's base URL is plain http to a host other than this
// machine.
bool TravelsInClear(const std::string& server);
// The background job's interval: the text as a duration, 30 s when it is
// not one.
lang::Duration SyncInterval(const std::string& text);
// One sync pass (what the job runs).
void SyncPass();
// Deletes the oldest ".bak" files below `dir` so that `keep` remain.
lang::error PruneBackups(const std::string& dir, int keep);
// Forgets the first call of ListenConfigChanges and the sync's client.
void ResetForTest();
}  // namespace internal

}  // namespace framework::modules::configs::client
