// The search, scroll and query operations of the base adapter: counts,
// searches, scrolls with "search_type=scan", task look-ups, reindex and the
// by-query operations, the pre-5.6 search templates, and scripts (not
// available before engine 7).
#include <atomic>
#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/json_valid.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/version_probe.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// Builds the engine's search, scroll, by-query and template requests as URL plus JSON body, sends
// them and turns the replies into records, raw results or text. Searches funnel into PostSearch:
// Search fills in paging and calls SearchWithRawQueryDSL, which calls QueryDSL, while QueryDSLRaw
// takes the same path but skips the decoding. A scroll runs in order: NewScroll opens it,
// NextScroll fetches further pages with the scroll id, ClearScroll releases it. Transport errors
// are tested first throughout, since no reply exists then; how an error status is reported differs
// by method. This constant is the scroll timeout used when none is configured.
constexpr int64_t kDefaultScrollSeconds = 60;

// A reply decoded into a record without a response base: an engine error
// (a status outside 2xx) is an error of its body, not an empty record.
template <class T>
elastic::Answer<std::shared_ptr<T>> DecodeJob(const RequestAnswer& r) {
  if (r.err) return {nullptr, r.err};
  // The whole range 200 to 299 counts as success, so a 201 goes on to decoding while a 301 or 404
  // becomes an error made from the status and body.
  if (r.value->StatusCode < 200 || r.value->StatusCode >= 300) return {nullptr, EngineRefusal(r.value->StatusCode, r.value->Body)};
  auto resp = std::make_shared<T>();
  // A record that failed to decode may be half filled, so it is dropped and the caller gets a null
  // pointer with the error.
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) return {nullptr, err};
  return {resp, nullptr};
}

// The base definitions' form of a template request: "source" becomes "inline".
lang::Map WithInline(const lang::Map& body) {
  // Works on a copy, because the caller's map is const and must keep its "source" key.
  lang::Map out = body;
  if (auto it = out.find("source"); it != out.end()) {
    // The value is moved out before the erase, which destroys the entry and invalidates the
    // iterator. For example, {"source": S, "params": P} becomes {"inline": S, "params": P}; an
    // "inline" already present is overwritten, and a map without "source" passes through
    // unchanged.
    lang::Value source = std::move(it->second);
    out.erase(it);
    out["inline"] = std::move(source);
  }
  return out;
}

}  // namespace

elastic::Answer<std::shared_ptr<elastic::CountResponse>> ESAPIV0::Count(const elastic::OptionalContext& ctx,
                                                                        const std::string& index,
                                                                        const std::string& body) {
  const std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/_count";
  if (lang::DebugMode()) LOG_DEBUG("doc count: ", url);
  RequestAnswer r = Request(ctx, "GET", url, body);
  if (r.err) return {nullptr, r.err};
  if (lang::DebugMode()) LOG_TRACE("count response: ", r.value->Body);
  auto resp = std::make_shared<elastic::CountResponse>();
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) {
    // A body that cannot be decoded yields a fresh, empty record beside the error, not the partly
    // filled one. After a transport error the pointer is null instead, so callers must check the
    // error before using the record.
    return {std::make_shared<elastic::CountResponse>(), err};
  }
  return {resp, nullptr};
}

elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV0::Search(const std::string& index,
                                                                          elastic::SearchRequest& query) {
  // These defaults are written into the caller's own request and must come before it is
  // serialized. From -5 becomes 0, and Size 0 becomes 10, so a search that wants no hits has to
  // bring its own body to SearchWithRawQueryDSL.
  if (query.From < 0) query.From = 0;
  if (query.Size < 1) query.Size = 10;
  const std::string body = query.ToJSONString();
  if (lang::DebugMode()) LOG_INFOF("search: %v,size: %d", index, static_cast<int64_t>(body.size()));
  return SearchWithRawQueryDSL(index, body);
}

elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV0::SearchWithRawQueryDSL(const std::string& index,
                                                                                         const std::string& body) {
  return QueryDSL(std::nullopt, index, {}, body);
}

namespace {

// The "_search" request of QueryDSL and QueryDSLRaw: the reply (absent on a
// transport error), with an engine error status logged.
RequestAnswer PostSearch(ESAPIV0& api, const elastic::OptionalContext& ctx, const std::string& index,
                         const std::vector<util::KV>& queryArgs, const std::string& body) {
  std::string url = api.GetEndpoint() + "/" + EscapeIndex(index) + "/_search";
  // The first pair is joined with "?" and later ones with "&": a=1 and b=2 give "?a=1&b=2", and no
  // pairs leave the URL bare. Key and value are escaped separately, so an "&" or "=" inside one
  // cannot split the query string.
  for (size_t i = 0; i < queryArgs.size(); ++i) {
    url += (i == 0 ? "?" : "&") + util::QueryEscape(queryArgs[i].Key) + "=" + util::QueryEscape(queryArgs[i].Value);
  }
  if (lang::DebugMode()) LOG_TRACEF("search: %v,size: %d", url, static_cast<int64_t>(body.size()));
  RequestAnswer r = api.Request(ctx, "POST", url, body);
  if (r.err) return {nullptr, r.err};
  // A missing index answers 404: expected often enough not to be logged.
  if (r.value->StatusCode >= 400 && r.value->StatusCode != 404) {
    LOG_ERROR("invalid response: ", url, ",", body, ",", r.value->Body);
  }
  if (lang::DebugMode()) {
    LOG_TRACEF("search response: %v,size: %d", url, static_cast<int64_t>(r.value->Body.size()));
  }
  return r;
}

}  // namespace

elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV0::QueryDSL(const elastic::OptionalContext& ctx,
                                                                            const std::string& index,
                                                                            const std::vector<util::KV>& queryArgs,
                                                                            const std::string& body) {
  RequestAnswer r = PostSearch(*this, ctx, index, queryArgs, body);
  if (r.err) return {nullptr, r.err};
  auto resp = std::make_shared<elastic::SearchResponse>();
  resp->StatusCode = r.value->StatusCode;
  // The raw reply is attached before decoding, so a caller that gets a decode error still has the
  // original body to look at.
  resp->RawResult = r.value;
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) return {resp, err};
  // A 2xx status does not settle the outcome, so the body also goes through SearchReplyFailure,
  // and whatever error that gives is returned together with the record.
  if (resp->StatusCode >= 200 && resp->StatusCode < 300) return {resp, SearchReplyFailure(r.value->Body)};
  // An error status with a decodable body comes back with a null error. A 404 for a missing index,
  // for instance, is seen only in StatusCode, whereas QueryDSLRaw returns an error for it.
  return {resp, nullptr};
}

elastic::Answer<std::shared_ptr<util::http::Result>> ESAPIV0::QueryDSLRaw(const elastic::OptionalContext& ctx,
                                                                        const std::string& index,
                                                                        const std::vector<util::KV>& queryArgs,
                                                                        const std::string& body) {
  RequestAnswer r = PostSearch(*this, ctx, index, queryArgs, body);
  if (r.err) return r;
  const int64_t status = r.value->StatusCode;
  if (status >= 200 && status < 300) {
    // No record is built on this path, so malformed JSON would go unnoticed without this check.
    // The reply is returned beside the error in either case.
    if (lang::error err = lang::json::Validate(r.value->Body)) return {r.value, err};
    return {r.value, SearchReplyFailure(r.value->Body)};
  }
  // The reply stays for the caller that reads a missing index from it; the
  // error carries the engine's status and reason alone.
  return {r.value, EngineRefusal(status, r.value->Body)};
}

// The slice arguments are ignored, so the scroll is always opened unsliced. With the scan search
// type the first reply carries a scroll id but no hits; documents arrive from NextScroll on.
elastic::Answer<std::string> ESAPIV0::NewScroll(const std::string& indexNames, const std::string& scrollTime, int size,
                                                elastic::SearchRequest* query, int /*sliceID*/,
                                                int /*maxSlicedCount*/) {
  const std::string url = lang::Sprintf("%s/%s/_search?search_type=scan&scroll=%s&size=%d", GetEndpoint(),
                                        EscapeIndex(indexNames), util::QueryEscape(scrollTime), size);
  // A null query is allowed and sends an empty body, leaving the selection to the index names
  // alone.
  const std::string body = query ? query->ToJSONString() : std::string();
  if (lang::DebugMode()) LOG_TRACEF("new scroll,%v,size: %d", url, static_cast<int64_t>(body.size()));
  RequestAnswer r = Request(std::nullopt, "POST", url, body);
  // The error test must come first, as there is no reply to read a status from after a transport
  // failure.
  if (!r.err && r.value->StatusCode != 200) LOG_ERROR("response status:", r.value->StatusCode);
  return BodyOn200(r);
}

elastic::Answer<std::string> ESAPIV0::ContinueScroll(elastic::APIContext& ctx, std::string_view method,
                                                     const std::string& url, std::string_view body) {
  // The shared pointer keeps the metadata alive through the request, which takes it by reference.
  // The timeout is read through atomic_ref because it may change while calls run; any concurrent
  // write has to use atomic_ref as well.
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = GetMetadata();
  // An unset request_timeout still bounds the call.
  const int64_t seconds = std::atomic_ref<int64_t>(meta->Config->RequestTimeout).load();
  // A configured 5 gives five seconds, while 0 or a negative value falls back to 60. The result is
  // tested with !r and error(), unlike the RequestAnswer pairs used elsewhere.
  auto r = RequestTimeout(ctx, method, url, body, *meta,
                          lang::Duration::Seconds(seconds > 0 ? seconds : kDefaultScrollSeconds));
  if (!r) return {{}, r.error()};
  if (lang::DebugMode()) LOG_TRACEF("next scroll,%vm,size: %d", url, static_cast<int64_t>(r->Body.size()));
  if (r->StatusCode != 200) return {{}, EngineRefusal(r->StatusCode, r->Body)};
  return {r->Body, nullptr};
}

elastic::Answer<std::string> ESAPIV0::NextScroll(elastic::APIContext& ctx, const std::string& scrollTime,
                                                 const std::string& scrollId) {
  // The scroll id travels in the URL, so it is escaped like the scroll time. ContinueScroll takes
  // method, URL and body as given, which lets another request form reuse its timeout and status
  // handling.
  return ContinueScroll(ctx, "GET",
                        lang::Sprintf("%s/_search/scroll?scroll=%s&scroll_id=%s", GetEndpoint(),
                                      util::QueryEscape(scrollTime), util::QueryEscape(scrollId)),
                        "");
}

lang::error ESAPIV0::ClearScrollWith(const std::string& body) {
  // Runs under a background context, so the release is not tied to any caller's cancellation.
  RequestAnswer r = Request(lang::Background(), "DELETE", GetEndpoint() + "/_search/scroll", body);
  if (r.err) return r.err;
  if (r.value->StatusCode != 200) return EngineRefusal(r.value->StatusCode, r.value->Body);
  return nullptr;
}

// The bare scroll id is the whole body, without JSON around it.
lang::error ESAPIV0::ClearScroll(const std::string& scrollId) { return ClearScrollWith(scrollId); }

elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV0::SearchTasksByIds(
    const std::vector<std::string>& ids) {
  // An empty list is refused before anything is sent.
  if (ids.empty()) return {nullptr, errors::New("param ids can not be empty")};
  lang::List list(ids.begin(), ids.end());
  // For the ids "n:1" and "n:2" the body becomes {"query":{"terms":{"_id":["n:1","n:2"]}}}. The
  // list and the inner maps are moved, so neither list nor terms may be used afterwards.
  lang::Value terms(lang::Map{{"_id", lang::Value::TypedList(std::move(list), lang::Kind::String)}});
  lang::Value query(lang::Map{{"query", lang::Value(lang::Map{{"terms", std::move(terms)}})}});
  std::string body;
  if (lang::error err = lang::json::Write(body, query)) return {nullptr, err};
  return SearchWithRawQueryDSL(".tasks", body);
}

elastic::Answer<std::shared_ptr<elastic::ReindexResponse>> ESAPIV0::Reindex(const std::string& body) {
  // With wait_for_completion=false the engine replies once the job is started, so a null error
  // does not mean the copying is done.
  return DecodeJob<elastic::ReindexResponse>(
      Request(std::nullopt, "POST", GetEndpoint() + "/_reindex?wait_for_completion=false", body));
}

elastic::Answer<std::shared_ptr<elastic::DeleteByQueryResponse>> ESAPIV0::DeleteByQuery(const std::string& indexName,
                                                                                        const std::string& body) {
  // Nothing asks the engine to run this in the background, so the call lasts until the deletion
  // ends or the request fails. UpdateByQuery behaves the same way.
  return DecodeJob<elastic::DeleteByQueryResponse>(
      Request(std::nullopt, "POST", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_delete_by_query", body));
}

elastic::Answer<std::shared_ptr<elastic::UpdateByQueryResponse>> ESAPIV0::UpdateByQuery(const std::string& indexName,
                                                                                        const std::string& body) {
  return DecodeJob<elastic::UpdateByQueryResponse>(
      Request(std::nullopt, "POST", GetEndpoint() + "/" + EscapeIndex(indexName) + "/_update_by_query", body));
}

// ---- search templates ---------------------------------------------------------------

lang::error ESAPIV0::SetSearchTemplate(const std::string& templateID, const std::string& body) {
  // The body is stored as given; the renaming of "source" to "inline" applies only to
  // RenderTemplate and SearchTemplate.
  return FailUnless2xx(
      Request(std::nullopt, "POST", GetEndpoint() + "/_search/template/" + PathSegment(templateID), body));
}

lang::error ESAPIV0::DeleteSearchTemplate(const std::string& templateID) {
  return FailUnless2xx(
      Request(std::nullopt, "DELETE", GetEndpoint() + "/_search/template/" + PathSegment(templateID), ""));
}

elastic::Answer<std::string> ESAPIV0::PostMap(const std::string& path, const lang::Map& body) {
  std::string bytes;
  // Serializing comes first, so a map that cannot be written as JSON fails without a request.
  if (lang::error err = lang::json::Write(bytes, lang::Value(body))) return {{}, err};
  RequestAnswer r = Request(std::nullopt, "POST", GetEndpoint() + path, bytes);
  if (r.err) return {{}, r.err};
  // The status is not examined here: an engine error reply is returned as text with a null error,
  // and the caller has to recognize it from the content.
  return {r.value->Body, nullptr};
}

elastic::Answer<std::string> ESAPIV0::RenderTemplate(const lang::Map& body) {
  return PostMap("/_render/template", WithInline(body));
}

elastic::Answer<std::string> ESAPIV0::SearchTemplate(const lang::Map& body) {
  return PostMap("/_search/template", WithInline(body));
}

// ---- scripts: from engine 7 on -----------------------------------------------------

elastic::Answer<bool> ESAPIV0::ScriptExists(const std::string&) { NotImplemented(); }

// The script members have no return statement, so they rely on NotImplemented() not coming back.
elastic::Answer<std::string> ESAPIV0::PutScript(const std::string&, const std::string&) { NotImplemented(); }

elastic::Answer<std::shared_ptr<elastic::SearchResponse>> ESAPIV0::SearchByTemplate(const std::string&,
                                                                                    const std::string&,
                                                                                    const lang::Map&) {
  NotImplemented();
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
