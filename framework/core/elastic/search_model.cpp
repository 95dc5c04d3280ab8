/*
 * Builds search requests and reads the replies. Setters fill query clauses, ToJSONString gathers
 * them with the paging, sort and source settings into one body, and the reply helpers pick out
 * totals, source fields and values at dotted paths. The DESCRIBE_RECORD tables at the end tie
 * fields to JSON keys for both directions, so renaming a key there changes what is sent or
 * understood. A total that is absent or unreadable is reported as -1 rather than as an error,
 * while path lookups return errors.
 */
#include "framework/core/elastic/search_model.h"

#include <cmath>
#include <utility>

#include "framework/core/lang/json.h"
#include "framework/core/util/numbers.h"

namespace framework::core::elastic {
namespace {

// A number of any kind cut toward zero, or nothing.
std::optional<int64_t> NumberOf(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  if (v.IsUnsignedInt()) return static_cast<int64_t>(v.AsUint());
  if (v.kind() == lang::Kind::Number) {
    // Tried before the float route because a double cannot hold every integer above 2^53:
    // 9007199254740993 stays exact here but would be rounded as a double. A number that does not
    // fit falls through.
    int64_t exact = 0;
    if (v.NumberToInt64(exact)) return exact;
  }
  if (v.IsFloat()) {
    const double f = v.AsFloat();
    // Outside int64 the cut has no value.
    if (!std::isfinite(f) || std::fabs(f) >= 9223372036854775808.0) return std::nullopt;
    // 2.9 becomes 2 and -2.9 becomes -2. The range check above must come first, since converting a
    // double outside int64 is undefined behaviour.
    return static_cast<int64_t>(std::trunc(f));
  }
  return std::nullopt;
}

// An object's "value" as a number, -1 when it has none.
int64_t ObjectTotal(const lang::Value& total) {
  // {"value":2,"relation":"eq"} gives 2. The relation is not looked at, so a lower bound reads the
  // same as an exact count.
  const lang::Value* value = total.Find("value");
  if (value == nullptr) return -1;
  return NumberOf(*value).value_or(-1);
}

// The value at a dotted path of a parsed body; lists are indexed by number.
lang::Result<lang::Value> ValueAtPath(const std::shared_ptr<util::http::Result>& raw, std::string_view path) {
  // Works on the raw body, not on the decoded fields, and parses it anew on each call; a caller
  // reading many paths pays for that each time.
  if (!raw || raw->Body.empty()) return lang::Fail(lang::NewError("nil body"));
  auto doc = lang::json::Parse(raw->Body);
  if (!doc) return lang::Fail(doc.error());
  lang::Value cur = *doc;
  size_t start = 0;
  // Each pass takes the key up to the next dot, so "hits.hits.0._id" is read as hits, hits, 0,
  // _id. Because of <=, an empty path or a trailing dot still yields one empty key to look up
  // instead of being ignored.
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string_view key = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur.IsMapLike()) {
      const lang::Value* next = cur.Find(key);
      if (next == nullptr) return lang::Fail(lang::NewError("Key path not found"));
      cur = *next;
    } else if (cur.IsList()) {
      // The key must be a number from 0 to size - 1; other keys give the same error as a missing
      // one. The sign is tested before the cast, which would turn -1 into a huge index.
      auto index = util::ToInt64(key);
      if (!index || *index < 0 || static_cast<size_t>(*index) >= cur.AsList().size()) {
        return lang::Fail(lang::NewError("Key path not found"));
      }
      cur = cur.AsList()[static_cast<size_t>(*index)];
    } else {
      // The path goes on but the value reached is neither an object nor a list, so there is
      // nothing to step into.
      return lang::Fail(lang::NewError("Key path not found"));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

}  // namespace

// ---- ResponseBase ---------------------------------------------------------------

lang::Result<int64_t> ResponseBase::GetIntByJsonPath(std::string_view path) const {
  auto v = ValueAtPath(RawResult, path);
  if (!v) return lang::Fail(v.error());
  if (v->IsNumeric()) {
    // NumberOf alone would cut 3.5 to 3. A float is accepted here only when it is whole, so 3.0
    // gives 3 and 3.5 ends in the error below.
    if (auto n = NumberOf(*v); n && (!v->IsFloat() || std::trunc(v->AsFloat()) == v->AsFloat())) return *n;
  }
  return lang::Fail(lang::NewError("Value is not a number"));
}

lang::Result<std::string> ResponseBase::GetBytesByJsonPath(std::string_view path) const {
  auto v = ValueAtPath(RawResult, path);
  if (!v) return lang::Fail(v.error());
  // A string comes back as its bare text, without quotes; other values come back as JSON text, so
  // a list or an object can be decoded further by the caller.
  if (v->IsString()) return v->AsString();
  std::string out;
  if (lang::error err = lang::json::Write(out, *v)) return lang::Fail(err);
  return out;
}

lang::Result<std::string> ResponseBase::GetStringByJsonPath(std::string_view path) const {
  auto v = ValueAtPath(RawResult, path);
  if (!v) return lang::Fail(v.error());
  // Nothing is converted: a number at the path is an error, not its digits. GetBytesByJsonPath is
  // the lenient variant.
  if (!v->IsString()) return lang::Fail(lang::NewError("Value is not a string"));
  return v->AsString();
}

lang::Result<bool> ResponseBase::GetBoolByJsonPath(std::string_view path) const {
  auto v = ValueAtPath(RawResult, path);
  if (!v) return lang::Fail(v.error());
  if (!v->IsBool()) return lang::Fail(lang::NewError("Value is not a boolean"));
  return v->AsBool();
}

// ---- query clauses --------------------------------------------------------------

void Query::Must(lang::Value clause) {
  // The bool part is created by the first clause; later calls append, so clauses add up instead of
  // replacing each other.
  if (!BoolQuery) BoolQuery.emplace();
  BoolQuery->Must.push_back(std::move(clause));
}

namespace {
// A clause holds one field with one bound. Range is emptied first, so Gte("rank", 1) followed by
// Lt("rank", 5) leaves only {"rank":{"lt":5}}; a range with two ends takes two clauses, for
// example both passed to Must.
void SetRange(RangeQuery& q, std::string field, const char* bound, lang::Value value) {
  q.Range.clear();
  q.Range[std::move(field)][bound] = std::move(value);
}
}  // namespace

void RangeQuery::Gt(std::string field, lang::Value value) { SetRange(*this, std::move(field), "gt", std::move(value)); }
void RangeQuery::Gte(std::string field, lang::Value value) { SetRange(*this, std::move(field), "gte", std::move(value)); }
void RangeQuery::Lt(std::string field, lang::Value value) { SetRange(*this, std::move(field), "lt", std::move(value)); }
void RangeQuery::Lte(std::string field, lang::Value value) { SetRange(*this, std::move(field), "lte", std::move(value)); }

void TermsQuery::Set(std::string field, std::vector<lang::Value> values) {
  // The clear keeps the clause to a single field. It also matters for the same field set twice,
  // since emplace does not replace an existing key.
  Match.clear();
  Match.emplace(std::move(field), std::move(values));
}

void TermsQuery::SetStringArray(std::string field, const std::vector<std::string>& values) {
  std::vector<lang::Value> kept;
  for (const std::string& v : values) {
    // Empty strings are dropped: {"a","","b"} is sent as a and b. If nothing is left, the field is
    // still set, with an empty list.
    if (!v.empty()) kept.emplace_back(v);
  }
  Set(std::move(field), std::move(kept));
}

void PrefixQuery::Set(std::string field, std::string prefix) {
  Prefix.clear();
  Prefix.emplace(std::move(field), std::move(prefix));
}

QueryStringQuery& QueryStringQuery::QueryString(std::string text) {
  // Each of these setters writes its own key and returns the object, so calls can be chained in
  // any order, and a repeated call overwrites the earlier value.
  Query["query"] = std::move(text);
  return *this;
}

QueryStringQuery& QueryStringQuery::DefaultOperator(std::string op) {
  Query["default_operator"] = std::move(op);
  return *this;
}

QueryStringQuery& QueryStringQuery::Fields(const std::vector<std::string>& fields) {
  lang::List list(fields.begin(), fields.end());
  Query["fields"] = lang::Value::TypedList(std::move(list), lang::Kind::String);
  return *this;
}

QueryStringQuery NewQueryString(std::string query) {
  QueryStringQuery q;
  q.QueryString(std::move(query));
  return q;
}

void MatchQuery::Set(std::string field, lang::Value value) {
  Match.clear();
  Match.emplace(std::move(field), std::move(value));
}

// ---- SearchRequest --------------------------------------------------------------

lang::error SearchRequest::Set(std::string_view key, lang::Value value) {
  // Keys set here share the root with the typed fields, which ToJSONString writes later. After
  // Set("size", 5), a Size of 10 wins and a negative Size leaves the 5 in place.
  if (rootField_.IsNil()) rootField_ = util::MapStr();
  auto put = rootField_.Put(key, std::move(value));
  return put ? nullptr : put.error();
}

void SearchRequest::AddSort(std::string field, std::string order) {
  // Appends one entry such as {"rank":{"order":"desc"}}. The order of calls matters: the first
  // entry is the main sort key and later ones break ties.
  if (!Sort) Sort.emplace();
  lang::Map by_order;
  by_order["order"] = std::move(order);
  lang::Map entry;
  entry[std::move(field)] = lang::Value(std::move(by_order));
  Sort->emplace_back(std::move(entry));
}

// Writes the typed fields into rootField_ itself, not into a copy. Calling it again refreshes the
// fields that are set, but a key written earlier stays when its field has since been unset.
std::string SearchRequest::ToJSONString() {
  if (rootField_.IsNil()) rootField_ = util::MapStr();
  util::MapStr& root = rootField_;
  if (Query) root["query"] = lang::FromRecord(*Query);
  // Negative means not set. Zero is written, since a size of 0 is a valid way to ask for totals or
  // aggregations without hits.
  if (From >= 0) root["from"] = lang::Value::Int64(From);
  if (Size >= 0) root["size"] = lang::Value::Int64(Size);
  if (Collapse) root["collapse"] = lang::FromRecord(*Collapse);
  if (Sort) root["sort"] = lang::Value(*Sort);
  if (!Source.IsNull()) root["_source"] = Source;
  if (AggregationRequest) root["aggs"] = lang::FromRecord(*AggregationRequest);
  std::string out;
  // An encoding error is reported only as an empty string, so callers have to check for that
  // before sending the body.
  if (lang::error err = lang::json::Write(out, root.ToValue())) return "";
  return out;
}

// ---- replies ----------------------------------------------------------------------

std::string IndexDocument::GetStringFieldFromSource(std::string_view key, std::string_view def) const {
  auto it = Source.find(key);
  // The default stands in for a missing key or a value that is not a string. An empty string in
  // the source counts as found and is returned.
  if (it != Source.end() && it->second.IsString()) return it->second.AsString();
  return std::string(def);
}

std::string IndexDocument::TryGetStringFieldFromSource(const std::vector<std::string>& keys,
                                                       std::string_view def) const {
  // The first key that holds a string wins. With keys title and name, a source of
  // {"title":5,"name":"x"} gives "x", because the number is passed over.
  for (const std::string& key : keys) {
    auto it = Source.find(key);
    if (it != Source.end() && it->second.IsString()) return it->second.AsString();
  }
  return std::string(def);
}

// Accepts both shapes a total can take: a plain 7 and {"value":7} each give 7.
int64_t SearchResponse::GetTotal() const {
  const lang::Value& total = Hits.Total;
  if (total.IsNull()) return -1;
  if (total.IsMapLike()) return ObjectTotal(total);
  return NumberOf(total).value_or(-1);
}

namespace internal {
// Differs from GetTotal in that it also reads a total given as text: "12" gives 12, and text that
// is not a number gives -1.
int64_t TypedTotal(const lang::Value& total) {
  if (total.IsNull()) return -1;
  if (total.IsString()) {
    auto n = util::ToInt64(total.AsString());
    return n ? *n : -1;
  }
  if (total.IsMapLike()) return ObjectTotal(total);
  return NumberOf(total).value_or(-1);
}
}  // namespace internal

util::MapStr NewGeneralTotal(int64_t count) {
  // Same shape as ObjectTotal reads; "eq" marks the count as exact.
  return util::MapStr{{"value", lang::Value::Int64(count)}, {"relation", "eq"}};
}

std::string RemoveDotFromIndexName(std::string_view name, std::string_view replacement) {
  std::string out(name);
  // Only a dot at either end is replaced: ".a.b." with "_" becomes "_a.b_".
  if (!out.empty() && out.front() == '.') out = std::string(replacement) + out.substr(1);
  // Emptiness is tested again because an empty replacement turns "." into an empty string, on
  // which back() would be undefined.
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
    out += replacement;
  }
  return out;
}

DESCRIBE_RECORD(RootCause, NO_BASES,
  (Type,   R"(json:"type,omitempty")"),
  (Reason, R"(json:"reason,omitempty")"));

DESCRIBE_RECORD(ErrorDetail, NO_BASES,
  (RootCause, R"(json:"root_cause,omitempty")"),
  (Type,      R"(json:"type,omitempty")"),
  (Reason,    R"(json:"reason,omitempty")"));

DESCRIBE_RECORD(InternalError, NO_BASES,
  (Error,  R"(json:"error,omitempty")"),
  (Status, R"(json:"status,omitempty")"));

// Adds no key of its own. RawResult is not described, so it is neither encoded nor filled by
// decoding; "error" and "status" come from InternalError.
DESCRIBE_RECORD(ResponseBase, BASES(InternalError));

DESCRIBE_RECORD(BoolQuery, NO_BASES,
  (Must,    R"(json:"must,omitempty")"),
  (MustNot, R"(json:"must_not,omitempty")"),
  (Should,  R"(json:"should,omitempty")"),
  (Filter,  R"(json:"filter,omitempty")"));

// Without omitempty the "bool" key is written even while no clause has been added.
DESCRIBE_RECORD(Query, NO_BASES, (BoolQuery, R"(json:"bool")"));

DESCRIBE_RECORD(RangeQuery, NO_BASES, (Range, R"(json:"range,omitempty")"));

// The member is called Match but goes out as "terms"; in MatchQuery the same name goes out as
// "match".
DESCRIBE_RECORD(TermsQuery, NO_BASES, (Match, R"(json:"terms,omitempty")"));

DESCRIBE_RECORD(PrefixQuery, NO_BASES, (Prefix, R"(json:"prefix,omitempty")"));

DESCRIBE_RECORD(QueryStringQuery, NO_BASES, (Query, R"(json:"query_string,omitempty")"));

DESCRIBE_RECORD(MatchQuery, NO_BASES, (Match, R"(json:"match,omitempty")"));

DESCRIBE_RECORD(Collapse, NO_BASES, (Field, R"(json:"field,omitempty")"));

DESCRIBE_RECORD(Aggregation, NO_BASES);

DESCRIBE_RECORD(AggregationRequest, NO_BASES, (Aggregations, R"(json:"aggregations,omitempty")"));

// ToJSONString does not use this table: it writes the keys itself and leaves out a negative from
// or size, which this table would write. A new field needs an entry here and a line there.
DESCRIBE_RECORD(SearchRequest, NO_BASES,
  (Query,              R"(json:"query,omitempty")"),
  (From,               R"(json:"from")"),
  (Size,               R"(json:"size")"),
  (Collapse,           R"(json:"collapse,omitempty")"),
  (Sort,               R"(json:"sort,omitempty")"),
  (Source,             R"(json:"_source,omitempty")"),
  (AggregationRequest, R"(json:"aggs,omitempty")"));

DESCRIBE_RECORD(AggregationResponse, NO_BASES,
  (Buckets, R"(json:"buckets,omitempty")"),
  (Value,   R"(json:"value,omitempty")"));

// omitempty keeps fields the reply did not send out of a Raw encoded again, so a bare hit becomes
// just {"_id":"b","_source":{"id":"b"}}.
DESCRIBE_RECORD(IndexDocument, NO_BASES,
  (Index,     R"(json:"_index,omitempty")"),
  (Type,      R"(json:"_type,omitempty")"),
  (ID,        R"(json:"_id,omitempty")"),
  (Routing,   R"(json:"_routing,omitempty")"),
  (Score,     R"(json:"_score,omitempty")"),
  (Source,    R"(json:"_source,omitempty")"),
  (Highlight, R"(json:"highlight,omitempty")"));

DESCRIBE_RECORD(Hits, NO_BASES,
  (Total,    R"(json:"total,omitempty")"),
  (MaxScore, R"(json:"max_score,omitempty")"),
  (Hits,     R"(json:"hits,omitempty")"));

DESCRIBE_RECORD(TotalHits, NO_BASES, (Value, R"(json:"value")"), (Relation, R"(json:"relation")"));

// The base's keys sit at the same level as "took". "hits" has no omitempty, so it is written even
// when the reply had no hits.
DESCRIBE_RECORD(SearchResponse, BASES(ResponseBase),
  (Took,         R"(json:"took,omitempty")"),
  (TimedOut,     R"(json:"timed_out,omitempty")"),
  (Hits,         R"(json:"hits")"),
  (Aggregations, R"(json:"aggregations,omitempty")"));

DESCRIBE_RECORD(ShardsInfo, NO_BASES,
  (Total,      R"(json:"total")"),
  (Failed,     R"(json:"failed")"),
  (Successful, R"(json:"successful")"));

DESCRIBE_RECORD(InsertResponse, BASES(ResponseBase),
  (OK,      R"(json:"ok,omitempty")"),
  (Result,  R"(json:"result")"),
  (Index,   R"(json:"_index")"),
  (Type,    R"(json:"_type")"),
  (ID,      R"(json:"_id")"),
  (Version, R"(json:"_version")"),
  (Shards,  R"(json:"_shards")"));

// "found" has no omitempty, so false is written out and a missing document stays distinguishable
// from an absent key.
DESCRIBE_RECORD(GetResponse, BASES(ResponseBase),
  (Found,   R"(json:"found")"),
  (Index,   R"(json:"_index,omitempty")"),
  (Type,    R"(json:"_type,omitempty")"),
  (ID,      R"(json:"_id,omitempty")"),
  (Version, R"(json:"_version,omitempty")"),
  (Source,  R"(json:"_source,omitempty")"));

DESCRIBE_RECORD(DeleteResponse, BASES(ResponseBase),
  (Result,  R"(json:"result")"),
  (Index,   R"(json:"_index")"),
  (Type,    R"(json:"_type")"),
  (ID,      R"(json:"_id")"),
  (Version, R"(json:"_version")"),
  (Shards,  R"(json:"_shards")"));

DESCRIBE_RECORD(CountResponse, BASES(ResponseBase), (Count, R"(json:"count")"));

// Described without ResponseBase, like the two tables below, so "error" and "status" keys in such
// a reply are not read into it.
DESCRIBE_RECORD(DeleteByQueryResponse, NO_BASES, (Deleted, R"(json:"deleted")"), (Total, R"(json:"total")"));

DESCRIBE_RECORD(UpdateByQueryResponse, NO_BASES,
  (Updated,  R"(json:"updated")"),
  (Total,    R"(json:"total")"),
  (Failures, R"(json:"failures")"));

DESCRIBE_RECORD(ReindexResponse, NO_BASES, (Task, R"(json:"task")"));

}  // namespace framework::core::elastic
