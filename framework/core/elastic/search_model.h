// File: search_model.h
// The records in which documents and searches travel between the system and
// the search engine: the common reply part ResponseBase with the engine's
// error object, the search request with its query clauses, the search reply,
// the replies of the document operations, and the typed search reply whose
// hits carry the system's own records.
//
//   elastic::SearchRequest req;
//   req.Size = 10;
//   elastic::RangeQuery r;
//   r.Gte("created", "now-1d");
//   req.Query.emplace().Must(lang::FromRecord(r));
//   req.AddSort("created", "desc");
//   std::string body = req.ToJSONString();
//
//   elastic::SearchResponse resp;
//   if (lang::error err = lang::json::Decode(reply, resp)) ...
//   int64_t total = resp.GetTotal();
//
// An engine error reply such as {"error":{...},"status":404} decodes into any
// record that embeds ResponseBase (its InternalError keys sit at the top
// level). All records are plain values owned by their caller; nothing here
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/mapstr.h"

namespace framework::lib::briskhttp {
class Client;
class Request;
class Response;
}  // namespace framework::lib::briskhttp

namespace framework::core::elastic {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

// ---- the engine's error object ---------------------------------------------

struct RootCause {
  std::string Type;
  std::string Reason;
};
DECLARE_RECORD(RootCause);

struct ErrorDetail {
  std::vector<elastic::RootCause> RootCause;
  std::string Type;
  std::string Reason;
};
DECLARE_RECORD(ErrorDetail);

struct InternalError {
  std::optional<ErrorDetail> Error;  // absent: the reply carried no error object
  int64_t Status = 0;
};
DECLARE_RECORD(InternalError);

// The common part of the engine's reply records. RawResult, StatusCode and
// ErrorObject are never serialised; the operations that record them say so.
struct ResponseBase : InternalError {
  std::shared_ptr<util::http::Result> RawResult;  // the reply as received, absent when none
  int64_t StatusCode = 0;
  lang::error ErrorObject;  // the transport error

  // One value of the raw reply body by a dotted path of keys (a key that is
  // a decimal number also indexes a list). Errors: "nil body" without a raw
  // reply or body, "Key path not found", "Value is not a number", "Value is
  // not a string", "Value is not a boolean", or the JSON decoder's error.
  lang::Result<int64_t> GetIntByJsonPath(std::string_view path) const;
  // The value's JSON text; a string's text without its quotes and escapes.
  lang::Result<std::string> GetBytesByJsonPath(std::string_view path) const;
  lang::Result<std::string> GetStringByJsonPath(std::string_view path) const;
  lang::Result<bool> GetBoolByJsonPath(std::string_view path) const;
};
DECLARE_RECORD(ResponseBase);

// ---- the search request -----------------------------------------------------

struct BoolQuery {
  std::vector<lang::Value> Must;
  std::vector<lang::Value> MustNot;
  std::vector<lang::Value> Should;
  std::vector<lang::Value> Filter;
};
DECLARE_RECORD(BoolQuery);

struct Query {
  std::optional<elastic::BoolQuery> BoolQuery;

  // Appends the clause to the bool query's must list, creating the bool query.
  void Must(lang::Value clause);
};
DECLARE_RECORD(Query);

// One bound of one field: each call replaces the whole range.
struct RangeQuery {
  std::map<std::string, std::map<std::string, lang::Value>> Range;

  void Gt(std::string field, lang::Value value);
  void Gte(std::string field, lang::Value value);
  void Lt(std::string field, lang::Value value);
  void Lte(std::string field, lang::Value value);
};
DECLARE_RECORD(RangeQuery);

struct TermsQuery {
  std::map<std::string, std::vector<lang::Value>> Match;

  // Replaces the map with {field: values}.
  void Set(std::string field, std::vector<lang::Value> values);
  // Replaces the map with {field: the non-empty texts of values, in order}.
  void SetStringArray(std::string field, const std::vector<std::string>& values);
};
DECLARE_RECORD(TermsQuery);

struct PrefixQuery {
  std::map<std::string, std::string> Prefix;

  void Set(std::string field, std::string prefix);
};
DECLARE_RECORD(PrefixQuery);

struct QueryStringQuery {
  lang::Map Query;

  QueryStringQuery& QueryString(std::string text);
  QueryStringQuery& DefaultOperator(std::string op);
  QueryStringQuery& Fields(const std::vector<std::string>& fields);
};
DECLARE_RECORD(QueryStringQuery);

// A query-string query of {"query": query}.
QueryStringQuery NewQueryString(std::string query);

struct MatchQuery {
  lang::Map Match;

  void Set(std::string field, lang::Value value);
};
DECLARE_RECORD(MatchQuery);

struct Collapse {
  std::string Field;
};
DECLARE_RECORD(Collapse);

// Written as an empty object.
struct Aggregation {};
DECLARE_RECORD(Aggregation);

struct AggregationRequest {
  std::map<std::string, Aggregation> Aggregations;
};
DECLARE_RECORD(AggregationRequest);

// The typed search body. The body actually sent is a map kept inside the
// request: Set puts keys without a field there ("slice"), and ToJSONString
// puts the typed fields beside them.
struct SearchRequest {
  std::optional<elastic::Query> Query;
  int64_t From = 0;  // negative: not written
  int64_t Size = 0;  // negative: not written
  std::optional<elastic::Collapse> Collapse;
  std::optional<lang::List> Sort;
  lang::Value Source;
  std::optional<elastic::AggregationRequest> AggregationRequest;

  // Puts the value at the dotted key of the body ("key=a: expected map but
  // type is string" when a level on the way is no map).
  lang::error Set(std::string_view key, lang::Value value);
  // Appends {field: {"order": order}} to the sort list, creating it.
  void AddSort(std::string field, std::string order);
  // The body as compact JSON; calling it again gives the same text.
  std::string ToJSONString();

 private:
  util::MapStr rootField_ = nullptr;
};
DECLARE_RECORD(SearchRequest);

// ---- the search reply --------------------------------------------------------

using BucketBase = lang::Map;

struct AggregationResponse {
  std::vector<BucketBase> Buckets;
  lang::Value Value;
};
DECLARE_RECORD(AggregationResponse);

// One hit or one stored document.
struct IndexDocument {
  std::string Index;
  std::string Type;
  std::string ID;
  std::string Routing;
  float Score = 0;
  lang::Map Source;
  std::map<std::string, std::vector<lang::Value>> Highlight;

  // The source text under the key, else the default.
  std::string GetStringFieldFromSource(std::string_view key, std::string_view def) const;
  // The first of the keys whose source value is text, else the default.
  std::string TryGetStringFieldFromSource(const std::vector<std::string>& keys, std::string_view def) const;
};
DECLARE_RECORD(IndexDocument);

struct Hits {
  lang::Value Total;  // a number before engine 7, {"value","relation"} from 7 on
  float MaxScore = 0;
  std::vector<IndexDocument> Hits;
};
DECLARE_RECORD(Hits);

// The typed form of the newer total.
struct TotalHits {
  int64_t Value = 0;
  std::string Relation;
};
DECLARE_RECORD(TotalHits);

struct SearchResponse : ResponseBase {
  int64_t Took = 0;
  bool TimedOut = false;
  elastic::Hits Hits;
  std::map<std::string, AggregationResponse> Aggregations;

  // The number of hits: -1 without a total; an object's "value" (-1 when it
  // has none); otherwise the total as a number cut toward zero (-1 when it
  // is no number).
  int64_t GetTotal() const;
};
DECLARE_RECORD(SearchResponse);

// {"value": count, "relation": "eq"}: the total of a reply the system makes itself.
util::MapStr NewGeneralTotal(int64_t count);

// ---- document operation replies --------------------------------------------

struct ShardsInfo {
  int64_t Total = 0;
  int64_t Failed = 0;
  int64_t Successful = 0;
};
DECLARE_RECORD(ShardsInfo);

struct InsertResponse : ResponseBase {
  bool OK = false;
  std::string Result;
  std::string Index;
  std::string Type;
  std::string ID;
  int64_t Version = 0;
  ShardsInfo Shards;
};
DECLARE_RECORD(InsertResponse);

struct GetResponse : ResponseBase {
  bool Found = false;
  std::string Index;
  std::string Type;
  std::string ID;
  int64_t Version = 0;
  lang::Map Source;
};
DECLARE_RECORD(GetResponse);

struct DeleteResponse : ResponseBase {
  std::string Result;
  std::string Index;
  std::string Type;
  std::string ID;
  int64_t Version = 0;
  ShardsInfo Shards;
};
DECLARE_RECORD(DeleteResponse);

struct CountResponse : ResponseBase {
  int64_t Count = 0;
};
DECLARE_RECORD(CountResponse);

struct DeleteByQueryResponse {
  int64_t Deleted = 0;
  int64_t Total = 0;
};
DECLARE_RECORD(DeleteByQueryResponse);

struct UpdateByQueryResponse {
  int64_t Updated = 0;
  int64_t Total = 0;
  std::vector<lang::Value> Failures;
};
DECLARE_RECORD(UpdateByQueryResponse);

struct ReindexResponse {
  std::string Task;  // the identifier of the background task
};
DECLARE_RECORD(ReindexResponse);

// The caller's context of the timed request on the fast HTTP client: the
// client, request and response objects belong to the caller, which must keep
// them alive for the call. Used by one thread at a time.
struct APIContext {
  lang::Context Context;
  framework::lib::briskhttp::Client* Client = nullptr;
  framework::lib::briskhttp::Request* Request = nullptr;
  framework::lib::briskhttp::Response* Response = nullptr;
};

// ---- typed search replies -----------------------------------------------------

template <class T>
struct DocumentWithMeta {
  std::string Index;
  std::string Type;
  std::string ID;
  std::string Routing;
  float Score = 0;
  T Source{};
  std::map<std::string, std::vector<lang::Value>> Highlight;
};
template <class T>
DESCRIBE_TEMPLATE_RECORD(DocumentWithMeta<T>, NO_BASES,
  (Index,     R"(json:"_index,omitempty")"),
  (Type,      R"(json:"_type,omitempty")"),
  (ID,        R"(json:"_id,omitempty")"),
  (Routing,   R"(json:"_routing,omitempty")"),
  (Score,     R"(json:"_score,omitempty")"),
  (Source,    R"(json:"_source,omitempty")"),
  (Highlight, R"(json:"highlight,omitempty")"));

template <class T>
struct SearchHits {
  lang::Value Total;
  float MaxScore = 0;
  std::vector<DocumentWithMeta<T>> Hits;
};
template <class T>
DESCRIBE_TEMPLATE_RECORD(SearchHits<T>, NO_BASES,
  (Total,    R"(json:"total,omitempty")"),
  (MaxScore, R"(json:"max_score,omitempty")"),
  (Hits,     R"(json:"hits,omitempty")"));

namespace internal {
// GetTotal of a typed reply's total: by its kind (integers, floats cut
// toward zero, decimal text, an object's "value"), -1 when absent or unreadable.
int64_t TypedTotal(const lang::Value& total);
}  // namespace internal

template <class T>
struct SearchResponseWithMeta : ResponseBase {
  int64_t Took = 0;
  bool TimedOut = false;
  SearchHits<T> Hits;
  std::map<std::string, AggregationResponse> Aggregations;

  int64_t GetTotal() const { return internal::TypedTotal(Hits.Total); }
};
template <class T>
DESCRIBE_TEMPLATE_RECORD(SearchResponseWithMeta<T>, BASES(ResponseBase),
  (Took,         R"(json:"took,omitempty")"),
  (TimedOut,     R"(json:"timed_out,omitempty")"),
  (Hits,         R"(json:"hits")"),
  (Aggregations, R"(json:"aggregations,omitempty")"));

// ---- index names ----------------------------------------------------------------

// A leading dot and then a trailing dot of the name are each replaced by
// `replacement`; dots inside stay.
std::string RemoveDotFromIndexName(std::string_view name, std::string_view replacement);

}  // namespace framework::core::elastic
