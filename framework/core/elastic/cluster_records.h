// File: cluster_records.h
// The records in which the cluster, node, shard, index-statistics, engine
// version and alias answers of the client interface arrive: the health and
// state answers, routing tables, node descriptions, the `_cat` listing rows
// and the records built from them, the engine's root answer, the version an
// adapter holds, the index statistics and the alias records.
//
//   elastic::ClusterHealth health;
//   if (lang::error err = lang::json::Decode(reply, health)) ...
//   if (health.Status == "red") ...
//
// All integers are 64-bit; decoded values of no declared kind keep their
// digits. Records are plain values owned by their caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/elastic/search_model.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::elastic {

// A record without members, written as {}.
struct EmptyRecord {};
DESCRIBE_RECORD(EmptyRecord, NO_BASES);

// ---- health, state and statistics ---------------------------------------------

struct ClusterHealth : ResponseBase {
  std::string Name;
  std::string Status;
  bool TimedOut = false;
  int64_t NumberOfNodes = 0;
  int64_t NumberOf_data_nodes = 0;
  int64_t ActivePrimary_shards = 0;
  int64_t ActiveShards = 0;
  int64_t RelocatingShards = 0;
  int64_t InitializingShards = 0;
  int64_t UnassignedShards = 0;
  int64_t DelayedUnassignedShards = 0;
  int64_t NumberOfPendingTasks = 0;
  int64_t NumberOfInFlightFetch = 0;
  double TaskMaxWaitingInQueueMillis = 0;
  double ActiveShardsPercentAsNumber = 0;
  std::map<std::string, lang::Map> Indices;
};
DESCRIBE_RECORD(ClusterHealth, BASES(ResponseBase),
  (Name,                        R"(json:"cluster_name")"),
  (Status,                      R"(json:"status")"),
  (TimedOut,                    R"(json:"timed_out")"),
  (NumberOfNodes,               R"(json:"number_of_nodes")"),
  (NumberOf_data_nodes,         R"(json:"number_of_data_nodes")"),
  (ActivePrimary_shards,        R"(json:"active_primary_shards")"),
  (ActiveShards,                R"(json:"active_shards")"),
  (RelocatingShards,            R"(json:"relocating_shards")"),
  (InitializingShards,          R"(json:"initializing_shards")"),
  (UnassignedShards,            R"(json:"unassigned_shards")"),
  (DelayedUnassignedShards,     R"(json:"delayed_unassigned_shards")"),
  (NumberOfPendingTasks,        R"(json:"number_of_pending_tasks")"),
  (NumberOfInFlightFetch,       R"(json:"number_of_in_flight_fetch")"),
  (TaskMaxWaitingInQueueMillis, R"(json:"task_max_waiting_in_queue_millis")"),
  (ActiveShardsPercentAsNumber, R"(json:"active_shards_percent_as_number")"),
  (Indices,                     R"(json:"indices")"));

struct RecoverySource {
  std::string Type;
};
DESCRIBE_RECORD(RecoverySource, NO_BASES, (Type, R"(json:"type")"));

struct UnassignedInfo {
  std::string Reason;
  lang::Time At;
  bool Delayed = false;
  std::string AllocationStatus;
};
DESCRIBE_RECORD(UnassignedInfo, NO_BASES,
  (Reason,           R"(json:"reason")"),
  (At,               R"(json:"at")"),
  (Delayed,          R"(json:"delayed")"),
  (AllocationStatus, R"(json:"allocation_status")"));

struct AllocationId {
  std::string Id;
};
DESCRIBE_RECORD(AllocationId, NO_BASES, (Id, R"(json:"id")"));

// One copy of a shard.
struct IndexShardRouting {
  std::string State;
  bool Primary = false;
  std::string Node;
  lang::Value RelocatingNode;
  int64_t Shard = 0;
  std::string Index;
  int64_t Version = 0;
  std::optional<elastic::RecoverySource> RecoverySource;
  std::optional<elastic::UnassignedInfo> UnassignedInfo;
  std::optional<elastic::AllocationId> AllocationId;
};
DESCRIBE_RECORD(IndexShardRouting, NO_BASES,
  (State,          R"(json:"state")"),
  (Primary,        R"(json:"primary")"),
  (Node,           R"(json:"node")"),
  (RelocatingNode, R"(json:"relocating_node,omitempty")"),
  (Shard,          R"(json:"shard")"),
  (Index,          R"(json:"index")"),
  (Version,        R"(json:"version")"),
  (RecoverySource, R"(json:"recovery_source,omitempty")"),
  (UnassignedInfo, R"(json:"unassigned_info,omitempty")"),
  (AllocationId,   R"(json:"allocation_id,omitempty")"));

// Shard number (as text) to the copies of that shard.
using RoutingTable = std::map<std::string, std::vector<IndexShardRouting>>;

struct IndexRoutingTable {
  RoutingTable Shards;
};
DESCRIBE_RECORD(IndexRoutingTable, NO_BASES, (Shards, R"(json:"shards")"));

struct ClusterRoutingTable {
  std::map<std::string, IndexRoutingTable> Indices;
};
DESCRIBE_RECORD(ClusterRoutingTable, NO_BASES, (Indices, R"(json:"indices")"));

struct ClusterStateMetadata {
  lang::Map Indices;
};
DESCRIBE_RECORD(ClusterStateMetadata, NO_BASES, (Indices, R"(json:"indices")"));

struct ClusterState : ResponseBase {
  std::string ClusterName;
  int64_t Version = 0;
  std::string StateUUID;
  std::string ClusterUUID;
  std::string MasterNode;
  std::optional<ClusterRoutingTable> RoutingTable;
  int64_t CompressedSizeInBytes = 0;
  std::optional<ClusterStateMetadata> Metadata;
};
DESCRIBE_RECORD(ClusterState, BASES(ResponseBase),
  (ClusterName,           R"(json:"cluster_name")"),
  (Version,               R"(json:"version")"),
  (StateUUID,             R"(json:"state_uuid")"),
  (ClusterUUID,           R"(json:"cluster_uuid")"),
  (MasterNode,            R"(json:"master_node")"),
  (RoutingTable,          R"(json:"routing_table,omitempty")"),
  (CompressedSizeInBytes, R"(json:"compressed_size_in_bytes")"),
  (Metadata,              R"(json:"metadata,omitempty")"));

struct ClusterStats : ResponseBase {
  std::string ClusterName;
  std::string Status;
  std::string ClusterUUID;
  int64_t Timestamp = 0;
  lang::Map Indices;
  lang::Map Nodes;
};
DESCRIBE_RECORD(ClusterStats, BASES(ResponseBase),
  (ClusterName, R"(json:"cluster_name")"),
  (Status,      R"(json:"status")"),
  (ClusterUUID, R"(json:"cluster_uuid")"),
  (Timestamp,   R"(json:"timestamp")"),
  (Indices,     R"(json:"indices")"),
  (Nodes,       R"(json:"nodes")"));

struct NodesStats : ResponseBase {
  lang::Map Nodes;
};
DESCRIBE_RECORD(NodesStats, BASES(ResponseBase), (Nodes, R"(json:"nodes")"));

struct IndicesStats : ResponseBase {
  lang::Map Nodes;  // index name to its statistics
};
DESCRIBE_RECORD(IndicesStats, BASES(ResponseBase), (Nodes, R"(json:"indices")"));

// ---- nodes ---------------------------------------------------------------------

struct NodeHttp {
  std::vector<std::string> BoundAddress;
  std::string PublishAddress;
  int64_t MaxContentLengthInBytes = 0;
};
DESCRIBE_RECORD(NodeHttp, NO_BASES,
  (BoundAddress,            R"(json:"bound_address")"),
  (PublishAddress,          R"(json:"publish_address,omitempty")"),
  (MaxContentLengthInBytes, R"(json:"max_content_length_in_bytes,omitempty")"));

struct NodeProcess {
  int64_t RefreshIntervalInMillis = 0;
  int64_t Id = 0;
  bool Mlockall = false;
};
DESCRIBE_RECORD(NodeProcess, NO_BASES,
  (RefreshIntervalInMillis, R"(json:"refresh_interval_in_millis")"),
  (Id,                      R"(json:"id")"),
  (Mlockall,                R"(json:"mlockall")"));

struct NodeTransport {
  std::vector<std::string> BoundAddress;
  std::string PublishAddress;
  EmptyRecord Profiles;
};
DESCRIBE_RECORD(NodeTransport, NO_BASES,
  (BoundAddress,   R"(json:"bound_address")"),
  (PublishAddress, R"(json:"publish_address")"),
  (Profiles,       R"(json:"profiles")"));

// One node of the nodes answer.
struct NodesInfo {
  std::string Name;
  std::string Version;
  NodeHttp Http;
  lang::Map Attributes;
  std::vector<std::string> Roles;
  std::string TransportAddress;
  std::string Host;
  std::string Ip;
  std::string BuildFlavor;
  std::string BuildType;
  std::string BuildHash;
  int64_t TotalIndexingBuffer = 0;
  lang::Map Settings;
  lang::Map Os;
  NodeProcess Process;
  lang::Map Jvm;
  lang::Map ThreadPool;
  NodeTransport Transport;
  std::vector<lang::Value> Plugins;
  std::vector<lang::Map> Modules;
  lang::Map Ingest;
  lang::Map Aggregations;

  // The HTTP publish address; for "name/address" the address. Throws
  // lang::Panic "node's public address is empty, %v" (the node's name) when
  // there is none.
  std::string GetHttpPublishHost() const;
  // The settings' path.logs text, "" when absent.
  std::string GetPathLogs() const;
};
DESCRIBE_RECORD(NodesInfo, NO_BASES,
  (Name,                R"(json:"name,omitempty")"),
  (Version,             R"(json:"version,omitempty")"),
  (Http,                R"(json:"http")"),
  (Attributes,          R"(json:"attributes,omitempty")"),
  (Roles,               R"(json:"roles,omitempty")"),
  (TransportAddress,    R"(json:"transport_address")"),
  (Host,                R"(json:"host")"),
  (Ip,                  R"(json:"ip")"),
  (BuildFlavor,         R"(json:"build_flavor")"),
  (BuildType,           R"(json:"build_type")"),
  (BuildHash,           R"(json:"build_hash")"),
  (TotalIndexingBuffer, R"(json:"total_indexing_buffer,omitempty")"),
  (Settings,            R"(json:"settings")"),
  (Os,                  R"(json:"os")"),
  (Process,             R"(json:"process")"),
  (Jvm,                 R"(json:"jvm")"),
  (ThreadPool,          R"(json:"thread_pool")"),
  (Transport,           R"(json:"transport")"),
  (Plugins,             R"(json:"plugins")"),
  (Modules,             R"(json:"modules")"),
  (Ingest,              R"(json:"ingest")"),
  (Aggregations,        R"(json:"aggregations")"));

struct NodesResponse {
  lang::Map NodesCount;
  std::string ClusterName;
  std::map<std::string, NodesInfo> Nodes;
};
DESCRIBE_RECORD(NodesResponse, NO_BASES,
  (NodesCount,  R"(json:"_nodes")"),
  (ClusterName, R"(json:"cluster_name")"),
  (Nodes,       R"(json:"nodes")"));

// ---- listing rows and the records built from them ------------------------------

struct CatIndexResponse {
  std::string Health;
  std::string Status;
  std::string Index;
  std::string Uuid;
  std::string Pri;
  std::string Rep;
  std::string DocsCount;
  std::string DocsDeleted;
  std::string StoreSize;
  std::string PriStoreSize;
  std::string SegmentCount;
};
DESCRIBE_RECORD(CatIndexResponse, NO_BASES,
  (Health,       R"(json:"health,omitempty")"),
  (Status,       R"(json:"status,omitempty")"),
  (Index,        R"(json:"index,omitempty")"),
  (Uuid,         R"(json:"uuid,omitempty")"),
  (Pri,          R"(json:"pri,omitempty")"),
  (Rep,          R"(json:"rep,omitempty")"),
  (DocsCount,    R"(json:"docs.count,omitempty")"),
  (DocsDeleted,  R"(json:"docs.deleted,omitempty")"),
  (StoreSize,    R"(json:"store.size,omitempty")"),
  (PriStoreSize, R"(json:"pri.store.size,omitempty")"),
  (SegmentCount, R"(json:"segments.count,omitempty")"));

struct IndexInfo {
  std::string ID;
  std::string Index;
  std::string Status;
  std::string Health;
  int64_t Shards = 0;
  int64_t Replicas = 0;
  int64_t DocsCount = 0;
  int64_t DocsDeleted = 0;
  int64_t SegmentsCount = 0;
  std::string StoreSize;
  std::string PriStoreSize;
};
DESCRIBE_RECORD(IndexInfo, NO_BASES,
  (ID,            R"(json:"id,omitempty")"),
  (Index,         R"(json:"index,omitempty")"),
  (Status,        R"(json:"status,omitempty")"),
  (Health,        R"(json:"health,omitempty")"),
  (Shards,        R"(json:"shards,omitempty")"),
  (Replicas,      R"(json:"replicas,omitempty")"),
  (DocsCount,     R"(json:"docs_count,omitempty")"),
  (DocsDeleted,   R"(json:"docs_deleted,omitempty")"),
  (SegmentsCount, R"(json:"segments_count,omitempty")"),
  (StoreSize,     R"(json:"store_size,omitempty")"),
  (PriStoreSize,  R"(json:"pri_store_size,omitempty")"));

struct CatShardResponse {
  std::string Index;
  std::string ShardID;
  std::string ShardType;
  std::string State;
  std::string UnassignedReason;
  std::string Docs;
  std::string Store;
  int64_t StoreInBytes = 0;
  std::string NodeID;
  std::string NodeName;
  std::string NodeIP;
};
DESCRIBE_RECORD(CatShardResponse, NO_BASES,
  (Index,            R"(json:"index,omitempty")"),
  (ShardID,          R"(json:"shard,omitempty")"),
  (ShardType,        R"(json:"prirep,omitempty")"),
  (State,            R"(json:"state,omitempty")"),
  (UnassignedReason, R"(json:"unassigned,omitempty")"),
  (Docs,             R"(json:"docs,omitempty")"),
  (Store,            R"(json:"store,omitempty")"),
  (StoreInBytes,     R"(json:"store_in_bytes,omitempty")"),
  (NodeID,           R"(json:"id,omitempty")"),
  (NodeName,         R"(json:"node,omitempty")"),
  (NodeIP,           R"(json:"ip,omitempty")"));

struct ShardInfo {
  std::string Index;
  std::string ShardID;
  bool Primary = false;
  std::string State;
  std::string UnassignedReason;
  int64_t Docs = 0;
  std::string Store;
  std::string NodeID;
  std::string NodeName;
  std::string NodeIP;
};
DESCRIBE_RECORD(ShardInfo, NO_BASES,
  (Index,            R"(json:"index,omitempty")"),
  (ShardID,          R"(json:"shard_id,omitempty")"),
  (Primary,          R"(json:"primary,omitempty")"),
  (State,            R"(json:"state,omitempty")"),
  (UnassignedReason, R"(json:"unassigned_reason,omitempty")"),
  (Docs,             R"(json:"docs_count,omitempty")"),
  (Store,            R"(json:"store_size,omitempty")"),
  (NodeID,           R"(json:"node_id,omitempty")"),
  (NodeName,         R"(json:"node_name,omitempty")"),
  (NodeIP,           R"(json:"node_ip,omitempty")"));

struct CatNodeResponse {
  std::string Id;
  std::string Ip;
  std::string Port;
  std::string HeapPercent;
  std::string RamPercent;
  std::string Cpu;
  std::string Load1M;
  lang::Value Load5M;
  lang::Value Load15M;
  std::string NodeRole;
  std::string Master;
  std::string Name;
  std::string DiskAvail;
  std::string DiskUsed;
  int64_t Shards = 0;
  std::string Uptime;
  std::string HeapMax;
};
DESCRIBE_RECORD(CatNodeResponse, NO_BASES,
  (Id,          R"(json:"id")"),
  (Ip,          R"(json:"ip")"),
  (Port,        R"(json:"port")"),
  (HeapPercent, R"(json:"heap.percent")"),
  (RamPercent,  R"(json:"ram.percent")"),
  (Cpu,         R"(json:"cpu")"),
  (Load1M,      R"(json:"load_1m")"),
  (Load5M,      R"(json:"load_5m")"),
  (Load15M,     R"(json:"load_15m")"),
  (NodeRole,    R"(json:"node.role")"),
  (Master,      R"(json:"master")"),
  (Name,        R"(json:"name")"),
  (DiskAvail,   R"(json:"disk.avail")"),
  (DiskUsed,    R"(json:"disk.used")"),
  (Shards,      R"(json:"shards,omitempty")"),
  (Uptime,      R"(json:"uptime")"),
  (HeapMax,     R"(json:"heap.max")"));

struct CatAllocationResponse {
  std::string Shards;
  std::string DiskIndices;
  std::string DiskUsed;
  std::string DiskAvail;
  std::string DiskTotal;
  std::string DiskPercent;
  std::string Host;
  std::string Ip;
  std::string Node;
};
DESCRIBE_RECORD(CatAllocationResponse, NO_BASES,
  (Shards,      R"(json:"shards")"),
  (DiskIndices, R"(json:"disk.indices")"),
  (DiskUsed,    R"(json:"disk.used")"),
  (DiskAvail,   R"(json:"disk.avail")"),
  (DiskTotal,   R"(json:"disk.total")"),
  (DiskPercent, R"(json:"disk.percent")"),
  (Host,        R"(json:"host")"),
  (Ip,          R"(json:"ip")"),
  (Node,        R"(json:"node")"));

// ---- the engine's root answer and the adapter's version -------------------------

struct ClusterInformationVersion {
  std::string Number;
  std::string LuceneVersion;
  std::string Distribution;
};
DESCRIBE_RECORD(ClusterInformationVersion, NO_BASES,
  (Number,        R"(json:"number")"),
  (LuceneVersion, R"(json:"lucene_version")"),
  (Distribution,  R"(json:"distribution")"));

struct ClusterInformation {
  std::string Name;
  std::string ClusterName;
  std::string ClusterUUID;
  ClusterInformationVersion Version;
};
DESCRIBE_RECORD(ClusterInformation, NO_BASES,
  (Name,        R"(json:"name")"),
  (ClusterName, R"(json:"cluster_name")"),
  (ClusterUUID, R"(json:"cluster_uuid")"),
  (Version,     R"(json:"version")"));

// The engine version an adapter holds; never serialised.
struct Version {
  std::string Number;        // dotted, such as "7.10.2"
  int64_t Major = 0;
  std::string Distribution;  // "" or "elasticsearch", "opensearch", "lorvane"
};

// ---- index statistics ----------------------------------------------------------

struct IndexDocsStats {
  int64_t Count = 0;
  int64_t Deleted = 0;
};
DESCRIBE_RECORD(IndexDocsStats, NO_BASES, (Count, R"(json:"count")"), (Deleted, R"(json:"deleted")"));

struct IndexStoreStats {
  int64_t SizeInBytes = 0;
  int64_t TotalDataSetSizeInBytes = 0;
  int64_t ReservedInBytes = 0;
};
DESCRIBE_RECORD(IndexStoreStats, NO_BASES,
  (SizeInBytes,             R"(json:"size_in_bytes")"),
  (TotalDataSetSizeInBytes, R"(json:"total_data_set_size_in_bytes")"),
  (ReservedInBytes,         R"(json:"reserved_in_bytes")"));

struct IndexIndexingStats {
  int64_t IndexTotal = 0;
  int64_t IndexTimeInMillis = 0;
  int64_t IndexCurrent = 0;
  int64_t IndexFailed = 0;
  int64_t DeleteTotal = 0;
  int64_t DeleteTimeInMillis = 0;
  int64_t DeleteCurrent = 0;
  int64_t NoopUpdateTotal = 0;
  bool IsThrottled = false;
  int64_t ThrottleTimeInMillis = 0;
};
DESCRIBE_RECORD(IndexIndexingStats, NO_BASES,
  (IndexTotal,           R"(json:"index_total")"),
  (IndexTimeInMillis,    R"(json:"index_time_in_millis")"),
  (IndexCurrent,         R"(json:"index_current")"),
  (IndexFailed,          R"(json:"index_failed")"),
  (DeleteTotal,          R"(json:"delete_total")"),
  (DeleteTimeInMillis,   R"(json:"delete_time_in_millis")"),
  (DeleteCurrent,        R"(json:"delete_current")"),
  (NoopUpdateTotal,      R"(json:"noop_update_total")"),
  (IsThrottled,          R"(json:"is_throttled")"),
  (ThrottleTimeInMillis, R"(json:"throttle_time_in_millis")"));

struct IndexGetStats {
  int64_t Total = 0;
  int64_t TimeInMillis = 0;
  int64_t ExistsTotal = 0;
  int64_t ExistsTimeInMillis = 0;
  int64_t MissingTotal = 0;
  int64_t MissingTimeInMillis = 0;
  int64_t Current = 0;
};
DESCRIBE_RECORD(IndexGetStats, NO_BASES,
  (Total,               R"(json:"total")"),
  (TimeInMillis,        R"(json:"time_in_millis")"),
  (ExistsTotal,         R"(json:"exists_total")"),
  (ExistsTimeInMillis,  R"(json:"exists_time_in_millis")"),
  (MissingTotal,        R"(json:"missing_total")"),
  (MissingTimeInMillis, R"(json:"missing_time_in_millis")"),
  (Current,             R"(json:"current")"));

struct IndexSearchStats {
  int64_t OpenContexts = 0;
  int64_t QueryTotal = 0;
  int64_t QueryTimeInMillis = 0;
  int64_t QueryCurrent = 0;
  int64_t FetchTotal = 0;
  int64_t FetchTimeInMillis = 0;
  int64_t FetchCurrent = 0;
  int64_t ScrollTotal = 0;
  int64_t ScrollTimeInMillis = 0;
  int64_t ScrollCurrent = 0;
  int64_t SuggestTotal = 0;
  int64_t SuggestTimeInMillis = 0;
  int64_t SuggestCurrent = 0;
};
DESCRIBE_RECORD(IndexSearchStats, NO_BASES,
  (OpenContexts,        R"(json:"open_contexts")"),
  (QueryTotal,          R"(json:"query_total")"),
  (QueryTimeInMillis,   R"(json:"query_time_in_millis")"),
  (QueryCurrent,        R"(json:"query_current")"),
  (FetchTotal,          R"(json:"fetch_total")"),
  (FetchTimeInMillis,   R"(json:"fetch_time_in_millis")"),
  (FetchCurrent,        R"(json:"fetch_current")"),
  (ScrollTotal,         R"(json:"scroll_total")"),
  (ScrollTimeInMillis,  R"(json:"scroll_time_in_millis")"),
  (ScrollCurrent,       R"(json:"scroll_current")"),
  (SuggestTotal,        R"(json:"suggest_total")"),
  (SuggestTimeInMillis, R"(json:"suggest_time_in_millis")"),
  (SuggestCurrent,      R"(json:"suggest_current")"));

struct IndexMergesStats {
  int64_t Current = 0;
  int64_t CurrentDocs = 0;
  int64_t CurrentSizeInBytes = 0;
  int64_t Total = 0;
  int64_t TotalTimeInMillis = 0;
  int64_t TotalDocs = 0;
  int64_t TotalSizeInBytes = 0;
  int64_t TotalStoppedTimeInMillis = 0;
  int64_t TotalThrottledTimeInMillis = 0;
  int64_t TotalAutoThrottleInBytes = 0;
};
DESCRIBE_RECORD(IndexMergesStats, NO_BASES,
  (Current,                    R"(json:"current")"),
  (CurrentDocs,                R"(json:"current_docs")"),
  (CurrentSizeInBytes,         R"(json:"current_size_in_bytes")"),
  (Total,                      R"(json:"total")"),
  (TotalTimeInMillis,          R"(json:"total_time_in_millis")"),
  (TotalDocs,                  R"(json:"total_docs")"),
  (TotalSizeInBytes,           R"(json:"total_size_in_bytes")"),
  (TotalStoppedTimeInMillis,   R"(json:"total_stopped_time_in_millis")"),
  (TotalThrottledTimeInMillis, R"(json:"total_throttled_time_in_millis")"),
  (TotalAutoThrottleInBytes,   R"(json:"total_auto_throttle_in_bytes")"));

struct IndexRefreshStats {
  int64_t Total = 0;
  int64_t TotalTimeInMillis = 0;
  int64_t ExternalTotal = 0;
  int64_t ExternalTotalTimeInMillis = 0;
  int64_t Listeners = 0;
};
DESCRIBE_RECORD(IndexRefreshStats, NO_BASES,
  (Total,                     R"(json:"total")"),
  (TotalTimeInMillis,         R"(json:"total_time_in_millis")"),
  (ExternalTotal,             R"(json:"external_total")"),
  (ExternalTotalTimeInMillis, R"(json:"external_total_time_in_millis")"),
  (Listeners,                 R"(json:"listeners")"));

struct IndexFlushStats {
  int64_t Total = 0;
  int64_t Periodic = 0;
  int64_t TotalTimeInMillis = 0;
};
DESCRIBE_RECORD(IndexFlushStats, NO_BASES,
  (Total,             R"(json:"total")"),
  (Periodic,          R"(json:"periodic")"),
  (TotalTimeInMillis, R"(json:"total_time_in_millis")"));

struct IndexWarmerStats {
  int64_t Current = 0;
  int64_t Total = 0;
  int64_t TotalTimeInMillis = 0;
};
DESCRIBE_RECORD(IndexWarmerStats, NO_BASES,
  (Current,           R"(json:"current")"),
  (Total,             R"(json:"total")"),
  (TotalTimeInMillis, R"(json:"total_time_in_millis")"));

struct IndexQueryCacheStats {
  int64_t MemorySizeInBytes = 0;
  int64_t TotalCount = 0;
  int64_t HitCount = 0;
  int64_t MissCount = 0;
  int64_t CacheSize = 0;
  int64_t CacheCount = 0;
  int64_t Evictions = 0;
};
DESCRIBE_RECORD(IndexQueryCacheStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (TotalCount,        R"(json:"total_count")"),
  (HitCount,          R"(json:"hit_count")"),
  (MissCount,         R"(json:"miss_count")"),
  (CacheSize,         R"(json:"cache_size")"),
  (CacheCount,        R"(json:"cache_count")"),
  (Evictions,         R"(json:"evictions")"));

struct IndexFielddataStats {
  int64_t MemorySizeInBytes = 0;
  int64_t Evictions = 0;
};
DESCRIBE_RECORD(IndexFielddataStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (Evictions,         R"(json:"evictions")"));

struct IndexCompletionStats {
  int64_t SizeInBytes = 0;
};
DESCRIBE_RECORD(IndexCompletionStats, NO_BASES, (SizeInBytes, R"(json:"size_in_bytes")"));

struct IndexSegmentsStats {
  int64_t Count = 0;
  int64_t MemoryInBytes = 0;
  int64_t TermsMemoryInBytes = 0;
  int64_t StoredFieldsMemoryInBytes = 0;
  int64_t TermVectorsMemoryInBytes = 0;
  int64_t NormsMemoryInBytes = 0;
  int64_t PointsMemoryInBytes = 0;
  int64_t DocValuesMemoryInBytes = 0;
  int64_t IndexWriterMemoryInBytes = 0;
  int64_t VersionMapMemoryInBytes = 0;
  int64_t FixedBitSetMemoryInBytes = 0;
  int64_t MaxUnsafeAutoIdTimestamp = 0;
  EmptyRecord FileSizes;
};
DESCRIBE_RECORD(IndexSegmentsStats, NO_BASES,
  (Count,                     R"(json:"count")"),
  (MemoryInBytes,             R"(json:"memory_in_bytes")"),
  (TermsMemoryInBytes,        R"(json:"terms_memory_in_bytes")"),
  (StoredFieldsMemoryInBytes, R"(json:"stored_fields_memory_in_bytes")"),
  (TermVectorsMemoryInBytes,  R"(json:"term_vectors_memory_in_bytes")"),
  (NormsMemoryInBytes,        R"(json:"norms_memory_in_bytes")"),
  (PointsMemoryInBytes,       R"(json:"points_memory_in_bytes")"),
  (DocValuesMemoryInBytes,    R"(json:"doc_values_memory_in_bytes")"),
  (IndexWriterMemoryInBytes,  R"(json:"index_writer_memory_in_bytes")"),
  (VersionMapMemoryInBytes,   R"(json:"version_map_memory_in_bytes")"),
  (FixedBitSetMemoryInBytes,  R"(json:"fixed_bit_set_memory_in_bytes")"),
  (MaxUnsafeAutoIdTimestamp,  R"(json:"max_unsafe_auto_id_timestamp")"),
  (FileSizes,                 R"(json:"file_sizes")"));

struct IndexTranslogStats {
  int64_t Operations = 0;
  int64_t SizeInBytes = 0;
  int64_t UncommittedOperations = 0;
  int64_t UncommittedSizeInBytes = 0;
  int64_t EarliestLastModifiedAge = 0;
};
DESCRIBE_RECORD(IndexTranslogStats, NO_BASES,
  (Operations,              R"(json:"operations")"),
  (SizeInBytes,             R"(json:"size_in_bytes")"),
  (UncommittedOperations,   R"(json:"uncommitted_operations")"),
  (UncommittedSizeInBytes,  R"(json:"uncommitted_size_in_bytes")"),
  (EarliestLastModifiedAge, R"(json:"earliest_last_modified_age")"));

struct IndexRequestCacheStats {
  int64_t MemorySizeInBytes = 0;
  int64_t Evictions = 0;
  int64_t HitCount = 0;
  int64_t MissCount = 0;
};
DESCRIBE_RECORD(IndexRequestCacheStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (Evictions,         R"(json:"evictions")"),
  (HitCount,          R"(json:"hit_count")"),
  (MissCount,         R"(json:"miss_count")"));

struct IndexRecoveryStats {
  int64_t CurrentAsSource = 0;
  int64_t CurrentAsTarget = 0;
  int64_t ThrottleTimeInMillis = 0;
};
DESCRIBE_RECORD(IndexRecoveryStats, NO_BASES,
  (CurrentAsSource,      R"(json:"current_as_source")"),
  (CurrentAsTarget,      R"(json:"current_as_target")"),
  (ThrottleTimeInMillis, R"(json:"throttle_time_in_millis")"));

struct IndexLevelStats {
  IndexDocsStats Docs;
  IndexStoreStats Store;
  IndexIndexingStats Indexing;
  IndexGetStats Get;
  IndexSearchStats Search;
  IndexMergesStats Merges;
  IndexRefreshStats Refresh;
  IndexFlushStats Flush;
  IndexWarmerStats Warmer;
  IndexQueryCacheStats QueryCache;
  IndexFielddataStats Fielddata;
  IndexCompletionStats Completion;
  IndexSegmentsStats Segments;
  IndexTranslogStats Translog;
  IndexRequestCacheStats RequestCache;
  IndexRecoveryStats Recovery;
};
DESCRIBE_RECORD(IndexLevelStats, NO_BASES,
  (Docs,         R"(json:"docs")"),
  (Store,        R"(json:"store")"),
  (Indexing,     R"(json:"indexing")"),
  (Get,          R"(json:"get")"),
  (Search,       R"(json:"search")"),
  (Merges,       R"(json:"merges")"),
  (Refresh,      R"(json:"refresh")"),
  (Flush,        R"(json:"flush")"),
  (Warmer,       R"(json:"warmer")"),
  (QueryCache,   R"(json:"query_cache")"),
  (Fielddata,    R"(json:"fielddata")"),
  (Completion,   R"(json:"completion")"),
  (Segments,     R"(json:"segments")"),
  (Translog,     R"(json:"translog")"),
  (RequestCache, R"(json:"request_cache")"),
  (Recovery,     R"(json:"recovery")"));

struct AllIndicesStats {
  IndexLevelStats Primaries;
  IndexLevelStats Total;
};
DESCRIBE_RECORD(AllIndicesStats, NO_BASES, (Primaries, R"(json:"primaries")"), (Total, R"(json:"total")"));

struct IndexStatsInfo {
  std::string Uuid;
  IndexLevelStats Primaries;
  IndexLevelStats Total;
};
DESCRIBE_RECORD(IndexStatsInfo, NO_BASES,
  (Uuid,      R"(json:"uuid")"),
  (Primaries, R"(json:"primaries")"),
  (Total,     R"(json:"total")"));

struct Stats {
  AllIndicesStats All;
  std::map<std::string, IndexStatsInfo> Indices;
};
DESCRIBE_RECORD(Stats, NO_BASES, (All, R"(json:"_all")"), (Indices, R"(json:"indices")"));

// ---- aliases --------------------------------------------------------------------

struct AliasInfo {
  std::string Alias;
  std::vector<std::string> Index;
  std::string WriteIndex;
};
DESCRIBE_RECORD(AliasInfo, NO_BASES,
  (Alias,      R"(json:"alias,omitempty")"),
  (Index,      R"(json:"index,omitempty")"),
  (WriteIndex, R"(json:"write_index,omitempty")"));

struct AliasIndex {
  std::string Index;
  lang::Value Filter;
  std::string IndexRouting;
  std::string SearchRouting;
  bool IsHidden = false;
  bool IsWriteIndex = false;
};
DESCRIBE_RECORD(AliasIndex, NO_BASES,
  (Index,         R"(json:"index")"),
  (Filter,        R"(json:"filter")"),
  (IndexRouting,  R"(json:"index_routing")"),
  (SearchRouting, R"(json:"search_routing")"),
  (IsHidden,      R"(json:"is_hidden")"),
  (IsWriteIndex,  R"(json:"is_write_index")"));

struct AliasDetailInfo {
  std::string Alias;
  std::vector<AliasIndex> Indexes;
  std::string WriteIndex;
};
DESCRIBE_RECORD(AliasDetailInfo, NO_BASES,
  (Alias,      R"(json:"alias,omitempty")"),
  (Indexes,    R"(json:"indexes,omitempty")"),
  (WriteIndex, R"(json:"write_index,omitempty")"));

struct AAIR_Alias {
  std::string Name;
  std::vector<std::string> Indices;
};
DESCRIBE_RECORD(AAIR_Alias, NO_BASES, (Name, R"(json:"name")"), (Indices, R"(json:"indices")"));

struct AAIR_Indices {
  std::string Name;
  std::vector<std::string> Attributes;  // always the one entry "open"
  std::vector<std::string> Aliases;
};
DESCRIBE_RECORD(AAIR_Indices, NO_BASES,
  (Name,       R"(json:"name")"),
  (Attributes, R"(json:"attributes")"),
  (Aliases,    R"(json:"aliases,omitempty")"));

struct AliasAndIndicesResponse {
  std::vector<AAIR_Alias> Aliases;
  std::vector<AAIR_Indices> Indices;
};
DESCRIBE_RECORD(AliasAndIndicesResponse, NO_BASES, (Aliases, R"(json:"aliases")"), (Indices, R"(json:"indices")"));

}  // namespace framework::core::elastic
