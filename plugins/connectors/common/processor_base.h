// File: processor_base.h
// What every connector stands on: ConnectorProcessorBase, the pipeline
// processor that reads the connector and datasource records the sync
// dispatcher put in the pipeline context, calls the connector's Fetch and
// hands each document it collects first through the datasource's enrichment
// pipeline, then as one JSON message (the Document record, no envelope) to
// the output queue ("indexing_documents" unless the settings name another).
//
//   class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
//    public:
//     std::string Name() const override { return "my_source"; }
//     lang::error Fetch(pipeline::Context* ctx, const core::Connector& c, const core::DataSource& ds) override {
//       Collect(ctx, c, ds, MakeDocument(...));      // raises on a failed push
//       return nullptr;
//     }
//   };
//   auto p = std::make_shared<Plugin>();
//   p->Init(cfg, p.get());                           // raises on bad settings
//
// "Raises" below means throws lang::Panic carrying the error; the pipeline
// run that called Process catches it and fails the run.
//
// Threads: one processor belongs to one pipeline run; Process, Collect and
// BatchCollect run on that run's thread. The free functions may be called
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/api/handler.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

// Pipeline-context keys the dispatcher fills and connectors read.
inline constexpr std::string_view kConnectorKey = "__connector";
inline constexpr std::string_view kDatasourceKey = "__datasource";
// The batch the enrichment pipeline of a datasource sees.
inline constexpr std::string_view kDocumentsKey = "documents";
inline constexpr std::string_view kDefaultOutputQueue = "indexing_documents";
inline constexpr std::string_view kDefaultMessageField = "messages";
// Key-value bucket of the per-datasource "last modified" texts. Buckets
// become directories of the local store, which refuses names holding "/", so
// the store's form of "/datasource/increment/lastModifiedTime" is used.
inline constexpr std::string_view kLastModifiedTimeBucket = "datasource_increment_lastModifiedTime";

// What each connector implements.
class ConnectorAPI {
 public:
  virtual ~ConnectorAPI() = default;
  virtual lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                            const core::DataSource& datasource) = 0;
  // The hosts ("host", "host:port", or a local socket's path) Fetch will
  // connect to without curlcore, whose transfers keep to the datasource's
  // address rule by themselves (outbound_addresses.h). Process checks them
  // before Fetch. An error when the settings name no readable host.
  virtual lang::Result<std::vector<std::string>> DirectHosts(const core::Connector& connector,
                                                             const core::DataSource& datasource) {
    (void)connector;
    (void)datasource;
    return std::vector<std::string>{};
  }
};

// The processor settings every connector shares (read from the same map as
// the connector's own settings: the datasource's `connector.config`).
struct ConnectorProcessorConfigBase {
  std::string MinimumVersion;  // accepted, not read
  std::string MessageField = std::string(kDefaultMessageField);
  // After Init: the resolved output queue (never null).
  queue::QueueConfigPtr Queue;
};
DECLARE_RECORD(ConnectorProcessorConfigBase);

// The records of a run, shared with the pipeline context that holds them.
struct BasicInfo {
  std::shared_ptr<const core::Connector> Connector;
  std::shared_ptr<const core::DataSource> DataSource;
};

// Puts the two records where GetBasicInfo finds them.
void SetBasicInfo(pipeline::Context* ctx, std::shared_ptr<const core::Connector> connector,
                  std::shared_ptr<const core::DataSource> datasource);

// The batch under "documents" while a datasource's enrichment pipeline runs
// (the very list that is sent afterwards, so changes made in place are
// sent); null when the context holds none.
std::shared_ptr<std::vector<core::Document>> GetDocuments(pipeline::Context* ctx);

// The message body of one document: its JSON, keys in record order, no
// trailing newline. Raises when the document cannot be encoded.
std::string DocumentMessage(const core::Document& doc);

class ConnectorProcessorBase : public pipeline::Processor, public framework::core::api::Handler {
 public:
  ConnectorProcessorBase() = default;
  ConnectorProcessorBase(const ConnectorProcessorBase&) = delete;
  ConnectorProcessorBase& operator=(const ConnectorProcessorBase&) = delete;

  // Unpacks the settings over the defaults, checks them and resolves the
  // output queue; `connector` (not owned; usually `this` of the derived
  // processor) must outlive the processor. Raises the unpack error or
  // "message field is empty".
  void Init(const config::Config& cfg, ConnectorAPI* connector);

  // GetBasicInfo, then the connector's Fetch. Errors: "datasource is not
  // found", "connector is not found".
  lang::error Process(pipeline::Context* ctx) override;

  // The records under "__connector" and "__datasource". Raises "invalid
  // connector in pipeline context [%s][%s]" / "invalid datasource in
  // pipeline context [%s][%s]" (pipeline name, context identifier).
  BasicInfo GetBasicInfo(pipeline::Context* ctx) const;

  // BatchCollect of one document.
  void Collect(pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
               core::Document doc);
  // The datasource's enrichment pipeline (when it has one) over the whole
  // batch, then one message per document, in order; the batch counts as
  // seen and each push as sent in the datasource's running sync. Stops quietly at
  // shutdown; raises on a failed enrichment, on a datasource marked
  // deleted ("datasource has been deleted, skip further collect"), on a
  // cancelled run (code 3) and on a failed push. Documents pushed before a
  // failure stay pushed.
  void BatchCollect(pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
                    std::vector<core::Document> docs);

  // Unpacks the datasource's connector settings into `target` (fields the
  // settings do not name keep their values). Logs and raises on failure.
  template <class T>
  void MustParseConfig(const core::DataSource& datasource, T* target) const {
    config::Config tree = MustConfigOf(datasource);
    if (lang::error err = tree.Unpack(target)) {
      LOG_ERRORF("Failed to unpack config for datasource [%s]: %v", datasource.Name, err);
      throw lang::Panic(err);
    }
  }

  // The datasource's "last modified" text in the key-value store.
  lang::error SaveLastModifiedTime(const std::string& datasourceID, std::string_view text) const;
  // Empty when none is stored.
  lang::Result<std::string> GetLastModifiedTime(const std::string& datasourceID) const;

  // One item the connector could not read: counted as failed, with its
  // error, in the datasource's sync status; the run goes on.
  static void ReportFailedItem(const core::DataSource& datasource, std::string_view itemError);

  const ConnectorProcessorConfigBase& BaseConfig() const { return config_; }

 private:
  // Logs and raises when the settings do not form a configuration tree.
  static config::Config MustConfigOf(const core::DataSource& datasource);

  ConnectorProcessorConfigBase config_;
  ConnectorAPI* connector_ = nullptr;
};

// Registers the routes of the base: GET and DELETE
// "/datasource/:id/reset_last_modified_time". Called once from the module
// registration, before the web server starts.
void RegisterRoutes();

}  // namespace plugins::connectors::common
