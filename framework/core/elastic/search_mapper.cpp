/*
 * Runs an ORM search and turns its byte payload into a reply that the header's templates map into
 * records. RunSearchV2 comes first; FinishSearchV2 follows the mapping, and needs a decoded reply
 * because it dereferences run.response.
 */
#include "framework/core/elastic/search_mapper.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"

namespace framework::core::elastic::internal {

lang::Result<SearchRun> RunSearchV2(const orm::ContextRef& ctx, orm::QueryBuilder* qb, bool decode) {
  auto searched = orm::SearchV2(ctx, qb);
  if (!searched) return lang::Fail(searched.error());
  const lang::Value& payload = searched->Payload;
  if (!payload.IsBytes()) return lang::Fail(errors::New("invalid search response, failed to decode from bytes"));
  SearchRun run;
  run.result.Raw = payload.AsString();
  run.result.Total = 0;
  if (run.result.Raw.empty() || !decode) return run;
  auto response = std::make_shared<SearchResponse>();
  if (lang::error err = lang::json::Decode(run.result.Raw, *response)) return lang::Fail(err);
  // Replaces an "id" the source already has and adds one to a source that was absent, so a mapper
  // can count on the key. FinishSearchV2 encodes these changed sources, so Raw shows them too.
  for (IndexDocument& hit : response->Hits.Hits) hit.Source["id"] = hit.ID;
  run.response = std::move(response);
  return run;
}

lang::Result<orm::SimpleResult> FinishSearchV2(SearchRun& run) {
  run.result.Total = run.response->GetTotal();
  auto raw = lang::json::Encode(*run.response);
  if (!raw) return lang::Fail(raw.error());
  run.result.Raw = std::move(*raw);
  return run.result;
}

lang::error DecodeSource(const lang::Map& source, void* target, const lang::TypeInfo& type) {
  return type.from_value(target, lang::Value(source));
}

}  // namespace framework::core::elastic::internal
