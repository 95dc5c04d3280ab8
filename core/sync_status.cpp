/*
 * Tracks syncs in two places: a map in memory for runs going on and a key-value record per
 * datasource for ended ones. BeginSyncRun adds the map entry, the counters change it, and
 * EndSyncRun takes it out, settles its outcome and puts it at the front of the stored list. A
 * failure reported later rewrites that front run instead. One mutex covers the map and each
 * read-change-write of the store, so a slow store holds up the counters of other datasources as
 * well.
 */
#include "core/sync_status.h"

#include <map>
#include <mutex>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"

namespace core {

namespace kv = framework::core::kv;
namespace util = framework::core::util;

// Used both in the stored record and in SyncStatus, so renaming a key also affects runs already
// stored. The counts have no omitempty and show as 0; End is absent while the run goes on.
DESCRIBE_RECORD(SyncRun, NO_BASES,
  (Status,     R"(json:"status")"),
  (Start,      R"(json:"start")"),
  (End,        R"(json:"end,omitempty")"),
  (Seen,       R"(json:"seen")"),
  (Sent,       R"(json:"sent")"),
  (Failed,     R"(json:"failed")"),
  (Error,      R"(json:"error,omitempty")"),
  (ItemErrors, R"(json:"item_errors,omitempty")"));

DESCRIBE_RECORD(SyncStatus, NO_BASES,
  (Current, R"(json:"current,omitempty")"),
  (Runs,    R"(json:"runs")"));

namespace internal {

// What the store keeps per datasource.
struct StoredSyncRuns {
  std::vector<SyncRun> Runs;
};
DECLARE_RECORD(StoredSyncRuns);
DESCRIBE_RECORD(StoredSyncRuns, NO_BASES, (Runs, R"(json:"runs")"));

}  // namespace internal

namespace {

using internal::StoredSyncRuns;

// Not recursive: the helpers below that need it must not lock it themselves.
std::mutex syncRunsMu;
// Keyed by datasource ID; an entry exists only while that datasource's run is going on.
std::map<std::string, SyncRun> currentRuns;

// Needs syncRunsMu. A missing or unreadable record gives no runs.
StoredSyncRuns ReadStoredRuns(const std::string& id) {
  StoredSyncRuns stored;
  lang::Result<kv::OptionalBytes> bytes = kv::GetValue(kSyncRunsBucket, id);
  if (!bytes || !*bytes) return stored;
  if (lang::error err = util::FromJSONBytes(**bytes, stored)) {
    LOG_WARNF("the sync runs of datasource [%v] do not read: %v", id, err);
    // Decoding may have filled in some runs before it failed; none of them are kept.
    stored.Runs.clear();
  }
  return stored;
}

// Needs syncRunsMu.
lang::error WriteStoredRuns(const std::string& id, StoredSyncRuns& stored) {
  // The newest run is at the front, so cutting the tail drops the oldest: a sixth run pushes out
  // the first.
  if (stored.Runs.size() > kKeptSyncRuns) stored.Runs.resize(kKeptSyncRuns);
  lang::Result<std::string> bytes = util::ToJSONBytes(stored);
  if (!bytes) return bytes.error();
  return kv::AddValue(kSyncRunsBucket, id, *bytes);
}

// Failed counts past the limit on texts: 7 failures give Failed 7 and the first 5 errors.
void AddItemError(SyncRun& run, std::string_view itemError) {
  ++run.Failed;
  if (run.ItemErrors.size() < kKeptItemErrors) run.ItemErrors.emplace_back(itemError);
}

}  // namespace

std::string SyncOutcome(const SyncRun& run, bool runFailed) {
  if (runFailed) return std::string(kSyncFailed);
  // Must come before the comparison below: a run with nothing to do has Sent 0 and Failed 0, and 0
  // <= 0 would call it failed.
  if (run.Failed == 0) return std::string(kSyncSucceeded);
  // Nothing got through: every item the run handled failed.
  if (run.Sent <= run.Failed) return std::string(kSyncFailed);
  // A late failure raises Failed and leaves Sent as it was, so Sent 5 with Failed 2 is partial,
  // while Sent 2 with Failed 2 is failed.
  return std::string(kSyncPartial);
}

bool BeginSyncRun(const std::string& datasourceID) {
  std::lock_guard lock(syncRunsMu);
  SyncRun run;
  run.Status = std::string(kSyncRunning);
  run.Start = lang::Now();
  // emplace leaves an existing entry alone and reports false, so a second start can't reset the
  // counts of the first.
  return currentRuns.emplace(datasourceID, std::move(run)).second;
}

bool SyncRunning(const std::string& datasourceID) {
  std::lock_guard lock(syncRunsMu);
  return currentRuns.contains(datasourceID);
}

void AbandonSyncRun(const std::string& datasourceID) {
  std::lock_guard lock(syncRunsMu);
  currentRuns.erase(datasourceID);
}

lang::error EndSyncRun(const std::string& datasourceID, const lang::error& err) {
  std::lock_guard lock(syncRunsMu);
  auto it = currentRuns.find(datasourceID);
  if (it == currentRuns.end()) return nullptr;
  SyncRun run = std::move(it->second);
  // Taken out before the store is touched, so a failed write can't leave the datasource looking
  // busy and block its next run.
  currentRuns.erase(it);
  run.End = lang::Now();
  run.Status = SyncOutcome(run, err != nullptr);
  if (err) run.Error = err.Error();
  try {
    StoredSyncRuns stored = ReadStoredRuns(datasourceID);
    stored.Runs.insert(stored.Runs.begin(), std::move(run));
    return WriteStoredRuns(datasourceID, stored);
  } catch (const lang::Panic& p) {
    // A panic from the store work becomes an ordinary error, built from the panic's text when it
    // carries none.
    return p.Error() ? p.Error() : lang::error(lang::Errorf("%s", p.Text()));
  }
}

void CountSyncSeen(const std::string& datasourceID, int64_t items) {
  std::lock_guard lock(syncRunsMu);
  if (auto it = currentRuns.find(datasourceID); it != currentRuns.end()) it->second.Seen += items;
}

void CountSyncSent(const std::string& datasourceID) {
  std::lock_guard lock(syncRunsMu);
  if (auto it = currentRuns.find(datasourceID); it != currentRuns.end()) ++it->second.Sent;
}

void CountSyncFailed(const std::string& datasourceID, std::string_view itemError) {
  std::lock_guard lock(syncRunsMu);
  if (auto it = currentRuns.find(datasourceID); it != currentRuns.end()) {
    AddItemError(it->second, itemError);
    return;
  }
  try {
    StoredSyncRuns stored = ReadStoredRuns(datasourceID);
    if (stored.Runs.empty()) return;
    SyncRun& newest = stored.Runs.front();
    AddItemError(newest, itemError);
    // The run's error value is gone by now, so its stored text tells whether the run itself
    // failed; such a run stays failed whatever the counts.
    newest.Status = SyncOutcome(newest, !newest.Error.empty());
    if (lang::error err = WriteStoredRuns(datasourceID, stored)) {
      LOG_WARNF("failed to count a failed item of datasource [%v]: %v", datasourceID, err);
    }
  } catch (const lang::Panic& p) {
    LOG_WARNF("failed to count a failed item of datasource [%v]: %v", datasourceID, p.Text());
  }
}

// Returns copies taken under the lock, so later counts don't change them. Trouble reading the
// store still leaves Current filled in.
SyncStatus SyncStatusOf(const std::string& datasourceID) {
  std::lock_guard lock(syncRunsMu);
  SyncStatus status;
  if (auto it = currentRuns.find(datasourceID); it != currentRuns.end()) status.Current = it->second;
  try {
    status.Runs = ReadStoredRuns(datasourceID).Runs;
  } catch (const lang::Panic& p) {
    LOG_WARNF("the sync runs of datasource [%v] do not read: %v", datasourceID, p.Text());
  }
  return status;
}

namespace internal {

void ResetSyncRunsForTest() {
  std::lock_guard lock(syncRunsMu);
  currentRuns.clear();
}

}  // namespace internal

}  // namespace core
