// The cluster, node and shard operations of the base adapter. Their
// answers come in four patterns:
//   - status records (state, cluster statistics, node and index statistics):
//     a record always, its reply fields set only when the call failed;
//   - health: the record with the reply's status, decoded on 200 only;
//   - typed listings: no value and an error of the body for a status other
//     than 200, the decoded value otherwise;
//   - raw: the body on 200, an error of it otherwise.
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/byte_size.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// The text already opens the query with "?", so whoever uses it may add further parameters with
// "&" alone. The names after "h=" are the columns that the decoded shard rows are filled from:
// dropping one here leaves its field empty in both shard listings.
constexpr std::string_view kShardColumns =
    "/_cat/shards?v&h=index,shard,prirep,state,unassigned.reason,docs,store,id,node,ip&format=json";

// The status-record pattern: the reply decoded into a new record whatever
// its status; a failed request or decoding leaves its traces in the
// record's reply fields and is answered as the error.
template <class T>
elastic::Answer<std::shared_ptr<T>> StatusRecord(const RequestAnswer& r, std::string_view body) {
  // The record exists before anything can fail, so callers may read it without a null check even
  // when the error is set. The reply's status is not judged here: a reply that decodes is answered
  // without an error.
  auto record = std::make_shared<T>();
  // A request error may come with or without a reply. With one, its status is kept; without one,
  // r.value is null and 500 stands in, so that the record never looks like a success.
  if (r.err) {
    record->StatusCode = r.value ? r.value->StatusCode : 500;
    record->RawResult = r.value;
    record->ErrorObject = r.err;
    return {record, r.err};
  }
  // Reached only without a request error, and from here on r.value is read unchecked: a
  // RequestAnswer without an error has to carry a reply.
  if (lang::error err = lang::json::Decode(body, *record)) {
    record->RawResult = r.value;
    record->StatusCode = r.value->StatusCode;
    record->ErrorObject = err;
    return {record, err};
  }
  return {record, nullptr};
}

// The typed pattern: the request's error, an error of the body for a status
// other than 200, else the decoding's error.
template <class T>
lang::error DecodeOn200(const RequestAnswer& r, T& out) {
  // The order matters: with an error the reply may be null, so the error goes first. Because the
  // body is decoded for status 200 alone, out stays as the caller passed it in the two earlier
  // cases.
  if (r.err) return r.err;
  if (r.value->StatusCode != 200) return EngineRefusal(r.value->StatusCode, r.value->Body);
  return lang::json::Decode(r.value->Body, out);
}

// An integer of a decoded JSON value, when it is one.
bool IntegerOf(const lang::Value& v, int64_t& out) {
  // A decoded integer can come in two forms, as a Number that still has to be converted or as a
  // signed integer held directly. The caller may use out only after true.
  if (v.kind() == lang::Kind::Number) return v.NumberToInt64(out);
  if (v.IsSignedInt()) {
    out = v.AsInt();
    return true;
  }
  return false;
}

// Engines write the smallest 64-bit integer when no document ever had an
// automatic identifier; the statistics readers expect -1 then. Only that
// value changes: every other number keeps its digits.
std::string RepairAutoIDTimestamp(const std::string& body) {
  // The result is the untouched input text unless the timestamp needs changing. A body that does
  // not parse, or is not an object, is also handed back as it came, so that the decoding that
  // follows reports the error.
  auto doc = lang::json::Parse(body);
  if (!doc || !doc->IsMapLike()) return body;
  lang::Map* level = &doc->MutableMap();
  for (const char* key : {"indices", "segments"}) {
    auto it = level->find(key);
    // A missing level is created on the way down, so the timestamp can be set even in a reply that
    // has no segment statistics. A level that exists but is not an object ends the repair.
    if (it == level->end()) it = level->emplace(key, lang::Value::NewMap()).first;
    if (!it->second.IsMapLike()) return body;
    // The pointer leads into doc itself, not into a copy. That is why the assignment below shows
    // up when doc is written out again.
    level = &it->second.MutableMap();
  }
  // The index operator adds the entry when it is absent, and an absent entry is no integer, so it
  // becomes -1 like one that is too small. For example, -9223372036854775808 is below -1 and is
  // replaced, while -1 and 1700000000000 pass the test below and the original text is returned.
  lang::Value& timestamp = (*level)["max_unsafe_auto_id_timestamp"];
  if (int64_t n = 0; IntegerOf(timestamp, n) && n >= -1) return body;
  timestamp = lang::Value::Int64(-1);
  std::string out;
  // When the repaired document cannot be written, the original body is used, and a half-written
  // out is dropped.
  if (lang::json::Write(out, *doc)) return body;
  return out;
}

// The nodes answer; an empty body is an answer without nodes.
lang::Result<elastic::NodesResponse> NodesAnswer(const RequestAnswer& r) {
  if (r.err) return lang::Fail(r.err);
  if (r.value->StatusCode != 200) return lang::Fail(EngineRefusal(r.value->StatusCode, r.value->Body));
  elastic::NodesResponse nodes;
  // This check comes before the decoding because an empty text is not valid JSON and would be
  // answered as an error. GetNodes then gives an empty map, and GetNodeInfo its "not found" error.
  if (r.value->Body.empty()) return nodes;
  if (lang::error err = lang::json::Decode(r.value->Body, nodes)) return lang::Fail(err);
  return nodes;
}

// Listing counts: a text that does not parse counts 0.
int64_t CountOf(const std::string& text) { return util::ToInt64(text).value_or(0); }
int64_t LeadingCountOf(const std::string& text) { return util::ToInt(text).value_or(0); }

}  // namespace

// ---- health ------------------------------------------------------------------------

elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ESAPIV0::ClusterHealth(const elastic::OptionalContext& ctx) {
  return ClusterHealthSpecEndpoint(ctx, "", "");
}

// An empty endPoint means the adapter's own endpoint, and an empty level leaves the parameter out.
// With level "shards" the path becomes "/_cluster/health?timeout=10s&level=shards"; "&" is right
// because the timeout has already opened the query.
elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ESAPIV0::ClusterHealthSpecEndpoint(
    const elastic::OptionalContext& ctx, const std::string& endPoint, const std::string& level) {
  std::string url = (endPoint.empty() ? GetEndpoint() : endPoint) + "/_cluster/health?timeout=10s";
  if (!level.empty()) url += "&level=" + util::QueryEscape(level);
  LOG_TRACEF("get cluster health, url: %s", url);
  RequestAnswer r = Request(ctx, "GET", url, "");
  auto health = std::make_shared<elastic::ClusterHealth>();
  // Status and raw reply are stored before the error is looked at, so a failed call carries them
  // too. 500 stands for a call that brought no reply.
  health->StatusCode = r.value ? r.value->StatusCode : 500;
  health->RawResult = r.value;
  if (r.err) {
    LOG_ERROR(r.err, r.value ? r.value->Body : std::string());
    health->ErrorObject = r.err;
    return {health, r.err};
  }
  // Any other status (a 408 of a timed-out wait) is answered undecoded.
  if (r.value->StatusCode == 200) {
    // The decoding fills the same record that already holds the status and the raw reply, so both
    // are still there for the caller when it fails.
    if (lang::error err = lang::json::Decode(r.value->Body, *health)) {
      health->ErrorObject = err;
      return {health, err};
    }
  }
  return {health, nullptr};
}

// ---- state and statistics ----------------------------------------------------------

elastic::Answer<std::shared_ptr<elastic::ClusterState>> ESAPIV0::GetClusterStateAt(const std::string& pathAndQuery) {
  // The view passed on points into the body owned by r, which lives until the function returns.
  // The empty view for a missing reply is not decoded, since StatusRecord answers the request's
  // error first.
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + pathAndQuery, "");
  return StatusRecord<elastic::ClusterState>(r, r.value ? std::string_view(r.value->Body) : std::string_view());
}

elastic::Answer<std::shared_ptr<elastic::ClusterState>> ESAPIV0::GetClusterState() {
  // The path names the four parts of the state that are wanted, and "*" asks for them for all
  // indices. Parts not named here are not in the reply, and their fields in the record stay unset.
  return GetClusterStateAt("/_cluster/state/version,master_node,routing_table,metadata/*");
}

elastic::Answer<std::shared_ptr<elastic::ClusterStats>> ESAPIV0::GetClusterStats(const elastic::OptionalContext& ctx,
                                                                                 const std::string& node) {
  return GetClusterStatsSpecEndpoint(ctx, node, "");
}

elastic::Answer<std::shared_ptr<elastic::ClusterStats>> ESAPIV0::GetClusterStatsSpecEndpoint(
    const elastic::OptionalContext& ctx, const std::string& node, const std::string& endPoint) {
  // An empty node asks for the whole cluster. Node "n1" gives "/_cluster/stats/nodes/n1", with the
  // name escaped as one path segment.
  std::string url = (endPoint.empty() ? GetEndpoint() : endPoint) + "/_cluster/stats";
  if (!node.empty()) url += "/nodes/" + PathSegment(node);
  RequestAnswer r = Request(ctx, "GET", url, "");
  // The error has to be handled before the repair, which reads the body and would dereference a
  // null reply. The empty body is not decoded on this path.
  if (r.err) return StatusRecord<elastic::ClusterStats>(r, "");
  // The repaired text is a temporary that lives until the call ends, which is long enough for the
  // view StatusRecord takes of it. Should the decoding fail, RawResult holds the engine's original
  // body, not the repaired one.
  return StatusRecord<elastic::ClusterStats>(r, RepairAutoIDTimestamp(r.value->Body));
}

// The return type has no place for an error, so a caller has to look at ErrorObject in the record
// to tell a failure from statistics. The pointer itself is never null.
std::shared_ptr<elastic::NodesStats> ESAPIV0::GetNodesStats(const std::string& nodeID, const std::string& host,
                                                            const std::string& level) {
  LOG_TRACEF("get stats for node: %v-%v", nodeID, host);
  // The "?" is part of this text, so it must stay the first and only query added to either URL
  // below. Segment file sizes are requested only together with a level: "shards" gives
  // "?level=shards&include_segment_file_sizes=true".
  const std::string levelQuery =
      level.empty() ? "" : "?level=" + util::QueryEscape(level) + "&include_segment_file_sizes=true";
  // Without a node the statistics of all nodes come from the adapter's endpoint.
  const std::string url = nodeID.empty()
                              ? GetEndpoint() + "/_nodes/_all/stats" + levelQuery
                              : GetActivePreferredEndpoint(host) + "/_nodes/" + PathSegment(nodeID) + "/stats" +
                                    levelQuery;
  RequestAnswer r = Request(std::nullopt, "GET", url, "");
  return StatusRecord<elastic::NodesStats>(r, r.value ? std::string_view(r.value->Body) : std::string_view()).value;
}

std::shared_ptr<elastic::IndicesStats> ESAPIV0::GetIndicesStats() {
  // The filter keeps just the per-index part of the reply, so totals over all indices do not
  // arrive. As with the node statistics, a failure is visible only in the record's ErrorObject.
  RequestAnswer r = Request(std::nullopt, "GET",
                            GetEndpoint() +
                                "/_stats/docs,fielddata,indexing,merge,search,segments,store,refresh,query_cache,"
                                "request_cache?filter_path=indices",
                            "");
  return StatusRecord<elastic::IndicesStats>(r, r.value ? std::string_view(r.value->Body) : std::string_view()).value;
}

// ---- nodes ---------------------------------------------------------------------------

elastic::Answer<std::shared_ptr<std::map<std::string, elastic::NodesInfo>>> ESAPIV0::GetNodes() {
  // The map is moved out of the local answer into the shared one. An error gives a null pointer,
  // which differs from the empty map of an empty body.
  auto nodes = NodesAnswer(Request(std::nullopt, "GET", GetEndpoint() + "/_nodes", ""));
  if (!nodes) return {nullptr, nodes.error()};
  return {std::make_shared<std::map<std::string, elastic::NodesInfo>>(std::move(nodes->Nodes)), nullptr};
}

elastic::Answer<std::shared_ptr<elastic::NodesInfo>> ESAPIV0::GetNodeInfo(const std::string& nodeID) {
  auto nodes = NodesAnswer(Request(std::nullopt, "GET", GetEndpoint() + "/_nodes/" + PathSegment(nodeID), ""));
  if (!nodes) return {nullptr, nodes.error()};
  // The engine keys the local node by its real identifier.
  if (nodeID == "_local" && nodes->Nodes.size() == 1) {
    return {std::make_shared<elastic::NodesInfo>(std::move(nodes->Nodes.begin()->second)), nullptr};
  }
  // The lookup needs the exact key of the reply, which is the node's identifier. A node name may
  // be resolved by the engine in the URL and still not be found here.
  if (auto it = nodes->Nodes.find(nodeID); it != nodes->Nodes.end()) {
    return {std::make_shared<elastic::NodesInfo>(std::move(it->second)), nullptr};
  }
  return {nullptr, errors::Errorf("node info[%v] not found", nodeID)};
}

// ---- listings --------------------------------------------------------------------------

elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> ESAPIV0::GetIndicesAt(
    const std::string& index, std::string_view extraQuery) {
  // An empty index lists all of them. The name goes in as one path segment, before the query is
  // opened.
  std::string url = GetEndpoint() + "/_cat/indices";
  if (!index.empty()) url += "/" + PathSegment(index);
  url += "?h=health,status,index,uuid,pri,rep,docs.count,docs.deleted,store.size,pri.store.size,segments.count"
         "&format=json";
  // Added as it is behind an open query, so a caller's text has to begin with "&" or be empty.
  url += extraQuery;
  std::vector<elastic::CatIndexResponse> rows;
  // For a request error, a refusal or a body that does not decode, the pointer is null. An empty
  // list from the engine gives an empty map instead.
  if (lang::error err = DecodeOn200(Request(std::nullopt, "GET", url, ""), rows)) return {nullptr, err};
  auto indices = std::make_shared<std::map<std::string, elastic::IndexInfo>>();
  // The rows carry their numbers as text, and this loop turns them into integers. The result is
  // keyed by index name, so a later row of the same name would replace an earlier one.
  for (const elastic::CatIndexResponse& row : rows) {
    elastic::IndexInfo info;
    info.ID = row.Uuid;
    info.Index = row.Index;
    info.Status = row.Status;
    info.Health = row.Health;
    info.Shards = LeadingCountOf(row.Pri);
    info.Replicas = LeadingCountOf(row.Rep);
    info.DocsCount = CountOf(row.DocsCount);
    info.DocsDeleted = CountOf(row.DocsDeleted);
    info.SegmentsCount = CountOf(row.SegmentCount);
    // Both sizes stay the text the engine wrote. They are not turned into byte counts here, unlike
    // the store size in CatShardsSpecEndpoint.
    info.StoreSize = row.StoreSize;
    info.PriStoreSize = row.PriStoreSize;
    (*indices)[row.Index] = std::move(info);
  }
  return {indices, nullptr};
}

elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> ESAPIV0::GetIndices(
    const std::string& index) {
  return GetIndicesAt(index, "");
}

elastic::Answer<std::shared_ptr<std::map<std::string, std::map<int, elastic::ShardInfo>>>>
ESAPIV0::GetPrimaryShards() {
  // The answer is kept in a variable, not passed on directly as in the other listings, because its
  // body is logged below when a shard number is invalid.
  RequestAnswer r = Request(std::nullopt, "GET", GetEndpoint() + std::string(kShardColumns), "");
  std::vector<elastic::CatShardResponse> rows;
  if (lang::error err = DecodeOn200(r, rows)) return {nullptr, err};
  auto shards = std::make_shared<std::map<std::string, std::map<int, elastic::ShardInfo>>>();
  for (const elastic::CatShardResponse& row : rows) {
    // Rows of replicas are skipped, so the inner map has one entry per shard number, and an index
    // without a primary row does not appear at all.
    if (row.ShardType != "p") continue;
    auto number = util::ToInt(row.ShardID);
    // One invalid number fails the whole call: the map built so far is dropped, so a caller does
    // not mistake a partial list for a full one.
    if (!number) {
      LOG_ERROR("invalid shard id, it should be number,", r.value->Body);
      return {nullptr, number.error()};
    }
    elastic::ShardInfo info;
    info.Index = row.Index;
    // The record keeps the number as the engine's text, while the inner map is keyed by the parsed
    // value: "3" is stored here and found under 3.
    info.ShardID = row.ShardID;
    info.Primary = true;
    info.State = row.State;
    info.Docs = CountOf(row.Docs);
    info.Store = row.Store;
    info.NodeID = row.NodeID;
    info.NodeName = row.NodeName;
    info.NodeIP = row.NodeIP;
    (*shards)[row.Index][static_cast<int>(*number)] = std::move(info);
  }
  return {shards, nullptr};
}

elastic::Answer<std::vector<elastic::CatShardResponse>> ESAPIV0::CatShards() { return CatShardsSpecEndpoint(""); }

elastic::Answer<std::vector<elastic::CatShardResponse>> ESAPIV0::CatShardsSpecEndpoint(const std::string& endPoint) {
  // With "bytes=b" the engine writes store sizes as plain byte numbers. Without it a size such as
  // "1.2mb" would arrive, which CountOf does not read as a number of bytes.
  const std::string url = (endPoint.empty() ? GetEndpoint() : endPoint) + std::string(kShardColumns) + "&bytes=b";
  std::vector<elastic::CatShardResponse> rows;
  if (lang::error err = DecodeOn200(Request(std::nullopt, "GET", url, ""), rows)) return {{}, err};
  for (elastic::CatShardResponse& row : rows) {
    // The byte count must be taken before Store is overwritten with readable text in the next
    // step. A row with "1536" gets 1536 in StoreInBytes; a shard without a size counts 0.
    row.StoreInBytes = CountOf(row.Store);
    row.Store = util::FormatBytes(static_cast<double>(row.StoreInBytes), 2);
  }
  return {std::move(rows), nullptr};
}

elastic::Answer<std::vector<elastic::CatNodeResponse>> ESAPIV0::CatNodesAt(const std::string& url) {
  std::vector<elastic::CatNodeResponse> rows;
  // The rows go back together with the error. After a request error or a refusal they are empty,
  // but after a failed decoding they may hold what was read so far, so the error has to be checked
  // first.
  lang::error err = DecodeOn200(Request(std::nullopt, "GET", url, ""), rows);
  return {std::move(rows), err};
}

elastic::Answer<std::vector<elastic::CatNodeResponse>> ESAPIV0::CatNodes(const std::string& colStr) {
  std::string url = GetEndpoint() + "/_cat/nodes?format=json";
  if (!colStr.empty()) url += "&h=" + QueryList(colStr);
  // The engine shortens node identifiers in this listing unless "full_id" is given. The full ones
  // can be matched with identifiers from other answers, such as the keys of GetNodes.
  return CatNodesAt(url + "&full_id");
}

elastic::Answer<std::vector<elastic::CatAllocationResponse>> ESAPIV0::CatAllocation(
    const elastic::OptionalContext& ctx) {
  std::vector<elastic::CatAllocationResponse> rows;
  if (lang::error err = DecodeOn200(Request(ctx, "GET", GetEndpoint() + "/_cat/allocation?format=json", ""), rows)) {
    return {{}, err};
  }
  return {std::move(rows), nullptr};
}

// ---- settings, remote clusters, allocation ----------------------------------------------

elastic::Answer<lang::Map> ESAPIV0::GetClusterSettings(const elastic::QueryValues& values) {
  std::string url = GetEndpoint() + "/_cluster/settings";
  // The "?" is added only when there is something behind it, so a call without parameters keeps
  // the plain path.
  if (const std::string query = EncodeQuery(values); !query.empty()) url += "?" + query;
  lang::Map settings;
  // The map is answered next to the error and is empty when the request failed or was refused.
  lang::error err = DecodeOn200(Request(std::nullopt, "GET", url, ""), settings);
  return {std::move(settings), err};
}

lang::error ESAPIV0::UpdateClusterSettings(const std::string& body) {
  return FailUnless200(Request(std::nullopt, "PUT", GetEndpoint() + "/_cluster/settings", body));
}

elastic::Answer<std::string> ESAPIV0::GetRemoteInfo() {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_remote/info", ""));
}

elastic::Answer<std::string> ESAPIV0::ClusterAllocationExplain(const elastic::OptionalContext& ctx,
                                                               const std::string& body,
                                                               const elastic::QueryValues& params) {
  std::string url = GetEndpoint() + "/_cluster/allocation/explain";
  // The URL and the query are arguments, not part of the format, so percent signs from escaping
  // are copied and not read as verbs.
  if (const std::string query = EncodeQuery(params); !query.empty()) url = lang::Sprintf("%s?%s", url, query);
  // Without a body the engine picks an unassigned shard by itself and explains that one. A body
  // names the shard to explain and needs a POST.
  return BodyOn200(Request(ctx, body.empty() ? "GET" : "POST", url, body));
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
