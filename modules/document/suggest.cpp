// Suggestions while the user types, configured recommendations and the
// metadata of searchable fields.
#include <algorithm>
#include <memory>

#include "core/integration.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/strings.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/modules/security/search.h"
#include "modules/document/api.h"
#include "modules/document/search.h"
#include "modules/document/search_reply.h"
#include "modules/document/suggest.h"

namespace modules::document {

namespace {

namespace core_elastic = framework::core::elastic;
namespace util = framework::core::util;
namespace web_security = framework::modules::security;

// The entries of `all` from `from` up to `from + size`.
std::vector<core::Suggestion> Page(std::vector<core::Suggestion> all, int from, int size) {
  // Both numbers must not be negative, which APIHandler::suggest ensures. A start at or past the
  // end, and so also an empty list, gives an empty page.
  if (from >= static_cast<int>(all.size())) return {};
  // The sum is formed in size_t, so a large from plus size does not overflow int. With 12 entries,
  // from 10 and size 10, end is min(12, 20) = 12 and the page holds entries 10 and 11.
  const size_t end = std::min(all.size(), static_cast<size_t>(from) + static_cast<size_t>(size));
  return std::vector<core::Suggestion>(all.begin() + from, all.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

std::string TermsIncludePattern(std::string_view text) {
  // The raw string needs the delimiter x because the set itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  static constexpr std::string_view kReserved = R"x(.?+*|{}[]()"\#@&<>~^$)x";
  std::string out;
  for (char c : text) {
    // The backslash is in the set as well, so one typed by the user is doubled and stays literal.
    if (kReserved.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  // An empty text leaves just ".*", which matches any value.
  out += ".*";
  return out;
}

std::vector<core::Suggestion> SuggestFieldNames(const std::map<std::string, FieldMetadata>* fields,
                                                const std::string& query, int from, int size) {
  std::vector<core::Suggestion> matches;
  // No metadata configured is a normal state and gives no suggestions.
  if (!fields) return matches;
  for (const auto& [key, meta] : *fields) {
    // The comparison is case-sensitive. An empty query is found at position 0 of any key, so it
    // matches every field and the reply is simply a page of the whole map.
    const bool hit = key.find(query) != std::string::npos || meta.FieldName.find(query) != std::string::npos ||
                     meta.FieldLabel.find(query) != std::string::npos;
    if (!hit) continue;
    core::Suggestion s;
    s.SuggestionText = meta.FieldLabel;
    s.Icon = meta.FieldIcon;
    s.Payload = lang::FromRecord(meta);
    matches.push_back(std::move(s));
  }
  return Page(std::move(matches), from, size);
}

namespace {

core::SuggestResponse suggestFieldNames(const APIHandler& h, const std::string& query, int from, int size) {
  core::SuggestResponse reply;
  reply.Query = query;
  reply.Suggestions = SuggestFieldNames(h.fieldMetadata.get(), query, from, size);
  return reply;
}

core::SuggestResponse suggestFieldValues(const APIHandler& h, httpserver::ResponseWriter& w, httpserver::Request& r,
                                         const std::string& query, int from, int size) {
  const std::string field = h.MustGetParameter(w, r, "field_name");
  orm::QueryBuilder qb = orm::NewQuery();
  // Size 0 asks for no hits, since the suggestions are read from the aggregation's buckets alone.
  qb.Query(query).DefaultQueryField(field).Fuzziness(5).Size(0);
  auto terms = std::make_shared<orm::TermsAggregation>();
  terms->Field = field;
  terms->Include = TermsIncludePattern(query);
  // The aggregation has no offset, so it must return the skipped entries too, and Page cuts them
  // off afterwards. From 20 and size 10 ask for 30 buckets; from 0 and size 5 ask for 10, of which
  // 5 are kept.
  terms->Size = std::max(from + size, 10);
  qb.SetAggregations({{"suggestions", terms}});

  core::SuggestResponse reply;
  reply.Query = query;
  VisibilityClauses visible =
      BuildVisibilityClauses(r.Context(), "", h.GetHeader(r, core::kIntegrationHeader, ""));
  // The caller can see nothing, so the reply goes out without a search.
  if (visible.empty) return reply;
  // The aggregation counts whatever the query matches, so these clauses keep values found only in
  // other people's documents out of the suggestions. They must be added before the search runs.
  qb.Filter(std::move(visible.filters));
  qb.Must(std::move(visible.musts));

  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess();
  orm::WithModel(ctx, core::Document{});
  auto result = orm::SearchV2(ctx, &qb);
  if (!result) throw lang::Panic(result.error());
  // A search can fail in two ways: the call itself returns an error, or it succeeds and the result
  // carries one. Both become a Panic.
  if (result->IsError()) throw lang::Panic(result->Error);
  if (!result->Payload.IsBytes() && !result->Payload.IsString()) return reply;

  ESResponse decoded;
  if (lang::error err = lang::json::Decode(result->Payload.AsString(), decoded)) throw lang::Panic(err);
  std::vector<core::Suggestion> values;
  // The name must equal the one given to SetAggregations above; otherwise nothing is found and the
  // reply stays empty.
  if (auto it = decoded.Aggregations.find("suggestions"); it != decoded.Aggregations.end()) {
    for (const Bucket& bucket : it->second.Buckets) {
      core::Suggestion s;
      s.SuggestionText = bucket.Key;
      values.push_back(std::move(s));
    }
  }
  reply.Suggestions = Page(std::move(values), from, size);
  return reply;
}

core::SuggestResponse suggestDocuments(const APIHandler& h, httpserver::Request& r, const std::string& text) {
  const std::string datasource = h.GetParameter(r, "datasource");
  const std::string category = h.GetParameter(r, "category");
  const std::string subcategory = h.GetParameter(r, "subcategory");
  const std::string richCategory = h.GetParameter(r, "rich_category");
  const std::string searchType = h.GetParameterOrDefault(r, "search_type", kSearchTypeKeyword);
  const int fuzziness = ParseFuzziness(h.GetParameterOrDefault(r, "fuzziness", "3"));
  const std::string query = util::CleanUserQuery(text);

  core::SuggestResponse reply;
  // Tested after cleaning, so a text of which CleanUserQuery leaves nothing also gets an empty
  // reply, without a search.
  if (query.empty()) return reply;
  auto qb = web_security::QueryFromRequest(r, {});
  if (!qb) throw lang::Panic(qb.error());
  qb->DisableBodyBytes();
  // The loop below reads the title, icon and category of a hit, so these must stay in the list; a
  // field dropped here would arrive empty.
  qb->Include("title", "category", "icon", "source.name");
  // Documents sharing a title collapse into one hit, so the same suggestion text does not appear
  // repeatedly.
  qb->Collapse("title.keyword");
  // The fuzziness is already within 0 to 5 here, but the search type is passed on as given, and an
  // unknown one comes back as an error that is thrown below.
  auto result = QueryDocuments(r.Context(), *qb, query, datasource, h.GetHeader(r, core::kIntegrationHeader, ""),
                               category, subcategory, richCategory, searchType, fuzziness);
  if (!result) throw lang::Panic(result.error());
  auto hits = DecodeSearchReply(result->Raw);
  if (!hits) throw lang::Panic(hits.error());
  reply.Query = query;
  for (const DocumentHit& hit : hits->Hits.Hits) {
    core::Suggestion s;
    s.SuggestionText = hit.Source.Title;
    s.Score = hit.Score;
    s.Icon = hit.Source.Icon;
    s.Source = hit.Source.Category;
    // The document itself, so that picking its title can open it.
    if (!hit.ID.empty()) s.Payload = lang::Value(lang::Map{{"id", lang::Value(hit.ID)}});
    reply.Suggestions.push_back(std::move(s));
  }
  return reply;
}

}  // namespace

void APIHandler::suggest(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  const std::string query = GetParameter(r, "query");
  int from = GetIntOrDefault(r, "from", 0);
  int size = GetIntOrDefault(r, "size", 10);
  const std::string tag(ps.ByName("tag"));
  LOG_TRACEF("suggest tag: %v", tag);
  // Page relies on both values being non-negative. A negative size falls back to 10, while a size
  // of 0 is kept and gives an empty page.
  if (from < 0) from = 0;
  if (size < 0) size = 10;
  if (tag == "field_names") return WriteOKJSON(w, suggestFieldNames(*this, query, from, size));
  if (tag == "field_values") return WriteOKJSON(w, suggestFieldValues(*this, w, r, query, from, size));
  // Any tag other than the two above lands here, including an empty one. The computed from and
  // size are not handed on; suggestDocuments builds its query from the request itself.
  WriteOKJSON(w, suggestDocuments(*this, r, query));
}

void APIHandler::recommend(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  core::RecommendRequest request;
  if (DecodeJSON(r, request)) return httpserver::Error(w, "Invalid request body", 400);
  const std::string tag(ps.ByName("tag"));
  if (recommendConfigs) {
    if (auto it = recommendConfigs->find(tag); it != recommendConfigs->end()) return WriteOKJSON(w, it->second);
    // The order is the tag's own configuration, then "default", then an empty response, so an
    // unknown tag is not an error.
    if (auto it = recommendConfigs->find("default"); it != recommendConfigs->end()) {
      return WriteOKJSON(w, it->second);
    }
  }
  WriteOKJSON(w, core::RecommendResponse{});
}

void APIHandler::getFieldMeta(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  std::string name(ps.ByName("field_name"));
  // The name comes from the path when the route has one, else from the query parameter.
  if (name.empty()) name = MustGetParameter(w, r, "field_name");
  std::map<std::string, FieldMetadata> reply;
  if (fieldMetadata) {
    for (const std::string& one : util::Split(name, ',')) {
      // Unknown names are left out of the reply without an error: for "title,foo" with only
      // "title" known, the reply has one entry.
      if (auto it = fieldMetadata->find(one); it != fieldMetadata->end()) reply[one] = it->second;
    }
  }
  WriteOKJSON(w, reply);
}

}  // namespace modules::document
