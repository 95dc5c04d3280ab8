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
DECLARE_RECORD(EmptyRecord);

// ---- health, state and statistics ---------------------------------------------

struct ClusterHealth : ResponseBase {
  // The cluster's name, not that of a node.
  std::string Name;
  // The engine answers "green", "yellow" or "red"; the text is empty in a record that was never
  // filled.
  std::string Status;
  // True when the engine stopped waiting for the condition named in the request. The remaining
  // figures then show the state at that moment.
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
  // Milliseconds, yet held as a double, unlike the integer counts above.
  double TaskMaxWaitingInQueueMillis = 0;
  // Runs from 0 to 100, not from 0 to 1.
  double ActiveShardsPercentAsNumber = 0;
  // Filled only when the health request asked for detail by index, so an empty map does not mean a
  // cluster without indices.
  std::map<std::string, lang::Map> Indices;
};
DECLARE_RECORD(ClusterHealth);

struct RecoverySource {
  std::string Type;
};
DECLARE_RECORD(RecoverySource);

struct UnassignedInfo {
  std::string Reason;
  // The moment at which the copy lost its node, not the time of the reply.
  lang::Time At;
  // True while the engine holds back a new allocation to give a departed node time to return.
  bool Delayed = false;
  std::string AllocationStatus;
};
DECLARE_RECORD(UnassignedInfo);

struct AllocationId {
  std::string Id;
};
DECLARE_RECORD(AllocationId);

// One copy of a shard.
struct IndexShardRouting {
  std::string State;
  bool Primary = false;
  // A node id, which can be looked up in NodesResponse::Nodes, and not a node name.
  std::string Node;
  // The engine sends null here unless the copy is moving to another node, hence a generic value
  // instead of a string.
  lang::Value RelocatingNode;
  int64_t Shard = 0;
  std::string Index;
  int64_t Version = 0;
  // The elastic:: prefix is needed here and below: each member has the same name as its type, and
  // an unqualified use would change meaning within the struct.
  std::optional<elastic::RecoverySource> RecoverySource;
  std::optional<elastic::UnassignedInfo> UnassignedInfo;
  std::optional<elastic::AllocationId> AllocationId;
};
DECLARE_RECORD(IndexShardRouting);

// Shard number (as text) to the copies of that shard.
using RoutingTable = std::map<std::string, std::vector<IndexShardRouting>>;

struct IndexRoutingTable {
  RoutingTable Shards;
};
DECLARE_RECORD(IndexRoutingTable);

struct ClusterRoutingTable {
  std::map<std::string, IndexRoutingTable> Indices;
};
DECLARE_RECORD(ClusterRoutingTable);

struct ClusterStateMetadata {
  // Index name to the raw metadata of that index.
  lang::Map Indices;
};
DECLARE_RECORD(ClusterStateMetadata);

struct ClusterState : ResponseBase {
  std::string ClusterName;
  // Grows as the state changes, while StateUUID identifies one particular state.
  int64_t Version = 0;
  std::string StateUUID;
  std::string ClusterUUID;
  // The id of the elected master, not its name.
  std::string MasterNode;
  // Shares its name with the RoutingTable alias above but holds the wider table over all indices.
  // Within this struct the bare name means the member.
  std::optional<ClusterRoutingTable> RoutingTable;
  int64_t CompressedSizeInBytes = 0;
  std::optional<ClusterStateMetadata> Metadata;
};
DECLARE_RECORD(ClusterState);

struct ClusterStats : ResponseBase {
  std::string ClusterName;
  std::string Status;
  std::string ClusterUUID;
  // Milliseconds since the Unix epoch as a bare count, so it needs converting before it is
  // compared with a lang::Time.
  int64_t Timestamp = 0;
  lang::Map Indices;
  lang::Map Nodes;
};
DECLARE_RECORD(ClusterStats);

struct NodesStats : ResponseBase {
  lang::Map Nodes;
};
DECLARE_RECORD(NodesStats);

struct IndicesStats : ResponseBase {
  lang::Map Nodes;  // index name to its statistics
};
DECLARE_RECORD(IndicesStats);

// ---- nodes ---------------------------------------------------------------------

struct NodeHttp {
  // The addresses the node listens on; PublishAddress is the single one it announces to others.
  std::vector<std::string> BoundAddress;
  std::string PublishAddress;
  // The largest request body the node accepts, so it bounds the size of a bulk request. A 0 means
  // no figure was given, not a limit of nothing.
  int64_t MaxContentLengthInBytes = 0;
};
DECLARE_RECORD(NodeHttp);

struct NodeProcess {
  int64_t RefreshIntervalInMillis = 0;
  // The operating system's process id, hence a number where other ids are text.
  int64_t Id = 0;
  bool Mlockall = false;
};
DECLARE_RECORD(NodeProcess);

struct NodeTransport {
  std::vector<std::string> BoundAddress;
  // Serves traffic between nodes; clients use Http.PublishAddress instead.
  std::string PublishAddress;
  EmptyRecord Profiles;
};
DECLARE_RECORD(NodeTransport);

// One node of the nodes answer.
struct NodesInfo {
  std::string Name;
  std::string Version;
  NodeHttp Http;
  lang::Map Attributes;
  // Names such as "master" or "data"; one node can have several.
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
  // Generic values, so an entry can be of any JSON kind, while a module has to be an object.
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
DECLARE_RECORD(NodesInfo);

struct NodesResponse {
  lang::Map NodesCount;
  std::string ClusterName;
  // Keyed by node id. NodesInfo has no field for it, so code that copies an entry out must take
  // the key along.
  std::map<std::string, NodesInfo> Nodes;
};
DECLARE_RECORD(NodesResponse);

// ---- listing rows and the records built from them ------------------------------

struct CatIndexResponse {
  // Every column is text, the numbers too, as _cat rows send them. An empty string can therefore
  // mark a missing figure, which the integers of IndexInfo cannot.
  std::string Health;
  std::string Status;
  std::string Index;
  std::string Uuid;
  std::string Pri;
  // Copies for each primary, not a total: Pri "5" with Rep "1" makes 10 shards.
  std::string Rep;
  std::string DocsCount;
  std::string DocsDeleted;
  // Normally carries a unit, as in "1.2kb", so comparing two of these as text does not order them
  // by size.
  std::string StoreSize;
  std::string PriStoreSize;
  std::string SegmentCount;
};
DECLARE_RECORD(CatIndexResponse);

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
  // The sizes stay text beside integer counts, so sorting by size needs parsing first.
  std::string StoreSize;
  std::string PriStoreSize;
};
DECLARE_RECORD(IndexInfo);

struct CatShardResponse {
  std::string Index;
  // The shard's number as text. It is unique only within an index, and a primary and its replicas
  // share it.
  std::string ShardID;
  // The engine sends "p" for a primary and "r" for a replica; ShardInfo has a bool instead.
  std::string ShardType;
  std::string State;
  std::string UnassignedReason;
  std::string Docs;
  std::string Store;
  // The one integer of the row, which allows sizes to be compared without parsing Store.
  int64_t StoreInBytes = 0;
  // An unassigned copy has no node, so check this and the two fields below before using them as
  // keys.
  std::string NodeID;
  std::string NodeName;
  std::string NodeIP;
};
DECLARE_RECORD(CatShardResponse);

struct ShardInfo {
  std::string Index;
  std::string ShardID;
  // Also false in a record that was never filled, so false alone does not prove a replica.
  bool Primary = false;
  std::string State;
  std::string UnassignedReason;
  int64_t Docs = 0;
  std::string Store;
  std::string NodeID;
  std::string NodeName;
  std::string NodeIP;
};
DECLARE_RECORD(ShardInfo);

struct CatNodeResponse {
  std::string Id;
  std::string Ip;
  std::string Port;
  std::string HeapPercent;
  std::string RamPercent;
  std::string Cpu;
  std::string Load1M;
  // This and the next load are generic values, unlike the text in Load1M; check the kind before
  // reading them.
  lang::Value Load5M;
  lang::Value Load15M;
  std::string NodeRole;
  // The engine marks the elected master with "*" and other nodes with "-", so a test for non-empty
  // text is not enough.
  std::string Master;
  std::string Name;
  std::string DiskAvail;
  std::string DiskUsed;
  // The only number among these columns, and 0 until something sets it.
  int64_t Shards = 0;
  std::string Uptime;
  std::string HeapMax;
};
DECLARE_RECORD(CatNodeResponse);

struct CatAllocationResponse {
  std::string Shards;
  std::string DiskIndices;
  std::string DiskUsed;
  std::string DiskAvail;
  std::string DiskTotal;
  std::string DiskPercent;
  std::string Host;
  std::string Ip;
  // Shards without a node are listed by the engine in a row named "UNASSIGNED", which has no disk
  // figures, so not every row stands for a machine.
  std::string Node;
};
DECLARE_RECORD(CatAllocationResponse);

// ---- the engine's root answer and the adapter's version -------------------------

struct ClusterInformationVersion {
  std::string Number;
  std::string LuceneVersion;
  std::string Distribution;
};
DECLARE_RECORD(ClusterInformationVersion);

struct ClusterInformation {
  std::string Name;
  std::string ClusterName;
  std::string ClusterUUID;
  ClusterInformationVersion Version;
};
DECLARE_RECORD(ClusterInformation);

// The engine version an adapter holds; never serialised.
struct Version {
  std::string Number;        // dotted, such as "7.10.2"
  // The leading number of Number, 7 for "7.10.2". It is 0 in a fresh Version, which any "at least"
  // test would take for a very old engine.
  int64_t Major = 0;
  // Each distribution numbers its releases separately, so a test of Major means little without
  // this field.
  std::string Distribution;  // "" or "elasticsearch", "opensearch", "lorvane"
};

// ---- index statistics ----------------------------------------------------------

struct IndexDocsStats {
  // Counts nested documents as well, so it can exceed the number of documents that were indexed by
  // callers.
  int64_t Count = 0;
  int64_t Deleted = 0;
};
DECLARE_RECORD(IndexDocsStats);

struct IndexStoreStats {
  int64_t SizeInBytes = 0;
  int64_t TotalDataSetSizeInBytes = 0;
  int64_t ReservedInBytes = 0;
};
DECLARE_RECORD(IndexStoreStats);

struct IndexIndexingStats {
  int64_t IndexTotal = 0;
  int64_t IndexTimeInMillis = 0;
  int64_t IndexCurrent = 0;
  int64_t IndexFailed = 0;
  int64_t DeleteTotal = 0;
  int64_t DeleteTimeInMillis = 0;
  int64_t DeleteCurrent = 0;
  int64_t NoopUpdateTotal = 0;
  // True while merging lags behind and the engine slows indexing to let it catch up.
  bool IsThrottled = false;
  int64_t ThrottleTimeInMillis = 0;
};
DECLARE_RECORD(IndexIndexingStats);

struct IndexGetStats {
  int64_t Total = 0;
  int64_t TimeInMillis = 0;
  int64_t ExistsTotal = 0;
  int64_t ExistsTimeInMillis = 0;
  int64_t MissingTotal = 0;
  int64_t MissingTimeInMillis = 0;
  int64_t Current = 0;
};
DECLARE_RECORD(IndexGetStats);

struct IndexSearchStats {
  // Open at the moment of the reply, scrolls included; a steady rise suggests scrolls that are not
  // being closed.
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
DECLARE_RECORD(IndexSearchStats);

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
DECLARE_RECORD(IndexMergesStats);

struct IndexRefreshStats {
  int64_t Total = 0;
  int64_t TotalTimeInMillis = 0;
  int64_t ExternalTotal = 0;
  int64_t ExternalTotalTimeInMillis = 0;
  int64_t Listeners = 0;
};
DECLARE_RECORD(IndexRefreshStats);

struct IndexFlushStats {
  int64_t Total = 0;
  int64_t Periodic = 0;
  int64_t TotalTimeInMillis = 0;
};
DECLARE_RECORD(IndexFlushStats);

struct IndexWarmerStats {
  int64_t Current = 0;
  int64_t Total = 0;
  int64_t TotalTimeInMillis = 0;
};
DECLARE_RECORD(IndexWarmerStats);

struct IndexQueryCacheStats {
  int64_t MemorySizeInBytes = 0;
  int64_t TotalCount = 0;
  int64_t HitCount = 0;
  int64_t MissCount = 0;
  int64_t CacheSize = 0;
  int64_t CacheCount = 0;
  int64_t Evictions = 0;
};
DECLARE_RECORD(IndexQueryCacheStats);

struct IndexFielddataStats {
  int64_t MemorySizeInBytes = 0;
  int64_t Evictions = 0;
};
DECLARE_RECORD(IndexFielddataStats);

struct IndexCompletionStats {
  int64_t SizeInBytes = 0;
};
DECLARE_RECORD(IndexCompletionStats);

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
  // A moment in milliseconds, not a size like its neighbours, and commonly -1 when there is none.
  int64_t MaxUnsafeAutoIdTimestamp = 0;
  EmptyRecord FileSizes;
};
DECLARE_RECORD(IndexSegmentsStats);

struct IndexTranslogStats {
  int64_t Operations = 0;
  int64_t SizeInBytes = 0;
  int64_t UncommittedOperations = 0;
  int64_t UncommittedSizeInBytes = 0;
  // An age in milliseconds, not a point in time.
  int64_t EarliestLastModifiedAge = 0;
};
DECLARE_RECORD(IndexTranslogStats);

struct IndexRequestCacheStats {
  int64_t MemorySizeInBytes = 0;
  int64_t Evictions = 0;
  int64_t HitCount = 0;
  int64_t MissCount = 0;
};
DECLARE_RECORD(IndexRequestCacheStats);

struct IndexRecoveryStats {
  int64_t CurrentAsSource = 0;
  int64_t CurrentAsTarget = 0;
  int64_t ThrottleTimeInMillis = 0;
};
DECLARE_RECORD(IndexRecoveryStats);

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
DECLARE_RECORD(IndexLevelStats);

struct AllIndicesStats {
  IndexLevelStats Primaries;
  IndexLevelStats Total;
};
DECLARE_RECORD(AllIndicesStats);

struct IndexStatsInfo {
  std::string Uuid;
  IndexLevelStats Primaries;
  IndexLevelStats Total;
};
DECLARE_RECORD(IndexStatsInfo);

struct Stats {
  AllIndicesStats All;
  // Keyed by index name.
  std::map<std::string, IndexStatsInfo> Indices;
};
DECLARE_RECORD(Stats);

// ---- aliases --------------------------------------------------------------------

struct AliasInfo {
  std::string Alias;
  std::vector<std::string> Index;
  // The index that receives writes made through the alias; empty when none is named.
  std::string WriteIndex;
};
DECLARE_RECORD(AliasInfo);

struct AliasIndex {
  std::string Index;
  // A filter is a whole query object and not text, hence the generic value.
  lang::Value Filter;
  std::string IndexRouting;
  std::string SearchRouting;
  bool IsHidden = false;
  // The engine allows at most one write index for an alias, so at most one entry of
  // AliasDetailInfo::Indexes should have this set.
  bool IsWriteIndex = false;
};
DECLARE_RECORD(AliasIndex);

struct AliasDetailInfo {
  std::string Alias;
  std::vector<AliasIndex> Indexes;
  std::string WriteIndex;
};
DECLARE_RECORD(AliasDetailInfo);

struct AAIR_Alias {
  std::string Name;
  std::vector<std::string> Indices;
};
DECLARE_RECORD(AAIR_Alias);

struct AAIR_Indices {
  std::string Name;
  std::vector<std::string> Attributes;  // always the one entry "open"
  std::vector<std::string> Aliases;
};
DECLARE_RECORD(AAIR_Indices);

// Holds the same relation from both ends, aliases with their indices and indices with their
// aliases, so code that edits one list must keep the other in step.
struct AliasAndIndicesResponse {
  std::vector<AAIR_Alias> Aliases;
  std::vector<AAIR_Indices> Indices;
};
DECLARE_RECORD(AliasAndIndicesResponse);

}  // namespace framework::core::elastic
