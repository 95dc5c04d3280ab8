// ElasticORM: the record operations, each one client call on the record's
// index or on the index expression of the context.
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/map_to_struct.h"
#include "framework/core/util/json.h"
#include "framework/modules/elastic/orm/conditions.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/query_dsl.h"

namespace framework::modules::elastic::orm {

namespace {

namespace errors = ::framework::core::errors;

// A 404 alone is not enough, since other missing things answer with it too. The quotes belong to
// the searched text, so a longer name that merely contains this one does not match.
bool IsIndexNotFound(int status, std::string_view body) {
  return status == 404 && body.find("\"index_not_found_exception\"") != std::string_view::npos;
}

// A search answer without hits, its total in the form the cluster's
// generation writes (a plain number before Elasticsearch 7).
std::string EmptySearchAnswer(const ::framework::core::elastic::Version& v) {
  // An empty distribution counts as Elasticsearch. Major 6 gives "total":0, while major 7, a major
  // of 0 or another distribution at major 2 gives the object form with "value" and "relation".
  const bool plainTotal = (v.Distribution.empty() || v.Distribution == "elasticsearch") && v.Major >= 1 && v.Major < 7;
  return std::string(R"({"took":0,"timed_out":false,"_shards":{"total":0,"successful":0,"skipped":0,"failed":0},)") +
         (plainTotal ? R"("hits":{"total":0,"max_score":null,"hits":[]}})"
                     : R"("hits":{"total":{"value":0,"relation":"eq"},"max_score":null,"hits":[]}})");
}

using SearchAnswer = elastic::Answer<std::shared_ptr<elastic::SearchResponse>>;

std::string RefreshOf(const orm::ContextRef& ctx) { return ctx ? ctx->Refresh : std::string(); }

// Built on first use and never destroyed, so the reference stays valid even while the process
// shuts down.
const std::vector<util::KV>& NoArgs() {
  static const std::vector<util::KV>* none = new std::vector<util::KV>;
  return *none;
}

// The request body of a builder: over the caller's own body when it brought one.
std::string BodyOf(orm::QueryBuilder& qb) {
  // An empty view means the caller brought no body. The view does not own its bytes, so they must
  // stay in place until the body has been built over them.
  std::string_view own = qb.RequestBodyBytesVal();
  util::MapStr body = own.empty() ? BuildQueryDSL(qb) : BuildQueryDSLOnTopOfDSL(qb, own);
  return util::MustToJSONBytes(body);
}

// The search request of a legacy query: paging, collapsing, one bool query
// of the conditions (always present when `alwaysQuery`), and the sort.
elastic::SearchRequest LegacyRequest(const orm::Query& q, bool alwaysQuery) {
  elastic::SearchRequest req;
  req.From = q.From;
  req.Size = q.Size;
  if (!q.CollapseField.empty()) req.Collapse = elastic::Collapse{q.CollapseField};
  // Without conditions or a filter the request carries no query at all, unless alwaysQuery asks
  // for an empty bool query.
  if (alwaysQuery || q.Filter || !q.Conds.empty()) {
    elastic::BoolQuery b;
    for (const orm::CondRef& cond : q.Conds) {
      if (!cond) continue;
      // getQuery throws on an unknown type or a value of the wrong kind, so one bad condition
      // stops the whole search before anything is sent.
      lang::Value query = getQuery(*cond);
      if (cond->BoolType == orm::kMustBool) {
        b.Must.push_back(std::move(query));
      } else if (cond->BoolType == orm::kMustNotBool) {
        b.MustNot.push_back(std::move(query));
      } else if (cond->BoolType == orm::kShouldBool) {
        b.Should.push_back(std::move(query));
      } else if (cond->BoolType == orm::kFilterBool) {
        b.Filter.push_back(std::move(query));
      }
    }
    // The separate filter ends up in one of two clauses only: must_not when it says so, otherwise
    // filter, even if its bool type is must or should. It therefore restricts the hits without
    // adding to their score.
    if (q.Filter) {
      (q.Filter->BoolType == orm::kMustNotBool ? b.MustNot : b.Filter).push_back(getQuery(*q.Filter));
    }
    req.Query.emplace().BoolQuery = std::move(b);
  }
  if (q.Sort) {
    for (const orm::Sort& s : *q.Sort) req.AddSort(s.Field, s.SortType);
  }
  return req;
}

}  // namespace

std::string ElasticORM::LegacyIndex(const lang::RecordInfo* record, const orm::Query& q) const {
  // An explicit index name is used as it stands: WildcardIndex adds "*" only to the name derived
  // from the record type.
  if (!q.IndexName.empty()) return q.IndexName;
  return q.WildcardIndex ? IndexNameOf(record) + "*" : IndexNameOf(record);
}

// The three forms exclude each other. With a raw query the paging, sort and conditions of q are
// not used, and with a template only its ID and parameters are sent. QueryArgs goes out only with
// a raw query.
SearchAnswer ElasticORM::LegacySearch(const std::string& index, const orm::Query& q, bool mapperForm) {
  if (!q.RawQuery.empty()) {
    return Client->QueryDSL(std::nullopt, index, q.QueryArgs ? *q.QueryArgs : NoArgs(), q.RawQuery);
  }
  if (q.TemplatedQuery) {
    return Client->SearchByTemplate(index, q.TemplatedQuery->TemplateID, q.TemplatedQuery->Parameters);
  }
  elastic::SearchRequest req = LegacyRequest(q, mapperForm);
  if (!mapperForm && lang::DebugMode()) LOG_INFO(req.ToJSONString());
  return Client->Search(index, req);
}

// ---- single records ----------------------------------------------------------------------

lang::Result<bool> ElasticORM::Get(const orm::ContextRef&, const orm::RecordRef& o) {
  const std::string id = getIndexID(o);
  // Refused before any client call, because a lookup needs an ID.
  if (id.empty()) return lang::Fail(errors::Errorf("id was not found in object: %v", o.AsValue()));
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> r = Client->Get(GetIndexName(o), "", id);
  // Logged ahead of the error check, so the body of a failed reply can be seen as well.
  if (lang::DebugMode() && r.value && r.value->RawResult) LOG_TRACE(r.value->RawResult->Body);
  if (r.err) return lang::Fail(r.err);
  if (!r.value) return false;
  // Reached only when the client reported no error. A 404 that comes with an error has already
  // been returned above as that error.
  if (r.value->StatusCode == 404) return lang::Fail(orm::ErrRecordNotFound());
  lang::Result<std::string> source = r.value->GetBytesByJsonPath("_source");
  if (!source) return lang::Fail(source.error());
  // An empty source is "not found" without an error: the caller gets false and the record is left
  // untouched.
  if (source->empty()) return false;
  if (lang::error err = orm::MapToStructWithJSONBytesUnmarshal(*source, o)) return lang::Fail(err);
  return true;
}

lang::Result<orm::Result> ElasticORM::GetBy(std::string_view field, const lang::Value& value,
                                            const orm::RecordRef& o) {
  orm::Query q;
  // Eq becomes a match query, so on an analysed text field this can also find records that share
  // only some words with the value.
  q.Conds = orm::And(orm::Eq(std::string(field), value));
  return Search(o, q);
}

lang::error ElasticORM::Create(const orm::ContextRef& ctx, const orm::RecordRef& o) {
  const std::string id = getIndexID(o);
  if (lang::DebugMode()) LOG_DEBUG("docID:", id);
  return Client->Create(GetIndexName(o), "", lang::Value(id), o.AsValue(), RefreshOf(ctx)).err;
}

lang::error ElasticORM::Save(const orm::ContextRef& ctx, const orm::RecordRef& o) {
  const std::string id = getIndexID(o);
  if (lang::DebugMode()) LOG_TRACE("save doc, ID:", id);
  return Client->Index(GetIndexName(o), "", lang::Value(id), o.AsValue(), RefreshOf(ctx)).err;
}

lang::error ElasticORM::Update(const orm::ContextRef& ctx, const orm::RecordRef& o) {
  return Client->Update(GetIndexName(o), "", lang::Value(getIndexID(o)), o.AsValue(), RefreshOf(ctx)).err;
}

lang::error ElasticORM::Delete(const orm::ContextRef& ctx, const orm::RecordRef& o) {
  return Client->Delete(GetIndexName(o), "", getIndexID(o), {RefreshOf(ctx)}).err;
}

// ---- by query ------------------------------------------------------------------------------

lang::Result<int64_t> ElasticORM::Count(const orm::RecordRef& o, std::optional<std::string_view> query) {
  // No query and an empty query are the same from here on: both send an empty body.
  const std::string body = query ? std::string(*query) : std::string();
  elastic::Answer<std::shared_ptr<elastic::CountResponse>> r = Client->Count(std::nullopt, GetIndexName(o), body);
  if (r.err) return lang::Fail(r.err);
  // A reply that is missing without an error counts as 0.
  return r.value ? r.value->Count : 0;
}

lang::error ElasticORM::DeleteBy(const orm::RecordRef& o, std::string_view query) {
  return Client->DeleteByQuery(GetIndexName(o), std::string(query)).err;
}

lang::error ElasticORM::UpdateBy(const orm::RecordRef& o, std::string_view query) {
  return Client->UpdateByQuery(GetIndexName(o), std::string(query)).err;
}

lang::Result<orm::DeleteByQueryResponse> ElasticORM::DeleteByQuery(const orm::ContextRef& ctx,
                                                                   orm::QueryBuilder* qb) {
  // Checked before the index is resolved, since that step can throw. SearchV2 accepts a null
  // builder and then looks for a template; a delete has no such second source.
  if (qb == nullptr) return lang::Fail(errors::New("query builder is required for delete by query"));
  const std::string index = ResolveIndexName(ctx);
  const std::string body = BodyOf(*qb);
  if (lang::DebugMode()) LOG_DEBUG("delete by query:", index, body);
  elastic::Answer<std::shared_ptr<elastic::DeleteByQueryResponse>> r = Client->DeleteByQuery(index, body);
  if (r.err) return lang::Fail(r.err);
  orm::DeleteByQueryResponse out;
  if (r.value) {
    out.Deleted = r.value->Deleted;
    out.Total = r.value->Total;
  }
  return out;
}

// ---- searches ----------------------------------------------------------------------------------

lang::Result<orm::SearchResult> ElasticORM::SearchV2(const orm::ContextRef& ctx, orm::QueryBuilder* qb) {
  // Comes first, so a context that names no index throws even when there turns out to be nothing
  // to send.
  const std::string index = ResolveIndexName(ctx);
  std::shared_ptr<std::vector<util::KV>> args = orm::GetQueryArgs(ctx);
  orm::SearchResult result;
  // Only the reply's bytes are answered: the builder's search is not decoded.
  elastic::Answer<std::shared_ptr<util::http::Result>> r;
  // The builder wins: a template in the context is looked up only when there is no builder.
  if (qb != nullptr) {
    const std::string body = BodyOf(*qb);
    LOG_DEBUG("INDEX: ", index, ", DSL: ", body);
    r = Client->QueryDSLRaw(std::nullopt, index, args ? *args : NoArgs(), body);
  } else if (std::shared_ptr<orm::TemplatedQuery> templated = orm::GetTemplatedQuery(ctx)) {
    LOG_DEBUG("INDEX: ", index, ", TEMPLATED: ", util::MustToJSONBytes(*templated));
    SearchAnswer t = Client->SearchByTemplate(index, templated->TemplateID, templated->Parameters);
    // Keeps only the raw reply of the template search, so both branches end with the same kind of
    // answer and share the handling below.
    r = {t.value ? t.value->RawResult : nullptr, t.err};
  } else {
    return result;  // nothing to send
  }
  // The reply is examined before the error on purpose. A missing index must become an empty result
  // even if the client also reports it as an error; testing r.err first would turn that case into
  // a failure.
  if (r.value) {
    result.Status = static_cast<int>(r.value->StatusCode);
    if (IsIndexNotFound(result.Status, r.value->Body)) {
      // A record type nothing was stored for yet has no index: no hits.
      result.Status = 200;
      result.Payload = lang::Value::Bytes(EmptySearchAnswer(Client->GetVersion()));
      return result;
    }
    // A reply nobody else holds gives its bytes up instead of a copy.
    result.Payload =
        lang::Value::Bytes(r.value.use_count() == 1 ? std::move(r.value->Body) : std::string(r.value->Body));
  }
  result.Error = r.err;
  if (r.err) return lang::Fail(r.err);
  return result;
}

lang::Result<orm::Result> ElasticORM::Search(const orm::RecordRef& o, const orm::Query& q) {
  SearchAnswer r = LegacySearch(LegacyIndex(o.info(), q), q, false);
  if (r.err) return lang::Fail(r.err);
  orm::Result out;
  if (!r.value) return out;
  for (elastic::IndexDocument& hit : r.value->Hits.Hits) {
    // Only fills a gap: an "id" already in the source is kept, even if it differs from the hit's
    // own ID. SearchWithResultItemMapper overwrites it instead.
    if (!hit.Source.contains("id")) hit.Source["id"] = hit.ID;
    out.Result.emplace_back(hit.Source);
  }
  // The reply's own figure, not the number of items copied: with a size of 10 and 250 matches,
  // Result holds at most 10 items while Total can be 250.
  out.Total = r.value->GetTotal();
  if (r.value->RawResult) out.Raw = r.value->RawResult->Body;
  return out;
}

lang::Result<orm::SimpleResult> ElasticORM::SearchWithResultItemMapper(const orm::ResultList& list,
                                                                       const orm::ItemMapper& mapper,
                                                                       const orm::Query& q) {
  if (!list) return lang::Fail(errors::New("resultArray must be a pointer to a slice"));
  // The last argument selects the mapper form, so a bool query is sent even when q has no
  // conditions.
  SearchAnswer r = LegacySearch(LegacyIndex(list.item_type()->info, q), q, true);
  if (r.err) return lang::Fail(r.err);
  orm::SimpleResult out;
  if (!r.value) return out;
  for (elastic::IndexDocument& hit : r.value->Hits.Hits) {
    // Set before the mapper runs, so the mapper sees the hit's ID whatever the stored source held.
    hit.Source["id"] = hit.ID;
    orm::RecordRef item = list.EmplaceBack();
    // Without a mapper the new element stays as EmplaceBack made it, so the list still grows by
    // one for each hit.
    if (mapper) {
      if (lang::error err = mapper(lang::Value(hit.Source), item)) {
        // Removes only the element that failed. Those mapped from earlier hits stay in the
        // caller's list, so after an error it may be partly filled.
        list.PopBack();
        return lang::Fail(lang::Errorf("failed to map document to struct: %w", err));
      }
    }
  }
  out.Total = r.value->GetTotal();
  // Encoded again from the decoded reply, after the loop has put "id" into each source. Raw can
  // therefore differ from the bytes received, whereas Search passes on the original body.
  lang::Result<std::string> raw = lang::json::Encode(*r.value);
  if (!raw) return lang::Fail(raw.error());
  out.Raw = std::move(*raw);
  return out;
}

lang::Result<util::MapStr> ElasticORM::GroupBy(const orm::RecordRef&, std::string_view, std::string_view,
                                               std::string_view, const lang::Value&) {
  // A success that holds a null map, so a caller has to test the map as well as the error.
  return util::MapStr(nullptr);
}

}  // namespace framework::modules::elastic::orm
