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
#include "modules/assistant/api/assistant_api.h"
#include "modules/assistant/api/chat_api.h"
#include "modules/assistant/deep_search/deep_search.h"
#include "modules/assistant/deepresearch/research_flow.h"
#include "modules/attachment/api.h"
#include "modules/document/api.h"
#include "modules/integration/api.h"
#include "modules/ruvo_module.h"
#include "plugins/connectors/box/box.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/sync_state.h"
#include "plugins/connectors/dropbox/dropbox.h"
#include "plugins/connectors/feishu/feishu.h"
#include "plugins/connectors/gitea/gitea.h"
#include "plugins/connectors/hugo_site/hugo_site.h"
#include "plugins/connectors/rss/rss.h"
#include "plugins/connectors/salesforce/salesforce.h"
#include "plugins/connectors/confluence/confluence.h"
#include "plugins/connectors/jira/jira.h"
#include "plugins/connectors/notion/notion.h"
#include "plugins/connectors/yuque/yuque.h"
#include "plugins/connectors/github/github.h"
#include "plugins/connectors/gitlab/gitlab.h"
#include "plugins/connectors/google_drive/google_drive.h"
#include "plugins/connectors/local_fs/local_fs.h"
#include "plugins/connectors/milvus/milvus.h"
#include "plugins/connectors/mongodb/mongodb.h"
#include "plugins/connectors/neo4j/neo4j.h"
#include "plugins/connectors/network_drive/network_drive.h"
#include "plugins/connectors/s3/s3.h"
#include "plugins/connectors/sql/sql.h"
#include "plugins/enterprise/audio/audio.h"
#include "plugins/enterprise/managed/profile/profile.h"
#include "plugins/enterprise/store/store.h"
#include "plugins/processors/covers/covers.h"
#include "plugins/processors/dispatcher/dispatcher.h"
#include "plugins/processors/embedding/embedding.h"
#include "plugins/processors/extract_tags/extract_tags.h"
#include "plugins/processors/file_metadata/file_metadata.h"
#include "plugins/processors/file_type_detection/file_type_detection.h"
#include "plugins/processors/gitlab_review/gitlab_review.h"
#include "plugins/processors/process_attachments/process_attachments.h"
#include "plugins/processors/process_documents/process_documents.h"
#include "plugins/processors/summary/summary.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"
#include "plugins/processors/faces/face_extraction.h"

namespace framework::app {

void RegisterModules() {
  framework::plugins::badger::Register();
  framework::plugins::queue::kafka_queue::Register();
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
  framework::modules::queue::Register();
  framework::modules::queue::disk_queue::Register();
  // The program module, after the pipeline modules and before the metrics ones.
  ::modules::RegisterRuvo();
  ::modules::document::Register();
  ::modules::attachment::Register();
  ::modules::assistant::api::Register();
  ::modules::integration::Register();
  ::modules::assistant::api::RegisterAssistantRoutes();
  ::modules::assistant::deepresearch::Register();
  ::modules::assistant::deep_search::Register();
  ::plugins::enterprise::audio::Register();
  ::plugins::enterprise::store::Register();
  ::plugins::enterprise::managed::profile::Register();
  ::plugins::connectors::common::RegisterSyncStateSchema();

  framework::modules::metrics::Register();
  framework::modules::stats::Register();

  // Processors that pipelines name.
  framework::plugins::elastic::json_indexing::Register();
  framework::plugins::elastic::indexing_merge::Register();
  framework::plugins::elastic::merge_to_bulk::Register();
  framework::plugins::http::Register();
  framework::plugins::smtp::Register();
  // Connectors, their sync dispatcher and their routes.
  ::plugins::connectors::common::RegisterRoutes();
  ::plugins::processors::dispatcher::Register();
  ::plugins::connectors::local_fs::Register();
  ::plugins::connectors::google_drive::Register();
  ::plugins::connectors::s3::Register();
  ::plugins::connectors::network_drive::Register();
  ::plugins::connectors::dropbox::Register();
  ::plugins::connectors::box::Register();
  ::plugins::connectors::mongodb::Register();
  ::plugins::connectors::milvus::Register();
  ::plugins::connectors::github::Register();
  ::plugins::connectors::gitlab::Register();
  ::plugins::connectors::gitea::Register();
  ::plugins::connectors::rss::Register();
  ::plugins::connectors::hugo_site::Register();
  ::plugins::connectors::salesforce::Register();
  ::plugins::connectors::confluence::Register();
  ::plugins::connectors::jira::Register();
  ::plugins::connectors::notion::Register();
  ::plugins::connectors::yuque::Register();
  ::plugins::connectors::neo4j::Register();
  ::plugins::connectors::sql::Register();
  ::plugins::connectors::feishu::Register();
  ::plugins::processors::gitlab_review::Register();
  // Document enrichment: the routers, then the processors their pipelines name.
  ::plugins::processors::process_documents::Register();
  ::plugins::processors::process_attachments::Register();
  ::plugins::processors::file_type_detection::Register();
  ::plugins::processors::file_metadata::Register();
  ::plugins::processors::summary::Register();
  ::plugins::processors::extract_tags::Register();
  ::plugins::processors::embedding::Register();
  ::plugins::processors::text_attachment_extraction::Register();
  ::plugins::processors::faces::Register();
  ::plugins::processors::covers::Register();
}

}  // namespace framework::app
