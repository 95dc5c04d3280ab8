/*
 * Ties the members of the index and node records to their JSON keys and to the field types of
 * their Elasticsearch mappings. Both outer records have the same layout: identifying keywords sit
 * in the nested metadata, and the bulky state sits in the payload. Each mapping text repeats its
 * JSON key, so the two must be changed together or documents and mapping drift apart.
 */
#include "framework/modules/elastic/metadata_records.h"

namespace framework::modules::elastic {

// With "enabled: false" Elasticsearch keeps the aliases in the stored source but does not index
// them, so a query cannot match on an alias.
DESCRIBE_RECORD(IndexMetadata, NO_BASES,
  (ClusterID,   R"(json:"cluster_id" elastic_mapping:"cluster_id: { type: keyword }")"),
  (IndexID,     R"(json:"index_id" elastic_mapping:"index_id: { type: keyword }")"),
  (IndexName,   R"(json:"index_name" elastic_mapping:"index_name: { type: keyword }")"),
  (ClusterName, R"(json:"cluster_name" elastic_mapping:"cluster_name: { type: keyword }")"),
  (Labels,      R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"),
  (Aliases,     R"(json:"aliases,omitempty" elastic_mapping:"aliases: { type: object, enabled: false }")"),
  (Category,    R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Tags,        R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"));

// The member Fields is stored as "payload"; readers of the document must use that key. As it is
// not indexed, searches have to go through the metadata or the search text.
DESCRIBE_RECORD(IndexConfig, NO_BASES,
  (ID,         R"(json:"id,omitempty" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"),
  (Timestamp,  R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,   R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Fields,     R"(json:"payload" elastic_mapping:"payload: { type: object, enabled: false }")"),
  (SearchText, R"(json:"search_text,omitempty" elastic_mapping:"search_text: { type: text }")"));

DESCRIBE_RECORD(NodeMetadata, NO_BASES,
  (ClusterID,   R"(json:"cluster_id" elastic_mapping:"cluster_id: { type: keyword }")"),
  (ClusterName, R"(json:"cluster_name" elastic_mapping:"cluster_name: { type: keyword }")"),
  (Host,        R"(json:"host" elastic_mapping:"host: { type: keyword }")"),
  (NodeID,      R"(json:"node_id" elastic_mapping:"node_id: { type: keyword }")"),
  (NodeName,    R"(json:"node_name" elastic_mapping:"node_name: { type: keyword }")"),
  (Tags,        R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Labels,      R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"),
  (Category,    R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"));

// Uses the same keys as IndexConfig, though the member here is named Payload. Leaving it unindexed
// keeps the node's state from adding fields to the mapping.
DESCRIBE_RECORD(NodeConfig, NO_BASES,
  (ID,         R"(json:"id,omitempty" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"),
  (Timestamp,  R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,   R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Payload,    R"(json:"payload" elastic_mapping:"payload: { type: object, enabled: false }")"),
  (SearchText, R"(json:"search_text,omitempty" elastic_mapping:"search_text: { type: text }")"));

}  // namespace framework::modules::elastic
