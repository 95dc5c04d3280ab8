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
//   elastic_probe call --config JSON OP [ARG...]
//                                          builds and registers the cluster's client and runs
//                                          the client operation OP (or Request, GetClusterDocType)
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
//
// call takes the operation's arguments in the interface's order: texts as
// given; documents, maps, lists, KV lists, query values ({"name":["v"]})
// and search requests as JSON ("null" for an absent request or settings);
// byte bodies as text ("-" reads stdin); flags as "true"/"false"; contexts
// and the scroll's APIContext are the probe's own. The program's name is
// "ruvo". It prints
// {"adapter":TYPENAME,"version":{"number","major","distribution"},
//  "result":...,"error":TEXT|null} and, when the operation raised,
// "panic":TEXT; it exits 1 when "error" or "panic" is set. A record result
// that carries a reply status shows it as "StatusCode"; a raw reply is
// {"status":N,"body":TEXT}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/probe_text.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: elastic_probe decode RECORD | total [--typed] | search-request | remove-dot NAME REPLACEMENT |\n"
    "       config --config JSON OP [ARG] | votes --config JSON | call --config JSON OP [ARG...]\n";

namespace lang = framework::core::lang;
namespace elastic = framework::core::elastic;
namespace util = framework::core::util;
namespace brisk = framework::lib::briskhttp;
namespace adapter = framework::modules::elastic::adapter;
namespace env = framework::core::env;
namespace global = framework::core::global;

namespace {

// Run returns this value for a command line it cannot accept, and main passes it on as the exit
// status. Failures after that point travel as exceptions and end in status 1 instead.
constexpr int kUsage = 2;

using probes::Failure;
using probes::JSONOf;
using probes::ReadStdin;

// Decodes into a value-initialised record, so fields the input leaves out start from their
// defaults, and then encodes that record again. An error in either direction is thrown as Failure,
// whose text main prints. The signature is the same for each T, which is what lets the address of
// an instantiation be stored as a Decoder in the Records table.
template <class T>
std::string RoundTrip(std::string_view text) {
  T record{};
  if (lang::error err = lang::json::Decode(text, record)) throw Failure{err.Error()};
  auto out = lang::json::Encode(record);
  if (!out) throw Failure{out.error().Error()};
  return *out;
}

using Decoder = std::string (*)(std::string_view);

// Maps the RECORD argument to the instantiation of RoundTrip for that type. Names match exactly,
// including case. A new record type needs one entry here and no change in Run.
const std::map<std::string, Decoder>& Records() {
  namespace e = elastic;
  // A function-local static is built on the first call and lives until the program ends, so
  // returning a reference to it is sound. The three types that are templates over the document
  // source are instantiated with lang::Map, which puts no fixed shape on the documents.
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

// Splits the input into the request proper and the two extra keys, decodes the request, then
// applies the extras through the request's own methods. With
// {"size":5,"set":{"a":1},"add_sort":[["ts","desc"]]}, the request is decoded from {"size":5},
// then Set("a", 1) runs, then AddSort("ts", "desc"), and the outcome is what ToJSONString gives.
std::string SearchRequestText(std::string_view input) {
  auto doc = lang::json::Parse(input);
  if (!doc) throw Failure{doc.error().Error()};
  // Input that parses but is not an object, such as a list, fails with a text in the form Go's
  // JSON decoder uses for a type mismatch, with the name of the kind that was found.
  if (!doc->IsMapLike()) throw Failure{"json: cannot unmarshal " + std::string(lang::KindName(doc->kind())) +
                                       " into Go value of type elastic.SearchRequest"};
  lang::Map fields = doc->AsMap();
  lang::Value set, add_sort;
  if (auto it = fields.find("set"); it != fields.end()) {
    // The value is taken out before the erase, because the erase destroys the entry the iterator
    // points to. Removing the key keeps it from reaching the decoding of the request below.
    set = it->second;
    fields.erase(it);
  }
  if (auto it = fields.find("add_sort"); it != fields.end()) {
    add_sort = it->second;
    fields.erase(it);
  }
  elastic::SearchRequest req;
  // The remaining fields are written back to JSON text and decoded from there, so they pass
  // through the same decoder as the record does under the decode command.
  if (lang::error err = lang::json::Decode(JSONOf(lang::Value(fields)), req)) throw Failure{err.Error()};
  // A `set` that is not an object is passed over. Otherwise the paths are applied in the map's own
  // iteration order, and the first one that Set rejects ends the command with its error.
  if (set.IsMapLike()) {
    for (const auto& [path, value] : set.AsMap()) {
      if (lang::error err = req.Set(path, value)) throw Failure{err.Error()};
    }
  }
  if (add_sort.IsList()) {
    for (const lang::Value& pair : add_sort.AsList()) {
      // The order of these tests matters: the length is checked before the elements are indexed,
      // and || stops at the first true part. An entry such as ["ts"] is therefore rejected for its
      // length, and element 1 is not touched.
      if (!pair.IsList() || pair.AsList().size() != 2 || !pair.AsList()[0].IsString() || !pair.AsList()[1].IsString()) {
        throw Failure{"add_sort entries are [FIELD, ORDER]"};
      }
      req.AddSort(pair.AsList()[0].AsString(), pair.AsList()[1].AsString());
    }
  }
  return req.ToJSONString();
}

// Turns the argument after --config into a configuration the commands can share. The text is the
// argument itself, or the whole content of the file when it starts with "@". A file that cannot be
// opened and JSON that does not decode both raise Failure, so they end in exit status 1 and not in
// a usage error.
std::shared_ptr<elastic::ElasticsearchConfig> LoadConfig(std::string_view arg) {
  std::string text(arg);
  if (arg.starts_with('@')) {
    std::ifstream in{std::string(arg.substr(1))};
    if (!in) throw Failure{"cannot read " + std::string(arg.substr(1))};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
  if (lang::error err = lang::json::Decode(text, *cfg)) throw Failure{err.Error()};
  // A configuration given by name alone gets an identifier this way: {"name":"c1"} style input
  // without an identifier ends up with the ID equal to its Name. Votes passes the ID to
  // GetOrInitHost, so the hosts of a run are tied to it. An identifier that is given is kept.
  if (cfg->ID.empty()) cfg->ID = cfg->Name;
  return cfg;
}

// What each request kind would send for the cluster's credentials.
std::string AuthText(const elastic::ElasticsearchConfig& cfg) {
  // No request is sent here; the object is built just to see what the authentication step puts on
  // it. The localhost URL gives it a target when the configuration has no endpoint.
  util::http::Request generic = util::http::NewGetRequest(cfg.Endpoint.empty() ? "http://localhost/" : cfg.Endpoint);
  if (lang::error err = elastic::ApplyAuthToRequestIfAvailable(&generic, &cfg)) throw Failure{err.Error()};
  lang::Map sent;
  // The generic request sends basic authentication only with both parts.
  if (!generic.BasicAuthUsername().empty() && !generic.BasicAuthPassword().empty()) {
    // The generic request holds the credentials as two separate fields and not as a header, so the
    // header value is computed here. That makes this half of the output comparable with the fast
    // request, which is read by header name.
    sent["Authorization"] = brisk::GetBasicAuthHeader(generic.BasicAuthUsername(), generic.BasicAuthPassword());
  }
  if (const auto& headers = generic.AllHeaders()) {
    // Explicit headers are copied after the basic authentication, so an explicit header called
    // Authorization replaces the value computed above.
    for (const auto& [name, value] : *headers) sent[name] = value;
  }
  brisk::Request fast;
  if (lang::error err = elastic::ApplyAuthToBriskHTTPRequestIfAvailable(&fast, &cfg)) throw Failure{err.Error()};
  lang::Map fastSent;
  // The fast request is asked for these two names and no others, so a credential sent under a new
  // header would need its name added here to show up. A header that is absent or empty is left out
  // of the result.
  for (std::string_view name : {"Authorization", "X-API-TOKEN"}) {
    if (std::string_view v = fast.Header.Peek(name); !v.empty()) fastSent[std::string(name)] = std::string(v);
  }
  return JSONOf(lang::Value(lang::Map{{"generic", lang::Value(sent)}, {"fast", lang::Value(fastSent)}}));
}

// Runs one read-only question against the configuration and returns the text to print. An unknown
// operation and a wrong number of arguments both throw std::invalid_argument, which Run turns into
// the usage text and status 2, while errors from the configuration itself keep their own path as
// Failure.
std::string ConfigOp(const std::shared_ptr<elastic::ElasticsearchConfig>& cfg, std::string_view op,
                     const std::vector<std::string>& args) {
  // The metadata is given the same configuration object as the caller holds, not a separate one.
  // The any-endpoint case depends on this: it asks the metadata for the schema first and then
  // reads the endpoint from cfg.
  auto meta = std::make_shared<elastic::ElasticsearchMetadata>(cfg);
  // Each operation calls this before it reads an argument, so args[0] in preferred-endpoint is
  // known to exist. Surplus arguments are refused as well.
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

// The moment that "second 0" on an input line stands for: 480000 hours, which is 20000 days, after
// a default-constructed lang::Time. Seconds counted up from it therefore never coincide with that
// default value. A line starting with 5 sets the clock to this moment plus five seconds.
lang::Time SecondZero() { return lang::Time() + std::chrono::hours(480000); }

// Replays the events on stdin against one metadata object and the host records, all kept from line
// to line, so each printed state is the result of all the lines so far. The return value is the
// exit status; a malformed line stops the replay at once, with the output of earlier lines already
// written.
int Votes(const std::shared_ptr<elastic::ElasticsearchConfig>& cfg) {
  elastic::testing::ManualClock clock(SecondZero());
  elastic::testing::ReachableHosts net;
  // The clock and the TCP tester are put in place before InitMetadata, so that anything set up
  // from there on already sees the manual time and the table of hosts instead of the real clock
  // and network.
  elastic::SetClockForTest(&clock);
  elastic::SetTCPTesterForTest(&net);
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::InitMetadata(cfg, true);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Skips blank lines, including ones that hold just the carriage return of a CRLF line ending.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream words(line);
    std::string seconds, subject, event;
    words >> seconds >> subject >> event;
    std::string text;
    // Whatever follows the third word is taken whole, with its inner spaces. The line "3 cluster
    // fail connection refused" gives seconds "3", subject "cluster", event "fail" and text
    // "connection refused". Without a fourth word the text stays empty.
    std::getline(words >> std::ws, text);
    auto at = util::ToInt64(seconds);
    // Words are read in order, so an empty event also covers a line that lacks its subject. The
    // number is tested here because it is dereferenced just below.
    if (!at || event.empty()) {
      std::fprintf(stderr, "bad line: %s\n", line.c_str());
      return kUsage;
    }
    // Seconds are absolute, counted from SecondZero and not from the line before: a line with 10
    // followed by one with 12 moves the clock on by two seconds. The clock has to be set before
    // the event is reported, since the report is meant to happen at that time.
    clock.Set(SecondZero() + std::chrono::seconds(*at));
    // Opens the JSON object with the fields both kinds of subject share. Each branch below adds
    // its own fields and the closing brace, so a new kind of subject has to close it too.
    std::string out = "{\"t\":" + std::to_string(*at) + ",\"subject\":" + JSONOf(lang::Value(subject));
    if (subject == "cluster") {
      if (event == "ok") {
        meta->ReportSuccess();
      } else if (event == "fail") {
        // Without a text the failure is reported with an empty error, which lets the input tell a
        // failure with no known cause from one with a message.
        meta->ReportFailure(text.empty() ? lang::error() : lang::NewError(text));
      } else {
        std::fprintf(stderr, "cluster events are ok and fail: %s\n", line.c_str());
        return kUsage;
      }
      // The state is read after the event was reported and at the same clock setting, so the line
      // shows the effect of its own event.
      out += ",\"available\":" + std::string(meta->IsAvailable() ? "true" : "false") +
             ",\"tickets\":" + std::to_string(meta->FailureTickets()) + "}";
    } else {
      const std::string host = elastic::internal::UnifyHost(subject);
      // The table is filled before GetOrInitHost, because making the host's record can run a first
      // TCP test, and that test must find the answer this line gives. The key is the host in the
      // form UnifyHost returns, while the record is requested with the subject as written.
      if (event == "up" || event == "down") net.Set(host, event == "up");
      std::shared_ptr<elastic::NodeAvailable> node = elastic::GetOrInitHost(subject, cfg->ID);
      if (event == "ok") {
        node->ReportSuccess();
      } else if (event == "fail") {
        // After this, up and down need no further action, since the table entry and the record
        // above are their whole effect. They are named in the last condition just so that they are
        // not refused as unknown events.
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


// ---- call: one client operation -------------------------------------------------

// The arguments of one operation, read by position.
class CallArgs {
 public:
  // Takes the vector by value and moves it in, so the object owns its texts and the references
  // returned by Text stay valid as long as it lives.
  explicit CallArgs(std::vector<std::string> args) : args_(std::move(args)) {}
  size_t size() const { return args_.size(); }
  // An index past the end throws std::out_of_range, which Run answers with the usage text. Call
  // has compared the number of arguments with the operation's limits before, so an entry meets
  // this only if it reads beyond its own minimum without checking size().
  const std::string& Text(size_t i) const { return args_.at(i); }
  // A byte body: "-" reads stdin.
  std::string Body(size_t i) const { return args_.at(i) == "-" ? ReadStdin() : args_.at(i); }
  // Reads through Body, so "-" works for JSON, Map and Decoded arguments too, whereas Text and Int
  // take the argument as it was typed. Text that does not parse is a Failure and ends in status 1.
  lang::Value JSON(size_t i) const {
    auto v = lang::json::Parse(Body(i));
    if (!v) throw Failure{v.error().Error()};
    return *v;
  }
  // Adds the demand that the JSON is an object. Valid JSON of another kind counts as a usage error
  // with status 2, unlike text that does not parse. Positions in the message start at 0 after the
  // operation name: CreateIndex logs [] reports "argument 1 is a JSON object".
  lang::Map Map(size_t i) const {
    lang::Value v = JSON(i);
    if (!v.IsMapLike()) throw std::invalid_argument("argument " + std::to_string(i) + " is a JSON object");
    return v.AsMap();
  }
  // Decodes straight into the type the operation wants, starting from a value-initialised T, so
  // each table entry states its expected input as the template argument.
  template <class T>
  T Decoded(size_t i) const {
    T out{};
    if (lang::error err = lang::json::Decode(Body(i), out)) throw Failure{err.Error()};
    return out;
  }
  int Int(size_t i) const {
    auto n = util::ToInt64(args_.at(i));
    if (!n) throw std::invalid_argument("argument " + std::to_string(i) + " is an integer");
    return static_cast<int>(*n);
  }

 private:
  std::vector<std::string> args_;
};

// What an operation answered, as JSON texts.
struct CallResult {
  // Call pastes this text into its output unquoted, so it must already be valid JSON; a plain
  // string has to go through JSONOf first. The default is what shows for an operation that returns
  // nothing and for one that raised before it could answer.
  std::string result = "null";
  lang::error err;
};

// Encodes a record and, for types derived from ResponseBase, adds the reply status by editing the
// finished text. The status goes in right after the opening brace: {"found":true} with status 200
// becomes {"StatusCode":200,"found":true}, and {} with 404 becomes {"StatusCode":404}, without a
// comma. A null pointer gives "null".
template <class T>
std::string RecordJSON(const std::shared_ptr<T>& record) {
  if (!record) return "null";
  auto text = lang::json::Encode(*record);
  if (!text) throw Failure{text.error().Error()};
  // Decided at compile time, because the other record types need not have a StatusCode member and
  // the block would not compile for them.
  if constexpr (std::is_base_of_v<elastic::ResponseBase, T>) {
    // A status of 0 means none was recorded and is not shown. The length test makes sure that
    // there is a position 1 to insert at.
    if (record->StatusCode != 0 && text->size() > 1) {
      const bool empty = *text == "{}";
      text->insert(1, "\"StatusCode\":" + std::to_string(record->StatusCode) + (empty ? "" : ","));
    }
  }
  return *text;
}

std::string RawJSON(const std::shared_ptr<util::http::Result>& r) {
  if (!r) return "null";
  // The body is quoted as one JSON string and not embedded as JSON, so a reply that is empty or
  // not JSON at all still leaves the output well formed.
  return "{\"status\":" + std::to_string(r->StatusCode) + ",\"body\":" + JSONOf(lang::Value(r->Body)) + "}";
}

// The general case hands the value to the encoder. util::MapStr is treated apart because it
// distinguishes nil from empty, and nil has to appear as null. Shared pointers do not come here:
// the overload below is more specialised and sends them to RecordJSON, which handles null and the
// reply status.
template <class T>
std::string ValueJSON(const T& v) {
  if constexpr (std::is_same_v<T, util::MapStr>) {
    return v.IsNil() ? "null" : JSONOf(v.ToValue());
  } else {
    auto text = lang::json::Encode(v);
    if (!text) throw Failure{text.error().Error()};
    return *text;
  }
}
template <class T>
std::string ValueJSON(const std::shared_ptr<T>& v) {
  return RecordJSON(v);
}

// Shard numbers as JSON keys, as Go writes integer keys.
std::string ValueJSON(const std::shared_ptr<std::map<std::string, std::map<int, elastic::ShardInfo>>>& v) {
  // As a non-template, this overload wins over the shared_ptr template for exactly this type.
  if (!v) return "null";
  std::map<std::string, std::map<std::string, elastic::ShardInfo>> keyed;
  for (const auto& [index, shards] : *v) {
    // Index "logs" with shards 0 and 1 becomes {"logs":{"0":...,"1":...}}. The new keys are
    // strings and the map orders them as text, so shard 10 stands before shard 2.
    for (const auto& [number, info] : shards) keyed[index][std::to_string(number)] = info;
  }
  return ValueJSON(keyed);
}

// The Of overloads turn whatever a client method returns into a CallResult, so that a table entry
// can wrap the call without naming its type. This one keeps the value and the error side by side:
// both are reported, even when the error is set. The non-template versions below win for the types
// they name.
template <class T>
CallResult Of(const elastic::Answer<T>& a) {
  return {ValueJSON(a.value), a.err};
}
CallResult Of(const elastic::Answer<std::string>& a) { return {JSONOf(lang::Value(a.value)), a.err}; }
CallResult Of(const elastic::Answer<bool>& a) { return {a.value ? "true" : "false", a.err}; }
// This answer carries three values at once, so they are put into one object under their member
// names.
CallResult Of(const elastic::Answer<elastic::MappingAnswer>& a) {
  return {"{\"Indices\":" + JSONOf(lang::Value(a.value.Indices)) + ",\"Count\":" + std::to_string(a.value.Count) +
              ",\"Mappings\":" + ValueJSON(a.value.Mappings) + "}",
          a.err};
}
// For operations whose only answer is an error; success shows as a null result with a null error.
CallResult Of(const lang::error& err) { return {"null", err}; }
// For operations that return a record without a separate error. Their failures can show only
// inside the record, for example in its status.
template <class T>
CallResult Of(const std::shared_ptr<T>& record) {
  return {RecordJSON(record), nullptr};
}
// Has a name of its own because Of would accept the same argument and encode the HTTP result as a
// record, instead of giving the short status and body form.
CallResult OfRaw(const elastic::Answer<std::shared_ptr<util::http::Result>>& a) { return {RawJSON(a.value), a.err}; }

// {"number","major","distribution"} in that order.
std::string VersionJSON(const elastic::Version& v) {
  return "{\"number\":" + JSONOf(lang::Value(v.Number)) + ",\"major\":" + std::to_string(v.Major) +
         ",\"distribution\":" + JSONOf(lang::Value(v.Distribution)) + "}";
}

using CallFn = std::function<CallResult(adapter::elasticsearch::ESAPIV0&, const CallArgs&)>;
struct CallOp {
  // Both limits are inclusive and count the arguments after the operation name. Call enforces them
  // before fn runs, which is why the functions index their required arguments without checking;
  // only those beyond minArgs need a look at size().
  size_t minArgs, maxArgs;
  CallFn fn;
};

// Tells an absent request from an empty one: the argument null gives a null pointer, {} gives a
// request with defaults. The decoded request is stored in the caller's variable because the
// returned pointer refers to it, so that variable has to outlive the use of the pointer.
elastic::SearchRequest* OptionalRequest(const CallArgs& a, size_t i, elastic::SearchRequest& storage) {
  if (a.Text(i) == "null") return nullptr;
  storage = a.Decoded<elastic::SearchRequest>(i);
  return &storage;
}

const std::map<std::string, CallOp>& CallOps() {
  using C = adapter::elasticsearch::ESAPIV0;
  using A = CallArgs;
  // One entry per operation: name, least and greatest number of arguments, and the function that
  // converts the arguments and makes the call. The table is built once, on first use. Argument
  // positions follow the order in the client's interface, so a changed signature there means
  // changing the entry and its limits together.
  static const std::map<std::string, CallOp> ops = {
      {"GetVersion", {0, 0, [](C& c, const A&) {
         return CallResult{VersionJSON(c.GetVersion()), nullptr};
       }}},
      {"GetMajorVersion", {0, 0, [](C& c, const A&) { return CallResult{std::to_string(c.GetMajorVersion()), nullptr}; }}},
      {"GetClusterDocType", {0, 0, [](C& c, const A&) {
         // This asks a free function of the adapter and not a method of the client, passing it the
         // client's Elasticsearch member.
         return CallResult{JSONOf(lang::Value(adapter::GetClusterDocType(c.Elasticsearch))), nullptr};
       }}},
      {"Request", {2, 3, [](C& c, const A& a) {
         // The body is optional, which is the difference between the limits 2 and 3; without it an
         // empty string is sent. No context is passed.
         return OfRaw(c.Request(std::nullopt, a.Text(0), a.Text(1), a.size() > 2 ? a.Body(2) : std::string()));
       }}},
      {"Index", {5, 5, [](C& c, const A& a) { return Of(c.Index(a.Text(0), a.Text(1), lang::Value(a.Text(2)), a.JSON(3), a.Text(4))); }}},
      {"Create", {5, 5, [](C& c, const A& a) { return Of(c.Create(a.Text(0), a.Text(1), lang::Value(a.Text(2)), a.JSON(3), a.Text(4))); }}},
      {"Update", {5, 5, [](C& c, const A& a) { return Of(c.Update(a.Text(0), a.Text(1), lang::Value(a.Text(2)), a.JSON(3), a.Text(4))); }}},
      {"Get", {3, 3, [](C& c, const A& a) { return Of(c.Get(a.Text(0), a.Text(1), a.Text(2))); }}},
      {"Delete", {3, 99, [](C& c, const A& a) {
         std::vector<std::string> refresh;
         // The index, type and id take positions 0 to 2, and each further argument is one refresh
         // text. With the upper limit of 99 there can be up to 96 of them; with three arguments
         // the list is empty.
         for (size_t i = 3; i < a.size(); ++i) refresh.push_back(a.Text(i));
         return Of(c.Delete(a.Text(0), a.Text(1), a.Text(2), refresh));
       }}},
      {"Exists", {1, 1, [](C& c, const A& a) { return Of(c.Exists(a.Text(0))); }}},
      {"Bulk", {1, 1, [](C& c, const A& a) { return OfRaw(c.Bulk(a.Body(0))); }}},
      {"Count", {2, 2, [](C& c, const A& a) { return Of(c.Count(lang::Background(), a.Text(0), a.Body(1))); }}},
      {"Search", {2, 2, [](C& c, const A& a) {
         elastic::SearchRequest req = a.Decoded<elastic::SearchRequest>(1);
         return Of(c.Search(a.Text(0), req));
       }}},
      {"QueryDSL", {3, 3, [](C& c, const A& a) {
         return Of(c.QueryDSL(lang::Background(), a.Text(0), a.Decoded<std::vector<util::KV>>(1), a.Body(2)));
       }}},
      {"SearchWithRawQueryDSL", {2, 2, [](C& c, const A& a) { return Of(c.SearchWithRawQueryDSL(a.Text(0), a.Body(1))); }}},
      {"NewScroll", {6, 6, [](C& c, const A& a) {
         // Declared in this scope so that it still exists while NewScroll uses the pointer
         // OptionalRequest returns.
         elastic::SearchRequest storage;
         return Of(c.NewScroll(a.Text(0), a.Text(1), a.Int(2), OptionalRequest(a, 3, storage), a.Int(4), a.Int(5)));
       }}},
      {"NextScroll", {2, 2, [](C& c, const A& a) {
         brisk::Client client;
         brisk::Request req;
         brisk::Response resp;
         // The context holds pointers to the three locals above, so they must be declared before
         // it and live until the call is over. Each run starts with a fresh client, request and
         // response.
         elastic::APIContext ctx{lang::Background(), &client, &req, &resp};
         return Of(c.NextScroll(ctx, a.Text(0), a.Text(1)));
       }}},
      {"ClearScroll", {1, 1, [](C& c, const A& a) { return Of(c.ClearScroll(a.Text(0))); }}},
      {"SearchTasksByIds", {1, 1, [](C& c, const A& a) { return Of(c.SearchTasksByIds(a.Decoded<std::vector<std::string>>(0))); }}},
      {"Reindex", {1, 1, [](C& c, const A& a) { return Of(c.Reindex(a.Body(0))); }}},
      {"DeleteByQuery", {2, 2, [](C& c, const A& a) { return Of(c.DeleteByQuery(a.Text(0), a.Body(1))); }}},
      {"UpdateByQuery", {2, 2, [](C& c, const A& a) { return Of(c.UpdateByQuery(a.Text(0), a.Body(1))); }}},
      {"SetSearchTemplate", {2, 2, [](C& c, const A& a) { return Of(c.SetSearchTemplate(a.Text(0), a.Body(1))); }}},
      {"DeleteSearchTemplate", {1, 1, [](C& c, const A& a) { return Of(c.DeleteSearchTemplate(a.Text(0))); }}},
      {"RenderTemplate", {1, 1, [](C& c, const A& a) { return Of(c.RenderTemplate(a.Map(0))); }}},
      {"SearchTemplate", {1, 1, [](C& c, const A& a) { return Of(c.SearchTemplate(a.Map(0))); }}},
      {"ScriptExists", {1, 1, [](C& c, const A& a) { return Of(c.ScriptExists(a.Text(0))); }}},
      {"PutScript", {2, 2, [](C& c, const A& a) { return Of(c.PutScript(a.Text(0), a.Body(1))); }}},
      {"SearchByTemplate", {3, 3, [](C& c, const A& a) { return Of(c.SearchByTemplate(a.Text(0), a.Text(1), a.Map(2))); }}},
      // ---- index management
      {"CreateIndex", {2, 2, [](C& c, const A& a) { return Of(c.CreateIndex(a.Text(0), a.Map(1))); }}},
      {"DeleteIndex", {1, 1, [](C& c, const A& a) { return Of(c.DeleteIndex(a.Text(0))); }}},
      {"IndexExists", {1, 1, [](C& c, const A& a) { return Of(c.IndexExists(a.Text(0))); }}},
      {"GetIndex", {1, 1, [](C& c, const A& a) { return Of(c.GetIndex(a.Text(0))); }}},
      {"GetIndexSettings", {1, 1, [](C& c, const A& a) { return Of(c.GetIndexSettings(a.Text(0))); }}},
      {"UpdateIndexSettings", {2, 2, [](C& c, const A& a) { return Of(c.UpdateIndexSettings(a.Text(0), a.Map(1))); }}},
      {"GetMapping", {2, 2, [](C& c, const A& a) { return Of(c.GetMapping(a.Text(0) == "true", a.Text(1))); }}},
      {"UpdateMapping", {3, 3, [](C& c, const A& a) { return Of(c.UpdateMapping(a.Text(0), a.Text(1), a.Body(2))); }}},
      {"Refresh", {1, 1, [](C& c, const A& a) { return Of(c.Refresh(a.Text(0))); }}},
      {"Flush", {1, 1, [](C& c, const A& a) { return Of(c.Flush(a.Text(0))); }}},
      {"Forcemerge", {2, 2, [](C& c, const A& a) { return Of(c.Forcemerge(a.Text(0), a.Int(1))); }}},
      {"FieldCaps", {1, 1, [](C& c, const A& a) { return Of(c.FieldCaps(a.Text(0))); }}},
      {"GetIndexStats", {1, 1, [](C& c, const A& a) { return Of(c.GetIndexStats(a.Text(0))); }}},
      {"GetStats", {0, 0, [](C& c, const A&) { return Of(c.GetStats()); }}},
      {"GetIndexRoutingTable", {1, 1, [](C& c, const A& a) { return Of(c.GetIndexRoutingTable(a.Text(0))); }}},
      {"Open", {1, 1, [](C& c, const A& a) { return Of(c.Open(a.Text(0))); }}},
      {"Close", {1, 1, [](C& c, const A& a) { return Of(c.Close(a.Text(0))); }}},
      // ---- index templates
      {"InitDefaultTemplate", {2, 2, [](C& c, const A& a) {
         c.InitDefaultTemplate(a.Text(0), a.Text(1));
         // The method returns nothing, so a default result stands for completion; a failure would
         // be visible only if it raised.
         return CallResult{};
       }}},
      {"BuildTemplate", {3, 3, [](C& c, const A& a) { return Of(c.BuildTemplate(a.Text(0), a.JSON(1), a.JSON(2))); }}},
      {"TemplateExists", {1, 1, [](C& c, const A& a) { return Of(c.TemplateExists(a.Text(0))); }}},
      {"PutTemplate", {2, 2, [](C& c, const A& a) { return Of(c.PutTemplate(a.Text(0), a.Body(1))); }}},
      {"GetTemplate", {1, 1, [](C& c, const A& a) { return Of(c.GetTemplate(a.Text(0))); }}},
      {"GetDefaultIndexTemplateSettings", {0, 0, [](C&, const A&) {
         // A static function, called without the client. Call still builds the client first, as
         // for the other operations.
         return CallResult{ValueJSON(C::GetDefaultIndexTemplateSettings()), nullptr};
       }}},
      // ---- aliases and lifecycle policies
      {"Alias", {1, 1, [](C& c, const A& a) { return Of(c.Alias(a.Body(0))); }}},
      {"GetAliases", {0, 0, [](C& c, const A&) { return Of(c.GetAliases()); }}},
      {"GetAliasesDetail", {0, 0, [](C& c, const A&) { return Of(c.GetAliasesDetail()); }}},
      {"GetAliasesAndIndices", {0, 0, [](C& c, const A&) { return Of(c.GetAliasesAndIndices()); }}},
      {"GetILMPolicy", {1, 1, [](C& c, const A& a) { return Of(c.GetILMPolicy(a.Text(0))); }}},
      {"PutILMPolicy", {2, 2, [](C& c, const A& a) { return Of(c.PutILMPolicy(a.Text(0), a.Body(1))); }}},
      {"DeleteILMPolicy", {1, 1, [](C& c, const A& a) { return Of(c.DeleteILMPolicy(a.Text(0))); }}},
      // ---- cluster, node and shard information
      {"ClusterHealth", {0, 0, [](C& c, const A&) { return Of(c.ClusterHealth(lang::Background())); }}},
      {"ClusterHealthSpecEndpoint", {2, 2, [](C& c, const A& a) {
         return Of(c.ClusterHealthSpecEndpoint(lang::Background(), a.Text(0), a.Text(1)));
       }}},
      {"GetClusterState", {0, 0, [](C& c, const A&) { return Of(c.GetClusterState()); }}},
      {"GetClusterStats", {1, 1, [](C& c, const A& a) { return Of(c.GetClusterStats(lang::Background(), a.Text(0))); }}},
      {"GetClusterStatsSpecEndpoint", {2, 2, [](C& c, const A& a) {
         return Of(c.GetClusterStatsSpecEndpoint(lang::Background(), a.Text(0), a.Text(1)));
       }}},
      {"GetClusterSettings", {1, 1, [](C& c, const A& a) {
         return Of(c.GetClusterSettings(a.Decoded<elastic::QueryValues>(0)));
       }}},
      {"UpdateClusterSettings", {1, 1, [](C& c, const A& a) { return Of(c.UpdateClusterSettings(a.Body(0))); }}},
      {"GetNodes", {0, 0, [](C& c, const A&) { return Of(c.GetNodes()); }}},
      {"GetNodeInfo", {1, 1, [](C& c, const A& a) { return Of(c.GetNodeInfo(a.Text(0))); }}},
      {"GetNodesStats", {3, 3, [](C& c, const A& a) { return Of(c.GetNodesStats(a.Text(0), a.Text(1), a.Text(2))); }}},
      {"GetIndicesStats", {0, 0, [](C& c, const A&) { return Of(c.GetIndicesStats()); }}},
      {"GetIndices", {1, 1, [](C& c, const A& a) { return Of(c.GetIndices(a.Text(0))); }}},
      {"GetPrimaryShards", {0, 0, [](C& c, const A&) { return Of(c.GetPrimaryShards()); }}},
      {"CatShards", {0, 0, [](C& c, const A&) { return Of(c.CatShards()); }}},
      {"CatShardsSpecEndpoint", {1, 1, [](C& c, const A& a) { return Of(c.CatShardsSpecEndpoint(a.Text(0))); }}},
      {"CatNodes", {1, 1, [](C& c, const A& a) { return Of(c.CatNodes(a.Text(0))); }}},
      {"CatAllocation", {0, 0, [](C& c, const A&) { return Of(c.CatAllocation(lang::Background())); }}},
      {"ClusterAllocationExplain", {2, 2, [](C& c, const A& a) {
         return Of(c.ClusterAllocationExplain(lang::Background(), a.Body(0), a.Decoded<elastic::QueryValues>(1)));
       }}},
      {"GetRemoteInfo", {0, 0, [](C& c, const A&) { return Of(c.GetRemoteInfo()); }}},
      {"ClusterVersion", {0, 0, [](C& c, const A&) { return CallResult{VersionJSON(c.ClusterVersion()), nullptr}; }}},
      // ---- replication and security
      {"StartReplication", {2, 2, [](C& c, const A& a) { return Of(c.StartReplication(a.Text(0), a.Body(1))); }}},
      {"StopReplication", {2, 2, [](C& c, const A& a) { return Of(c.StopReplication(a.Text(0), a.Body(1))); }}},
      {"PauseReplication", {2, 2, [](C& c, const A& a) { return Of(c.PauseReplication(a.Text(0), a.Body(1))); }}},
      {"ResumeReplication", {2, 2, [](C& c, const A& a) { return Of(c.ResumeReplication(a.Text(0), a.Body(1))); }}},
      {"GetReplicationStatus", {1, 1, [](C& c, const A& a) { return Of(c.GetReplicationStatus(a.Text(0))); }}},
      {"GetReplicationFollowerStats", {1, 1, [](C& c, const A& a) { return Of(c.GetReplicationFollowerStats(a.Text(0))); }}},
      {"CreateAutoFollowReplication", {2, 2, [](C& c, const A& a) {
         return Of(c.CreateAutoFollowReplication(a.Text(0), a.Body(1)));
       }}},
      {"DeleteAutoFollowReplication", {2, 2, [](C& c, const A& a) {
         return Of(c.DeleteAutoFollowReplication(a.Text(0), a.Body(1)));
       }}},
      {"GetAutoFollowStats", {1, 1, [](C& c, const A& a) { return Of(c.GetAutoFollowStats(a.Text(0))); }}},
      {"GetUser", {1, 1, [](C& c, const A& a) { return Of(c.GetUser(a.Text(0))); }}},
      {"GetUsers", {0, 0, [](C& c, const A&) { return Of(c.GetUsers()); }}},
      {"DeleteUser", {1, 1, [](C& c, const A& a) { return Of(c.DeleteUser(a.Text(0))); }}},
      {"PutUser", {2, 2, [](C& c, const A& a) { return Of(c.PutUser(a.Text(0), a.Body(1))); }}},
      {"GetRole", {1, 1, [](C& c, const A& a) { return Of(c.GetRole(a.Text(0))); }}},
      {"GetRoles", {0, 0, [](C& c, const A&) { return Of(c.GetRoles()); }}},
      {"DeleteRole", {1, 1, [](C& c, const A& a) { return Of(c.DeleteRole(a.Text(0))); }}},
      {"PutRole", {2, 2, [](C& c, const A& a) { return Of(c.PutRole(a.Text(0), a.Body(1))); }}},
      {"GetPrivileges", {0, 0, [](C& c, const A&) { return Of(c.GetPrivileges()); }}},
  };
  return ops;
}

// Gives the error as a quoted JSON string, or the bare word null, ready to be placed after
// "error": in the output.
std::string NullOr(const lang::error& err) { return err ? JSONOf(lang::Value(err.Error())) : "null"; }

int Call(const std::shared_ptr<elastic::ElasticsearchConfig>& cfg, const std::string& op,
         const std::vector<std::string>& opArgs) {
  // The name and the argument count are checked before the environment is registered or a client
  // is built, so a mistyped command ends with status 2 and no contact with the cluster.
  auto it = CallOps().find(op);
  if (it == CallOps().end()) {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return kUsage;
  }
  if (opArgs.size() < it->second.minArgs || opArgs.size() > it->second.maxArgs) {
    std::fprintf(stderr, "%s takes %zu to %zu arguments\n", op.c_str(), it->second.minArgs, it->second.maxArgs);
    return kUsage;
  }
  // Templates without a name are named by the program.
  global::RegisterEnv(env::NewEnv("ruvo", "", "", "", "", "", "", ""));
  auto built = adapter::InitElasticInstanceWithoutMetadata(*cfg);
  // The builder can return neither an error nor a client. That is turned into an error here, so
  // that the dereference below is reached only with a client in hand.
  if (!built.err && !built.value) built.err = lang::NewError("elasticsearch " + cfg->Name + " is not enabled");
  if (built.err) {
    // Keeps the keys of the normal output, with null for what is not known without a client, so a
    // reader of the output can parse both in the same way.
    std::printf("{\"adapter\":null,\"version\":null,\"result\":null,\"error\":%s}\n", NullOr(built.err).c_str());
    return 1;
  }
  // A reference into what `built` holds, so `built` has to stay in scope until the output is
  // printed.
  adapter::elasticsearch::ESAPIV0& client = *built.value;
  CallResult res;
  std::string panic;
  // A panic is caught here and not left to main, so that the adapter and version can still be
  // printed with it. In that case res was never assigned and shows a null result and a null error.
  // Bad arguments throw other types while the operation reads them; these pass through to Run or
  // main, and the JSON object is not printed.
  try {
    res = it->second.fn(client, CallArgs(opArgs));
  } catch (const lang::Panic& p) {
    panic = p.Text();
  }
  // Read after the operation, so it is the version the client holds once the call is done.
  const elastic::Version v = client.GetVersion();
  std::string out = "{\"adapter\":" + JSONOf(lang::Value(client.TypeName())) + ",\"version\":" + VersionJSON(v) +
                    ",\"result\":" + res.result + ",\"error\":" + NullOr(res.err);
  if (!panic.empty()) out += ",\"panic\":" + JSONOf(lang::Value(panic));
  std::printf("%s}\n", out.c_str());
  // The condition groups as (error or panic) ? 1 : 0, since || binds tighter than the conditional
  // operator.
  return res.err || !panic.empty() ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr, kProbeUsage);
  return kUsage;
}

// Matches the command name together with its number of arguments, so a known command with too few
// or too many falls through to the usage text at the end. Wrong usage is answered by return value;
// Failure and lang::Panic are left to main.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "decode" && args.size() == 2) {
    // The record is looked up before stdin is read, so an unknown name is reported without waiting
    // for input.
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
    // Two arguments can only mean --typed here, as the condition above checked. The two reply
    // types each have their own GetTotal, and this switch lets the same input be put to both.
    if (args.size() == 2) {
      elastic::SearchResponseWithMeta<lang::Map> resp;
      if (lang::error err = lang::json::Decode(input, resp)) throw Failure{err.Error()};
      total = resp.GetTotal();
    } else {
      elastic::SearchResponse resp;
      if (lang::error err = lang::json::Decode(input, resp)) throw Failure{err.Error()};
      total = resp.GetTotal();
    }
    // int64_t is long on some platforms and long long on others; the cast makes it match %lld on
    // each.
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
  // Four is the least that holds the command, --config, its value and the operation. With exactly
  // four, begin() + 4 equals end() and the operation gets an empty argument list.
  if (cmd == "call" && args.size() >= 4) {
    if (args[1] != "--config") return Usage();
    try {
      return Call(LoadConfig(args[2]), args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return kUsage;
    } catch (const std::out_of_range&) {
      return Usage();
    }
  }
  // The commands share the loading of the configuration but differ in count: config needs an
  // operation and may have more after it, votes takes nothing further. Since args[1] is tested
  // first, a missing --config is reported before the configuration is read.
  if ((cmd == "config" && args.size() >= 4) || (cmd == "votes" && args.size() == 3)) {
    if (args[1] != "--config") return Usage();
    std::shared_ptr<elastic::ElasticsearchConfig> cfg = LoadConfig(args[2]);
    // Votes does its own printing and chooses its own exit status, so its value is returned as it
    // is, outside the try block that serves ConfigOp.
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
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetLevel(lang::log::Level::Off);  // stdout carries the result only
  std::vector<std::string> args(argv + 1, argv + argc);
  // The last stop for errors. Their text goes to stdout, where a result would have gone, and the
  // exit status tells the two apart. Since the try block returns on success, the final return is
  // reached only after one of the handlers has run.
  try {
    return Run(args);
  } catch (const Failure& f) {
    std::printf("%s\n", f.text.c_str());
  } catch (const lang::Panic& p) {
    std::printf("%s\n", p.Text().c_str());
  }
  return 1;
}
