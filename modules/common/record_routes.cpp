/*
 * Carries the shared steps of the record routes: building a request's sharing context, reading one
 * record, preparing an update body and running a search. A read turns the record into JSON so that
 * a mask can alter the reply; an update goes the other way and puts stored values back before
 * decoding. A search filters the client's body first, then adds the default sort, the route's own
 * filters and the sharing context, and parses the engine's answer only when the route maps
 * sources.
 */
#include "modules/common/record_routes.h"

#include "framework/core/lang/panic.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/modules/security/search.h"
#include "modules/common/search_body.h"
#include "modules/common/secret_mask.h"

namespace modules::common {

namespace {

namespace api = framework::core::api;
namespace core_security = framework::core::security;

}  // namespace

orm::ContextRef SharingContext(httpserver::Request& r, std::string_view resourceType, bool isCategory) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->SetValue(core_security::kSharingEnabled, lang::Value(true));
  ctx->SetValue(core_security::kSharingResourceType, lang::Value(resourceType));
  if (isCategory) ctx->SetValue(core_security::kSharingResourceIsCategory, lang::Value(true));
  return ctx;
}

// Writing and reparsing gives a separate JSON tree, so a mask can change it without touching the
// record. The return type has no room for an error, so either failure is raised as a panic.
lang::Value RecordJSON(const lang::Value& record) {
  std::string text;
  if (lang::error err = lang::json::Write(text, record)) throw lang::Panic(err);
  auto parsed = lang::json::Parse(text);
  if (!parsed) throw lang::Panic(parsed.error());
  return std::move(*parsed);
}

void WriteRecord(httpserver::ResponseWriter& w, const orm::ContextRef& ctx, const orm::RecordRef& record,
                 const std::string& id, const SourceMask& mask) {
  auto found = orm::GetV2(ctx, record);
  if (!found || !*found) return api::WriteGetMissingJSON(w, id);
  lang::Value source = RecordJSON(record.AsValue());
  // An empty std::function must not be called, as that would throw.
  if (mask) mask(source);
  api::WriteGetOKJSON(w, lang::Value(id), source);
}

lang::Result<std::string> RestoreMaskedBody(std::string_view body, const lang::Value& stored) {
  // Blank input returns before the parser, which would reject it; DecodeOver takes the empty text
  // to mean "change nothing".
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string();
  lang::Result<lang::Value> incoming = lang::json::Parse(body);
  if (!incoming) return lang::Fail(incoming.error());
  RestoreMasked(*incoming, stored);
  std::string text;
  if (lang::error err = lang::json::Write(text, *incoming)) return lang::Fail(err);
  return text;
}

void SearchRecords(httpserver::ResponseWriter& w, httpserver::Request& r, const lang::Value& model,
                   const SearchRoute& route) {
  lang::Result<orm::QueryBuilder> qb = framework::modules::security::QueryFromRequest(r, route.DefaultFields);
  if (!qb) return api::Error(w, qb.error());
  qb->EnableBodyBytes();
  lang::Result<std::string> body = FilterSearchBody(qb->RequestBodyBytesVal());
  if (!body) return api::WriteError(w, body.error().Error(), 400);
  // A sort can come from the URL, held by the builder, or from the body, which has to be parsed to
  // see it. The check comes before the body is moved away below.
  bool bodySorts = false;
  if (!body->empty()) {
    lang::Result<lang::Value> parsed = lang::json::Parse(*body);
    bodySorts = parsed && parsed->Find("sort") != nullptr;
  }
  // Replaces the client's raw body, so that the members dropped by the filter do not reach the
  // engine.
  qb->SetRequestBodyBytes(std::move(*body));
  if (route.SortByCreated && qb->Sorts().empty() && !bodySorts) qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  if (route.Narrow) {
    if (lang::error err = route.Narrow(r, *qb)) throw lang::Panic(err);
  }
  auto ctx = orm::WithModel(SharingContext(r, route.ResourceType, route.IsCategory), model);
  if (route.PermissionScope != 0) ctx->PermissionScope(route.PermissionScope);
  lang::Result<orm::SearchResult> result = orm::SearchV2(ctx, &*qb);
  if (!result) return api::Error(w, result.error());
  if (result->IsError()) return api::WriteError(w, result->Error.Error(), 500);
  const std::string payload = result->Payload.IsNull() ? std::string() : result->Payload.AsString();
  // With nothing to map, the engine's bytes go out as they came, without a parse and rewrite.
  if (!route.MapSource || payload.empty()) return api::WriteJSONBytes(w, payload, 200);
  lang::Result<lang::Value> answer = lang::json::Parse(payload);
  if (!answer) return api::Error(w, answer.error());
  const lang::Value* hits = answer->Find("hits");
  hits = hits ? hits->Find("hits") : nullptr;
  if (hits && hits->IsList()) {
    for (const lang::Value& hit : hits->AsList()) {
      const lang::Value* id = hit.Find("_id");
      const lang::Value* source = hit.Find("_source");
      // A hit without an object source stays in the reply unmapped.
      if (!source || !source->IsMapLike()) continue;
      // Set before MapSource runs, so the mapper sees the hit's identifier, which replaces any
      // "id" in the source. The edits go into `answer` itself, which is written out below.
      if (id) source->MutableMap()["id"] = *id;
      route.MapSource(*source);
    }
  }
  std::string out;
  if (lang::error err = lang::json::Write(out, *answer)) return api::Error(w, err);
  api::WriteJSONBytes(w, out, 200);
}

}  // namespace modules::common
