/*
 * Builds an output queue's label map by successive assignment, so a configured extra label can
 * replace the type or index entries but not a non-empty cluster name.
 */
#include "framework/plugins/elastic/json_indexing/output_queue.h"

namespace framework::plugins::elastic::json_indexing {

DESCRIBE_RECORD(OutputQueueConfig, NO_BASES,
                (Name, R"(config:"name" json:"name")"),
                (Labels, R"(config:"label" json:"label")"));

util::MapStr OutputQueueLabels(const std::string& processor, const std::string& index, const std::string& type,
                               const lang::Map& extra, const std::string& cluster) {
  util::MapStr labels;
  labels["type"] = processor;
  labels["_index"] = index;
  // With an empty type the key stays absent unless an extra label supplies it.
  if (!type.empty()) labels["_type"] = type;
  for (const auto& [key, value] : extra) labels[key] = value;
  if (!cluster.empty()) labels["elasticsearch"] = cluster;
  return labels;
}

}  // namespace framework::plugins::elastic::json_indexing
