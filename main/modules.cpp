// The ruvo program's module list: the framework's modules, then the
// program's own modules, connectors and processors in one fixed order.
#include "main/modules.h"

#include "framework/app/app.h"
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
#include "plugins/connectors/confluence/confluence.h"
#include "plugins/connectors/dropbox/dropbox.h"
#include "plugins/connectors/feishu/feishu.h"
#include "plugins/connectors/gitea/gitea.h"
#include "plugins/connectors/github/github.h"
#include "plugins/connectors/gitlab/gitlab.h"
#include "plugins/connectors/google_drive/google_drive.h"
#include "plugins/connectors/hugo_site/hugo_site.h"
#include "plugins/connectors/jira/jira.h"
#include "plugins/connectors/local_fs/local_fs.h"
#include "plugins/connectors/milvus/milvus.h"
#include "plugins/connectors/mongodb/mongodb.h"
#include "plugins/connectors/neo4j/neo4j.h"
#include "plugins/connectors/network_drive/network_drive.h"
#include "plugins/connectors/notion/notion.h"
#include "plugins/connectors/rss/rss.h"
#include "plugins/connectors/s3/s3.h"
#include "plugins/connectors/salesforce/salesforce.h"
#include "plugins/connectors/sql/sql.h"
#include "plugins/connectors/yuque/yuque.h"
#include "plugins/enterprise/audio/audio.h"
#include "plugins/enterprise/managed/profile/profile.h"
#include "plugins/enterprise/store/store.h"
#include "plugins/processors/covers/covers.h"
#include "plugins/processors/dispatcher/dispatcher.h"
#include "plugins/processors/embedding/embedding.h"
#include "plugins/processors/extract_tags/extract_tags.h"
#include "plugins/processors/faces/face_extraction.h"
#include "plugins/processors/file_metadata/file_metadata.h"
#include "plugins/processors/file_type_detection/file_type_detection.h"
#include "plugins/processors/gitlab_review/gitlab_review.h"
#include "plugins/processors/process_attachments/process_attachments.h"
#include "plugins/processors/process_documents/process_documents.h"
#include "plugins/processors/summary/summary.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace ruvo {

// Adds the framework's modules, then makes one call for each part of the program. A new module,
// connector or processor needs its header included above and its call here.
// RegisterSyncStateSchema and RegisterRoutes in connectors::common are called once for all
// connectors, not once for each. The leading `::` starts the name lookup in the global namespace,
// so that a `modules` or `plugins` namespace nested in ruvo could not be picked up instead.
void RegisterModules() {
  framework::app::RegisterModules();
  // The program module; modules start by priority and name, so registering
  // it after the framework's changes no start order.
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

}  // namespace ruvo
