/*
 * Ties the fields of the answer records to the JSON keys the search engine uses, and derives two
 * values from a node's description. Each DESCRIBE_RECORD pairs a C++ field with its key, so a
 * field's name may differ from the key. Records nest: an "http" object belongs to the NodeHttp
 * inside NodesInfo, and the small groups of index counters make up IndexLevelStats, which in turn
 * fills Stats. The _cat rows and the records built from them have separate descriptions because
 * their keys and kinds differ. A new field needs both a member in the header and an entry here.
 */
#include "framework/core/elastic/cluster_records.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"

namespace framework::core::elastic {

// Returns the part after the slash only when there is exactly one slash with text behind it. For
// "node-a/host:9200" the slash is at 6, so substr(7) gives "host:9200"; a text without a slash
// comes back whole.
std::string NodesInfo::GetHttpPublishHost() const {
  const std::string& address = Http.PublishAddress;
  // "name/address" carries the address after the slash.
  if (size_t slash = address.find('/'); slash != std::string::npos) {
    // Two slashes or a trailing one leave the text unsplit. In "a/b/c" the second find hits index
    // 3, and in "a/" slash + 1 equals the size 2, so both fall through to the return of the whole
    // text.
    if (address.find('/', slash + 1) == std::string::npos && slash + 1 < address.size()) {
      return address.substr(slash + 1);
    }
  }
  // An empty text has no slash, so it skips the branch above and is caught here. A NodesInfo whose
  // Http was never filled also has an empty PublishAddress and panics, so callers looping over
  // nodes must expect it.
  if (address.empty()) throw lang::Panic(errors::Errorf("node's public address is empty, %v", Name));
  return address;
}

// Walks two levels, "path" in Settings and then "logs" inside it, so a flat "path.logs" key at the
// top is not found. Unlike GetHttpPublishHost it answers a missing value with "" and not with a
// panic.
std::string NodesInfo::GetPathLogs() const {
  auto path = Settings.find("path");
  // The kind is tested before Find, so a "path" setting that is plain text ends the search here.
  if (path == Settings.end() || !path->second.IsMapLike()) return "";
  const lang::Value* logs = path->second.Find("logs");
  // The null test has to come first because the next two conditions dereference the pointer. A
  // value of another kind, such as a list of paths, counts as absent.
  if (logs == nullptr || !logs->IsString() || logs->AsString().empty()) return "";
  return logs->AsString();
}

// With no field listed, whatever a reply carries in such an object has nowhere to be kept.
DESCRIBE_RECORD(EmptyRecord, NO_BASES);

// BASES(ResponseBase) repeats the inheritance from the header; the two must stay in step for this
// record and the others that derive from it.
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

// Only "type" is mapped. A snapshot source, for one, sends further keys for which there is no
// field.
DESCRIBE_RECORD(RecoverySource, NO_BASES, (Type, R"(json:"type")"));

// "at" goes into a lang::Time and so must be a timestamp, while the reason and the allocation
// status are kept as the text that was sent.
DESCRIBE_RECORD(UnassignedInfo, NO_BASES,
  (Reason,           R"(json:"reason")"),
  (At,               R"(json:"at")"),
  (Delayed,          R"(json:"delayed")"),
  (AllocationStatus, R"(json:"allocation_status")"));

// The engine wraps the id in an object of its own, {"id": "..."}, which is why a single string
// needs a record.
DESCRIBE_RECORD(AllocationId, NO_BASES, (Id, R"(json:"id")"));

// The omitempty entries are the generic value and the three optionals, the fields that can hold
// nothing. The others lack the tag, so a replica's false "primary" and shard number 0 stay visible
// in the output.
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

// JSON object keys are strings, so shard 0 is found under "0", not under an integer.
DESCRIBE_RECORD(IndexRoutingTable, NO_BASES, (Shards, R"(json:"shards")"));

// Completes the path from an index to its copies: Indices.at("logs").Shards.at("0") is the list of
// copies of shard 0 of the index "logs".
DESCRIBE_RECORD(ClusterRoutingTable, NO_BASES, (Indices, R"(json:"indices")"));

// The metadata of an index is left untyped, so settings and mappings have to be picked out of it
// through lang::Value.
DESCRIBE_RECORD(ClusterStateMetadata, NO_BASES, (Indices, R"(json:"indices")"));

// A state request can be narrowed to some parts of the state, so "routing_table" and "metadata"
// may be missing from a good reply. Test both optionals before use.
DESCRIBE_RECORD(ClusterState, BASES(ResponseBase),
  (ClusterName,           R"(json:"cluster_name")"),
  (Version,               R"(json:"version")"),
  (StateUUID,             R"(json:"state_uuid")"),
  (ClusterUUID,           R"(json:"cluster_uuid")"),
  (MasterNode,            R"(json:"master_node")"),
  (RoutingTable,          R"(json:"routing_table,omitempty")"),
  (CompressedSizeInBytes, R"(json:"compressed_size_in_bytes")"),
  (Metadata,              R"(json:"metadata,omitempty")"));

// Here "indices" and "nodes" hold figures summed over the cluster, not one entry per index or node
// as in IndicesStats and NodesStats.
DESCRIBE_RECORD(ClusterStats, BASES(ResponseBase),
  (ClusterName, R"(json:"cluster_name")"),
  (Status,      R"(json:"status")"),
  (ClusterUUID, R"(json:"cluster_uuid")"),
  (Timestamp,   R"(json:"timestamp")"),
  (Indices,     R"(json:"indices")"),
  (Nodes,       R"(json:"nodes")"));

// The map's keys are node ids, as in NodesResponse, so entries of the two answers can be matched.
DESCRIBE_RECORD(NodesStats, BASES(ResponseBase), (Nodes, R"(json:"nodes")"));

// The member is called Nodes but its key is "indices": look for the figures of an index there,
// under the index name.
DESCRIBE_RECORD(IndicesStats, BASES(ResponseBase), (Nodes, R"(json:"indices")"));

// "publish_address" supplies the text that GetHttpPublishHost splits.
DESCRIBE_RECORD(NodeHttp, NO_BASES,
  (BoundAddress,            R"(json:"bound_address")"),
  (PublishAddress,          R"(json:"publish_address,omitempty")"),
  (MaxContentLengthInBytes, R"(json:"max_content_length_in_bytes,omitempty")"));

DESCRIBE_RECORD(NodeProcess, NO_BASES,
  (RefreshIntervalInMillis, R"(json:"refresh_interval_in_millis")"),
  (Id,                      R"(json:"id")"),
  (Mlockall,                R"(json:"mlockall")"));

// Profiles is an EmptyRecord, so the entries of a reply's "profiles" do not survive a round trip;
// the key is written back with {}.
DESCRIBE_RECORD(NodeTransport, NO_BASES,
  (BoundAddress,   R"(json:"bound_address")"),
  (PublishAddress, R"(json:"publish_address")"),
  (Profiles,       R"(json:"profiles")"));

// The two getters above depend on the "http" and "settings" entries. If either key stopped
// matching the reply, the fields would stay empty: GetHttpPublishHost would panic and GetPathLogs
// would return "".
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

// "_nodes" is the engine's summary of how many nodes were asked, answered and failed, while
// "nodes" holds the descriptions. Fewer entries than expected in Nodes can be explained from
// NodesCount.
DESCRIBE_RECORD(NodesResponse, NO_BASES,
  (NodesCount,  R"(json:"_nodes")"),
  (ClusterName, R"(json:"cluster_name")"),
  (Nodes,       R"(json:"nodes")"));

// A dotted key such as "docs.count" is one flat name in a _cat row, not a path into a nested
// object.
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

// Writes underscore keys where the row has dots, "docs_count" for "docs.count", and numbers where
// the row has text. The counts carry omitempty; in the usual meaning of that tag an index with 0
// documents has no "docs_count" key, so readers should take absence as 0.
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

// Several keys say less than their fields: "prirep" is the shard type, "id" the node's id and
// "node" the node's name.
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

// The keys differ from those of the row, "shard_id" for "shard" and "node_id" for "id", so a _cat
// row cannot be decoded straight into this record. "primary" is omitempty, so a replica is best
// recognised by the key being absent or false.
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

// The engine mixes dots and underscores in this listing, "heap.percent" beside "load_1m"; the keys
// must be kept exactly as they are.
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

// "disk.indices" is the space taken by the node's shards, whereas "disk.used" covers everything on
// the disk, so the second is normally the larger.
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

// Elasticsearch sends no "distribution", so an empty Distribution after decoding is a normal
// result and not a failed one.
DESCRIBE_RECORD(ClusterInformationVersion, NO_BASES,
  (Number,        R"(json:"number")"),
  (LuceneVersion, R"(json:"lucene_version")"),
  (Distribution,  R"(json:"distribution")"));

// "name" is the node that answered the request; the cluster's own name is under "cluster_name".
DESCRIBE_RECORD(ClusterInformation, NO_BASES,
  (Name,        R"(json:"name")"),
  (ClusterName, R"(json:"cluster_name")"),
  (ClusterUUID, R"(json:"cluster_uuid")"),
  (Version,     R"(json:"version")"));

// "deleted" counts documents marked as deleted that merging has not yet removed, so they still
// take up space.
DESCRIBE_RECORD(IndexDocsStats, NO_BASES, (Count, R"(json:"count")"), (Deleted, R"(json:"deleted")"));

// Older engines send only "size_in_bytes"; a 0 in the other two can therefore mean that the figure
// was not reported.
DESCRIBE_RECORD(IndexStoreStats, NO_BASES,
  (SizeInBytes,             R"(json:"size_in_bytes")"),
  (TotalDataSetSizeInBytes, R"(json:"total_data_set_size_in_bytes")"),
  (ReservedInBytes,         R"(json:"reserved_in_bytes")"));

// The totals and times accumulate, while the "current" entries are momentary. A mean cost comes
// from dividing the two: 500 ms over 100 operations is 5 ms each. Check for a total of 0 before
// dividing.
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

// Found and missing gets together make up "total": 7 under "exists_total" and 3 under
// "missing_total" give 10.
DESCRIBE_RECORD(IndexGetStats, NO_BASES,
  (Total,               R"(json:"total")"),
  (TimeInMillis,        R"(json:"time_in_millis")"),
  (ExistsTotal,         R"(json:"exists_total")"),
  (ExistsTimeInMillis,  R"(json:"exists_time_in_millis")"),
  (MissingTotal,        R"(json:"missing_total")"),
  (MissingTimeInMillis, R"(json:"missing_time_in_millis")"),
  (Current,             R"(json:"current")"));

// Query, fetch, scroll and suggest each have a total, a time and a current count; "open_contexts"
// stands outside that pattern.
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

// The "current" entries describe merges running at the moment of the reply, the "total" ones
// accumulate over time.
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

// "listeners" is the number waiting at that moment, while the other entries accumulate.
DESCRIBE_RECORD(IndexRefreshStats, NO_BASES,
  (Total,                     R"(json:"total")"),
  (TotalTimeInMillis,         R"(json:"total_time_in_millis")"),
  (ExternalTotal,             R"(json:"external_total")"),
  (ExternalTotalTimeInMillis, R"(json:"external_total_time_in_millis")"),
  (Listeners,                 R"(json:"listeners")"));

// "periodic" counts the flushes started by the engine itself as the translog grew, a part of
// "total".
DESCRIBE_RECORD(IndexFlushStats, NO_BASES,
  (Total,             R"(json:"total")"),
  (Periodic,          R"(json:"periodic")"),
  (TotalTimeInMillis, R"(json:"total_time_in_millis")"));

DESCRIBE_RECORD(IndexWarmerStats, NO_BASES,
  (Current,           R"(json:"current")"),
  (Total,             R"(json:"total")"),
  (TotalTimeInMillis, R"(json:"total_time_in_millis")"));

// "total_count" is hits plus misses, so 30 and 70 give 100. "cache_count" counts entries ever
// cached and "cache_size" those still held; the evictions account for the difference.
DESCRIBE_RECORD(IndexQueryCacheStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (TotalCount,        R"(json:"total_count")"),
  (HitCount,          R"(json:"hit_count")"),
  (MissCount,         R"(json:"miss_count")"),
  (CacheSize,         R"(json:"cache_size")"),
  (CacheCount,        R"(json:"cache_count")"),
  (Evictions,         R"(json:"evictions")"));

// A breakdown by field, which the engine can add on request, has no field here.
DESCRIBE_RECORD(IndexFielddataStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (Evictions,         R"(json:"evictions")"));

DESCRIBE_RECORD(IndexCompletionStats, NO_BASES, (SizeInBytes, R"(json:"size_in_bytes")"));

// The terms, stored fields, term vectors, norms, points and doc values entries are parts of
// "memory_in_bytes". Adding them to it would count the same memory twice.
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

// The uncommitted figures are the share of the first two that has not yet gone into a commit.
DESCRIBE_RECORD(IndexTranslogStats, NO_BASES,
  (Operations,              R"(json:"operations")"),
  (SizeInBytes,             R"(json:"size_in_bytes")"),
  (UncommittedOperations,   R"(json:"uncommitted_operations")"),
  (UncommittedSizeInBytes,  R"(json:"uncommitted_size_in_bytes")"),
  (EarliestLastModifiedAge, R"(json:"earliest_last_modified_age")"));

// Unlike the query cache, no total of lookups is sent; add the hits and misses to get one.
DESCRIBE_RECORD(IndexRequestCacheStats, NO_BASES,
  (MemorySizeInBytes, R"(json:"memory_size_in_bytes")"),
  (Evictions,         R"(json:"evictions")"),
  (HitCount,          R"(json:"hit_count")"),
  (MissCount,         R"(json:"miss_count")"));

DESCRIBE_RECORD(IndexRecoveryStats, NO_BASES,
  (CurrentAsSource,      R"(json:"current_as_source")"),
  (CurrentAsTarget,      R"(json:"current_as_target")"),
  (ThrottleTimeInMillis, R"(json:"throttle_time_in_millis")"));

// Each section is a plain member and not an optional, so a section that the reply left out reads
// as zeros and cannot be told apart from one whose counters are truly 0.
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

// "total" already includes the primaries. With one replica, 100 documents in "primaries" appear as
// 200 in "total", so the two must not be added.
DESCRIBE_RECORD(AllIndicesStats, NO_BASES, (Primaries, R"(json:"primaries")"), (Total, R"(json:"total")"));

// Has the same two levels as AllIndicesStats plus the uuid, which tells a recreated index from an
// earlier one of the same name.
DESCRIBE_RECORD(IndexStatsInfo, NO_BASES,
  (Uuid,      R"(json:"uuid")"),
  (Primaries, R"(json:"primaries")"),
  (Total,     R"(json:"total")"));

// "_all" is a sibling of "indices" and not an index name inside it, so a loop over Indices does
// not meet the sums.
DESCRIBE_RECORD(Stats, NO_BASES, (All, R"(json:"_all")"), (Indices, R"(json:"indices")"));

// The list of index names goes under the singular key "index".
DESCRIBE_RECORD(AliasInfo, NO_BASES,
  (Alias,      R"(json:"alias,omitempty")"),
  (Index,      R"(json:"index,omitempty")"),
  (WriteIndex, R"(json:"write_index,omitempty")"));

// No entry carries omitempty, so false flags and empty routings are written out too.
DESCRIBE_RECORD(AliasIndex, NO_BASES,
  (Index,         R"(json:"index")"),
  (Filter,        R"(json:"filter")"),
  (IndexRouting,  R"(json:"index_routing")"),
  (SearchRouting, R"(json:"search_routing")"),
  (IsHidden,      R"(json:"is_hidden")"),
  (IsWriteIndex,  R"(json:"is_write_index")"));

// The list here is under "indexes" and holds AliasIndex records, whereas AliasInfo has bare names
// under "index".
DESCRIBE_RECORD(AliasDetailInfo, NO_BASES,
  (Alias,      R"(json:"alias,omitempty")"),
  (Indexes,    R"(json:"indexes,omitempty")"),
  (WriteIndex, R"(json:"write_index,omitempty")"));

DESCRIBE_RECORD(AAIR_Alias, NO_BASES, (Name, R"(json:"name")"), (Indices, R"(json:"indices")"));

// "aliases" is omitempty, so an index without aliases may lack the key, while "indices" of
// AAIR_Alias has no such tag.
DESCRIBE_RECORD(AAIR_Indices, NO_BASES,
  (Name,       R"(json:"name")"),
  (Attributes, R"(json:"attributes")"),
  (Aliases,    R"(json:"aliases,omitempty")"));

// Neither list is omitempty, so readers can rely on both keys even when a list is empty.
DESCRIBE_RECORD(AliasAndIndicesResponse, NO_BASES, (Aliases, R"(json:"aliases")"), (Indices, R"(json:"indices")"));

}  // namespace framework::core::elastic
