/*
 * Decides which datasources need a sync, starts their pipelines and remembers the outcome. Two
 * stored texts per datasource drive the decision: the start of the last run, written once
 * syncDatasource has succeeded, and the start of the last run that ended, written by RecordEnd.
 * Process compares them with the interval for page after page of datasources, while the "_sync"
 * route goes through StartNow and skips the schedule; both meet in syncDatasource. There a run is
 * opened with BeginSyncRun and later closed with EndSyncRun or AbandonSyncRun, so a new exit path
 * after the opening has to close it too.
 */
#include "plugins/processors/dispatcher/dispatcher.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/core/api/registration.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/transient.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/time_format.h"
#include "core/sync_status.h"
#include "modules/common/lookups.h"
#include "modules/common/record_routes.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::processors::dispatcher {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace kv = framework::core::kv;
namespace orm = framework::core::orm;
namespace security = framework::core::security;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES,
                (MaxRunningTimeoutInSeconds, R"(config:"max_running_timeout_in_seconds")"),
                (PipelinesInSync, R"(config:"pipelines_in_sync")"));

DueCheck CheckDue(std::string_view lastAccess, std::string_view interval, lang::Time now) {
  DueCheck check;
  // Set before the early returns, since Process logs the interval whatever the outcome.
  check.Interval = util::GetDurationOrDefault(interval, kDefaultSyncInterval);
  if (lastAccess.empty()) {
    check.Due = true;
    return check;
  }
  try {
    check.LastAccess = util::ParseTimeWithLocalTZ(lastAccess);
  } catch (const lang::Panic&) {
    // One bad stored value must not stop the datasources after it: it counts
    // as none, so the sync is started and a good value stored.
    check.Malformed = true;
    check.Due = true;
    return check;
  }
  check.Elapsed = lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *check.LastAccess));
  // With a 30 s interval, 30 s elapsed is not yet due and 31 s is. A stored time ahead of `now`
  // gives a negative value, so the datasource is not due until the clock has passed that time by
  // the interval.
  check.Due = check.Elapsed > check.Interval;
  return check;
}

// The texts are compared as they stand, so the start and the end of one run must be stored with
// the very same startText. Start "B" with end "A" or no end means "B" was cut, unless it is still
// running here; start "B" with end "B" means it finished.
bool Interrupted(std::string_view lastAccess, std::string_view lastEnd, bool runningHere) {
  return !lastAccess.empty() && lastAccess != lastEnd && !runningHere;
}

namespace {

// A failed read looks like a missing key: both give an empty text, which Interrupted takes as no
// recorded end.
std::string StoredText(std::string_view bucket, const std::string& id) {
  lang::Result<kv::OptionalBytes> v = kv::GetValue(bucket, id);
  return v ? v->value_or(std::string()) : std::string();
}

// A run cut by shutdown has not ended: the next start goes on with it.
void RecordEnd(const std::string& id, const std::string& startText, const lang::error& runErr) {
  // Read once, so that the outcome and the stored end agree even if shutdown begins in between.
  const bool cut = global::ShuttingDown();
  lang::error outcome = cut && !runErr ? errors::New("the sync was cut short by the server's shutdown") : runErr;
  if (lang::error err = core::EndSyncRun(id, outcome)) {
    LOG_ERRORF("failed to keep the outcome of the sync of datasource: %v, %v", id, err);
  }
  // With no end stored, the start and end texts differ, and Interrupted finds the run after the
  // restart. A run that failed without a shutdown does get its end stored, so it waits for its
  // next interval.
  if (cut) return;
  if (lang::error err = kv::AddValue(kSyncEndBucket, id, startText)) {
    LOG_ERRORF("failed to record the end of the sync of datasource: %v, %v", id, err);
  }
}

}  // namespace

pipeline::PipelineConfigV2 DatasourcePipeline(const core::DataSource& datasource, const core::Connector& connector,
                                              int maxRunningTimeoutInSeconds) {
  pipeline::PipelineConfigV2 cfg;
  // The ID in the name makes the singleton rule apply per datasource, so different datasources can
  // run side by side.
  cfg.Name = std::string(kPipelinePrefix) + datasource.ID;
  cfg.Singleton = true;
  cfg.AutoStart = true;
  cfg.Transient = true;
  // Widened before multiplying: 60 s gives 60000 ms, and an int product would overflow above
  // 2147483 s.
  cfg.MaxRunningInMs = static_cast<int64_t>(maxRunningTimeoutInSeconds) * 1000;
  cfg.Processors.push_back(lang::Map{{connector.Processor.Name, datasource.Connector.Config}});
  return cfg;
}

lang::Result<std::string> getLastAccessTime(const std::string& datasourceID) {
  lang::Result<kv::OptionalBytes> v = kv::GetValue(kLastAccessTimeBucket, datasourceID);
  if (!v) return lang::Fail(v.error());
  // A missing key is no error but an empty text, which CheckDue reads as never synced.
  return v->value_or(std::string());
}

lang::error saveLastAccessTime(const std::string& datasourceID, const std::string& text) {
  return kv::AddValue(kLastAccessTimeBucket, datasourceID, text);
}

lang::Result<DatasourcePage> Dispatcher::SearchDatasources(pipeline::Context* ctx, int from) {
  orm::ContextRef octx = orm::NewContextWithParent(ctx->CancelContext());
  octx->DirectReadAccess().PermissionScope(2);
  octx = orm::WithModel(octx, core::DataSource{});
  orm::QueryBuilder qb;
  // Sorting by creation time keeps the pages steady while Process walks them: a datasource created
  // meanwhile sorts behind the older ones.
  qb.From(from).Size(kPageSize).SortBy(orm::Sort{"created", std::string(orm::kAsc)});
  qb.Filter(orm::TermQuery("sync.enabled", lang::Value(true)), orm::TermQuery("enabled", lang::Value(true)));
  DatasourcePage page;
  auto result = framework::core::elastic::SearchV2WithResultItemMapper(octx, &page.Items, &qb);
  if (!result) return lang::Fail(result.error());
  page.Total = result->Total;
  return page;
}

lang::error Dispatcher::syncDatasource(const core::DataSource& datasource, const std::string& startText) {
  orm::ContextRef octx = orm::NewContext();
  octx->DirectReadAccess().PermissionScope(2);
  const std::string& connectorID = datasource.Connector.ConnectorID;
  auto connector = std::make_shared<core::Connector>();
  connector->ID = connectorID;
  lang::Result<bool> found = orm::GetV2(octx, connector.get());
  // A failed lookup and a missing record give the same error. This and the next two checks come
  // before BeginSyncRun, so their failures leave no opened run to close.
  if (!found || !*found) return errors::Errorf("connector %s not found", connectorID);
  if (!connector->Processor.Enabled) return errors::Errorf("connector %s not enable pipeline", connectorID);
  if (connector->Processor.Name.empty()) return errors::Errorf("connector %s not have a valid processor name", connectorID);

  pipeline::PipelineConfigV2 cfg = DatasourcePipeline(datasource, *connector, config_.MaxRunningTimeoutInSeconds);
  std::shared_ptr<pipeline::Context> run = pipeline::AcquireContext(cfg);
  // The run gets its own copy of the datasource, because an asynchronous run can outlive the page
  // that `datasource` refers to.
  plugins::connectors::common::SetBasicInfo(run.get(), connector, std::make_shared<const core::DataSource>(datasource));
  const std::string id = datasource.ID;
  // This is the deciding check against a second run; earlier SyncRunning calls only spare work.
  // syncNow recognises the refusal by its exact text, so wrapping or rewording it here would turn
  // the 409 into a general error.
  if (!core::BeginSyncRun(id)) return errors::Errorf("%s", kSyncRunningText);
  if (config_.PipelinesInSync) {
    lang::error err = pipeline::RunPipelineSync(run.get(), cfg);
    // A failed run stores no start, so its end is not recorded either; its
    // outcome is kept all the same.
    if (err) {
      if (lang::error kept = core::EndSyncRun(id, err)) {
        LOG_ERRORF("failed to keep the outcome of the sync of datasource: %v, %v", id, kept);
      }
    } else {
      RecordEnd(id, startText, nullptr);
    }
    return err;
  }
  // Returns before the run has ended, hence the captures by value. An `err` from this call means
  // that the run could not be started; a failure of the run itself arrives in the callback.
  lang::error err = pipeline::RunPipelineAsync(run, cfg, [id, startText](const lang::error& runErr) {
    // A run refused by the singleton lock (still held for a killed process)
    // never ran: it stays due.
    if (lang::Is(runErr, pipeline::ErrAlreadyRunning())) {
      // No end is recorded here. If the caller has stored the start, the two texts differ and
      // Interrupted makes the datasource due again on a later pass.
      core::AbandonSyncRun(id);
      return;
    }
    RecordEnd(id, startText, runErr);
  });
  // Closes the run opened above, which otherwise could go on counting as running and block later
  // starts.
  if (err) core::AbandonSyncRun(id);
  return err;
}

lang::error Dispatcher::Process(pipeline::Context* ctx) {
  for (int from = 0; !global::ShuttingDown();) {
    lang::Result<DatasourcePage> page = SearchDatasources(ctx, from);
    if (!page) return page.error();
    for (const core::DataSource& ds : page->Items) {
      if (global::ShuttingDown()) {
        LOG_DEBUGF("[%s] shutting down, skipping remaining datasources", kName);
        return errors::New("shutting down");
      }
      LOG_TRACEF("handle sync task for datasource: %v(%v)", ds.ID, ds.Name);
      if (modules::common::IsDatasourceDeleted(ds.ID)) {
        LOG_TRACEF("skip deleted datasource: %v(%v)", ds.ID, ds.Name);
        continue;
      }
      // The search already filters on this, but SearchDatasources can be overridden, so the record
      // itself is checked too.
      if (!ds.Sync.Enabled) continue;
      lang::Result<std::string> stored = getLastAccessTime(ds.ID);
      // A failed read counts as never synced, so the datasource becomes due.
      const std::string last = stored ? *stored : std::string();
      DueCheck due = CheckDue(last, ds.Sync.Interval, lang::Now());
      // Asked only when the interval has not passed, as an overdue datasource is started anyway.
      if (!due.Due && Interrupted(last, StoredText(kSyncEndBucket, ds.ID), core::SyncRunning(ds.ID))) {
        LOG_INFOF("the sync started at %v never ended, starting it again, datasource: %v(%v)", last, ds.ID, ds.Name);
        due.Due = true;
      }
      if (due.Malformed) {
        LOG_WARNF("invalid last access time [%v] of datasource: %v(%v), counted as never synced", last, ds.ID,
                  ds.Name);
      }
      // A run can last longer than its interval. Skipping it leaves the stored start alone, so the
      // datasource is still due once that run ends.
      if (due.Due && core::SyncRunning(ds.ID)) {
        LOG_DEBUGF("sync still running, datasource: %v(%v), last_access: %v", ds.ID, ds.Name, last);
        continue;
      }
      if (!due.Due) {
        LOG_TRACEF("time: %v, %v since interval: %v", last, due.Elapsed, due.Interval);
        LOG_DEBUGF("no need to sync, datasource: %v(%v), last_access: %v, interval: %v", ds.ID, ds.Name, last,
                   due.Interval);
        continue;
      }
      if (due.LastAccess) {
        LOG_TRACEF("need to sync, beyond interval, datasource: %v(%v), last_access: %v, interval: %v", ds.ID, ds.Name,
                   last, due.Interval);
      } else {
        LOG_TRACEF("need to sync, empty interval, datasource: %v(%v), interval: %v", ds.ID, ds.Name, due.Interval);
      }
      LOG_DEBUGF("start sync, datasource: %v(%v), last_access: %v, interval: %v", ds.ID, ds.Name, last, due.Interval);
      // Taken before the run, so the interval counts from start to start and not from the end of a
      // run.
      const std::string startText = util::FormatTimeWithLocalTZ(lang::Now());
      if (lang::error err = syncDatasource(ds, startText)) {
        LOG_ERRORF("sync error, %v, datasource: %v(%v), last_access: %v, interval: %v", err, ds.ID, ds.Name, last,
                   due.Interval);
        // No start is stored after a failure, so a datasource that was due stays due for the next
        // dispatch run; the others go on.
        continue;
      }
      if (lang::error err = saveLastAccessTime(ds.ID, startText)) {
        // Ends the whole dispatch run: without a stored start, this datasource could be started
        // again on each pass.
        throw lang::Panic(err);
      }
      LOG_DEBUGF("sync success, update last access time, datasource: %v(%v), last_access: %v, interval: %v", ds.ID,
                 ds.Name, last, due.Interval);
    }
    from += kPageSize;
    // With a Total of 25 the pages start at 0, 10 and 20, and 30 ends the loop. A Total of 0 ends
    // it after one empty page.
    if (from >= page->Total) return nullptr;
  }
  LOG_DEBUGF("[%s] shutting down, skipping pagination", kName);
  return errors::New("shutting down");
}

namespace {

// The run bound of the dispatcher built last: "Sync now" starts runs as
// that dispatcher would.
std::atomic<int> latestMaxRunningTimeout{Config{}.MaxRunningTimeoutInSeconds};

}  // namespace

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  Config settings;
  // Without a configuration the defaults of Config stand: 60 s and asynchronous runs.
  if (cfg) {
    if (lang::error err = cfg.Unpack(&settings)) {
      return lang::Fail(errors::Errorf("failed to unpack the configuration of %s processor: %v", kName, err));
    }
  }
  // Atomic because syncNow reads it on request threads; the dispatcher built last wins.
  latestMaxRunningTimeout.store(settings.MaxRunningTimeoutInSeconds);
  return std::make_shared<Dispatcher>(settings);
}

lang::error Dispatcher::StartNow(const core::DataSource& datasource) {
  const std::string startText = util::FormatTimeWithLocalTZ(lang::Now());
  if (lang::error err = syncDatasource(datasource, startText)) return err;
  // The schedule counts from this start, as from one the dispatcher made.
  if (lang::error err = saveLastAccessTime(datasource.ID, startText)) {
    // Only logged, unlike in Process: the run has already been started, so the caller is still
    // told that it succeeded.
    LOG_ERRORF("failed to store the last access time of datasource: %v, %v", datasource.ID, err);
  }
  return nullptr;
}

namespace {

void resetAccessTime(httpserver::ResponseWriter& w, httpserver::Request&, const api::router::Params& ps) {
  const std::string id(ps.MustGetParameter("id"));
  auto found = modules::common::GetDatasourceConfig(nullptr, id);
  if (!found || *found == nullptr) {
    api::WriteAckJSON(w, false, 404);
    return;
  }
  // Removing the start is enough: CheckDue then reports due, and Interrupted ignores an end that
  // has no start.
  if (lang::error err = kv::DeleteKey(kLastAccessTimeBucket, id)) throw lang::Panic(err);
  api::WriteAckOKJSON(w);
}

void WriteSyncRunning(httpserver::ResponseWriter& w) {
  api::WriteAckJSON(w, false, 409, util::MapStr{{"result", lang::Value("running")}, {"error", lang::Value(std::string(kSyncRunningText))}});
}

// POST "/datasource/:id/_sync": a run of the datasource now, whatever its
// schedule (also with sync switched off), for whoever may read it.
void syncNow(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  core::DataSource ds;
  ds.ID = std::string(ps.MustGetParameter("id"));
  auto found = orm::GetV2(modules::common::SharingContext(r, "datasource", true), &ds);
  // A failed lookup, a record not found and a deleted datasource all answer 404, so the caller
  // cannot tell them apart.
  if (!found || !*found || modules::common::IsDatasourceDeleted(ds.ID)) {
    api::WriteAckJSON(w, false, 404);
    return;
  }
  if (!ds.Enabled) {
    api::WriteAckJSON(w, false, 409, util::MapStr{{"error", lang::Value("the datasource is disabled")}});
    return;
  }
  if (core::SyncRunning(ds.ID)) return WriteSyncRunning(w);
  // `false` selects asynchronous runs whatever the configured mode, so the request does not wait
  // for the sync to finish.
  Dispatcher dispatcher(Config{latestMaxRunningTimeout.load(), false});
  if (lang::error err = dispatcher.StartNow(ds)) {
    // Another start may slip in between the SyncRunning check and BeginSyncRun; the text
    // comparison gives that case the same 409 answer.
    if (err.Error() == kSyncRunningText) return WriteSyncRunning(w);
    api::Error(w, err);
    return;
  }
  api::WriteAckJSON(w, true, 200, util::MapStr{{"result", lang::Value("started")}});
}

}  // namespace

void Register() {
  static std::once_flag once;
  // Repeated calls do nothing, so the processor and the routes are registered once per process.
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kName, New);
    const std::string key = security::GetSimplePermission("datasource", "datasource", "update");
    security::GetOrInitPermissionKey(key);
    api::HandleUIMethod(api::POST, "/datasource/:id/_reset_sync", resetAccessTime, api::RequireLogin(),
                        api::RequirePermission(key));
    api::HandleUIMethod(api::POST, "/datasource/:id/_sync", syncNow, api::RequireLogin(), api::RequirePermission(key));
  });
}

}  // namespace plugins::processors::dispatcher
