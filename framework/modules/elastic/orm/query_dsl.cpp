#include "framework/modules/elastic/orm/query_dsl.h"

#include <array>
#include <string>
#include <utility>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/orm/aggregation_builder.h"

namespace framework::modules::elastic::orm {

namespace {

namespace errors = ::framework::core::errors;

constexpr std::array<std::string_view, 4> kBoolKinds = {orm::kFilterBool, orm::kMustBool, orm::kShouldBool,
                                                        orm::kMustNotBool};

// Members of a caller's body that select documents or terms beside "query"
// (so around the ownership and tenant filters) or run the caller's scripts.
constexpr std::array<std::string_view, 7> kRefusedBodyMembers = {
    "knn", "suggest", "retriever", "rank", "sub_searches", "script_fields", "runtime_mappings"};

using internal::Obj;

const util::MapStr& ParameterData(const orm::Clause& c) {
  static const util::MapStr* none = new util::MapStr(nullptr);
  return c.Parameters ? c.Parameters->Data : *none;
}

void CopyParameters(util::MapStr& into, const orm::Clause& c) {
  for (const auto& [key, value] : ParameterData(c)) into[key] = value;
}

void SetBoost(util::MapStr& into, const orm::Clause& c) {
  if (c.Boost > 0) into["boost"] = lang::Value(c.Boost);
}

// Boost first, then the parameters: a parameter named "boost" wins.
void Decorate(util::MapStr& into, const orm::Clause& c) {
  SetBoost(into, c);
  CopyParameters(into, c);
}

// {op: {field: {inner_key: value, ...decorated}}}
util::MapStr FieldObject(std::string_view op, const orm::Clause& c, std::string_view inner_key) {
  util::MapStr inner = Obj(inner_key, c.Value);
  Decorate(inner, c);
  return Obj(op, Obj(c.Field, inner));
}

lang::Value FieldList(const std::string& fields) {
  lang::List out;
  for (std::string& f : util::Split(fields, ',')) out.emplace_back(std::move(f));
  return lang::Value::TypedList(std::move(out), lang::Kind::String);
}

bool IsClauseList(const lang::Value& v) {
  return v.IsNative() && v.native_type()->go_type == "[]*orm.Clause";
}

// The list a translated child holds when it is {"bool":{kind:[...]}} and nothing else.
const lang::Value* SoleList(const lang::Value& translated, std::string_view kind) {
  if (!translated.IsMapLike() || translated.Size() != 1) return nullptr;
  const lang::Value* body = translated.Find("bool");
  if (body == nullptr || !body->IsMapLike() || body->Size() != 1) return nullptr;
  const lang::Value* list = body->Find(kind);
  return list != nullptr && list->IsList() ? list : nullptr;
}

bool IsBoolKind(std::string_view key) {
  for (std::string_view kind : kBoolKinds) {
    if (key == kind) return true;
  }
  return false;
}

[[noreturn]] void Refuse(const std::string& member) {
  throw lang::Panic(errors::ErrorWithHTTPCode(errors::New(member), 400, "not allowed in a request body"));
}

// Any "global" aggregation among the named aggregations, at any depth.
void RefuseGlobalAggregations(const lang::Value& aggs, const std::string& path) {
  if (!aggs.IsMapLike()) return;
  for (const auto& [name, agg] : aggs.AsMap()) {
    if (!agg.IsMapLike()) continue;
    const std::string at = path + "." + name;
    if (agg.Find("global") != nullptr) Refuse(at + ".global");
    for (std::string_view sub : {"aggs", "aggregations"}) {
      if (const lang::Value* nested = agg.Find(sub)) RefuseGlobalAggregations(*nested, at + "." + std::string(sub));
    }
  }
}

void RefuseUnsafeMembers(const util::MapStr& body) {
  for (const auto& [key, value] : body) {
    for (std::string_view refused : kRefusedBodyMembers) {
      if (key == refused) Refuse(key);
    }
    if (key == "aggs" || key == "aggregations") RefuseGlobalAggregations(value, key);
  }
}

}  // namespace

util::MapStr buildLeafQuery(const orm::Clause& c) {
  const std::string& op = c.Operator;
  if (op == orm::kTerm) return FieldObject("term", c, "value");
  if (op == orm::kTerms || op == orm::kIn) return Obj("terms", Obj(c.Field, c.Value));
  if (op == orm::kNotIn) {
    lang::List negated{lang::Value(Obj("terms", Obj(c.Field, c.Value)))};
    return Obj("bool", Obj("must_not", lang::Value(std::move(negated))));
  }
  if (op == orm::kMatch) return FieldObject("match", c, "query");
  if (op == orm::kMatchPhrase) return FieldObject("match_phrase", c, "query");
  if (op == orm::kPrefix) return FieldObject("prefix", c, "value");
  if (op == orm::kRangeGt) return FieldObject("range", c, "gt");
  if (op == orm::kRangeGte) return FieldObject("range", c, "gte");
  if (op == orm::kRangeLt) return FieldObject("range", c, "lt");
  if (op == orm::kRangeLte) return FieldObject("range", c, "lte");
  if (op == orm::kFuzzy) {
    // Parameters first, then the boost: the clause's boost wins here.
    util::MapStr inner = Obj("value", c.Value);
    CopyParameters(inner, c);
    SetBoost(inner, c);
    return Obj("fuzzy", Obj(c.Field, inner));
  }
  if (op == orm::kMultiMatch) {
    util::MapStr body{{"query", c.Value}, {"fields", FieldList(c.Field)}};
    Decorate(body, c);
    return Obj("multi_match", body);
  }
  if (op == orm::kQueryString) {
    util::MapStr body{{"query", c.Value}, {"fields", FieldList(c.Field)}};
    CopyParameters(body, c);
    return Obj("query_string", body);
  }
  if (op == orm::kWildcard) return Obj("wildcard", Obj(c.Field, c.Value));
  if (op == orm::kRegexp) return Obj("regexp", Obj(c.Field, c.Value));
  if (op == orm::kExists) return Obj("exists", Obj("field", lang::Value(c.Field)));
  if (op == orm::kNested) {
    orm::ClauseRef inner = orm::NestedClause(c.Value);
    if (!inner) throw lang::Panic(lang::NewError("nested query value must be *orm.Clause"));
    const lang::Value* path = ParameterData(c).Find("path");
    // Without a path the engine cannot place the query; refuse it here.
    if (path == nullptr || path->IsNull()) throw lang::Panic(lang::NewError("nested query requires the parameter path"));
    return Obj("nested", util::MapStr{{"path", *path}, {"query", clauseToDSL(inner.get())}});
  }
  if (op == orm::kHybrid) {
    if (!IsClauseList(c.Value)) throw lang::Panic(lang::NewError("hybrid query value must be []*orm.Clause"));
    lang::List queries;
    for (const orm::ClauseRef& q : orm::HybridClauses(c.Value)) queries.push_back(clauseToDSL(q.get()));
    return Obj("hybrid", Obj("queries", lang::Value(std::move(queries))));
  }
  if (op == orm::kSemantic) {
    util::MapStr settings;
    CopyParameters(settings, c);
    return Obj("semantic", Obj(c.Field, settings));
  }
  throw lang::Panic(lang::NewError("unsupported operator: " + op));
}

lang::Value clauseToDSL(const orm::Clause* clause) {
  if (clause == nullptr) return {};
  if (clause->IsLeaf()) return buildLeafQuery(*clause);
  util::MapStr body;
  for (std::string_view kind : kBoolKinds) {
    lang::List list;
    for (const orm::ClauseRef& child : orm::getClausesByType(clause, kind)) {
      lang::Value translated = clauseToDSL(child.get());
      if (translated.IsNull()) continue;
      // A negated list inside a negation is the same negation.
      if (kind == orm::kMustNotBool) {
        if (const lang::Value* items = SoleList(translated, orm::kMustNotBool)) {
          for (const lang::Value& item : items->AsList()) list.push_back(item);
          continue;
        }
      }
      list.push_back(std::move(translated));
    }
    if (!list.empty()) body[kind] = lang::Value(std::move(list));
  }
  SetBoost(body, *clause);
  CopyParameters(body, *clause);
  return Obj("bool", body);
}

lang::Value flattenBoolClauses(const lang::Value& object) {
  const lang::Value* old = object.IsMapLike() ? object.Find("bool") : nullptr;
  if (old == nullptr || !old->IsMapLike()) return object;
  util::MapStr body;
  for (std::string_view kind : kBoolKinds) {
    const lang::Value* items = old->Find(kind);
    if (items == nullptr || !items->IsList()) continue;
    lang::List list;
    for (const lang::Value& item : items->AsList()) {
      if (!item.IsMapLike()) {
        list.push_back(item);
        continue;
      }
      lang::Value flat = flattenBoolClauses(item);
      if (kind != orm::kMustNotBool) {
        if (const lang::Value* inner = SoleList(flat, kind)) {
          for (const lang::Value& x : inner->AsList()) list.push_back(x);
          continue;
        }
      }
      list.push_back(std::move(flat));
    }
    if (!list.empty()) body[kind] = lang::Value(std::move(list));
  }
  for (const auto& [key, value] : old->AsMap()) {
    if (IsBoolKind(key) && value.IsList()) continue;
    body[key] = value;
  }
  return Obj("bool", body);
}

lang::Value mergeQueries(const lang::Value& a, const lang::Value& b) {
  if (a.IsNull()) return b;
  if (b.IsNull()) return a;
  return Obj("bool", Obj("must", lang::Value(lang::List{a, b})));
}

util::MapStr BuildQueryDSL(orm::QueryBuilder& builder) {
  builder.Build();
  util::MapStr out;
  lang::Value query = clauseToDSL(builder.Root().get());
  if (query.IsMapLike()) out["query"] = flattenBoolClauses(query);
  if (builder.FromVal() > 0) out["from"] = builder.FromVal();
  if (builder.SizeVal() > 0) out["size"] = builder.SizeVal();
  if (!builder.CollapseVal().empty()) out["collapse"] = Obj("field", lang::Value(builder.CollapseVal()));
  if (!builder.IncludesVal().empty() || !builder.ExcludesVal().empty()) {
    util::MapStr source;
    if (!builder.IncludesVal().empty()) {
      source["includes"] = lang::TypeOf<std::vector<std::string>>().to_value(&builder.IncludesVal());
    }
    if (!builder.ExcludesVal().empty()) {
      source["excludes"] = lang::TypeOf<std::vector<std::string>>().to_value(&builder.ExcludesVal());
    }
    out["_source"] = source;
  }
  if (!builder.Sorts().empty()) {
    lang::List sorts;
    for (const orm::Sort& s : builder.Sorts()) {
      sorts.push_back(Obj(s.Field, Obj("order", lang::Value(s.SortType))));
    }
    out["sort"] = lang::Value(std::move(sorts));
  }
  if (!builder.Aggs.empty()) {
    lang::Result<ESAggregations> aggs = NewAggreationBuilder().Build(builder.Aggs);
    if (!aggs) throw lang::Panic(lang::NewError("failed to build aggregations: " + aggs.error().Error()));
    out["aggs"] = ESAggregationsValue(*aggs);
  }
  return out;
}

util::MapStr BuildQueryDSLOnTopOfDSL(orm::QueryBuilder& builder, std::string_view body) {
  util::MapStr caller;
  if (lang::Result<lang::Value> parsed = lang::json::Parse(body); parsed && parsed->IsMapLike()) {
    caller = *util::ToMapStr(*parsed);
  }
  RefuseUnsafeMembers(caller);
  lang::Value callerQuery;
  if (const lang::Value* q = caller.Find("query"); q != nullptr && q->IsMapLike()) callerQuery = *q;
  util::MapStr built = BuildQueryDSL(builder);
  lang::Value builderQuery;
  if (const lang::Value* q = built.Find("query"); q != nullptr && q->IsMapLike()) builderQuery = *q;

  util::MapStr out;
  for (const auto& [key, value] : caller) {
    if (key != "query") out[key] = value;
  }
  for (const auto& [key, value] : built) {
    if (key != "query") out[key] = value;
  }
  lang::Value merged = mergeQueries(callerQuery, builderQuery);
  if (!merged.IsNull()) out["query"] = std::move(merged);
  return out;
}

}  // namespace framework::modules::elastic::orm
