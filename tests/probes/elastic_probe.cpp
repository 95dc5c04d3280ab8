// elastic_probe: drives the search-engine client core from the command line.
//
//   elastic_probe decode RECORD            JSON on stdin decoded into the record, encoded again
//   elastic_probe total [--typed]          GetTotal of the search reply on stdin
//   elastic_probe search-request           a SearchRequest (JSON, with optional "set":{PATH:VALUE}
//                                          and "add_sort":[[FIELD,ORDER]]) written by ToJSONString
//   elastic_probe remove-dot NAME REPLACEMENT
//   elastic_probe config --config JSON OP [ARG]
//                                          OP: schema, seed-hosts, any-endpoint,
//                                          preferred-endpoint HOST, major-version, auth
//   elastic_probe votes --config JSON      lines "SECONDS SUBJECT EVENT [TEXT]" on stdin
//
// JSON after --config is an ElasticsearchConfig in its JSON form, or @FILE.
// votes runs on a manual clock (second 0 is an ordinary moment) and a table
// of reachable hosts: EVENT up/down makes the host's record as if its first
// TCP test had succeeded or failed (and the host answers later tests so),
// ok reports a success, fail a failure (for SUBJECT "cluster" with TEXT as
// its error). After each line it prints
// {"t":S,"subject":"...","available":B,"dead":B,"tickets":N}, without
// "dead" for the cluster. A failure prints the system's text and exits 1; a
// usage error exits 2.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"

namespace lang = framework::core::lang;
namespace elastic = framework::core::elastic;
namespace util = framework::core::util;
namespace brisk = framework::lib::briskhttp;

namespace {

constexpr int kUsage = 2;

struct Failure {
  std::string text;
};

std::string ReadStdin() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

std::string JSONOf(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) throw Failure{err.Error()};
  return out;
}

template <class T>
std::string RoundTrip(std::string_view text) {
  T record{};
  if (lang::error err = lang::json::Decode(text, record)) throw Failure{err.Error()};
  auto out = lang::json::Encode(record);
  if (!out) throw Failure{out.error().Error()};
  return *out;
}

using Decoder = std::string (*)(std::string_view);

const std::map<std::string, Decoder>& Records() {
  namespace e = elastic;
  static const std::map<std::string, Decoder> records = {
      {"AAIR_Alias", &RoundTrip<e::AAIR_Alias>},
      {"AAIR_Indices", &RoundTrip<e::AAIR_Indices>},
      {"AggregationRequest", &RoundTrip<e::AggregationRequest>},
      {"AggregationResponse", &RoundTrip<e::AggregationResponse>},
      {"AliasAndIndicesResponse", &RoundTrip<e::AliasAndIndicesResponse>},
      {"AliasDetailInfo", &RoundTrip<e::AliasDetailInfo>},
      {"AliasIndex", &RoundTrip<e::AliasIndex>},
      {"AliasInfo", &RoundTrip<e::AliasInfo>},
      {"BoolQuery", &RoundTrip<e::BoolQuery>},
      {"CatAllocationResponse", &RoundTrip<e::CatAllocationResponse>},
      {"CatIndexResponse", &RoundTrip<e::CatIndexResponse>},
      {"CatNodeResponse", &RoundTrip<e::CatNodeResponse>},
      {"CatShardResponse", &RoundTrip<e::CatShardResponse>},
      {"ClusterHealth", &RoundTrip<e::ClusterHealth>},
      {"ClusterInformation", &RoundTrip<e::ClusterInformation>},
      {"ClusterRoutingTable", &RoundTrip<e::ClusterRoutingTable>},
      {"ClusterState", &RoundTrip<e::ClusterState>},
      {"ClusterStats", &RoundTrip<e::ClusterStats>},
      {"Collapse", &RoundTrip<e::Collapse>},
      {"CountResponse", &RoundTrip<e::CountResponse>},
      {"DeleteByQueryResponse", &RoundTrip<e::DeleteByQueryResponse>},
      {"DeleteResponse", &RoundTrip<e::DeleteResponse>},
      {"DocumentWithMeta", &RoundTrip<e::DocumentWithMeta<lang::Map>>},
      {"ElasticsearchConfig", &RoundTrip<e::ElasticsearchConfig>},
      {"ErrorDetail", &RoundTrip<e::ErrorDetail>},
      {"GetResponse", &RoundTrip<e::GetResponse>},
      {"Hits", &RoundTrip<e::Hits>},
      {"IndexDocument", &RoundTrip<e::IndexDocument>},
      {"IndexInfo", &RoundTrip<e::IndexInfo>},
      {"IndexLevelStats", &RoundTrip<e::IndexLevelStats>},
      {"IndexShardRouting", &RoundTrip<e::IndexShardRouting>},
      {"IndicesStats", &RoundTrip<e::IndicesStats>},
      {"InsertResponse", &RoundTrip<e::InsertResponse>},
      {"InternalError", &RoundTrip<e::InternalError>},
      {"MatchQuery", &RoundTrip<e::MatchQuery>},
      {"NodesInfo", &RoundTrip<e::NodesInfo>},
      {"NodesResponse", &RoundTrip<e::NodesResponse>},
      {"NodesStats", &RoundTrip<e::NodesStats>},
      {"PrefixQuery", &RoundTrip<e::PrefixQuery>},
      {"Query", &RoundTrip<e::Query>},
      {"QueryStringQuery", &RoundTrip<e::QueryStringQuery>},
      {"RangeQuery", &RoundTrip<e::RangeQuery>},
      {"ReindexResponse", &RoundTrip<e::ReindexResponse>},
      {"ResponseBase", &RoundTrip<e::ResponseBase>},
      {"RootCause", &RoundTrip<e::RootCause>},
      {"SearchHits", &RoundTrip<e::SearchHits<lang::Map>>},
      {"SearchRequest", &RoundTrip<e::SearchRequest>},
      {"SearchResponse", &RoundTrip<e::SearchResponse>},
      {"SearchResponseWithMeta", &RoundTrip<e::SearchResponseWithMeta<lang::Map>>},
      {"ShardInfo", &RoundTrip<e::ShardInfo>},
      {"Stats", &RoundTrip<e::Stats>},
      {"TermsQuery", &RoundTrip<e::TermsQuery>},
      {"TotalHits", &RoundTrip<e::TotalHits>},
      {"UpdateByQueryResponse", &RoundTrip<e::UpdateByQueryResponse>},
  };
  return records;
}

std::string SearchRequestText(std::string_view input) {
  auto doc = lang::json::Parse(input);
  if (!doc) throw Failure{doc.error().Error()};
  if (!doc->IsMapLike()) throw Failure{"json: cannot unmarshal " + std::string(lang::KindName(doc->kind())) +
                                       " into Go value of type elastic.SearchRequest"};
  lang::Map fields = doc->AsMap();
  lang::Value set, add_sort;
  if (auto it = fields.find("set"); it != fields.end()) {
    set = it->second;
    fields.erase(it);
  }
  if (auto it = fields.find("add_sort"); it != fields.end()) {
    add_sort = it->second;
    fields.erase(it);
  }
  elastic::SearchRequest req;
  if (lang::error err = lang::json::Decode(JSONOf(lang::Value(fields)), req)) throw Failure{err.Error()};
  if (set.IsMapLike()) {
    for (const auto& [path, value] : set.AsMap()) {
      if (lang::error err = req.Set(path, value)) throw Failure{err.Error()};
    }
  }
  if (add_sort.IsList()) {
    for (const lang::Value& pair : add_sort.AsList()) {
      if (!pair.IsList() || pair.AsList().size() != 2 || !pair.AsList()[0].IsString() || !pair.AsList()[1].IsString()) {
        throw Failure{"add_sort entries are [FIELD, ORDER]"};
      }
      req.AddSort(pair.AsList()[0].AsString(), pair.AsList()[1].AsString());
    }
  }
  return req.ToJSONString();
}

std::shared_ptr<elastic::ElasticsearchConfig> LoadConfig(std::string_view arg) {
  std::string text(arg);
  if (arg.starts_with('@')) {
    std::ifstream in{std::string(arg.substr(1))};
    if (!in) throw Failure{"cannot read " + std::string(arg.substr(1))};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
  if (lang::error err = lang::json::Decode(text, *cfg)) throw Failure{err.Error()};
  if (cfg->ID.empty()) cfg->ID = cfg->Name;
  return cfg;
}

// What each request kind would send for the cluster's credentials.
std::string AuthText(const elastic::ElasticsearchConfig& cfg) {
  util::http::Request generic = util::http::NewGetRequest(cfg.Endpoint.empty() ? "http://localhost/" : cfg.Endpoint);
  if (lang::error err = elastic::ApplyAuthToRequestIfAvailable(&generic, &cfg)) throw Failure{err.Error()};
  lang::Map sent;
  // The generic request sends basic authentication only with both parts.
  if (!generic.BasicAuthUsername().empty() && !generic.BasicAuthPassword().empty()) {
    sent["Authorization"] = brisk::GetBasicAuthHeader(generic.BasicAuthUsername(), generic.BasicAuthPassword());
  }
  if (const auto& headers = generic.AllHeaders()) {
    for (const auto& [name, value] : *headers) sent[name] = value;
  }
  brisk::Request fast;
  if (lang::error err = elastic::ApplyAuthToBriskHTTPRequestIfAvailable(&fast, &cfg)) throw Failure{err.Error()};
  lang::Map fastSent;
  for (std::string_view name : {"Authorization", "X-API-TOKEN"}) {
    if (std::string_view v = fast.Header.Peek(name); !v.empty()) fastSent[std::string(name)] = std::string(v);
  }
  return JSONOf(lang::Value(lang::Map{{"generic", lang::Value(sent)}, {"fast", lang::Value(fastSent)}}));
}

std::string ConfigOp(const std::shared_ptr<elastic::ElasticsearchConfig>& cfg, std::string_view op,
                     const std::vector<std::string>& args) {
  auto meta = std::make_shared<elastic::ElasticsearchMetadata>(cfg);
  auto needs = [&](size_t n) {
    if (args.size() != n) throw std::invalid_argument(std::string(op));
  };
  if (op == "schema") {
    needs(0);
    return meta->GetSchema();
  }
  if (op == "seed-hosts") {
    needs(0);
    std::vector<std::string> seeds = meta->GetSeedHosts();
    return JSONOf(lang::Value::TypedList(lang::List(seeds.begin(), seeds.end()), lang::Kind::String));
  }
  if (op == "any-endpoint") {
    needs(0);
    meta->GetSchema();  // callers pass the metadata's configuration, its schema derived
    return cfg->GetAnyEndpoint();
  }
  if (op == "preferred-endpoint") {
    needs(1);
    return meta->GetActivePreferredEndpoint(args[0]);
  }
  if (op == "major-version") {
    needs(0);
    return std::to_string(meta->GetMajorVersion());
  }
  if (op == "auth") {
    needs(0);
    return AuthText(*cfg);
  }
  throw std::invalid_argument(std::string(op));
}

lang::Time SecondZero() { return lang::Time() + std::chrono::hours(480000); }

int Votes(const std::shared_ptr<elastic::ElasticsearchConfig>& cfg) {
  elastic::testing::ManualClock clock(SecondZero());
  elastic::testing::ReachableHosts net;
  elastic::SetClockForTest(&clock);
  elastic::SetTCPTesterForTest(&net);
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::InitMetadata(cfg, true);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream words(line);
    std::string seconds, subject, event;
    words >> seconds >> subject >> event;
    std::string text;
    std::getline(words >> std::ws, text);
    auto at = util::ToInt64(seconds);
    if (!at || event.empty()) {
      std::fprintf(stderr, "bad line: %s\n", line.c_str());
      return kUsage;
    }
    clock.Set(SecondZero() + std::chrono::seconds(*at));
    std::string out = "{\"t\":" + std::to_string(*at) + ",\"subject\":" + JSONOf(lang::Value(subject));
    if (subject == "cluster") {
      if (event == "ok") {
        meta->ReportSuccess();
      } else if (event == "fail") {
        meta->ReportFailure(text.empty() ? lang::error() : lang::NewError(text));
      } else {
        std::fprintf(stderr, "cluster events are ok and fail: %s\n", line.c_str());
        return kUsage;
      }
      out += ",\"available\":" + std::string(meta->IsAvailable() ? "true" : "false") +
             ",\"tickets\":" + std::to_string(meta->FailureTickets()) + "}";
    } else {
      const std::string host = elastic::internal::UnifyHost(subject);
      if (event == "up" || event == "down") net.Set(host, event == "up");
      std::shared_ptr<elastic::NodeAvailable> node = elastic::GetOrInitHost(subject, cfg->ID);
      if (event == "ok") {
        node->ReportSuccess();
      } else if (event == "fail") {
        node->ReportFailure();
      } else if (event != "up" && event != "down") {
        std::fprintf(stderr, "host events are up, down, ok and fail: %s\n", line.c_str());
        return kUsage;
      }
      out += ",\"available\":" + std::string(node->IsAvailable() ? "true" : "false") +
             ",\"dead\":" + std::string(node->IsDead() ? "true" : "false") +
             ",\"tickets\":" + std::to_string(node->FailureTickets()) + "}";
    }
    std::printf("%s\n", out.c_str());
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: elastic_probe decode RECORD | total [--typed] | search-request | remove-dot NAME REPLACEMENT |\n"
               "       config --config JSON OP [ARG] | votes --config JSON\n");
  return kUsage;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "decode" && args.size() == 2) {
    auto it = Records().find(args[1]);
    if (it == Records().end()) {
      std::fprintf(stderr, "unknown record %s\n", args[1].c_str());
      return kUsage;
    }
    std::printf("%s\n", it->second(ReadStdin()).c_str());
    return 0;
  }
  if (cmd == "total" && (args.size() == 1 || (args.size() == 2 && args[1] == "--typed"))) {
    const std::string input = ReadStdin();
    int64_t total = 0;
    if (args.size() == 2) {
      elastic::SearchResponseWithMeta<lang::Map> resp;
      if (lang::error err = lang::json::Decode(input, resp)) throw Failure{err.Error()};
      total = resp.GetTotal();
    } else {
      elastic::SearchResponse resp;
      if (lang::error err = lang::json::Decode(input, resp)) throw Failure{err.Error()};
      total = resp.GetTotal();
    }
    std::printf("%lld\n", static_cast<long long>(total));
    return 0;
  }
  if (cmd == "search-request" && args.size() == 1) {
    std::printf("%s\n", SearchRequestText(ReadStdin()).c_str());
    return 0;
  }
  if (cmd == "remove-dot" && args.size() == 3) {
    std::printf("%s\n", elastic::RemoveDotFromIndexName(args[1], args[2]).c_str());
    return 0;
  }
  if ((cmd == "config" && args.size() >= 4) || (cmd == "votes" && args.size() == 3)) {
    if (args[1] != "--config") return Usage();
    std::shared_ptr<elastic::ElasticsearchConfig> cfg = LoadConfig(args[2]);
    if (cmd == "votes") return Votes(cfg);
    try {
      std::printf("%s\n", ConfigOp(cfg, args[3], std::vector<std::string>(args.begin() + 4, args.end())).c_str());
    } catch (const std::invalid_argument&) {
      return Usage();
    }
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  lang::log::SetLevel(lang::log::Level::Off);  // stdout carries the result only
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const Failure& f) {
    std::printf("%s\n", f.text.c_str());
  } catch (const lang::Panic& p) {
    std::printf("%s\n", p.Text().c_str());
  }
  return 1;
}
