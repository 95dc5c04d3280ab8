// File: dispatcher.h
// The sync dispatcher, the pipeline processor "connector_dispatcher": each
// run pages through the enabled datasources whose sync is on (10 at a time,
// oldest first), decides for each whether its sync is due, and starts a due
// one's one-off singleton pipeline "dynamic-datasource-task-<id>" whose one
// processor is the datasource's connector, with the connector and
// datasource records in its context. When it last started a datasource is
// kept per datasource in the key-value store; POST
// "/datasource/:id/_reset_sync" forgets it, so the next run starts the sync,
// and POST "/datasource/:id/_sync" starts one at once (409 while one runs).
// Each run is kept in the sync status (core/sync_status.h).
//
//   pipeline:
//     - name: connector_dispatcher
//       auto_start: true
//       keep_running: true
//       retry_delay_in_ms: 1000
//       processor:
//         - connector_dispatcher:
//             max_running_timeout_in_seconds: 60
//
// Threads: Process runs on the dispatching pipeline's thread; CheckDue and
// the route may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "framework/core/api/handler.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"

namespace plugins::processors::dispatcher {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "connector_dispatcher";
// The key-value bucket of the last access times. Buckets become directories
// of the local store, which refuses names holding "/", so the store's form of
// "/datasource/lastAccessTime" is used.
inline constexpr std::string_view kLastAccessTimeBucket = "datasource_lastAccessTime";
// The start text (as in kLastAccessTimeBucket) of the last sync run that
// ended. A stored start without its end, for a run not going on in this
// process, is a run cut short by a crash: it is started again at once.
inline constexpr std::string_view kSyncEndBucket = "datasource_lastSyncEndTime";
inline constexpr std::string_view kPipelinePrefix = "dynamic-datasource-task-";
inline constexpr int kPageSize = 10;
// The refusal of a start while the datasource's run is going on.
inline constexpr std::string_view kSyncRunningText = "a sync of this datasource is running";
inline const lang::Duration kDefaultSyncInterval = lang::Duration::Seconds(30);

struct Config {
  int MaxRunningTimeoutInSeconds = 60;
  bool PipelinesInSync = false;
};
DECLARE_RECORD(Config);

// The due rule of one datasource.
struct DueCheck {
  bool Due = false;
  // The stored value did not parse (it then counts as none).
  bool Malformed = false;
  std::optional<lang::Time> LastAccess;
  lang::Duration Interval;
  lang::Duration Elapsed;
};

// `lastAccess` is the stored local-time text (empty: none); `interval` the
// datasource's sync interval text (empty or unparsable: 30 s). Due when
// nothing (usable) is stored, or when strictly more than the interval has
// passed since the stored time.
DueCheck CheckDue(std::string_view lastAccess, std::string_view interval, lang::Time now);

// A run that started (`lastAccess`) and never ended (`lastEnd` holds another
// start, or nothing), and that is not running in this process.
bool Interrupted(std::string_view lastAccess, std::string_view lastEnd, bool runningHere);

// The one-off pipeline of a datasource: singleton, transient, auto start,
// its one processor the connector's processor over the datasource's
// connector settings.
pipeline::PipelineConfigV2 DatasourcePipeline(const core::DataSource& datasource, const core::Connector& connector,
                                              int maxRunningTimeoutInSeconds);

// One page of the datasource search.
struct DatasourcePage {
  std::vector<core::DataSource> Items;
  int64_t Total = 0;
};

class Dispatcher : public pipeline::Processor, public framework::core::api::Handler {
 public:
  explicit Dispatcher(Config cfg) : config_(cfg) {}
  std::string Name() const override { return std::string(kName); }
  // One dispatch run. Errors: a search error, a failed store of a last
  // access time, "shutting down".
  lang::error Process(pipeline::Context* ctx) override;

  const Config& config() const { return config_; }

  // "Sync now": starts the datasource's run at once, whatever its schedule,
  // and stores its start as the last access time. Errors: those of
  // syncDatasource, kSyncRunningText while its run is going on.
  lang::error StartNow(const core::DataSource& datasource);

 protected:
  // The enabled datasources with sync on, `from` onwards, oldest first.
  virtual lang::Result<DatasourcePage> SearchDatasources(pipeline::Context* ctx, int from);
  // Starts the datasource's pipeline (or runs it, with pipelines_in_sync).
  // Errors: "connector %s not found", "connector %s not enable pipeline",
  // "connector %s not have a valid processor name", kSyncRunningText while
  // its run is going on in this process, the run's error.
  // `startText` is the start time to be stored; the run's end records it in
  // kSyncEndBucket.
  virtual lang::error syncDatasource(const core::DataSource& datasource, const std::string& startText);

 private:
  Config config_;
};

lang::Result<std::string> getLastAccessTime(const std::string& datasourceID);
lang::error saveLastAccessTime(const std::string& datasourceID, const std::string& text);

// Fails with "failed to unpack the configuration of %s processor: %v".
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor and the reset route; called once from the module
// registration, before the web server starts.
void Register();

}  // namespace plugins::processors::dispatcher
