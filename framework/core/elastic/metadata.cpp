/*
 * Answers questions about one cluster: its scheme and hosts, the HTTP client for a host, index
 * statistics and settings, shard routing, nodes and major version. Look-ups go from near to far:
 * the short-lived cache if it is on, then a snapshot such as IndexSettings or ClusterState where
 * one exists, then the engine through GetClient. Scheme and seed hosts are derived from Config on
 * first use under fillLock_ and then kept. Major versions and HTTP clients are shared by the whole
 * process behind reader-writer locks. Two free functions add a cluster's credentials to outgoing
 * requests.
 */
#include "framework/core/elastic/metadata.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <shared_mutex>
#include <utility>

#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/clock.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/strings.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"

namespace framework::core::elastic {

namespace brisk = framework::lib::briskhttp;

namespace {

// Statistics and settings are stored at cost 1 and routing tables at cost 100, so the limit allows
// a million of the former or ten thousand of the latter.
constexpr int64_t kCacheMaxCost = 1000000;
constexpr lang::Duration kCacheTTL = lang::Duration::Seconds(10);
constexpr int64_t kDefaultMaxConnsPerHost = 10000;

// A routing table travelling in the metadata cache.
const lang::NativeType kRoutingTableType{"elastic.RoutingTable"};

// The scheme of a URL: "https" when its scheme is that in any case, else "http".
std::string SchemeOf(std::string_view url) {
  // A text without "://" counts as http, and so does any scheme other than https.
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "http";
  return lang::EqualFoldASCII(url.substr(0, sep), "https") ? "https" : "http";
}

lang::error ParseError(std::string_view url, std::string_view why) {
  return errors::Errorf("parse %s: %s", lang::Quote(url), why);
}

// An empty text passes too, so a URL that ends in a bare ":" after the host is accepted by
// URLHost. The unsigned char matters because isdigit is undefined for negative values.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The record's write index, else its only index; nothing otherwise.
std::optional<std::string> AliasTarget(const AliasInfo& alias) {
  if (!alias.WriteIndex.empty()) return alias.WriteIndex;
  if (alias.Index.size() == 1) return alias.Index.front();
  return std::nullopt;
}

// Process-wide: clusters' major versions, and fast HTTP clients by host.
struct MajorVersions {
  std::shared_mutex mu;
  std::map<std::string, int, std::less<>> byCluster;
};
// The object is never deleted, so code that still runs while the process exits can go on using it.
MajorVersions& TheMajorVersions() {
  static MajorVersions* r = new MajorVersions;
  return *r;
}

struct HttpClients {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<brisk::Client>, std::less<>> byHost;
};
HttpClients& TheHttpClients() {
  static HttpClients* r = new HttpClients;  // clients live as long as the process
  return *r;
}

}  // namespace

namespace internal {

lang::Result<std::string> URLHost(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return lang::Fail(ParseError(raw, "net/url: invalid control character in URL"));
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  std::string_view scheme;
  // Looks for a scheme: letters anywhere, and digits, "+", "-" or "." from the second character
  // on. Anything else ends the search without one. "es:9200" is therefore read as scheme "es" with
  // the rest "9200", and ends below as a URL without host.
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return lang::Fail(ParseError(raw, "missing protocol scheme"));
      scheme = rest.substr(0, i);
      // This shortens the text the loop runs over, which works only because the break below leaves
      // the loop at once.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    if (scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return lang::Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
    return std::string();  // a relative path or an opaque URL: no host
  }
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" is the divider, so one inside the password does not cut the host short.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:9200" has the port ":9200".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return lang::Fail(ParseError(raw, "missing ']' in host"));
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) {
      return lang::Fail(ParseError(raw, lang::Sprintf("invalid port %q after host", port)));
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  // The port still has its leading colon here, which substr(1) skips before the digits are
  // checked.
  if (!port.empty() && !IsDigits(port.substr(1))) {
    return lang::Fail(ParseError(raw, lang::Sprintf("invalid port %q after host", port)));
  }
  return std::string(authority);
}

}  // namespace internal

ElasticsearchMetadata::ElasticsearchMetadata(std::shared_ptr<ElasticsearchConfig> config)
    : Config(std::move(config)) {}

ElasticsearchMetadata::~ElasticsearchMetadata() = default;

// A cluster that starts as available gets a green health as its first value, but only if none is
// stored, so a health already obtained is kept. The failure count starts again from zero either
// way.
void ElasticsearchMetadata::Init(bool available) {
  std::lock_guard lock(configLock_);
  clusterAvailable_.store(available);
  if (available && !Health.load()) {
    auto health = std::make_shared<ClusterHealth>();
    health->Status = "green";
    Health.store(std::move(health));
  }
  clusterFailureTicket_.store(0);
}

void ElasticsearchMetadata::EnableCache() {
  // Look-ups test cache_ without a lock, so this has to run before other threads use the object.
  // The cache is used only if MetadataCacheEnabled is set as well.
  cache_ = std::make_unique<CostCache>(kCacheMaxCost, [] { return GetClock().Now(); });
}

// Allows for a null Config, which most methods below dereference without a check.
std::string ElasticsearchMetadata::NameForLogs() const { return Config ? Config->Name : std::string(); }

// ---- scheme, hosts and endpoints ---------------------------------------------------

std::string ElasticsearchMetadata::GetSchema() {
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished Schema and can read it without the lock.
  if (schemaReady_.load(std::memory_order_acquire)) return Config->Schema;
  std::lock_guard lock(fillLock_);
  // A configured Schema is kept. Otherwise Endpoint decides, then the first of Endpoints; a
  // cluster given only by bare hosts gets "http".
  if (Config->Schema.empty()) {
    if (!Config->Endpoint.empty()) {
      Config->Schema = SchemeOf(Config->Endpoint);
    } else if (!Config->Endpoints.empty()) {
      Config->Schema = SchemeOf(Config->Endpoints.front());
    } else {
      Config->Schema = "http";
    }
  }
  schemaReady_.store(true, std::memory_order_release);
  return Config->Schema;
}

bool ElasticsearchMetadata::IsTLS() { return GetSchema() == "https"; }

std::vector<std::string> ElasticsearchMetadata::GetSeedHosts() {
  // The list is built once, so later changes to the hosts in Config are not picked up.
  if (auto seeds = seedHosts_.load()) return *seeds;
  std::lock_guard lock(fillLock_);
  // Another thread may have built the list while this one waited for the lock.
  if (auto seeds = seedHosts_.load()) return *seeds;
  std::vector<std::string> hosts;
  for (const std::string& h : Config->Hosts) {
    if (!h.empty()) hosts.push_back(h);
  }
  if (!Config->Host.empty()) hosts.push_back(Config->Host);
  auto addHostOf = [&hosts](const std::string& url) {
    auto host = internal::URLHost(url);
    if (!host) throw lang::Panic(host.error());
    if (!host->empty()) hosts.push_back(*host);
  };
  if (!Config->Endpoint.empty()) addHostOf(Config->Endpoint);
  for (const std::string& e : Config->Endpoints) addHostOf(e);
  // Callers can count on at least one host whenever this method returns.
  if (hosts.empty()) throw lang::Panic(errors::Errorf("no valid endpoint for [%v]", Config->Name));
  seedHosts_.store(std::make_shared<const std::vector<std::string>>(hosts));
  return hosts;
}

std::string ElasticsearchMetadata::PrepareEndpoint(std::string_view host) {
  return lang::Sprintf("%s://%s", GetSchema(), host);
}

std::string ElasticsearchMetadata::GetActiveEndpoint() { return PrepareEndpoint(GetActiveHost()); }

// Tries the hosts in the order given and takes the first available one. If none is, the result
// comes from GetActiveEndpoint and may be a host outside the list.
std::string ElasticsearchMetadata::GetActivePreferredEndpoints(const std::vector<std::string>& hosts) {
  if (hosts.empty()) throw lang::Panic(errors::New("hosts is empty"));
  for (const std::string& h : hosts) {
    if (!h.empty() && IsHostAvailable(h)) return PrepareEndpoint(h);
  }
  return GetActiveEndpoint();
}

std::string ElasticsearchMetadata::GetActivePreferredEndpoint(std::string_view host) {
  // A blank host gives the configured Endpoint as it stands, without asking whether it is
  // available.
  if (util::TrimSpaces(host).empty()) return Config->Endpoint;
  return GetActivePreferredEndpoints({std::string(host)});
}

std::string ElasticsearchMetadata::GetActivePreferredSeedEndpoint() {
  const std::vector<std::string> seeds = GetSeedHosts();
  std::string endpoint = seeds.empty() ? GetActiveEndpoint() : GetActivePreferredEndpoints(seeds);
  if (util::TrimSpaces(endpoint).empty()) return Config->Endpoint;
  return endpoint;
}

std::string ElasticsearchMetadata::GetActivePreferredSeedHost() {
  for (const std::string& h : GetSeedHosts()) {
    if (!h.empty() && IsHostAvailable(h)) return h;
  }
  // Host may be empty, for instance when the cluster is configured by URLs alone, so callers have
  // to expect an empty result.
  return Config->Host;
}

std::string ElasticsearchMetadata::GetActivePreferredHost(std::string_view host) {
  std::string chosen(host);
  // A host is replaced only if it is down while the cluster as a whole is up. With the whole
  // cluster down the given host is kept, and an empty host goes on to the seed hosts.
  if (!chosen.empty() && !IsHostAvailable(chosen) && IsAvailable()) {
    std::string active = GetActiveHost();
    if (active != chosen) LOG_WARNF("[%v] is not available, try: [%v]", chosen, active);
    chosen = std::move(active);
  }
  if (!chosen.empty()) return chosen;
  return GetActivePreferredSeedHost();
}

// ---- fast HTTP clients -----------------------------------------------------------------

std::shared_ptr<brisk::Client> ElasticsearchMetadata::GetHttpClient(std::string_view host) {
  if (host.empty()) throw lang::Panic(errors::New("host can't be nil"));
  // Keyed by the verification switch too: one cluster's skip_insecure_verify
  // must not switch verification off for another cluster on the same host.
  const std::string key = std::string(host) + (Config->TLSInsecureSkipVerify ? "#insecure" : "#verified");
  HttpClients& clients = TheHttpClients();
  {
    std::shared_lock lock(clients.mu);
    if (auto it = clients.byHost.find(key); it != clients.byHost.end()) return it->second;
  }
  // Built outside the lock so that other look-ups are not held up. If two threads build one for
  // the same key, try_emplace keeps the first and both return it.
  std::shared_ptr<brisk::Client> made = NewHttpClient(host);
  std::unique_lock lock(clients.mu);
  return clients.byHost.try_emplace(key, std::move(made)).first->second;
}

std::shared_ptr<brisk::Client> ElasticsearchMetadata::NewHttpClient(std::string_view host) {
  LOG_TRACE("new http client: ", host);
  auto client = std::make_shared<brisk::Client>();
  client->MaxConnsPerHost = static_cast<int>(kDefaultMaxConnsPerHost);
  if (Config->TrafficControl && Config->TrafficControl->MaxConnectionPerNode > 0) {
    // Capped before the cast, as the setting is 64 bits wide: 3000000000 becomes 2147483647
    // connections.
    client->MaxConnsPerHost =
        static_cast<int>(std::min<int64_t>(Config->TrafficControl->MaxConnectionPerNode, INT32_MAX));
  }
  client->ReadTimeout = lang::Duration::Seconds(300);
  client->WriteTimeout = lang::Duration::Seconds(300);
  client->DisableHeaderNamesNormalizing = true;
  client->DisablePathNormalizing = true;
  client->MaxConnWaitTimeout = lang::Duration(0);  // all connections busy: fail at once
  // A request whose bytes went out is never sent again by the library: a
  // bulk or an index request without identifier would be applied twice.
  client->MaxIdemponentCallAttempts = 1;
  client->DialDualStack = true;
  // The connection released last goes out first: the requests of a search
  // stay on the few connections (and engine threads) that are warm, and
  // connections beyond what the load needs age and are closed by the idle
  // cleaner instead of being kept alive by rotation.
  client->ConnPoolStrategy = brisk::LIFO;
  auto tls = std::make_shared<brisk::TLSConfig>();
  tls->InsecureSkipVerify = Config->TLSInsecureSkipVerify;
  client->TLSConfig = std::move(tls);
  return client;
}

// ---- look-ups ------------------------------------------------------------------------

Answer<util::MapStr> ElasticsearchMetadata::GetIndexStats(const std::string& index) {
  const bool cached = Config->MetadataCacheEnabled && cache_;
  // All kinds of entry share one cache, so the prefix keeps an index's statistics apart from its
  // settings.
  const std::string key = "index_stats" + index;
  if (cached) {
    if (lang::Value v = cache_->Get(key); v.IsMapStr()) return {util::MapStr(v.MapHandle()), nullptr};
  }
  Answer<util::MapStr> stats = GetClient(Config->ID)->GetIndexStats(index);
  // Errors and nil answers are not stored, so the next call asks the engine again.
  if (!stats.err && cached && !stats.value.IsNil()) cache_->SetWithTTL(key, stats.value.ToValue(), 1, kCacheTTL);
  return stats;
}

// Searches the cache, the IndexSettings snapshot by name, the snapshot through an alias, and last
// the engine. The name in the result is the one the settings were found under: for an alias
// resolved in the snapshot it is the target index, not the name asked for.
lang::Result<IndexSetting> ElasticsearchMetadata::GetIndexSetting(const std::string& index) {
  const bool cached = Config->MetadataCacheEnabled && cache_;
  const std::string key = "index_settings" + index;
  if (cached) {
    if (lang::Value v = cache_->Get(key); v.IsMapStr()) return IndexSetting{index, util::MapStr(v.MapHandle())};
  }
  auto settings = IndexSettings.load();
  // With no snapshot yet, the call fails without asking the engine and leaves an empty map behind.
  // The exchange succeeds only while the member is still null, so a snapshot stored in the
  // meantime is not overwritten. Later calls find a map and go on to the aliases and the engine.
  if (!settings) {
    std::shared_ptr<const std::map<std::string, util::MapStr>> none;
    IndexSettings.compare_exchange_strong(none, std::make_shared<const std::map<std::string, util::MapStr>>());
    return lang::Fail(errors::Errorf("index [%v] setting not found", index));
  }
  if (auto it = settings->find(index); it != settings->end()) return IndexSetting{index, it->second};
  if (lang::DebugMode()) LOG_TRACEF("index [%v] was not found in index settings", index);
  if (auto aliases = Aliases.load()) {
    if (auto alias = aliases->find(index); alias != aliases->end()) {
      std::optional<std::string> target = AliasTarget(alias->second);
      // An alias over several indices without a write index names no single index, so the search
      // ends with an error here and the engine is not asked.
      if (!target) {
        LOG_WARNF("writer_index [%v] was not found in alias [%v] settings", index, alias->second);
        return lang::Fail(errors::Error("writer_index was not found in alias settings", index, ",", alias->second));
      }
      if (alias->second.WriteIndex.empty() && lang::DebugMode()) {
        LOG_TRACEF("found index [%v] in alias settings, no write_index, but only have one index, will use it", *target);
      }
      // If the snapshot lacks the target too, control falls through to the engine with the name
      // originally asked for.
      if (auto it = settings->find(*target); it != settings->end()) return IndexSetting{*target, it->second};
    }
  }
  Answer<util::MapStr> fetched = GetClient(Config->ID)->GetIndexSettings(index);
  if (!fetched.err && !fetched.value.IsNil()) {
    if (cached) cache_->SetWithTTL(key, fetched.value.ToValue(), 1, kCacheTTL);
    return IndexSetting{index, fetched.value};
  }
  return lang::Fail(errors::Errorf("index [%v] setting not found", index));
}

Answer<RoutingTable> ElasticsearchMetadata::GetIndexRoutingTable(const std::string& index) {
  const bool cached = Config->MetadataCacheEnabled && cache_;
  if (cached) {
    // Routing tables are stored under the bare index name, which can equal a prefixed key: an
    // index named "index_statsx" shares its key with the statistics of "x". Comparing the type tag
    // guards the cast below against such a value.
    if (lang::Value v = cache_->Get(index); v.IsNative() && v.native_type() == &kRoutingTableType) {
      return {*static_cast<const RoutingTable*>(v.native_object()), nullptr};
    }
  }
  // The local pointer keeps this snapshot alive for the whole block, even if another thread stores
  // a newer cluster state.
  if (auto state = ClusterState.load(); state && state->RoutingTable) {
    const auto& indices = state->RoutingTable->Indices;
    if (auto it = indices.find(index); it != indices.end()) return {it->second.Shards, nullptr};
    if (lang::DebugMode()) LOG_TRACEF("index [%v] was not found in index settings,", index);
    if (auto aliases = Aliases.load()) {
      if (auto alias = aliases->find(index); alias != aliases->end()) {
        std::optional<std::string> target = AliasTarget(alias->second);
        if (!target) {
          return {{}, errors::Error("routing table not found and writer_index was not found in alias settings,", index,
                                    ",", alias->second)};
        }
        // Starts over with the alias's target, including the cache look-up. The comparison stops
        // an alias that resolves to its own name from recursing without end.
        if (*target != index) return GetIndexRoutingTable(*target);
      }
    }
    // When a cluster state is at hand it has the last word: an unknown index gives an empty table
    // without an error, and the engine is not asked. Callers cannot take a missing error to mean
    // that shards were found.
    return {{}, nullptr};
  }
  const lang::Time now = GetClock().Now();
  // Without a cluster state every caller would turn to the engine, so a limiter per cluster holds
  // the requests back. A caller it refuses gets the not found error below, even if the index
  // exists.
  if (rate::GetRateLimiter("cluster_state_fetch", Config->ID, 1, 1, lang::Duration::Seconds(10))
          ->AllowAt(LimiterMoment(now))) {
    LOG_WARNF("cluster state is nil, fetch routing table for index: %v", index);
    Answer<RoutingTable> fetched = GetClient(Config->ID)->GetIndexRoutingTable(index);
    if (!fetched.err && cached) {
      cache_->SetWithTTL(index,
                         lang::Value::NativeOf(std::make_shared<const RoutingTable>(fetched.value), &kRoutingTableType),
                         100, kCacheTTL);
    }
    return fetched;
  }
  return {{}, errors::Errorf("index [%v] routing_table not found", index)};
}

// Collects the copies marked as primary. A shard without one is left out, so the list can be
// shorter than the number of shards, and an unknown index can give an empty list.
lang::Result<std::vector<IndexShardRouting>> ElasticsearchMetadata::GetIndexPrimaryShardsRoutingTable(
    const std::string& index) {
  Answer<RoutingTable> table = GetIndexRoutingTable(index);
  if (table.err) return lang::Fail(table.err);
  std::vector<IndexShardRouting> primaries;
  for (const auto& [shard, copies] : table.value) {
    for (const IndexShardRouting& copy : copies) {
      if (copy.Primary) primaries.push_back(copy);
    }
  }
  return primaries;
}

namespace {
// The pointer leads into the given table and is valid only as long as that table; both callers
// copy the shard out before theirs goes away.
const IndexShardRouting* FirstPrimary(const RoutingTable& table, const std::string& shard) {
  auto it = table.find(shard);
  if (it == table.end()) return nullptr;
  for (const IndexShardRouting& copy : it->second) {
    if (copy.Primary) return &copy;
  }
  return nullptr;
}
}  // namespace

lang::Result<IndexShardRouting> ElasticsearchMetadata::GetIndexPrimaryShardRoutingTable(const std::string& index,
                                                                                        int shard) {
  Answer<RoutingTable> table = GetIndexRoutingTable(index);
  if (table.err) return lang::Fail(table.err);
  // Shards are keyed by their number as text, so shard 3 is looked up as "3".
  if (const IndexShardRouting* p = FirstPrimary(table.value, std::to_string(shard))) return *p;
  return lang::Fail(errors::New("not found"));
}

lang::Result<IndexShardRouting> ElasticsearchMetadata::GetPrimaryShardInfo(const std::string& index,
                                                                           const std::string& shard) {
  Answer<RoutingTable> table = GetIndexRoutingTable(index);
  if (table.err) return lang::Fail(table.err);
  if (const IndexShardRouting* p = FirstPrimary(table.value, shard)) return *p;
  return lang::Fail(errors::Errorf("primary shard info for shard [%v][%v] was not found", index, shard));
}

std::shared_ptr<NodesInfo> ElasticsearchMetadata::GetNodeInfo(const std::string& nodeID) {
  if (auto nodes = Nodes.load()) {
    // The caller gets a copy of its own, so changing it does not touch the shared snapshot.
    if (auto it = nodes->find(nodeID); it != nodes->end()) return std::make_shared<NodesInfo>(it->second);
  }
  Answer<std::shared_ptr<NodesInfo>> info = GetClient(Config->ID)->GetNodeInfo(nodeID);
  if (info.err) {
    // The error goes no further than this log line, which appears in debug mode only, so a caller
    // sees a failure just as a null pointer.
    if (lang::DebugMode()) LOG_ERROR(info.err);
    return nullptr;
  }
  return info.value;
}

int ElasticsearchMetadata::GetMajorVersion() {
  MajorVersions& versions = TheMajorVersions();
  {
    std::shared_lock lock(versions.mu);
    if (auto it = versions.byCluster.find(Config->ID); it != versions.byCluster.end()) return it->second;
  }
  // Held while the engine is asked: first look-ups of all clusters wait for one another.
  std::unique_lock lock(versions.mu);
  // Checked again under the exclusive lock, because another thread may have stored the version
  // between the two locks.
  if (auto it = versions.byCluster.find(Config->ID); it != versions.byCluster.end()) return it->second;
  // An empty Version gives -1 and moves on to the engine. A version that does not parse throws
  // from here; the lock is released as the stack unwinds and nothing is stored.
  if (const int parsed = Config->ParseMajorVersion(); parsed > 0) {
    versions.byCluster[Config->ID] = parsed;
    return parsed;
  }
  const int asked = GetClient(Config->ID)->GetMajorVersion();
  // An answer of 0 or below is returned but not kept, so a failed probe is repeated on the next
  // call.
  if (asked > 0) versions.byCluster[Config->ID] = asked;
  return asked;
}

// Resolves dotted keys: "_meta.elasticsearch.prod.index.logs.stats.total.docs" reads "total.docs"
// from the statistics of index logs in cluster prod. The cluster comes from the key through
// GetMetadata and need not be the one this object describes. Cluster and index must contain no
// dot, since each takes up exactly one part.
lang::Result<lang::Value> ElasticsearchMetadata::GetValue(std::string_view key) {
  auto notFound = [&key] { return lang::Fail(errors::Error("key not found:", key)); };
  if (!key.starts_with("_meta.")) return notFound();
  const std::vector<std::string> parts = util::Split(key, '.');
  if (parts.size() < 4 || parts[1] != "elasticsearch") return notFound();
  std::shared_ptr<ElasticsearchMetadata> meta = GetMetadata(parts[2]);
  // The count is tested before parts 4 and 5 are read below.
  if (!meta || parts.size() < 6 || parts[3] != "index") return notFound();
  const std::string& cluster = parts[2];
  const std::string& index = parts[4];
  auto join = [&parts](size_t from) {
    std::string path;
    for (size_t i = from; i < parts.size(); ++i) path += (i > from ? "." : "") + parts[i];
    return path;
  };
  if (parts[5] == "stats") {
    Answer<util::MapStr> stats = meta->GetIndexStats(index);
    // At least one part must follow "stats", as a key that names the whole document is not
    // answered.
    if (!stats.err && parts.size() >= 7) {
      const std::string path = join(6);
      auto v = stats.value.GetValue(path);
      if (lang::DebugMode()) {
        LOG_TRACE("cluster:", cluster, "index:", index, ",settings key:", path, ",", v ? *v : lang::Value());
      }
      return v;
    }
  } else if (parts[5] == "settings") {
    auto setting = meta->GetIndexSetting(index);
    if (setting && parts.size() >= 7) {
      // Here the path starts at the index name, unlike for statistics:
      // "_meta.elasticsearch.prod.index.logs.settings.index.codec" looks up
      // "logs.settings.index.codec".
      const std::string path = join(4);
      auto v = setting->Settings.GetValue(path);
      if (lang::DebugMode()) {
        LOG_TRACE("cluster:", cluster, "index:", index, ",settings key:", path, ",", v ? *v : lang::Value());
      }
      return v;
    }
  }
  // Failed look-ups end here as well, so the caller learns that the key was not found but not why.
  return notFound();
}

// ---- credentials -----------------------------------------------------------------------

lang::error ApplyAuthToRequestIfAvailable(util::http::Request* req, const ElasticsearchConfig* cfg) {
  if (req == nullptr) return errors::New("request is nil");
  // Without a configuration the request goes on with no credentials, and that is not an error.
  if (cfg == nullptr) return nullptr;
  // Basic credentials win whenever they are set, even with an empty user name; the token is used
  // only without them.
  if (cfg->BasicAuth) {
    req->SetBasicAuth(cfg->BasicAuth->Username, cfg->BasicAuth->Password.Get());
  } else if (std::string token = cfg->Token.Get(); !token.empty()) {
    req->AddHeader("X-API-TOKEN", token);
  }
  return nullptr;
}

// Follows the same order as the function above for the other request type. A change to one belongs
// in both, or a cluster would see different credentials depending on the client in use.
lang::error ApplyAuthToBriskHTTPRequestIfAvailable(brisk::Request* req, const ElasticsearchConfig* cfg) {
  if (req == nullptr) return errors::New("request is nil");
  if (cfg == nullptr) return nullptr;
  if (cfg->BasicAuth) {
    brisk::SetBasicAuth(*req, cfg->BasicAuth->Username, cfg->BasicAuth->Password.Get());
  } else if (std::string token = cfg->Token.Get(); !token.empty()) {
    req->Header.Set("X-API-TOKEN", token);
  }
  return nullptr;
}

}  // namespace framework::core::elastic
