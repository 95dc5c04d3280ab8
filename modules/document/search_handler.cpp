// The handler of "/query/_search" and its quick AI access entries.
#include <algorithm>
#include <iterator>
#include <optional>

#include "core/assistant.h"
#include "core/integration.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/strings.h"
#include "framework/modules/security/search.h"
#include "modules/document/api.h"
#include "modules/document/concurrent_lookups.h"
#include "modules/document/refine.h"
#include "modules/document/search.h"
#include "modules/document/search_reply.h"

namespace modules::document {

namespace {

namespace core_elastic = framework::core::elastic;
namespace security = framework::core::security;
namespace util = framework::core::util;
namespace web_security = framework::modules::security;

constexpr std::string_view kNoHitsReply = R"({"hits":{"total":{"value":0,"relation":"eq"}}})";
// The largest number of assistants searched for beside the documents.
constexpr int kMaxAssistantsAhead = 100;

bool MayUseQuickAIAccess(const security::UserSessionInfo& user) {
  if (std::find(user.Roles.begin(), user.Roles.end(), "admin") != user.Roles.end()) return true;
  return user.ValidateFor(security::GetOrInitPermissionKey(kQuickAIAccess));
}

bool HasNonEmptyFilter(const httpserver::Request& r) {
  const auto query = r.URL.Query();
  const std::vector<std::string>* filters = query.Find("filter");
  if (!filters) return false;
  return std::any_of(filters->begin(), filters->end(), [](const std::string& f) { return !f.empty(); });
}

DocumentHit AssistantHit(const core::Assistant& assistant, float score) {
  DocumentHit hit;
  hit.Index = "assistant";
  hit.ID = assistant.ID;
  hit.Score = score;
  core::Document& doc = hit.Source;
  doc.ID = assistant.ID;
  doc.Type = "AI Assistant";
  doc.Title = assistant.Name;
  doc.Summary = assistant.Description;
  doc.Icon = assistant.Icon;
  doc.URL = lang::Sprintf("ruvo://extenstions/kestrova/ask_assistant/%v", assistant.ID);
  doc.Source.Name = "Assistant";
  doc.Source.ID = "assistant";
  doc.Source.Icon = "font_robot";
  return hit;
}

// The query of the enabled assistants matching the text, built from the
// request (on the request's thread); none when the request gives none.
std::optional<orm::QueryBuilder> assistantQuery(httpserver::Request& r, const std::string& query) {
  auto qb = web_security::QueryFromRequest(r, {"name^10", "name.pinyin^5", "combined_fulltext^1"});
  if (!qb) return std::nullopt;
  qb->Query(query);
  qb->Must(orm::TermQuery("enabled", lang::Value(true)));
  qb->Fuzziness(3);
  return std::move(*qb);
}

// The first `count` of those assistants that the user may use; none when
// the search fails. Any thread.
std::vector<core::Assistant> searchAssistant(const lang::Context& parent, std::optional<orm::QueryBuilder>& qb,
                                             int count) {
  std::vector<core::Assistant> found;
  if (!qb) return found;
  qb->Size(count < 1 ? 2 : count);
  auto ctx = orm::NewContextWithParent(parent);
  ctx->Set(security::kSharingEnabled, lang::Value(true));
  ctx->Set(security::kSharingResourceType, lang::Value(std::string("assistant")));
  orm::WithModel(ctx, core::Assistant{});
  (void)core_elastic::SearchV2Records(ctx, found, &*qb);
  return found;
}

}  // namespace

void APIHandler::search(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) const {
  const std::string rawQuery = GetParameter(r, "query");
  const std::string datasource = GetParameter(r, "datasource");
  const std::string category = GetParameter(r, "category");
  const std::string subcategory = GetParameter(r, "subcategory");
  const std::string richCategory = GetParameter(r, "rich_category");
  const std::string searchType = GetParameterOrDefault(r, "search_type", kSearchTypeKeyword);
  const int fuzziness = ParseFuzziness(GetParameterOrDefault(r, "fuzziness", "3"));
  const int size = GetIntOrDefault(r, "size", 10);

  const std::string query = util::CleanUserQuery(rawQuery);
  if (query.empty() && !HasNonEmptyFilter(r)) return WriteJSONBytes(w, kNoHitsReply, 200);

  auto qb = web_security::QueryFromRequest(r, {});
  if (!qb) throw lang::Panic(qb.error());
  if (lang::error err = AllowRequestBody(*qb)) return WriteError(w, err.Error(), 400);
  security::UserPtr user = security::MustGetUserFromContext(&r.Context());
  const std::string integrationID = GetHeader(r, core::kIntegrationHeader, "");
  if (lang::error err = CheckSearchType(searchType)) return WriteError(w, err.Error(), 400);

  // The quick-access assistants need only the number of document hits, to
  // know how many of them to show: they are searched for beside the
  // documents, as many as could be shown, and cut to the number once the
  // documents are in. The engine ranks a larger page in the same order, so
  // the first ones are those a search of that number finds. A page larger
  // than kMaxAssistantsAhead waits for the documents instead.
  const bool namesScope = r.URL.Query().Has("datasource") || !integrationID.empty();
  const bool quickAccess = !namesScope && MayUseQuickAIAccess(*user);
  const int mostAssistants = std::max(size, 2);
  const bool ahead = quickAccess && mostAssistants <= kMaxAssistantsAhead;
  std::optional<orm::QueryBuilder> assistants = quickAccess ? assistantQuery(r, query) : std::nullopt;
  std::vector<core::Assistant> found;
  lang::Result<orm::SimpleResult> result;
  RunConcurrently({
      [&] {
        result = QueryDocuments(r.Context(), *qb, query, datasource, integrationID, category, subcategory,
                                richCategory, searchType, fuzziness);
      },
      ahead ? [&] { found = searchAssistant(r.Context(), assistants, mostAssistants); } : std::function<void()>(),
  });
  if (!result) throw lang::Panic(result.error());
  auto reply = DecodeSearchReply(result->Raw);
  if (!reply) throw lang::Panic(reply.error());
  DocumentRefiner refiner(r.Context());
  for (DocumentHit& hit : reply->Hits.Hits) refiner.Refine(hit.Source);

  if (quickAccess) {
    const int hits = static_cast<int>(reply->Hits.Hits.size());
    const int count = hits < 5 ? size - hits : 2;
    const size_t shown = static_cast<size_t>(count < 1 ? 2 : count);
    if (!ahead) found = searchAssistant(r.Context(), assistants, count);
    if (found.size() > shown) found.resize(shown);
    std::vector<DocumentHit> merged;
    merged.reserve(found.size() + reply->Hits.Hits.size());
    int position = 0;
    for (const core::Assistant& assistant : found) {
      merged.push_back(AssistantHit(assistant, static_cast<float>(size - position) + reply->Hits.MaxScore));
      ++position;
    }
    std::move(reply->Hits.Hits.begin(), reply->Hits.Hits.end(), std::back_inserter(merged));
    reply->Hits.Hits = std::move(merged);
  }
  WriteOKJSON(w, *reply);
}

}  // namespace modules::document
