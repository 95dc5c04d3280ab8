/*
 * Checks which requests the adapter's cluster calls send and what they make of the replies. A test
 * takes a client for an engine key from Engine(), scripts an answer with wire.Reply() or
 * wire.Fail(), makes the call and inspects the result. One table compares request forms across
 * engine versions; most other tests feed replies to a 7.x client and tell apart a refusal by the
 * engine, a broken connection and a body that does not decode. An answer has to be queued before
 * the call that consumes it, and one client often serves several calls in a row, so the order of
 * steps matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::LogCapture;
namespace log = ::framework::core::lang::log;

class ClusterTest : public AdapterTest {};

using Op = std::function<void(ESAPIV0&)>;

// Starts with a slash so that a row can put another endpoint in front of it. GetPrimaryShards
// sends it as it stands, while CatShards appends "&bytes=b" to get plain byte numbers it can
// compute with.
const std::string kShards = "/_cat/shards?v&h=index,shard,prirep,state,unassigned.reason,docs,store,id,node,ip&format=json";
// The listing without a pattern. The row for a pattern spells the URL out again because "logs-*"
// goes into the middle, between "/_cat/indices/" and the query.
const std::string kIndices =
    "/_cat/indices?h=health,status,index,uuid,pri,rep,docs.count,docs.deleted,store.size,pri.store.size,"
    "segments.count&format=json";

// Neighbouring rows pin down where versions part: the cluster state has expand_wildcards=all on
// 7.3 but not on 7.0, and the index listing has it on "es7" but not on 7.3. Parameter order is
// written out too, so a change that merely reorders a query shows up here. No answers are queued,
// since the results of the calls are dropped.
TEST_F(ClusterTest, RequestForms) {
  struct {
    const char* name;
    // More than a version number: "es5.0", "es5.0-probed" and "os5.0" are all 5.0.0, yet CatNodes
    // sends full_id for the last one and leaves it out for the first two.
    const char* engine;
    // Takes the base class, so one kind of lambda drives clients of different versions and the
    // overrides of the client at hand decide the request.
    Op op;
    std::string wantMethod, wantURL;  // a URL starting with "/" is on the adapter's endpoint
    // Handed to ExpectSent unchanged, so an empty text here is not the "-" that the documents
    // table uses to leave a body unchecked.
    std::string wantBody;
  } rows[] = {
      {"health", "es1", [](ESAPIV0& c) { c.ClusterHealth(std::nullopt); }, "GET", "/_cluster/health?timeout=10s", ""},
      {"health of a level on another endpoint", "es1",
       [](ESAPIV0& c) { c.ClusterHealthSpecEndpoint(std::nullopt, "http://other:9201", "indices"); }, "GET",
       "http://other:9201/_cluster/health?timeout=10s&level=indices", ""},
      {"base state", "es7.0", [](ESAPIV0& c) { c.GetClusterState(); }, "GET",
       "/_cluster/state/version,master_node,routing_table,metadata/*", ""},
      {"7.3 state", "es7.3", [](ESAPIV0& c) { c.GetClusterState(); }, "GET",
       "/_cluster/state/version,master_node,routing_table,metadata/*?expand_wildcards=all", ""},
      {"cluster stats", "es1", [](ESAPIV0& c) { c.GetClusterStats(std::nullopt, ""); }, "GET", "/_cluster/stats", ""},
      {"cluster stats of a node elsewhere", "es1",
       [](ESAPIV0& c) { c.GetClusterStatsSpecEndpoint(std::nullopt, "n1", "http://other:9201"); }, "GET",
       "http://other:9201/_cluster/stats/nodes/n1", ""},
      {"stats of all nodes", "es1", [](ESAPIV0& c) { c.GetNodesStats("", "ignored:1", ""); }, "GET",
       "/_nodes/_all/stats", ""},
      {"stats of one node at its host, with a level", "es1", [](ESAPIV0& c) { c.GetNodesStats("n1", "es:9200", "shards"); },
       "GET", "/_nodes/n1/stats?level=shards&include_segment_file_sizes=true", ""},
      {"index statistics", "es1", [](ESAPIV0& c) { c.GetIndicesStats(); }, "GET",
       "/_stats/docs,fielddata,indexing,merge,search,segments,store,refresh,query_cache,request_cache"
       "?filter_path=indices",
       ""},
      {"nodes", "es1", [](ESAPIV0& c) { c.GetNodes(); }, "GET", "/_nodes", ""},
      {"one node", "es1", [](ESAPIV0& c) { c.GetNodeInfo("_local"); }, "GET", "/_nodes/_local", ""},
      {"indices", "es7.3", [](ESAPIV0& c) { c.GetIndices(""); }, "GET", kIndices, ""},
      {"indices of a pattern", "es7.3", [](ESAPIV0& c) { c.GetIndices("logs-*"); }, "GET",
       "/_cat/indices/logs-*?h=health,status,index,uuid,pri,rep,docs.count,docs.deleted,store.size,pri.store.size,"
       "segments.count&format=json",
       ""},
      {"7.7 indices", "es7", [](ESAPIV0& c) { c.GetIndices(""); }, "GET", kIndices + "&expand_wildcards=all", ""},
      {"primary shards", "es1", [](ESAPIV0& c) { c.GetPrimaryShards(); }, "GET", kShards, ""},
      {"shards in bytes", "es1", [](ESAPIV0& c) { c.CatShards(); }, "GET", kShards + "&bytes=b", ""},
      {"shards elsewhere", "es1", [](ESAPIV0& c) { c.CatShardsSpecEndpoint("http://other:9201"); }, "GET",
       "http://other:9201" + kShards + "&bytes=b", ""},
      {"base node listing", "es1", [](ESAPIV0& c) { c.CatNodes(""); }, "GET", "/_cat/nodes?format=json&full_id", ""},
      {"base node listing with columns", "es1", [](ESAPIV0& c) { c.CatNodes("ip,name"); }, "GET",
       "/_cat/nodes?format=json&h=ip,name&full_id", ""},
      {"5.0.0 lists nodes without full_id", "es5.0-probed", [](ESAPIV0& c) { c.CatNodes("ip,name"); }, "GET",
       "/_cat/nodes?format=json&h=ip,name", ""},
      {"5.0.0 of no known distribution", "es5.0", [](ESAPIV0& c) { c.CatNodes(""); }, "GET",
       "/_cat/nodes?format=json", ""},
      {"5.0.0 of another distribution", "os5.0", [](ESAPIV0& c) { c.CatNodes(""); }, "GET",
       "/_cat/nodes?format=json&full_id", ""},
      {"5.1 and later: columns last", "es7", [](ESAPIV0& c) { c.CatNodes("ip,name"); }, "GET",
       "/_cat/nodes?format=json&full_id&h=ip,name", ""},
      {"columns cannot add parameters", "es7", [](ESAPIV0& c) { c.CatNodes("ip&format=yaml,heap*"); }, "GET",
       "/_cat/nodes?format=json&full_id&h=ip%26format%3Dyaml,heap*", ""},
      {"allocation", "es1", [](ESAPIV0& c) { c.CatAllocation(std::nullopt); }, "GET", "/_cat/allocation?format=json",
       ""},
      {"settings without values", "es1", [](ESAPIV0& c) { c.GetClusterSettings({}); }, "GET", "/_cluster/settings",
       ""},
      {"settings with values in name order", "es1",
       [](ESAPIV0& c) { c.GetClusterSettings({{"z", {"1"}}, {"include_defaults", {"true"}}, {"a b", {"x&y"}}}); },
       "GET", "/_cluster/settings?a+b=x%26y&include_defaults=true&z=1", ""},
      {"update settings", "es1", [](ESAPIV0& c) { c.UpdateClusterSettings(R"({"persistent":{}})"); }, "PUT",
       "/_cluster/settings", R"({"persistent":{}})"},
      {"remote clusters", "es1", [](ESAPIV0& c) { c.GetRemoteInfo(); }, "GET", "/_remote/info", ""},
      {"explain without a body asks with GET", "es1",
       [](ESAPIV0& c) { c.ClusterAllocationExplain(std::nullopt, "", {{"include_disk_info", {"true"}}}); }, "GET",
       "/_cluster/allocation/explain?include_disk_info=true", ""},
      {"explain of a shard posts it", "es1",
       [](ESAPIV0& c) { c.ClusterAllocationExplain(std::nullopt, R"({"index":"i"})", {}); }, "POST",
       "/_cluster/allocation/explain", R"({"index":"i"})"},
  };
  for (const auto& row : rows) {
    // A new client for each row, because the request form depends on the engine it was built for.
    auto client = Engine(row.engine);
    // Has to come after the client is made and before the operation, so that the check below looks
    // at the request of this row.
    wire.Clear();
    row.op(*client);
    ExpectSent(row.name, row.wantMethod, row.wantURL, row.wantBody);
  }
}

// Follows a failure into the record that the caller gets. The record is present in each of these
// cases, even beside an error, so callers can read the status and the error from it.
TEST_F(ClusterTest, StatusRecords) {
  auto client = Engine("es7");
  const std::string refusal = R"({"error":{"type":"security_exception","reason":"no"},"status":403})";
  // The refusal is valid JSON and decodes like a normal answer. The 403 therefore turns up in
  // Status and the details in Error, while StatusCode stays 0 and the call itself reports no
  // error.
  wire.Reply(403, refusal);
  auto state = client->GetClusterState();
  EXPECT_FALSE(state.err) << "an engine error shows in the record only";
  ASSERT_TRUE(state.value);
  EXPECT_EQ(state.value->StatusCode, 0);
  EXPECT_EQ(state.value->Status, 403);
  ASSERT_TRUE(state.value->Error);
  EXPECT_EQ(state.value->Error->Type, "security_exception");

  wire.Fail("connection reset", /*written=*/true);
  state = client->GetClusterState();
  ASSERT_TRUE(state.err);
  // No reply came, so there is no real status to pass on: the record carries 500 instead, and
  // RawResult stays null.
  EXPECT_EQ(state.value->StatusCode, 500);
  EXPECT_FALSE(state.value->RawResult);
  EXPECT_EQ(state.value->ErrorObject.Error(), "connection reset");

  // A reply with a good status that is no JSON. The decoding error is returned and also stored in
  // the record, but StatusCode keeps the 200 that was received and the body stays readable in
  // RawResult.
  wire.Reply(200, "<html>");
  auto stats = client->GetClusterStats(std::nullopt, "");
  ASSERT_TRUE(stats.err);
  EXPECT_EQ(stats.value->StatusCode, 200);
  ASSERT_TRUE(stats.value->RawResult);
  EXPECT_EQ(stats.value->RawResult->Body, "<html>");
  EXPECT_EQ(stats.value->ErrorObject.Error(), stats.err.Error());

  wire.Fail("connection reset", true);
  // This call returns just the record, with no error beside it. The pointer is set even when the
  // connection breaks, so ErrorObject is where a caller has to look before using the statistics.
  std::shared_ptr<elastic::NodesStats> nodes = client->GetNodesStats("", "", "");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->ErrorObject.Error(), "connection reset") << "the caller looks into the record";
  wire.Reply(200, R"({"indices":{"i":{"primaries":{}}}})");
  std::shared_ptr<elastic::IndicesStats> indices = client->GetIndicesStats();
  EXPECT_FALSE(indices->ErrorObject);
  // The entries of the reply's "indices" object land in the field called Nodes, keyed by index
  // name.
  EXPECT_EQ(indices->Nodes.count("i"), 1u);
}

// Takes one client through success, a health timeout, a broken connection and a reply with a wrong
// type. Here a status other than 200 is passed on in StatusCode without being an error.
TEST_F(ClusterTest, Health) {
  auto client = Engine("es7");
  wire.Reply(200, R"({"cluster_name":"c","status":"green","number_of_nodes":3})");
  auto h = client->ClusterHealth(std::nullopt);
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value->Status, "green");
  EXPECT_EQ(h.value->NumberOfNodes, 3);
  EXPECT_EQ(h.value->StatusCode, 200);

  // The body says "red", but it is kept in RawResult and not decoded, so Status is empty. Code
  // that reads Status alone cannot tell this from a missing value; StatusCode 408 is what
  // distinguishes it.
  wire.Reply(408, R"({"cluster_name":"c","status":"red","timed_out":true})");
  h = client->ClusterHealth(std::nullopt);
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.value->StatusCode, 408);
  ASSERT_TRUE(h.value->RawResult);
  EXPECT_EQ(h.value->Status, "") << "answered undecoded";

  // Installed before the failing call so that its log line is caught; the assertion below needs
  // the object alive.
  auto logs = LogCapture::Install();
  wire.Fail("connection reset", true);
  h = client->ClusterHealth(std::nullopt);
  ASSERT_TRUE(h.err);
  EXPECT_EQ(h.value->StatusCode, 500);
  EXPECT_EQ(h.value->ErrorObject.Error(), "connection reset");
  EXPECT_TRUE(logs->Contains(log::Level::Error, "connection reset"));

  // Valid JSON with text where a number belongs. The status is 200, yet the call fails, and the
  // record repeats the text of the returned error.
  wire.Reply(200, R"({"number_of_nodes":"x"})");
  h = client->ClusterHealth(std::nullopt);
  EXPECT_TRUE(h.err);
  EXPECT_EQ(h.value->ErrorObject.Error(), h.err.Error());
}

// Cluster statistics are adjusted before they are decoded: a max_unsafe_auto_id_timestamp below
// -1, or one that is no integer, becomes -1. So -2 turns into -1, while -1 and 5 stay. A missing
// path is created on the way, which is why even {"cluster_name":"c"} ends up with a segments
// object.
TEST_F(ClusterTest, AutoIDTimestampRepair) {
  struct {
    const char* name;
    std::string answer;
    // The JSON of the Indices field alone, not of the whole reply.
    std::string wantIndices;
  } rows[] = {
      {"the smallest integer", R"({"indices":{"segments":{"max_unsafe_auto_id_timestamp":-9223372036854775808}}})",
       R"({"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
      {"below -1", R"({"indices":{"segments":{"max_unsafe_auto_id_timestamp":-2}}})",
       R"({"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
      {"-1 stays", R"({"indices":{"segments":{"max_unsafe_auto_id_timestamp":-1}}})",
       R"({"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
      {"5 stays", R"({"indices":{"segments":{"max_unsafe_auto_id_timestamp":5}}})",
       R"({"segments":{"max_unsafe_auto_id_timestamp":5}})"},
      {"no integer", R"({"indices":{"segments":{"max_unsafe_auto_id_timestamp":"x"}}})",
       R"({"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
      {"missing: made on the way", R"({"cluster_name":"c"})", R"({"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
      {"other numbers keep their digits",
       R"({"indices":{"docs":{"count":12345678901234567890,"ratio":0.10},"segments":{}}})",
       R"({"docs":{"count":12345678901234567890,"ratio":0.10},"segments":{"max_unsafe_auto_id_timestamp":-1}})"},
  };
  auto client = Engine("es7");
  for (const auto& row : rows) {
    // Cleared before the answer is queued, not after, so that the row starts fresh and still has
    // its reply.
    wire.Clear();
    wire.Reply(200, row.answer);
    auto r = client->GetClusterStats(std::nullopt, "");
    ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
    std::string indices;
    // Written back to text because the digits themselves are compared: 12345678901234567890 is
    // beyond a signed 64-bit integer and would be rounded as a double, and 0.10 would lose its
    // last zero. Write returns an error, so false means success.
    ASSERT_FALSE(lang::json::Write(indices, lang::Value(r.value->Indices))) << row.name;
    EXPECT_EQ(indices, row.wantIndices) << row.name;
  }
  // Here segments is a number and cannot hold the key. The adjustment is given up without an error
  // and the 7 survives.
  wire.Reply(200, R"({"indices":{"segments":7}})");
  auto r = client->GetClusterStats(std::nullopt, "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->Indices.at("segments").NumberText(), "7") << "a path that cannot be written: decoded as it is";
}

// "_local" is no key in the reply, so the node is found by being the single one there. With two
// nodes the choice would be a guess, and the call answers "not found"; other identifiers are
// looked up by key.
TEST_F(ClusterTest, NodeInfo) {
  const std::string one = R"({"nodes":{"abc":{"name":"a"}}})";
  const std::string two = R"({"nodes":{"abc":{"name":"a"},"def":{"name":"d"}}})";
  struct {
    const char* name;
    std::string id, answer;
    std::string wantName, wantErr;
  } rows[] = {
      {"the local node whatever its identifier", "_local", one, "a", ""},
      {"two nodes for _local", "_local", two, "", "node info[_local] not found"},
      {"by identifier", "def", two, "d", ""},
      {"an unknown identifier", "xyz", one, "", "node info[xyz] not found"},
      {"an empty answer", "_local", "", "", "node info[_local] not found"},
  };
  auto client = Engine("es7");
  for (const auto& row : rows) {
    wire.Clear();
    wire.Reply(200, row.answer);
    auto r = client->GetNodeInfo(row.id);
    // The status is 200 in all rows, so these errors come from searching the node map and not from
    // the engine.
    EXPECT_EQ(r.err ? r.err.Error() : "", row.wantErr) << row.name;
    EXPECT_EQ(r.value ? r.value->Name : "", row.wantName) << row.name;
  }
  // An empty body is no error for the whole list: the caller gets a map without entries. The same
  // body makes GetNodeInfo fail above, since there is no node to return.
  wire.Reply(200, "");
  auto nodes = client->GetNodes();
  ASSERT_FALSE(nodes.err);
  EXPECT_TRUE(nodes.value && nodes.value->empty());
  // On a refused request the body becomes the error text and the value is null, unlike the empty
  // map above.
  wire.Reply(401, "denied");
  nodes = client->GetNodes();
  EXPECT_EQ(nodes.err.Error(), "denied");
  EXPECT_FALSE(nodes.value);
}

// The listing delivers its numbers as text and may leave columns out, so this covers how odd or
// absent texts turn into counts and which fields then vanish from the encoded form.
TEST_F(ClusterTest, IndicesCounts) {
  auto client = Engine("es7");
  wire.Reply(200, R"([
    {"health":"green","status":"open","index":"a","uuid":"u1","pri":"3.0","rep":"1","docs.count":"10",
     "docs.deleted":"2","store.size":"1kb","pri.store.size":"512b","segments.count":"4"},
    {"status":"close","index":"closed","uuid":"u2","pri":"1","rep":"1"},
    {"index":"odd","pri":".5","rep":"x","docs.count":"1.5"},
    {"index":"a","uuid":"u3","pri":"1"}])");
  auto r = client->GetIndices("");
  ASSERT_FALSE(r.err);
  const auto& indices = *r.value;
  // Four rows but three entries, as two rows share the name "a" and the map is keyed by index
  // name.
  EXPECT_EQ(indices.size(), 3u);
  EXPECT_EQ(indices.at("a").ID, "u3") << "a later row replaces an earlier one";
  // The row has no health, document counts or sizes, and the encoded form has no keys for them;
  // zero counts are left out instead of being written as 0.
  EXPECT_EQ(lang::json::Encode(indices.at("closed")).value(),
            R"({"id":"u2","index":"closed","status":"close","shards":1,"replicas":1})");
  EXPECT_EQ(indices.at("odd").Shards, 0) << "a dot first is no number";
  // "1.5" gives 0 and not 1, whereas the "3.0" of index "a" below is read as 3: a fraction passes
  // when it is zero.
  EXPECT_EQ(indices.at("odd").DocsCount, 0);

  wire.Reply(200, R"([{"index":"a","uuid":"u1","pri":"3.0","rep":"2","docs.count":"10","docs.deleted":"2",)"
                  R"("segments.count":"4","store.size":"1kb","pri.store.size":"512b"}])");
  r = client->GetIndices("a");
  EXPECT_EQ(lang::json::Encode(r.value->at("a")).value(),
            R"({"id":"u1","index":"a","shards":3,"replicas":2,"docs_count":10,"docs_deleted":2,"segments_count":4,)"
            R"("store_size":"1kb","pri_store_size":"512b"})");

  wire.Reply(404, "missing");
  r = client->GetIndices("x");
  EXPECT_EQ(r.err.Error(), "missing");
  EXPECT_FALSE(r.value);
}

// Groups rows by index name and keeps those whose prirep is exactly "p". Index "b" has only a row
// marked "primary", so it gets no entry at all, not an empty one.
TEST_F(ClusterTest, PrimaryShards) {
  auto client = Engine("es7");
  wire.Reply(200, R"([
    {"index":"a","shard":"0","prirep":"p","state":"STARTED","docs":"7","store":"1kb","id":"n1","node":"one","ip":"10.0.0.1"},
    {"index":"a","shard":"0","prirep":"r","state":"STARTED","docs":"7"},
    {"index":"a","shard":"1","prirep":"p","state":"UNASSIGNED","docs":""},
    {"index":"b","shard":"0","prirep":"primary"}])");
  auto r = client->GetPrimaryShards();
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value->size(), 1u) << "replicas and unusual types are skipped";
  const auto& a = r.value->at("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(lang::json::Encode(a.at(0)).value(),
            R"({"index":"a","shard_id":"0","primary":true,"state":"STARTED","docs_count":7,"store_size":"1kb",)"
            R"("node_id":"n1","node_name":"one","node_ip":"10.0.0.1"})");
  // The unassigned shard reports its document count as empty text, which reads as 0 and does not
  // fail the call.
  EXPECT_EQ(a.at(1).Docs, 0);

  auto logs = LogCapture::Install();
  // One shard number that does not parse rejects the whole listing: the value is null, and the log
  // line ends with the complete reply so that the bad row can be found.
  const std::string bad = R"([{"index":"a","shard":"x","prirep":"p"}])";
  wire.Reply(200, bad);
  r = client->GetPrimaryShards();
  EXPECT_FALSE(r.value);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(logs->Contains(log::Level::Error, "invalid shard id, it should be number," + bad));
}

// Sizes arrive as bytes and are kept twice, as a number and as readable text in steps of 1024.
// 1536 / 1024 gives "1.5kb"; 2047 / 1024 is 1.999 and gives "1.99kb", so decimals are cut and not
// rounded up to 2kb. Empty or unreadable text counts as 0 bytes.
TEST_F(ClusterTest, ShardSizesForPeople) {
  auto client = Engine("es7");
  wire.Reply(200, R"([{"store":"1536"},{"store":"2047"},{"store":""},{"store":"1073741824"},{"store":"x"}])");
  auto r = client->CatShards();
  ASSERT_FALSE(r.err);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& row : r.value) got.emplace_back(row.Store, row.StoreInBytes);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"1.5kb", 1536}, {"1.99kb", 2047}, {"0b", 0}, {"1gb", 1073741824}, {"0b", 0}}));
}

// These calls differ in what accompanies an error. CatNodes hands over the rows it could decode
// together with the type error, while CatAllocation leaves its rows empty when the engine refuses,
// so a caller must check err before relying on the rows.
TEST_F(ClusterTest, TypedAnswers) {
  auto client = Engine("es7");
  wire.Reply(200, R"([{"ip":"10.0.0.1","shards":"x"}])");
  auto nodes = client->CatNodes("ip");
  EXPECT_TRUE(nodes.err) << "a type error";
  ASSERT_EQ(nodes.value.size(), 1u) << "the decoded rows come with the decoding error";
  EXPECT_EQ(nodes.value[0].Ip, "10.0.0.1");

  wire.Reply(500, "busy");
  auto alloc = client->CatAllocation(std::nullopt);
  EXPECT_EQ(alloc.err.Error(), "busy");
  EXPECT_TRUE(alloc.value.empty());

  wire.Reply(200, R"({"persistent":{"a":1}})");
  auto settings = client->GetClusterSettings({});
  ASSERT_FALSE(settings.err);
  EXPECT_EQ(settings.value.count("persistent"), 1u);

  wire.Reply(400, "bad");
  // Returns the error itself with no value beside it; a reply of status 200 gives an empty error.
  EXPECT_EQ(client->UpdateClusterSettings("{}").Error(), "bad");
  wire.Reply(200, "{}");
  EXPECT_FALSE(client->UpdateClusterSettings("{}"));
  wire.Reply(404, "none");
  EXPECT_EQ(client->GetRemoteInfo().err.Error(), "none");
  wire.Reply(200, R"({"explanation":1})");
  // The explanation comes back as the raw reply text, not decoded.
  EXPECT_EQ(client->ClusterAllocationExplain(std::nullopt, "", {}).value, R"({"explanation":1})");
}

// The version belongs to the client, 7.10.2 for the key "es7.10", so reading it must not cost a
// request.
TEST_F(ClusterTest, ClusterVersionSendsNothing) {
  auto client = Engine("es7.10");
  EXPECT_EQ(client->ClusterVersion().Number, "7.10.2");
  EXPECT_EQ(wire.Count(), 0u);
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
