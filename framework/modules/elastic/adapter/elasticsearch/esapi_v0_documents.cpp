// The document operations of the base adapter: Index, Create, Update, Get,
// Delete, Exists and Bulk in their typed-URL forms ("doc" for an empty type).
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// These are the four characters that JSON allows around a value, so trimming them cannot change
// what a body means.
constexpr std::string_view kWhitespace = " \t\r\n";

// Both branches are views, so the fallback is chosen without a copy and then escaped the same way
// as a caller's type. An empty docType with "doc" gives the path segment "doc".
std::string TypeOr(const std::string& docType, std::string_view fallback) {
  return PathSegment(docType.empty() ? fallback : std::string_view(docType));
}

// Bulk compares a body with an exact text, and a trailing newline from the engine must not make
// the two differ.
std::string Trimmed(std::string_view s) { return std::string(lang::Trim(s, kWhitespace)); }

}  // namespace

// Index and CreateTyped share this path: encode, send, decode, then judge. The caller's accepted
// function decides on the decoded answer whether the write counts as done; traceWord appears only
// in the debug log.
elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::SendDocument(
    const std::string& url, const lang::Value& doc, bool (*accepted)(const elastic::InsertResponse&),
    const char* traceWord) {
  auto body = DocumentBody(doc);
  // A document that cannot be encoded is answered as an error before anything is sent.
  if (!body) return {nullptr, body.error()};
  if (lang::DebugMode()) LOG_TRACEF("%s doc: %v,size: %d", traceWord, url, static_cast<int64_t>(body->size()));
  RequestAnswer r = Request(std::nullopt, "POST", url, *body);
  if (r.err) return {nullptr, r.err};
  if (lang::DebugMode()) LOG_TRACE(traceWord, " response: ", r.value->Body);
  auto resp = std::make_shared<elastic::InsertResponse>();
  // The status is not tested before the decoding, so an error body is decoded as well and left for
  // accepted to judge. When the decoding fails, a fresh record is returned, so that no half-filled
  // one gets out.
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) {
    return {std::make_shared<elastic::InsertResponse>(), err};
  }
  // Unlike the decoding failure above, a refused write has a null record, and the error is built
  // from the status and the body.
  if (!accepted(*resp)) return {nullptr, RefusedWrite(r.value->StatusCode, r.value->Body)};
  return {resp, nullptr};
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::SendUpdate(const std::string& url,
                                                                              const lang::Value& doc,
                                                                              bool detectNoop) {
  auto value = DocumentValue(doc);
  // A document that cannot be encoded is thrown as a panic here, where SendDocument returns an
  // error. Callers of the update path have to be ready for both.
  if (!value) throw lang::Panic(value.error());
  std::string body;
  // With "doc_as_upsert" the engine inserts the partial document when none exists under the
  // identifier, instead of answering that it is missing. "detect_noop" tells it whether to compare
  // with the stored document first and skip a write that changes nothing.
  lang::Map update{{"doc", *value}, {"detect_noop", lang::Value(detectNoop)}, {"doc_as_upsert", lang::Value(true)}};
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(update)))) throw lang::Panic(err);
  RequestAnswer r = Request(std::nullopt, "POST", url, body);
  if (r.err) return {nullptr, r.err};
  if (lang::DebugMode()) LOG_TRACE("indexing response: ", r.value->Body);
  auto resp = std::make_shared<elastic::InsertResponse>();
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) {
    return {std::make_shared<elastic::InsertResponse>(), err};
  }
  // Either sign is enough. An answer with no result word but with one successful shard is
  // accepted, while an error body has neither and falls through to the refusal.
  if (resp->Result == "created" || resp->Result == "updated" || resp->Shards.Successful > 0) return {resp, nullptr};
  return {nullptr, RefusedWrite(r.value->StatusCode, r.value->Body)};
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::CreateTyped(
    const std::string& index, const std::string& docType, const lang::Value& id, const lang::Value& doc,
    const std::string& refresh, bool (*accepted)(const elastic::InsertResponse&)) {
  // The type is used as given: the default for an empty one is the caller's job, which Create does
  // below.
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/" + PathSegment(docType);
  // The finished base URL is checked before the document is encoded or sent, so a badly configured
  // endpoint shows up as an error of its own.
  if (auto parsed = elastic::internal::URLHost(url); !parsed) {
    return {nullptr, lang::Errorf("invalid endpoint: %w", parsed.error())};
  }
  const std::string idText = IDText(id);
  std::string query;
  // With an identifier, "op_type=create" makes the engine refuse to overwrite an existing
  // document. Without one the engine assigns a new identifier, so there is nothing to protect and
  // the parameter is left out.
  if (!idText.empty()) {
    url += "/" + PathSegment(idText);
    query = "op_type=create";
  }
  // The "&" depends on whether the identifier has already put something into the query. Identifier
  // "7" with a refresh gives "/7?op_type=create&refresh=true"; without an identifier it is
  // "?refresh=true".
  if (!refresh.empty()) query += std::string(query.empty() ? "" : "&") + "refresh=true";
  if (!query.empty()) url += "?" + query;
  return SendDocument(url, doc, accepted, "creating");
}

elastic::Answer<std::shared_ptr<elastic::GetResponse>> ESAPIV0::GetAt(const std::string& url) {
  RequestAnswer r = Request(std::nullopt, "GET", url, "");
  if (r.err) return {nullptr, r.err};
  if (lang::DebugMode()) LOG_TRACEF("get response: %v,size: %d", url, static_cast<int64_t>(r.value->Body.size()));
  auto resp = std::make_shared<elastic::GetResponse>();
  // Both fields are set before the decoding, so they reach the caller even when it fails. A
  // missing document is no error here: its 404 body decodes, and the caller sees the status in the
  // record.
  resp->StatusCode = r.value->StatusCode;
  resp->RawResult = r.value;
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) return {resp, err};
  return {resp, nullptr};
}

// The URL is taken by value because the refresh parameter is appended to it. It must not have a
// query yet, since the addition begins with "?".
elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> ESAPIV0::DeleteAt(
    std::string url, const std::vector<std::string>& refresh) {
  if (lang::DebugMode()) LOG_DEBUG("delete doc: ", url);
  // Only the first entry counts, and an empty list or an empty first entry means no refresh
  // parameter. The list is tested first because front() needs an element.
  if (!refresh.empty() && !refresh.front().empty()) url += "?refresh=" + util::QueryEscape(refresh.front());
  RequestAnswer r = Request(std::nullopt, "DELETE", url, "");
  if (r.err) return {nullptr, r.err};
  if (lang::DebugMode()) LOG_TRACE("delete response: ", r.value->Body);
  auto resp = std::make_shared<elastic::DeleteResponse>();
  resp->StatusCode = r.value->StatusCode;
  resp->RawResult = r.value;
  if (lang::error err = lang::json::Decode(r.value->Body, *resp)) {
    return {std::make_shared<elastic::DeleteResponse>(), err};
  }
  // A document that was not there counts as deleted, so repeating a delete succeeds. An error
  // body, such as that for a missing index, has neither word and becomes a refusal.
  if (resp->Result == "deleted" || resp->Result == "not_found") return {resp, nullptr};
  return {nullptr, EngineRefusal(r.value->StatusCode, r.value->Body)};
}

// ---- the base definitions ---------------------------------------------------------

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::Index(const std::string& index,
                                                                         const std::string& docType,
                                                                         const lang::Value& id, const lang::Value& doc,
                                                                         const std::string& refresh) {
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOr(docType, "doc") + "/" +
                    PathSegment(IDText(id));
  if (!refresh.empty()) url += "?refresh=" + util::QueryEscape(refresh);
  // No "op_type" is sent, so a document already stored under this identifier is replaced. That is
  // the difference from Create.
  return SendDocument(url, doc, &AcceptedByBase, "indexing");
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::Create(const std::string& index,
                                                                          const std::string& docType,
                                                                          const lang::Value& id, const lang::Value& doc,
                                                                          const std::string& refresh) {
  return CreateTyped(index, docType.empty() ? "doc" : docType, id, doc, refresh, &AcceptedByBase);
}

elastic::Answer<std::shared_ptr<elastic::InsertResponse>> ESAPIV0::Update(const std::string& index,
                                                                          const std::string& docType,
                                                                          const lang::Value& id, const lang::Value& doc,
                                                                          const std::string& refresh) {
  const std::string idText = IDText(id);
  // Without an identifier the path would have an empty segment before "/_update" and address no
  // document, so the call stops here with a panic and nothing is sent.
  if (idText.empty()) throw lang::Panic(errors::New("id is required"));
  std::string url = GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOr(docType, "doc") + "/" +
                    PathSegment(idText) + "/_update";
  if (!refresh.empty()) url += "?refresh=" + util::QueryEscape(refresh);
  // With detection of unchanged documents off, the engine writes even when the new content equals
  // the stored one and answers "updated", which SendUpdate accepts.
  return SendUpdate(url, doc, false);
}

elastic::Answer<std::shared_ptr<elastic::GetResponse>> ESAPIV0::Get(const std::string& index,
                                                                    const std::string& docType,
                                                                    const std::string& id) {
  return GetAt(GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOr(docType, "doc") + "/" + PathSegment(id));
}

elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> ESAPIV0::Delete(const std::string& index,
                                                                          const std::string& docType,
                                                                          const std::string& id,
                                                                          const std::vector<std::string>& refresh) {
  return DeleteAt(GetEndpoint() + "/" + EscapeIndex(index) + "/" + TypeOr(docType, "doc") + "/" + PathSegment(id),
                  refresh);
}

elastic::Answer<bool> ESAPIV0::Exists(const std::string& name) {
  // HEAD is enough, because only the status matters. The name is escaped as one path segment.
  RequestAnswer r = Request(std::nullopt, "HEAD", GetEndpoint() + "/" + PathSegment(name), "");
  if (r.err) return {false, r.err};
  if (r.value->StatusCode == 200) return {true, nullptr};
  if (r.value->StatusCode == 404) return {false, nullptr};
  // Anything else (401, 500...) says nothing about the name: it is an error.
  if (!r.value->Body.empty()) return {false, EngineRefusal(r.value->StatusCode, r.value->Body)};
  // By the HTTP rules a HEAD reply has no body, so this message with status and name is the usual
  // form of the error.
  return {false, errors::Errorf("unexpected status %d for [%v]", r.value->StatusCode, name)};
}

elastic::Answer<std::shared_ptr<util::http::Result>> ESAPIV0::Bulk(const std::string& body) {
  if (body.empty()) return {nullptr, errors::New("data is empty")};
  // The body is sent unchanged, so the caller has to supply complete bulk lines, each ended by a
  // newline.
  RequestAnswer r = Request(std::nullopt, "POST", GetEndpoint() + "/_bulk?filter_path=items.*.error", body);
  if (r.err) return {r.value, r.err};
  // With the filter an engine answers "{}" when every item succeeded and
  // lists the items' errors otherwise (it leaves "errors" out then).
  lang::error err;
  // Everything other than the empty object counts as a failure, including an error body for the
  // request as a whole. The text "{}\n" still passes because it is trimmed first.
  if (Trimmed(r.value->Body) != "{}") {
    LOG_WARN(r.value->Body);
    // A bulk request is not atomic: items without an error stay written even though this error is
    // returned. Sending the whole body again would repeat those as well.
    err = errors::New("bulk partial failure");
  }
  if (lang::DebugMode()) LOG_TRACE(r.value->Body, err);
  // The reply accompanies the error, so a caller can read from its body which items failed.
  return {r.value, err};
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
