/*
 * Ties the datasource and connector records to their JSON keys, configuration keys and
 * Elasticsearch mappings. DataSource and Connector build on CombinedFullText and hold the smaller
 * records as members, so a change to one of those alters the stored form of its holder. Fields
 * marked copy_to: combined_fulltext feed the one search field which that base maps; the others are
 * found only by their own name.
 */
#include "core/datasource.h"

namespace core {

// ConnectorID is written as "id". Config is not indexed because its keys vary with the connector:
// if one stored a number and another a text under the same key, an indexed object could reject the
// second.
DESCRIBE_RECORD(ConnectorConfig, NO_BASES,
  (ConnectorID, R"(json:"id,omitempty" config:"id" elastic_mapping:"id: { type: keyword }")"),
  (Config,      R"(json:"config,omitempty" config:"config" elastic_mapping:"config: { type: object, enabled: false }")"));

// Interval is indexed as a keyword, so "30s" matches only as that exact text; range queries
// compare it as text, not as a duration.
DESCRIBE_RECORD(SyncConfig, NO_BASES,
  (Enabled,  R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Strategy, R"(json:"strategy" config:"strategy" elastic_mapping:"strategy: { type: keyword }")"),
  (Interval, R"(json:"interval" config:"interval" elastic_mapping:"interval: { type: keyword }")"),
  (PageSize, R"(json:"page_size" config:"page_size")"));

// With index: false the secret stays in the stored document but gets no search index.
DESCRIBE_RECORD(WebhookConfig, NO_BASES,
  (Enabled, R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Secret,  R"(json:"secret,omitempty" config:"secret" elastic_mapping:"secret: { type: keyword, index: false }")"));

DESCRIBE_RECORD(ProcessingConfig, NO_BASES,
  (Enabled,  R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: keyword }")"),
  (Pipeline, R"(json:"pipeline" config:"pipeline" elastic_mapping:"pipeline: { type: keyword }")"));

// Name is a keyword, matched whole; word search goes through name.text and pinyin search through
// name.pinyin. Type, name and description reach combined_fulltext, but category and tags do not,
// so a general search does not find a datasource by its tag.
DESCRIBE_RECORD(DataSource, BASES(CombinedFullText),
  (Type,                     R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Name,                     R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Description,              R"(json:"description,omitempty" elastic_mapping:"description: { type: text, copy_to: combined_fulltext }")"),
  (Icon,                     R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Category,                 R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Tags,                     R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Connector,                R"(json:"connector" elastic_mapping:"connector: { type: object }")"),
  (Sync,                     R"(json:"sync" elastic_mapping:"sync: { type: object }")"),
  (Enabled,                  R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (EnrichmentPipeline,       R"(json:"enrichment_pipeline" elastic_mapping:"enrichment_pipeline: { type: object }")"),
  (Webhook,                  R"(json:"webhook" elastic_mapping:"webhook: { type: object }")"),
  (DocumentProcessingConfig, R"(json:"document_processing_config" elastic_mapping:"document_processing_config: { type: object }")"),
  (LastChangedBy,            R"(json:"last_changed_by,omitempty" elastic_mapping:"last_changed_by: { type: keyword }")"));

// Connector maps this as an unindexed object. The icon names are map keys, and indexing them would
// add a field to the mapping for each new name.
DESCRIBE_RECORD(ConnectorAssets, NO_BASES,
  (Icons, R"(json:"icons,omitempty")"));

DESCRIBE_RECORD(ConnectorProcessor, NO_BASES,
  (Enabled, R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Name,    R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext }")"));

// Unlike DataSource, a connector also copies its category and tags into combined_fulltext, so a
// general search finds it by them. Config, icon, url and assets can be read back but not searched.
DESCRIBE_RECORD(Connector, BASES(CombinedFullText),
  (Name,                    R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Description,             R"(json:"description,omitempty" elastic_mapping:"description: { type: text, copy_to: combined_fulltext }")"),
  (Category,                R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword, copy_to: combined_fulltext }")"),
  (Icon,                    R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Tags,                    R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword, copy_to: combined_fulltext }")"),
  (URL,                     R"(json:"url,omitempty" elastic_mapping:"url: { type: object, enabled: false }")"),
  (PathHierarchy,           R"(json:"path_hierarchy" elastic_mapping:"path_hierarchy: { type: boolean }")"),
  (Assets,                  R"(json:"assets" elastic_mapping:"assets: { type: object, enabled: false }")"),
  (Builtin,                 R"(json:"builtin" elastic_mapping:"builtin: { type: boolean }")"),
  (Config,                  R"(json:"config,omitempty" elastic_mapping:"config: { type: object, enabled: false }")"),
  (OAuthConnectImplemented, R"(json:"oauth_connect_implemented" elastic_mapping:"oauth_connect_implemented: { type: boolean }")"),
  (Processor,               R"(json:"processor" elastic_mapping:"processor: { type: object }")"));

}  // namespace core
