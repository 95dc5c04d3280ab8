/*
 * Gathers the framework's modules and plugins in one place and calls their registration functions
 * one after another. Control runs straight through on the caller's thread, with no condition and
 * no result to check. The headers are there for these calls alone, so adding a module takes both
 * an include and a call.
 */
#include "framework/app/app.h"
#include "framework/modules/api/api_module.h"
#include "framework/modules/configs/config/config.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/metrics/metrics_module.h"
#include "framework/modules/pipeline/pipeline_module.h"
#include "framework/modules/queue/disk_queue/disk_queue_module.h"
#include "framework/modules/queue/queue_module.h"
#include "framework/modules/security/security_module.h"
#include "framework/modules/stats/simple_stats.h"
#include "framework/modules/task/task_module.h"
#include "framework/modules/web/web_module.h"
#include "framework/plugins/badger/badger.h"
#include "framework/plugins/elastic/bulk_indexing/bulk_indexing.h"
#include "framework/plugins/elastic/indexing_merge/indexing_merge.h"
#include "framework/plugins/elastic/json_indexing/json_indexing.h"
#include "framework/plugins/elastic/merge_to_bulk/merge_to_bulk.h"
#include "framework/plugins/enterprise/enterprise.h"
#include "framework/plugins/http/http.h"
#include "framework/plugins/queue/kafka_queue/kafka.h"
#include "framework/plugins/smtp/smtp.h"
#include "framework/plugins/stats_statsd/statsd_module.h"

namespace framework::app {

// The calls run in the written order, and an exception from one would leave those after it
// unregistered.
void RegisterModules() {
  framework::plugins::badger::Register();
  framework::plugins::queue::kafka_queue::Register();
  // Security is registered in two steps: the plugin part here, ahead of web and api, and the
  // module itself further down, after the pipeline module.
  framework::modules::security::RegisterPlugin();

  framework::modules::web::Register();

  framework::modules::api::Register();
  framework::modules::configs::config::RegisterRoutes();
  framework::modules::elastic::Register();
  framework::modules::pipeline::Register();
  framework::plugins::elastic::bulk_indexing::RegisterBulkIndexingProcessor();
  framework::modules::security::Register();
  framework::plugins::enterprise::Register();
  framework::plugins::stats_statsd::Register();
  framework::modules::task::Register();
  // The general queue module comes directly before its disk queue.
  framework::modules::queue::Register();
  framework::modules::queue::disk_queue::Register();
  framework::modules::metrics::Register();
  framework::modules::stats::Register();

  // Processors that pipelines name.
  framework::plugins::elastic::json_indexing::Register();
  framework::plugins::elastic::indexing_merge::Register();
  framework::plugins::elastic::merge_to_bulk::Register();
  framework::plugins::http::Register();
  framework::plugins::smtp::Register();
}

}  // namespace framework::app
