// orm_probe: drives the storage facade's query building and the
// search-engine backend from the command line.
//
//   orm_probe build-query 'ARGS'
//   orm_probe dsl 'ARGS' [--body FILE]
//   orm_probe dsl --json [--body FILE]          the builder as JSON on stdin
//   orm_probe quote 'TEXT'
//   orm_probe mapping                           a JSON list of annotations on stdin
//   orm_probe --engine URL [--prefix P] register NAME | put ID JSON | get ID |
//                                       delete ID | count | search [FIELD=VALUE...]
//
// ARGS is a URL query string ("query=apple&fuzziness=2&filter=status:active").
// build-query builds (Build) the builder made from it and prints one JSON
// object: {"string": ToString(), "clauses": the root clause, "sort", "from",
// "size", "aggregations"}. A clause is {"field", "operator", "value",
// "boost", "parameters", "filter", "must", "should", "must_not"}; a "nested"
// value is a clause, a "hybrid" value a list of them. An aggregation is
// {KIND: the aggregation record, "aggs": {NAME: ...}}.
//
// dsl prints the engine body of the builder (over the caller's body in FILE
// with --body). With --json the builder is read from stdin: {"query": CLAUSE,
// "from", "size", "collapse", "includes", "excludes", "sort": [{"field",
// "type"}], "aggs": {NAME: AGGREGATION}}, in the forms build-query prints.
//
// quote prints quoteJson of TEXT; mapping prints the mapping object of the
// annotations ({"field", "type", "tag", "annotation": [...]}).
//
// --engine calls the backend directly (no facade hooks) over a client of the
// engine at URL, with the probe's own record type (ProbeDoc below); index
// names get the prefix P (default ".ostrel_"). register registers the type
// under NAME (template, then first index) and prints {"index"}; put saves the
// JSON record under ID (refresh "wait_for") and prints it; get prints the
// stored record; delete prints {"id"}; count prints the number of records;
// search runs the legacy search with one "match" condition per pair and
// prints {"total", "ids"}. put, get, delete, count and search use the type's
// default index: P followed by "probedoc".
//
// A failure prints the error text and exits 1; a usage error exits 2.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/elastic/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/orm/request_query.h"
#include "framework/core/util/record_tags.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/mapping.h"
#include "framework/modules/elastic/orm/query_dsl.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: orm_probe build-query 'ARGS' | dsl 'ARGS' [--body FILE] | dsl --json [--body FILE] |\n"
    "       quote 'TEXT' | mapping |\n"
    "       --engine URL [--prefix P] register NAME | put ID JSON | get ID | delete ID | count |\n"
    "                                 search [FIELD=VALUE...]\n";

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace elastic = framework::core::elastic;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace brisk = framework::lib::briskhttp;
namespace adapter = framework::modules::elastic::adapter;
namespace backend = framework::modules::elastic::orm;

// The probe's record type for the engine operations.
struct ProbeMeta {
  std::string Kind;
};
DESCRIBE_RECORD(ProbeMeta, NO_BASES, (Kind, R"(json:"kind,omitempty" elastic_mapping:"kind:{type:keyword}")"));

struct ProbeDoc : orm::ORMObjectBase {
  std::string Name;
  int64_t Size = 0;
  ProbeMeta Meta;
  std::string Icon;
};
DESCRIBE_RECORD(ProbeDoc, BASES(orm::ORMObjectBase),
  (Name, R"(json:"name,omitempty" elastic_mapping:"name:{type:keyword}")"),
  (Size, R"(json:"size,omitempty" elastic_mapping:"size:{type:long}")"),
  (Meta, R"(json:"meta" elastic_mapping:"meta:{type:object}")"),
  (Icon, R"(json:"icon,omitempty" elastic_mapping:"icon:{enabled:false}")"));

namespace {

constexpr int kUsage = 2;

int Usage() {
  std::fprintf(stderr, kProbeUsage);
  return kUsage;
}

// Prints the text of a failure; the exit code of one.
int Failed(const std::string& text) {
  std::printf("%s\n", text.c_str());
  return 1;
}

int PrintJSON(const lang::Value& v) {
  std::string text;
  if (lang::error err = lang::json::Write(text, v)) return Failed(err.Error());
  std::printf("%s\n", text.c_str());
  return 0;
}

// Runs `body`; a panic prints its text and gives 1.
int Guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const lang::Panic& p) {
    return Failed(p.Text());
  }
}

class ArgsRequest : public orm::RequestView {
 public:
  explicit ArgsRequest(std::string_view query) {
    brisk::Args args;
    args.Parse(query);
    args.VisitAll([this](std::string_view k, std::string_view v) { values_[std::string(k)].emplace_back(v); });
  }
  const orm::URLValues& QueryArgs() const override { return values_; }
  lang::Result<std::string> ReadBody() override { return lang::Fail(lang::NewError("request body is nil")); }

 private:
  orm::URLValues values_;
};

// ---- the JSON forms of clauses and aggregations, both ways -------------------------------

lang::Value ClauseJSON(const orm::ClauseRef& c);

lang::Value ListJSON(const orm::ClauseList& list) {
  lang::List out;
  for (const orm::ClauseRef& c : list) out.push_back(ClauseJSON(c));
  return lang::Value(std::move(out));
}

lang::Value ClauseJSON(const orm::ClauseRef& c) {
  if (!c) return {};
  lang::Map m;
  m["field"] = c->Field;
  m["operator"] = c->Operator;
  if (c->Operator == orm::kHybrid) {
    m["value"] = ListJSON(orm::HybridClauses(c->Value));
  } else if (orm::ClauseRef nested = orm::NestedClause(c->Value)) {
    m["value"] = ClauseJSON(nested);
  } else {
    m["value"] = c->Value;
  }
  m["boost"] = c->Boost;
  m["parameters"] = c->Parameters ? c->Parameters->Data.ToValue() : lang::Value();
  m["filter"] = ListJSON(c->FilterClauses);
  m["must"] = ListJSON(c->MustClauses);
  m["should"] = ListJSON(c->ShouldClauses);
  m["must_not"] = ListJSON(c->MustNotClauses);
  return lang::Value(std::move(m));
}

// Input that does not have the form asked for.
struct BadInput {
  std::string text;
};

const lang::Value* Member(const lang::Value& object, std::string_view key) {
  const lang::Value* v = object.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

std::string TextMember(const lang::Value& object, std::string_view key) {
  const lang::Value* v = Member(object, key);
  if (v == nullptr) return "";
  if (!v->IsString()) throw BadInput{"\"" + std::string(key) + "\" must be a string"};
  return v->AsString();
}

double NumberMember(const lang::Value& object, std::string_view key) {
  const lang::Value* v = Member(object, key);
  if (v == nullptr) return 0;
  if (!v->IsNumeric()) throw BadInput{"\"" + std::string(key) + "\" must be a number"};
  return v->IsFloat() ? v->AsFloat() : static_cast<double>(v->AsInt());
}

const lang::List& ListMember(const lang::Value& object, std::string_view key) {
  static const lang::List* none = new lang::List;
  const lang::Value* v = Member(object, key);
  if (v == nullptr) return *none;
  if (!v->IsList()) throw BadInput{"\"" + std::string(key) + "\" must be a list"};
  return v->AsList();
}

orm::ClauseRef ClauseFrom(const lang::Value& json);

orm::ClauseList ClausesFrom(const lang::List& list) {
  orm::ClauseList out;
  for (const lang::Value& item : list) out.push_back(ClauseFrom(item));
  return out;
}

orm::ClauseRef ClauseFrom(const lang::Value& json) {
  if (!json.IsMapLike()) throw BadInput{"a clause must be an object"};
  orm::ClauseRef c = orm::BooleanQuery();
  c->Field = TextMember(json, "field");
  c->Operator = TextMember(json, "operator");
  if (const lang::Value* value = Member(json, "value")) {
    if (c->Operator == orm::kHybrid && value->IsList()) {
      c->Value = orm::ClauseListValue(ClausesFrom(value->AsList()));
    } else if (c->Operator == orm::kNested && value->IsMapLike()) {
      c->Value = orm::ClauseValue(ClauseFrom(*value));
    } else {
      c->Value = *value;
    }
  }
  c->Boost = static_cast<float>(NumberMember(json, "boost"));
  if (const lang::Value* params = Member(json, "parameters")) {
    if (!params->IsMapLike()) throw BadInput{"\"parameters\" must be an object"};
    for (const auto& [key, value] : params->AsMap()) c->Parameter(key, value);
  }
  c->FilterClauses = ClausesFrom(ListMember(json, "filter"));
  c->MustClauses = ClausesFrom(ListMember(json, "must"));
  c->ShouldClauses = ClausesFrom(ListMember(json, "should"));
  c->MustNotClauses = ClausesFrom(ListMember(json, "must_not"));
  return c;
}

// One aggregation kind: its name in the JSON form, and the record both ways.
struct AggregationKind {
  std::string_view name;
  std::function<lang::Value(orm::Aggregation&)> encode;  // null when of another kind
  std::function<std::shared_ptr<orm::Aggregation>(const std::string& json)> decode;
};

template <class T>
AggregationKind KindOf(std::string_view name) {
  return {name,
          [](orm::Aggregation& agg) {
            auto* typed = dynamic_cast<T*>(&agg);
            return typed ? lang::FromRecord(*typed) : lang::Value();
          },
          [name](const std::string& json) -> std::shared_ptr<orm::Aggregation> {
            auto agg = std::make_shared<T>();
            if (lang::error err = lang::json::Decode(json, *agg)) {
              throw BadInput{"aggregation " + std::string(name) + ": " + err.Error()};
            }
            return agg;
          }};
}

const std::vector<AggregationKind>& AggregationKinds() {
  static const std::vector<AggregationKind>* kinds = new std::vector<AggregationKind>{
      KindOf<orm::TermsAggregation>("terms"),
      KindOf<orm::MetricAggregation>("metric"),
      KindOf<orm::DateHistogramAggregation>("date_histogram"),
      KindOf<orm::PercentilesAggregation>("percentiles"),
      KindOf<orm::FilterAggregation>("filter"),
      KindOf<orm::DateRangeAggregation>("date_range"),
      KindOf<orm::DerivativeAggregation>("derivative"),
      KindOf<orm::PipelineAggregation>("pipeline"),
  };
  return *kinds;
}

lang::Value AggregationsJSON(const orm::AggregationMap& aggs) {
  lang::Map out;
  for (const auto& [name, agg] : aggs) {
    lang::Map entry;
    for (const AggregationKind& kind : AggregationKinds()) {
      if (lang::Value record = kind.encode(*agg); !record.IsNull()) {
        entry[std::string(kind.name)] = std::move(record);
        break;
      }
    }
    if (!agg->GetNested().empty()) entry["aggs"] = AggregationsJSON(agg->GetNested());
    out[name] = lang::Value(std::move(entry));
  }
  return lang::Value(std::move(out));
}

orm::AggregationMap AggregationsFrom(const lang::Value& json) {
  if (!json.IsMapLike()) throw BadInput{"\"aggs\" must be an object"};
  orm::AggregationMap out;
  for (const auto& [name, entry] : json.AsMap()) {
    if (!entry.IsMapLike()) throw BadInput{"aggregation " + name + " must be an object"};
    std::shared_ptr<orm::Aggregation> agg;
    for (const AggregationKind& kind : AggregationKinds()) {
      const lang::Value* record = Member(entry, kind.name);
      if (record == nullptr) continue;
      if (agg) throw BadInput{"aggregation " + name + " has more than one kind"};
      std::string text;
      if (lang::error err = lang::json::Write(text, *record)) throw BadInput{err.Error()};
      agg = kind.decode(text);
    }
    if (!agg) throw BadInput{"aggregation " + name + " has no known kind"};
    if (const lang::Value* nested = Member(entry, "aggs")) {
      for (auto& [sub, subAgg] : AggregationsFrom(*nested)) agg->AddNested(sub, subAgg);
    }
    out[name] = std::move(agg);
  }
  return out;
}

// The builder of the stdin form of `dsl --json`.
orm::QueryBuilder BuilderFrom(const lang::Value& json) {
  if (!json.IsMapLike()) throw BadInput{"the builder must be a JSON object"};
  orm::QueryBuilder qb = orm::NewQuery();
  if (const lang::Value* query = Member(json, "query")) *qb.Root() = *ClauseFrom(*query);
  qb.From(static_cast<int>(NumberMember(json, "from")));
  qb.Size(static_cast<int>(NumberMember(json, "size")));
  if (std::string collapse = TextMember(json, "collapse"); !collapse.empty()) qb.Collapse(collapse);
  auto texts = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const lang::Value& v : ListMember(json, key)) {
      if (!v.IsString()) throw BadInput{"\"" + std::string(key) + "\" must be a list of strings"};
      out.push_back(v.AsString());
    }
    return out;
  };
  if (std::vector<std::string> inc = texts("includes"); !inc.empty()) qb.Include(std::move(inc));
  if (std::vector<std::string> exc = texts("excludes"); !exc.empty()) qb.Exclude(std::move(exc));
  std::vector<orm::Sort> sorts;
  for (const lang::Value& s : ListMember(json, "sort")) {
    if (!s.IsMapLike()) throw BadInput{"a sort must be an object"};
    sorts.push_back({TextMember(s, "field"), TextMember(s, "type")});
  }
  if (!sorts.empty()) qb.SortBy(std::move(sorts));
  if (const lang::Value* aggs = Member(json, "aggs")) qb.SetAggregations(AggregationsFrom(*aggs));
  return qb;
}

std::string ReadAll(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

// ---- build-query, dsl, quote, mapping -----------------------------------------------------

int BuildQuery(std::string_view query) {
  ArgsRequest req(query);
  lang::Result<orm::QueryBuilder> qb = orm::NewQueryBuilderFromRequest(req);
  if (!qb) return Failed(qb.error().Error());
  return Guarded([&] {
    qb->Build();
    lang::Map out;
    out["string"] = qb->ToString();
    out["clauses"] = ClauseJSON(qb->Root());
    lang::List sorts;
    for (const orm::Sort& s : qb->Sorts()) sorts.push_back(lang::FromRecord(s));
    out["sort"] = lang::Value(std::move(sorts));
    out["from"] = qb->FromVal();
    out["size"] = qb->SizeVal();
    out["aggregations"] = AggregationsJSON(qb->Aggs);
    return PrintJSON(lang::Value(std::move(out)));
  });
}

// dsl ('ARGS' | --json) [--body FILE]
int DSL(const std::vector<std::string_view>& args) {
  if (args.empty()) return Usage();
  const bool fromJSON = args[0] == "--json";
  std::optional<std::string> bodyFile;
  if (args.size() == 3 && args[1] == "--body") {
    bodyFile = std::string(args[2]);
  } else if (args.size() != 1) {
    return Usage();
  }
  std::optional<std::string> body;
  if (bodyFile) {
    std::ifstream in(*bodyFile, std::ios::binary);
    if (!in) return Failed("open " + *bodyFile + ": no such file or directory");
    body = ReadAll(in);
  }
  std::optional<orm::QueryBuilder> qb;
  if (fromJSON) {
    lang::Result<lang::Value> parsed = lang::json::Parse(ReadAll(std::cin));
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().Error().c_str());
      return kUsage;
    }
    try {
      qb = BuilderFrom(*parsed);
    } catch (const BadInput& bad) {
      std::fprintf(stderr, "%s\n", bad.text.c_str());
      return kUsage;
    }
  } else {
    ArgsRequest req(args[0]);
    lang::Result<orm::QueryBuilder> made = orm::NewQueryBuilderFromRequest(req);
    if (!made) return Failed(made.error().Error());
    qb = std::move(*made);
  }
  return Guarded([&] {
    util::MapStr out = body ? backend::BuildQueryDSLOnTopOfDSL(*qb, *body) : backend::BuildQueryDSL(*qb);
    return PrintJSON(out.ToValue());
  });
}

int Mapping() {
  lang::Result<lang::Value> parsed = lang::json::Parse(ReadAll(std::cin));
  if (!parsed) return Failed(parsed.error().Error());
  std::vector<util::Annotation> annotations;
  std::string text;
  if (lang::error err = lang::json::Write(text, *parsed)) return Failed(err.Error());
  if (lang::error err = lang::json::Decode(text, annotations)) return Failed(err.Error());
  lang::Result<lang::Value> mapping = lang::json::Parse(backend::MappingText(annotations));
  if (!mapping) return Failed(mapping.error().Error());
  return PrintJSON(*mapping);
}

// ---- the backend over an engine ----------------------------------------------------------

struct EngineArgs {
  std::string url;
  std::string prefix = ".ostrel_";
  std::vector<std::string_view> command;
};

std::shared_ptr<backend::ElasticORM> Backend(const EngineArgs& e, lang::error& err) {
  // Templates the program builds are named after it.
  global::RegisterEnv(env::NewEnv("ruvo", "", "", "", "", "", "", ""));
  elastic::ElasticsearchConfig cfg;
  cfg.ID = "orm_probe";
  cfg.Name = "orm_probe";
  cfg.Enabled = true;
  cfg.Endpoint = e.url;
  cfg.Version = "auto";
  auto built = adapter::InitElasticInstanceWithoutMetadata(cfg);
  if (built.err) {
    err = built.err;
    return nullptr;
  }
  backend::ORMConfig config;
  config.Enabled = true;
  config.IndexPrefix = e.prefix;
  auto orm = std::make_shared<backend::ElasticORM>(built.value, config);
  orm::Register("elastic", orm);  // schema registration asks the facade for index names
  return orm;
}

int PrintRecord(const ProbeDoc& doc) { return PrintJSON(lang::FromRecord(doc)); }

int Engine(const EngineArgs& e) {
  const std::vector<std::string_view>& cmd = e.command;
  if (cmd.empty()) return Usage();
  const std::string_view op = cmd[0];
  const size_t n = cmd.size() - 1;
  const bool known = (op == "register" && n == 1) || (op == "put" && n == 2) || (op == "get" && n == 1) ||
                     (op == "delete" && n == 1) || (op == "count" && n == 0) || op == "search";
  if (!known) return Usage();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (op == "search") {
    for (size_t i = 1; i < cmd.size(); ++i) {
      size_t eq = cmd[i].find('=');
      if (eq == std::string_view::npos || eq == 0) return Usage();
      pairs.emplace_back(cmd[i].substr(0, eq), cmd[i].substr(eq + 1));
    }
  }

  lang::error err;
  std::shared_ptr<backend::ElasticORM> orm = Backend(e, err);
  if (!orm) return Failed(err ? err.Error() : "no client");
  return Guarded([&] {
    ProbeDoc doc;
    if (op == "register") {
      if (lang::error err = orm->RegisterSchemaWithName(orm::RecordRef(&doc), cmd[1])) return Failed(err.Error());
      return PrintJSON(lang::Value(lang::Map{{"index", lang::Value(orm->GetIndexName(orm::RecordRef(&doc)))}}));
    }
    if (op == "put") {
      if (lang::error err = lang::json::Decode(cmd[2], doc)) return Failed(err.Error());
      doc.ID = std::string(cmd[1]);
      orm::ContextRef ctx = orm::NewContext();
      ctx->Refresh = std::string(orm::kWaitForRefresh);
      if (lang::error err = orm->Save(ctx, orm::RecordRef(&doc))) return Failed(err.Error());
      return PrintRecord(doc);
    }
    if (op == "get" || op == "delete") {
      doc.ID = std::string(cmd[1]);
      if (op == "delete") {
        if (lang::error err = orm->Delete(orm::NewContext(), orm::RecordRef(&doc))) return Failed(err.Error());
        return PrintJSON(lang::Value(lang::Map{{"id", lang::Value(doc.ID)}}));
      }
      lang::Result<bool> found = orm->Get(orm::NewContext(), orm::RecordRef(&doc));
      if (!found) return Failed(found.error().Error());
      if (!*found) return PrintJSON(lang::Value(lang::Map{{"found", lang::Value(false)}}));
      return PrintRecord(doc);
    }
    if (op == "count") {
      lang::Result<int64_t> count = orm->Count(orm::RecordRef(&doc), std::nullopt);
      if (!count) return Failed(count.error().Error());
      return PrintJSON(lang::Value(*count));
    }
    orm::Query q;
    for (auto& [field, value] : pairs) q.Conds.push_back(orm::Eq(field, lang::Value(value)));
    q.Conds = orm::And(std::move(q.Conds));
    lang::Result<orm::Result> res = orm->Search(orm::RecordRef(&doc), q);
    if (!res) return Failed(res.error().Error());
    lang::List ids;
    for (const lang::Value& hit : res->Result) {
      const lang::Value* id = hit.Find("id");
      ids.push_back(id ? *id : lang::Value());
    }
    return PrintJSON(lang::Value(lang::Map{{"total", lang::Value(res->Total)}, {"ids", lang::Value(std::move(ids))}}));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetLevel(lang::log::Level::Off);  // stdout carries the result only
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string_view cmd = args[0];
  if (cmd == "build-query") return args.size() == 2 ? BuildQuery(args[1]) : Usage();
  if (cmd == "dsl") return DSL({args.begin() + 1, args.end()});
  if (cmd == "quote") {
    if (args.size() != 2) return Usage();
    std::printf("%s\n", backend::quoteJson(args[1]).c_str());
    return 0;
  }
  if (cmd == "mapping") return args.size() == 1 ? Mapping() : Usage();
  if (cmd == "--engine") {
    if (args.size() < 3) return Usage();
    EngineArgs e;
    e.url = std::string(args[1]);
    size_t next = 2;
    if (args[next] == "--prefix") {
      if (args.size() < 5) return Usage();
      e.prefix = std::string(args[3]);
      next = 4;
    }
    e.command.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return Engine(e);
  }
  return Usage();
}
