// File: metadata_records.h
// The records the cluster module keeps about the indexes and nodes of the
// clusters it follows: one IndexConfig per index (schema "index") and one
// NodeConfig per node (schema "node"), both of the system cluster. The
// module writes node records itself; index records travel as queue messages
// and are only read back by the module.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::elastic {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

struct IndexMetadata {
  std::string ClusterID;
  std::string IndexID;  // cluster identifier ":" index name
  std::string IndexName;
  std::string ClusterName;
  util::MapStr Labels = nullptr;
  lang::Value Aliases;
  std::string Category;
  std::vector<std::string> Tags;
};
DECLARE_RECORD(IndexMetadata);

struct IndexConfig {
  std::string ID;
  lang::Time Timestamp{};
  IndexMetadata Metadata;
  util::MapStr Fields = nullptr;  // "payload": {"index_state": ...}
  std::string SearchText;
};
DECLARE_RECORD(IndexConfig);

struct NodeMetadata {
  std::string ClusterID;
  std::string ClusterName;
  std::string Host;
  std::string NodeID;
  std::string NodeName;
  std::vector<std::string> Tags;
  util::MapStr Labels = nullptr;
  std::string Category;
};
DECLARE_RECORD(NodeMetadata);

struct NodeConfig {
  std::string ID;
  lang::Time Timestamp{};
  NodeMetadata Metadata;
  util::MapStr Payload = nullptr;  // {"node_state": the node's information}
  std::string SearchText;
};
DECLARE_RECORD(NodeConfig);

}  // namespace framework::modules::elastic
