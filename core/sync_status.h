// File: sync_status.h
// What a person sees of a datasource's syncs: the run going on now (with
// its counts so far) and the last few runs that ended, each with its start
// and end, its outcome, the items seen and sent, and the items that failed
// with the first of their errors.
//
//   if (!core::BeginSyncRun(ds.ID)) return "running";   // dispatcher
//   core::CountSyncSeen(ds.ID, batch.size());            // connector base
//   core::CountSyncSent(ds.ID);
//   core::CountSyncFailed(ds.ID, "report.xlsx: 422");    // a failed item
//   core::EndSyncRun(ds.ID, runErr);                     // run's end
//   core::SyncStatus status = core::SyncStatusOf(ds.ID); // the API
//
// The run going on lives in this process's memory; ended runs are kept in
// the key-value store (bucket kSyncRunsBucket, one small JSON record per
// datasource holding its last kKeptSyncRuns runs, newest first). Nothing of
// a document or a setting is stored: only counts, times and error texts.
// A failed item reported after its run ended (documents are processed
// downstream of the connector) is added to the newest ended run. Any
// thread; one process-wide lock orders the updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace core {

namespace lang = framework::core::lang;

inline constexpr std::string_view kSyncRunsBucket = "datasource_sync_runs";
inline constexpr size_t kKeptSyncRuns = 5;
// How many item errors a run keeps (the first ones).
inline constexpr size_t kKeptItemErrors = 5;

inline constexpr std::string_view kSyncRunning = "running";
inline constexpr std::string_view kSyncSucceeded = "succeeded";
// Some items failed, others were sent.
inline constexpr std::string_view kSyncPartial = "partial";
// The run failed, or every item it handled failed.
inline constexpr std::string_view kSyncFailed = "failed";

struct SyncRun {
  std::string Status;
  lang::Time Start;
  std::optional<lang::Time> End;
  // Items the connector handed on, and those pushed to the output queue.
  int64_t Seen = 0;
  int64_t Sent = 0;
  int64_t Failed = 0;
  // The run's own error (a failed run).
  std::string Error;
  // The first errors of failed items.
  std::vector<std::string> ItemErrors;
};
DECLARE_RECORD(SyncRun);

struct SyncStatus {
  // The run going on in this process, when there is one.
  std::optional<SyncRun> Current;
  // Ended runs, newest first.
  std::vector<SyncRun> Runs;
};
DECLARE_RECORD(SyncStatus);

// The outcome of an ended run from its error and counts.
std::string SyncOutcome(const SyncRun& run, bool runFailed);

// Starts a run of the datasource; false (and nothing changed) when one is
// going on in this process.
bool BeginSyncRun(const std::string& datasourceID);
bool SyncRunning(const std::string& datasourceID);
// Forgets the run going on without keeping it (a start that never ran).
void AbandonSyncRun(const std::string& datasourceID);
// Ends the run going on: its outcome follows from `err` and its counts, and
// it is kept as the newest ended run. Nothing when none is going on. A
// failed write to the store is returned.
lang::error EndSyncRun(const std::string& datasourceID, const lang::error& err);

// Counts of the run going on; nothing when none is.
void CountSyncSeen(const std::string& datasourceID, int64_t items);
void CountSyncSent(const std::string& datasourceID);
// One failed item with its error: counted in the run going on, else in the
// newest ended run (whose outcome then follows from the new count).
void CountSyncFailed(const std::string& datasourceID, std::string_view itemError);

// The run going on and the ended runs. A failed read of the store gives no
// ended runs.
SyncStatus SyncStatusOf(const std::string& datasourceID);

namespace internal {
// Forgets the runs going on (tests only).
void ResetSyncRunsForTest();
}  // namespace internal

}  // namespace core
