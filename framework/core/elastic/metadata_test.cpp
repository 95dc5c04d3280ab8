/*
 * Checks how the metadata of one cluster answers look-ups: scheme, hosts and endpoints, index
 * settings, routing tables, dotted keys, versions, credentials and fast HTTP clients. A
 * table-driven client stands behind the metadata and counts its calls, so a test can tell an
 * answer taken from local state or a cache from one that was fetched. Tests usually register a
 * cluster, store the state the cluster module would have learned, then compare answers and call
 * counts. Time moves only when a test advances the fixture's clock, which is how the ten-second
 * limits are reached without waiting. The last test drives the cost cache alone with its own
 * clock.
 */
#include "framework/core/elastic/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"

namespace framework::core::elastic {
namespace {

namespace brisk = framework::lib::briskhttp;
using testing::ElasticTest;
using util::testing::PanicText;

// A client answering the metadata's look-ups from tables, counting the calls.
class LookupAPI : public testing::UnimplementedAPI {
 public:
  // Keyed by the name the metadata asks for, which may be an alias, while the stored document is
  // keyed by the real index name. An absent key is answered with an error, as a cluster would
  // refuse an unknown index.
  std::map<std::string, util::MapStr> settings, stats;
  std::map<std::string, RoutingTable> routing;
  int major = 0;
  // Raised on entry by each override below, so failed look-ups count too. Tests that make several
  // look-ups compare differences or running totals of this number.
  std::atomic<int> calls{0};

  Answer<util::MapStr> GetIndexSettings(const std::string& index) override {
    ++calls;
    auto it = settings.find(index);
    if (it == settings.end()) return {nullptr, lang::NewError("404")};
    return {it->second, nullptr};
  }
  Answer<util::MapStr> GetIndexStats(const std::string& index) override {
    ++calls;
    auto it = stats.find(index);
    if (it == stats.end()) return {nullptr, lang::NewError("no stats")};
    return {it->second, nullptr};
  }
  Answer<RoutingTable> GetIndexRoutingTable(const std::string& index) override {
    ++calls;
    // Unlike settings and stats, an unknown index gives no error here: operator[] inserts an empty
    // table and returns it as a success. A test that wants a refusal must therefore get it from
    // the metadata, not from this client.
    return {routing[index], nullptr};
  }
  int GetMajorVersion() override {
    ++calls;
    return major;
  }
  Answer<std::shared_ptr<NodesInfo>> GetNodeInfo(const std::string& id) override {
    ++calls;
    // The one node id the client knows; any other id takes the error path, which the metadata
    // turns into an absent node.
    if (id == "remote") {
      auto n = std::make_shared<NodesInfo>();
      n->Name = "from-client";
      return {n, nullptr};
    }
    return {nullptr, lang::NewError("node info[" + id + "] not found")};
  }
};

// Turns a JSON literal into the map type the metadata stores. The parse result is used without a
// check, so the text must be valid JSON with an object at the top level.
util::MapStr Doc(const std::string& json) {
  auto v = lang::json::Parse(json);
  return util::MapStr(v->MapHandle());
}

// GoogleTest builds a new fixture for each test, so the client's tables start empty and its call
// count starts at 0. Clusters made within one test share that client, and their calls add up in
// the same counter.
class MetadataTest : public ElasticTest {
 protected:
  // A registered cluster with its client and fresh, available metadata.
  std::shared_ptr<ElasticsearchMetadata> Cluster(const std::string& name, bool cache = false) {
    // The host is derived from the name, so a unique name also gives a unique host. The ID is set
    // only after registration, and the metadata receives its own copy of the configuration; tests
    // can change meta->Config without touching this local one, and build dotted keys from its ID.
    ElasticsearchConfig cfg;
    cfg.Name = name;
    cfg.Enabled = true;
    cfg.Hosts = {name + ":9200"};
    cfg.MetadataCacheEnabled = cache;
    RegisterInstance(cfg, api);
    cfg.ID = name;
    return InitMetadata(std::make_shared<ElasticsearchConfig>(cfg), true);
  }
  std::shared_ptr<LookupAPI> api = std::make_shared<LookupAPI>();
};

TEST_F(MetadataTest, SchemaFromTheEndpointsScheme) {
  struct Row {
    std::string name, schema, endpoint;
    std::vector<std::string> endpoints;
    std::string want;
  } rows[] = {
      {"configured wins", "https", "http://a:9200", {}, "https"},
      {"endpoint scheme", "", "https://a:9200", {}, "https"},
      {"scheme in any case", "", "HTTPS://a:9200", {}, "https"},
      {"https inside the host is no scheme", "", "http://https-gw:9200", {}, "http"},
      {"first of endpoints", "", "", {"https://b:9200", "http://c:9200"}, "https"},
      {"no scheme", "", "es:9200", {}, "http"},
      {"nothing", "", "", {}, "http"},
  };
  for (const Row& row : rows) {
    auto cfg = std::make_shared<ElasticsearchConfig>();
    cfg->Schema = row.schema;
    cfg->Endpoint = row.endpoint;
    cfg->Endpoints = row.endpoints;
    // Host is filled in for each row yet never yields a scheme: the row "nothing" has only this
    // host and still ends up with "http".
    cfg->Host = "h:1";
    ElasticsearchMetadata meta(cfg);
    EXPECT_EQ(meta.GetSchema(), row.want) << row.name;
    EXPECT_EQ(cfg->Schema, row.want) << row.name << ": written into the configuration";
    EXPECT_EQ(meta.IsTLS(), row.want == "https") << row.name;
    // The first GetSchema call has already stored its result, so a later change of Endpoint must
    // not show. In the rows that want "http", a second derivation would now give "https" and fail
    // the check.
    cfg->Endpoint = "https://changed:1";
    EXPECT_EQ(meta.GetSchema(), row.want) << row.name << ": derived once";
  }
}

TEST_F(MetadataTest, SeedHostsInOrderWithDuplicatesComputedOnce) {
  auto cfg = std::make_shared<ElasticsearchConfig>();
  cfg->Name = "seeds";
  cfg->Hosts = {"a:9200", "", "b:9200"};
  cfg->Host = "c:9200";
  cfg->Endpoint = "https://user:pw@d:9200/path?x=1";
  cfg->Endpoints = {"http://a:9200", "es-no-scheme"};
  ElasticsearchMetadata meta(cfg);
  // The blank entry of Hosts is skipped. The Endpoint loses its user part, path and query and
  // leaves "d:9200". "es-no-scheme" parses as a mere path, so it has no host and adds nothing.
  // "a:9200" comes both from Hosts and from Endpoints and stays twice, since duplicates are kept.
  const std::vector<std::string> want{"a:9200", "b:9200", "c:9200", "d:9200", "a:9200"};
  EXPECT_EQ(meta.GetSeedHosts(), want);
  // The list was stored by the first call, so replacing Hosts afterwards changes nothing.
  cfg->Hosts = {"z:1"};
  EXPECT_EQ(meta.GetSeedHosts(), want);

  struct Row {
    std::string name, endpoint, want;
  } errors[] = {
      {"nothing", "", "no valid endpoint for [bad]"},
      {"opaque URL has no host", "es:9200", "no valid endpoint for [bad]"},
      {"colon in the first segment", "1.2.3.4:9200",
       R"(parse "1.2.3.4:9200": first path segment in URL cannot contain colon)"},
      {"unclosed IPv6 literal", "http://[::1:9200", R"(parse "http://[::1:9200": missing ']' in host)"},
      {"port no number", "http://es:x9", R"(parse "http://es:x9": invalid port ":x9" after host)"},
      {"control character", "http://es\n:9200", "parse \"http://es\\n:9200\": net/url: invalid control character in URL"},
      {"no scheme name", "://es", R"(parse "://es": missing protocol scheme)"},
  };
  for (const Row& row : errors) {
    auto bad = std::make_shared<ElasticsearchConfig>();
    bad->Name = "bad";
    bad->Endpoint = row.endpoint;
    // Each row needs its own metadata, because seed hosts are computed once per object.
    ElasticsearchMetadata m(bad);
    EXPECT_EQ(PanicText([&] { m.GetSeedHosts(); }), row.want) << row.name;
  }
}

TEST_F(MetadataTest, EndpointChoice) {
  const std::string name = Unique("ep");
  net.Set(name + ":9200", true);
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(name);
  // Endpoint now names a different host from the one in Hosts, so the checks can tell the two
  // sources apart: a blank preferred host returns this text, while the active endpoint is built
  // from the cluster's live host.
  meta->Config->Endpoint = "http://configured:9200";
  EXPECT_EQ(meta->GetActiveEndpoint(), "http://" + name + ":9200");
  EXPECT_EQ(meta->GetActivePreferredEndpoint("  "), "http://configured:9200");
  EXPECT_EQ(meta->GetActivePreferredEndpoint(name + ":9200"), "http://" + name + ":9200");
  // An unreachable preferred host falls back to the active one.
  EXPECT_EQ(meta->GetActivePreferredEndpoints({"", "gone:9200"}), "http://" + name + ":9200");
  EXPECT_EQ(PanicText([&] { meta->GetActivePreferredEndpoints({}); }), "hosts is empty");
  EXPECT_EQ(meta->GetActivePreferredSeedEndpoint(), "http://" + name + ":9200");
  EXPECT_EQ(meta->GetActivePreferredSeedHost(), name + ":9200");
  // Only the scheme is put in front; the host appears nowhere in the configuration and is still
  // accepted, so no availability check or fallback happens at this step.
  EXPECT_EQ(meta->PrepareEndpoint("x:1"), "http://x:1");
}

TEST_F(MetadataTest, IndexSettingAliasRules) {
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(Unique("set"));
  // Without IndexSettings nothing is fetched: the map is made and the look-up fails.
  auto first = meta->GetIndexSetting("logs");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Error(), "index [logs] setting not found");
  // The failed look-up leaves an empty map behind instead of an absent one. That matters for later
  // calls, since the client is asked only once a map exists.
  ASSERT_TRUE(meta->IndexSettings.load());
  EXPECT_EQ(api->calls.load(), 0);

  meta->IndexSettings.store(std::make_shared<const std::map<std::string, util::MapStr>>(
      std::map<std::string, util::MapStr>{{"logs-1", Doc(R"({"logs-1":{"settings":{"index":{"number_of_shards":"3"}}}})")},
                                          {"only-1", Doc(R"({"only-1":{}})")}}));
  meta->Aliases.store(std::make_shared<const std::map<std::string, AliasInfo>>(std::map<std::string, AliasInfo>{
      {"logs", {"logs", {"logs-0", "logs-1"}, "logs-1"}},
      {"only", {"only", {"only-1"}, ""}},
      {"two", {"two", {"a", "b"}, ""}},
      {"elsewhere", {"elsewhere", {"far-1"}, ""}}}));
  // The client holds this document under the alias name, while its top-level key is the target
  // "far-1". The row below thus shows which name is sent to the client when the alias's target is
  // missing from IndexSettings.
  api->settings["elsewhere"] = Doc(R"({"far-1":{"settings":{}}})");
  api->settings["plain"] = Doc(R"({"plain":{"settings":{}}})");

  auto logs = util::testing::LogCapture::Install();
  struct Row {
    std::string index, want_index, want_error;
    int calls;  // client calls the look-up makes
  } rows[] = {
      {"logs-1", "logs-1", "", 0},
      {"logs", "logs-1", "", 0},   // the alias's write index
      {"only", "only-1", "", 0},   // no write index, one index
      {"two", "", "writer_index was not found in alias settingstwo,{two [a b] }", 0},
      {"elsewhere", "elsewhere", "", 1},  // the target is unknown: fetched under the name asked
      {"plain", "plain", "", 1},
      {"missing", "", "index [missing] setting not found", 1},
  };
  for (const Row& row : rows) {
    const int before = api->calls.load();
    auto got = meta->GetIndexSetting(row.index);
    if (row.want_error.empty()) {
      ASSERT_TRUE(got) << row.index << ": " << got.error().Error();
      EXPECT_EQ(got->Index, row.want_index) << row.index;
      // For "elsewhere" the returned Index is the alias that was asked for, but the document is
      // keyed by the real index. A caller cannot assume that Index is the top-level key of
      // Settings in that case.
      EXPECT_TRUE(got->Settings.Find(row.want_index == "elsewhere" ? "far-1" : row.want_index)) << row.index;
    } else {
      ASSERT_FALSE(got) << row.index;
      EXPECT_EQ(got.error().Error(), row.want_error) << row.index;
    }
    EXPECT_EQ(api->calls.load() - before, row.calls) << row.index;
  }
  // An alias with two indices and no write index is ambiguous, so the look-up stops with an error
  // and no client call, and also leaves this warning.
  EXPECT_TRUE(logs->Contains(lang::log::Level::Warn, "writer_index [two] was not found in alias [{two [a b] }] settings"));
}

TEST_F(MetadataTest, CacheKeepsLookUpsForTenSeconds) {
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(Unique("cache"), /*cache=*/true);
  // An empty map, not an absent one: without it the settings look-up would fail before reaching
  // the client, and there would be nothing to cache.
  meta->IndexSettings.store(std::make_shared<const std::map<std::string, util::MapStr>>());
  api->settings["i"] = Doc(R"({"i":{"settings":{}}})");
  api->stats["i"] = Doc(R"({"_all":{"primaries":{"docs":{"count":5}}}})");
  ASSERT_TRUE(meta->GetIndexSetting("i"));
  ASSERT_FALSE(meta->GetIndexStats("i").err);
  EXPECT_EQ(api->calls.load(), 2);
  // The entries are 9 seconds old after this step and still served, so the count stays at 2. The
  // next advance makes them 11 seconds old, past the 10-second life, and both look-ups go to the
  // client again, giving 4.
  clock.Advance(lang::Duration::Seconds(9));
  ASSERT_TRUE(meta->GetIndexSetting("i"));
  ASSERT_FALSE(meta->GetIndexStats("i").err);
  EXPECT_EQ(api->calls.load(), 2);
  clock.Advance(lang::Duration::Seconds(2));
  ASSERT_TRUE(meta->GetIndexSetting("i"));
  ASSERT_FALSE(meta->GetIndexStats("i").err);
  EXPECT_EQ(api->calls.load(), 4);
  // A failed look-up is not cached.
  EXPECT_TRUE(meta->GetIndexStats("none").err);
  // The same failing name is asked twice in a row, and both calls reach the client, taking the
  // count from 4 to 6. A kept failure would have stopped at 5.
  EXPECT_TRUE(meta->GetIndexStats("none").err);
  EXPECT_EQ(api->calls.load(), 6);
}

TEST_F(MetadataTest, RoutingTablesFromStateAliasesOrTheClient) {
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(Unique("route"));
  const std::string id = meta->Config->ID;
  auto copyOn = [](std::string node, bool isPrimary) {
    IndexShardRouting r;
    r.State = "STARTED";
    r.Primary = isPrimary;
    r.Node = std::move(node);
    r.Index = "i";
    return r;
  };
  const IndexShardRouting primary = copyOn("n1", true), replica = copyOn("n2", false);
  api->routing["fetched"] = {{"0", {primary}}};

  // No cluster state: fetched from the client at most once per 10 s.
  Answer<RoutingTable> fetched = meta->GetIndexRoutingTable("fetched");
  ASSERT_FALSE(fetched.err);
  EXPECT_EQ(fetched.value.at("0").at(0).Node, "n1");
  // Within the 10 seconds a repeated look-up is refused with an error rather than answered with
  // the earlier table, as this cluster was made without a cache. Callers must be ready for that
  // error even just after a success.
  Answer<RoutingTable> refused = meta->GetIndexRoutingTable("fetched");
  EXPECT_EQ(refused.err.Error(), "index [fetched] routing_table not found");
  // Exactly 10 seconds is enough for a new fetch, so the limit's end is not part of the waiting
  // time.
  clock.Advance(lang::Duration::Seconds(10));
  EXPECT_FALSE(meta->GetIndexRoutingTable("fetched").err);
  EXPECT_EQ(api->calls.load(), 2);

  auto state = std::make_shared<ClusterState>();
  state->RoutingTable.emplace();
  // Shard "0" lists its replica first, so the primary has to be found by its flag and not by
  // position. Shard "1" has no primary at all: it is left out of the list of primaries, which
  // therefore has one entry, and asking for it directly gives "not found".
  state->RoutingTable->Indices["i"].Shards = {{"0", {replica, primary}}, {"1", {replica}}};
  meta->ClusterState.store(state);
  meta->Aliases.store(std::make_shared<const std::map<std::string, AliasInfo>>(std::map<std::string, AliasInfo>{
      {"a", {"a", {"i"}, ""}}, {"two", {"two", {"i", "j"}, ""}}}));

  EXPECT_EQ(meta->GetIndexRoutingTable("a").value.size(), 2u);
  // Once a cluster state exists, a name that is neither index nor alias gives an empty table
  // without an error. Callers have to test for emptiness as well as for the error.
  Answer<RoutingTable> neither = meta->GetIndexRoutingTable("neither");
  EXPECT_FALSE(neither.err);
  EXPECT_TRUE(neither.value.empty());
  EXPECT_EQ(meta->GetIndexRoutingTable("two").err.Error(),
            "routing table not found and writer_index was not found in alias settings,two,{two [i j] }");

  auto primaries = meta->GetIndexPrimaryShardsRoutingTable("i");
  ASSERT_TRUE(primaries);
  ASSERT_EQ(primaries->size(), 1u);
  EXPECT_EQ(primaries->at(0).Node, "n1");
  EXPECT_TRUE(meta->GetIndexPrimaryShardsRoutingTable("neither")->empty());
  EXPECT_EQ(meta->GetIndexPrimaryShardRoutingTable("i", 0)->Node, "n1");
  EXPECT_EQ(meta->GetIndexPrimaryShardRoutingTable("i", 1).error().Error(), "not found");
  EXPECT_EQ(meta->GetPrimaryShardInfo("i", "0")->Node, "n1");
  EXPECT_EQ(meta->GetPrimaryShardInfo("i", "7").error().Error(), "primary shard info for shard [i][7] was not found");
  // The alias has two indices and no write index, so the routing look-up fails, and its error is
  // passed on unchanged instead of becoming the "primary shard info" text.
  EXPECT_EQ(meta->GetPrimaryShardInfo("two", "0").error().Error(),
            "routing table not found and writer_index was not found in alias settings,two,{two [i j] }");
  EXPECT_EQ(api->calls.load(), 2) << "with a cluster state the client is not asked";
}

TEST_F(MetadataTest, GetValueByDottedKey) {
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(Unique("val"));
  const std::string id = meta->Config->ID;
  api->stats["idx"] = Doc(R"({"_all":{"primaries":{"docs":{"count":12}}}})");
  meta->IndexSettings.store(std::make_shared<const std::map<std::string, util::MapStr>>(
      std::map<std::string, util::MapStr>{{"idx", Doc(R"({"idx":{"settings":{"index":{"refresh_interval":"1s"}}}})")}}));
  // The parts after the index name choose the document and the path inside it:
  // "settings.index.refresh_interval" is read below the index's own top-level key. A key that does
  // not fit the pattern, names an unknown cluster or ends at "stats" is reported whole, while a
  // missing path inside a found document reports just that path.
  struct Row {
    std::string key, want;
  } rows[] = {
      {"_meta.elasticsearch." + id + ".index.idx.stats._all.primaries.docs.count", "12"},
      {"_meta.elasticsearch." + id + ".index.idx.settings.index.refresh_interval", "\"1s\""},
      {"_meta.elasticsearch." + id + ".index.idx.stats", "key not found:_meta.elasticsearch." + id + ".index.idx.stats"},
      {"_meta.elasticsearch." + id + ".index.idx.stats.nope", "key=nope: key not found"},
      {"_meta.elasticsearch.no-such-cluster.index.idx.stats.x",
       "key not found:_meta.elasticsearch.no-such-cluster.index.idx.stats.x"},
      {"_meta.elasticsearch." + id + ".node.idx.stats.x", "key not found:_meta.elasticsearch." + id + ".node.idx.stats.x"},
      {"_meta.other." + id, "key not found:_meta.other." + id},
      {"meta.elasticsearch." + id + ".index.idx.stats.x", "key not found:meta.elasticsearch." + id + ".index.idx.stats.x"},
  };
  for (const Row& row : rows) {
    auto got = meta->GetValue(row.key);
    std::string text;
    if (got) {
      std::string out;
      // Values are compared as JSON text, so one table can hold both types: the number reads 12
      // and the string keeps its quotes, "1s".
      ASSERT_FALSE(lang::json::Write(out, *got));
      text = out;
    } else {
      text = got.error().Error();
    }
    EXPECT_EQ(text, row.want) << row.key;
  }
}

TEST_F(MetadataTest, NodeInfoAndMajorVersion) {
  std::shared_ptr<ElasticsearchMetadata> meta = Cluster(Unique("ver"));
  NodesInfo local;
  local.Name = "from-nodes";
  meta->Nodes.store(std::make_shared<const std::map<std::string, NodesInfo>>(
      std::map<std::string, NodesInfo>{{"local", local}}));
  EXPECT_EQ(meta->GetNodeInfo("local")->Name, "from-nodes");
  EXPECT_EQ(meta->GetNodeInfo("remote")->Name, "from-client");
  EXPECT_EQ(meta->GetNodeInfo("gone"), nullptr);

  api->major = 8;
  // Taken after the node look-ups, because "remote" and "gone" have each asked the client already;
  // "local" was answered from Nodes.
  const int before = api->calls.load();
  EXPECT_EQ(meta->GetMajorVersion(), 8);
  EXPECT_EQ(meta->GetMajorVersion(), 8);
  EXPECT_EQ(api->calls.load() - before, 1) << "the answer is kept per cluster";

  std::shared_ptr<ElasticsearchMetadata> configured = Cluster(Unique("ver7"));
  // The version text is set before the first question, so the major number 7 is parsed from
  // "7.10.2" and the client, which would answer 8, is not asked.
  configured->Config->Version = "7.10.2";
  EXPECT_EQ(configured->GetMajorVersion(), 7);
  std::shared_ptr<ElasticsearchMetadata> unknown = Cluster(Unique("ver0"));
  api->major = 0;
  EXPECT_EQ(unknown->GetMajorVersion(), 0);
  EXPECT_EQ(unknown->GetMajorVersion(), 0);
  // One call for the first cluster, none for the configured one and two for the unknown one make
  // 3. Since 0 is not stored, a cluster that could not tell its version is asked again the next
  // time.
  EXPECT_EQ(api->calls.load() - before, 3) << "a 0 answer is not kept";
}

TEST_F(MetadataTest, CredentialsForBothRequestKinds) {
  struct Row {
    std::string name;
    bool basic;
    std::string user, password, token;
    std::string want_auth, want_token;  // basic user:password, X-API-TOKEN
  } rows[] = {
      {"basic wins over a token", true, "elastic", "pw", "tok", "elastic:pw", ""},
      {"basic with an empty user", true, "", "pw", "", ":pw", ""},
      {"token alone", false, "", "", "tok", "", "tok"},
      {"an empty token sends nothing", false, "", "", "", "", ""},
  };
  for (const Row& row : rows) {
    ElasticsearchConfig cfg;
    if (row.basic) cfg.BasicAuth = BasicAuth{row.user, SecretString(row.password)};
    cfg.Token = SecretString(row.token);

    util::http::Request generic = util::http::NewGetRequest("http://es:9200/");
    ASSERT_FALSE(ApplyAuthToRequestIfAvailable(&generic, &cfg)) << row.name;
    // The pair counts as absent only when both halves are empty, so a blank user with a password
    // still reads ":pw" and stays distinct from no credentials.
    EXPECT_EQ(generic.BasicAuthUsername().empty() && generic.BasicAuthPassword().empty()
                  ? ""
                  : generic.BasicAuthUsername() + ":" + generic.BasicAuthPassword(),
              row.want_auth)
        << row.name;
    const auto& headers = generic.AllHeaders();
    const bool has_token = headers && headers->contains("X-API-TOKEN");
    EXPECT_EQ(has_token ? headers->at("X-API-TOKEN") : "", row.want_token) << row.name;

    brisk::Request fast;
    // A token header already on the request shows what is written: a configured token replaces
    // "earlier", while basic credentials or an empty token leave it as it was.
    fast.Header.Set("X-API-TOKEN", "earlier");
    ASSERT_FALSE(ApplyAuthToBriskHTTPRequestIfAvailable(&fast, &cfg)) << row.name;
    if (!row.want_auth.empty()) {
      EXPECT_EQ(fast.Header.Peek("Authorization"), brisk::GetBasicAuthHeader(row.user, row.password)) << row.name;
    }
    EXPECT_EQ(fast.Header.Peek("X-API-TOKEN"), row.want_token.empty() ? "earlier" : row.want_token) << row.name;
  }
  util::http::Request req = util::http::NewGetRequest("http://es:9200/");
  // Both arguments are null here, so the error proves that the request is checked before the
  // absent configuration is accepted.
  EXPECT_EQ(ApplyAuthToRequestIfAvailable(nullptr, nullptr).Error(), "request is nil");
  EXPECT_EQ(ApplyAuthToBriskHTTPRequestIfAvailable(nullptr, nullptr).Error(), "request is nil");
  EXPECT_FALSE(ApplyAuthToRequestIfAvailable(&req, nullptr));
  EXPECT_FALSE(req.AllHeaders());
}

TEST_F(MetadataTest, FastClientsByHostAndVerificationSwitch) {
  auto make = [](bool insecure, int64_t conns) {
    auto cfg = std::make_shared<ElasticsearchConfig>();
    cfg->TLSInsecureSkipVerify = insecure;
    if (conns) {
      cfg->TrafficControl.emplace();
      cfg->TrafficControl->MaxConnectionPerNode = conns;
    }
    return std::make_shared<ElasticsearchMetadata>(cfg);
  };
  // Clients are kept for the life of the process by host and switch, so a host used elsewhere
  // could bring back a client built from other settings.
  const std::string host = Unique("fast") + ":9200";
  auto a = make(false, 0), b = make(false, 5), insecure = make(true, 0);
  std::shared_ptr<brisk::Client> ca = a->GetHttpClient(host);
  EXPECT_EQ(b->GetHttpClient(host), ca) << "clusters on one host share its client";
  // The shared client was built from the first cluster's settings, which have no TrafficControl
  // and so give 10000. The second cluster's limit of 5 has no effect on it; it shows only in a
  // client from NewHttpClient, built afresh from that cluster's configuration.
  EXPECT_EQ(ca->MaxConnsPerHost, 10000);
  ASSERT_TRUE(ca->TLSConfig);
  EXPECT_FALSE(ca->TLSConfig->InsecureSkipVerify);
  std::shared_ptr<brisk::Client> ci = insecure->GetHttpClient(host);
  EXPECT_NE(ci, ca) << "a cluster that skips verification gets its own client";
  EXPECT_TRUE(ci->TLSConfig->InsecureSkipVerify);
  EXPECT_EQ(b->NewHttpClient(host)->MaxConnsPerHost, 5);
  EXPECT_EQ(ca->ReadTimeout, lang::Duration::Seconds(300));
  EXPECT_EQ(ca->MaxConnWaitTimeout, lang::Duration(0));
  EXPECT_EQ(PanicText([&] { a->GetHttpClient(""); }), "host can't be nil");
}

TEST(CostCache, CostLimitAndExpiry) {
  lang::Time now = lang::Time() + std::chrono::hours(1000);
  // The clock reads the local variable by reference, so adding to it below ages the entries
  // without waiting.
  CostCache cache(250, [&now] { return now; });
  EXPECT_TRUE(cache.SetWithTTL("a", 1, 100, lang::Duration::Seconds(10)));
  EXPECT_TRUE(cache.SetWithTTL("b", 2, 100, lang::Duration::Seconds(60)));
  // Three entries of 100 would cost 300 against the limit of 250, so one is dropped and 200
  // remains.
  EXPECT_TRUE(cache.SetWithTTL("c", 3, 100, lang::Duration::Seconds(60)));  // the oldest, "a", goes
  EXPECT_TRUE(cache.Get("a").IsNull());
  EXPECT_EQ(cache.Get("b"), lang::Value(2));
  // A cost of 251 can never fit under 250. It is refused outright, without pushing out the live
  // entries, as the later read of "c" confirms.
  EXPECT_FALSE(cache.SetWithTTL("huge", 4, 251, lang::Duration::Seconds(60)));
  // Null is what Get returns for a missing key, so a stored null could not be told from a miss; it
  // is refused.
  EXPECT_FALSE(cache.SetWithTTL("null", lang::Value(), 1, lang::Duration::Seconds(60)));
  EXPECT_EQ(cache.Get("c"), lang::Value(3));
  // "b" was stored with a life of 60 seconds and is gone at exactly 60, so an entry is valid only
  // while its age is below its life.
  now += std::chrono::seconds(60);
  EXPECT_TRUE(cache.Get("b").IsNull());
  // Expired entries make room before live ones are dropped.
  EXPECT_TRUE(cache.SetWithTTL("d", 5, 200, lang::Duration::Seconds(10)));
  EXPECT_EQ(cache.Get("d"), lang::Value(5));
  // The old cost of 200 is released before the new one is counted; otherwise 450 would exceed the
  // limit. A cost equal to the whole limit of 250 is still accepted.
  EXPECT_TRUE(cache.SetWithTTL("d", 6, 250, lang::Duration::Seconds(10)));  // replaces its own entry
  EXPECT_EQ(cache.Get("d"), lang::Value(6));
}

}  // namespace
}  // namespace framework::core::elastic
