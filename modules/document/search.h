// File: search.h
// The server's document search: QueryDocuments turns a user's text into a
// keyword, semantic or hybrid query over the document index and wraps it in
// the one visibility rule every reader relies on (the web UI, widgets,
// suggestions and the assistant's retrieval):
//   a user sees the documents of the datasources the user owns or that are
//   shared with the user or the user's teams, plus single documents shared
//   inside other datasources, less documents shared at permission 0,
//   disabled documents and documents of disabled datasources; an
//   integration narrows that to its own datasources.
//
//   orm::QueryBuilder qb = orm::NewQuery();
//   qb.Size(10);
//   auto found = QueryDocuments(r.Context(), qb, "report", "", "", "", "", "", "keyword", 3);
//   // found->Raw: the engine's reply (the 56-byte empty reply when the user sees nothing)
//
// Unrecoverable failures (no user on the context, failed sharing or
// datasource lookups) throw lang::Panic; everything else is returned. Every
// function may run on any thread; nothing here keeps state between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"

namespace modules::document {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

inline constexpr std::string_view kSearchTypeKeyword = "keyword";
inline constexpr std::string_view kSearchTypeSemantic = "semantic";
inline constexpr std::string_view kSearchTypeHybrid = "hybrid";

// The search-engine reply of a search that found nothing without asking
// the engine (56 bytes).
inline constexpr std::string_view kEmptySearchReply = R"({"hits":{"total":{"value":0,"relation":"eq"},"hits":[]}})";

// The keyword search's default fields with their boosts, in order.
const std::vector<std::string>& DefaultQueryFields();
// The source fields left out of every hit.
const std::vector<std::string>& ExcludedSourceFields();
// "ai_insights.embedding.embedding1024": the one field semantic and hybrid
// search use.
std::string documentEmbeddingField();

// The optional term filters on category, subcategory and rich_categories.key,
// in that order, each only when its value is non-empty.
orm::ClauseList BuildFilters(std::string_view category, std::string_view subcategory, std::string_view richCategory);

struct IntegrationDatasources {
  std::vector<std::string> ids;
  bool all = false;
};
// The datasources an enabled integration searches: all when its search
// module lists "*", none for an unknown or disabled integration.
lang::Result<IntegrationDatasources> GetDatasourceByIntegration(const std::string& integrationID);

struct DatasourceFilter {
  std::vector<std::string> checking;  // documents in these are checked one by one
  std::vector<std::string> full;      // every document of these is visible
  std::vector<std::string> disabled;
};
// The visible datasources of the user, narrowed by the query's selection and
// the integration (steps in the .cpp). Lookup failures throw lang::Panic.
DatasourceFilter BuildDatasourceFilter(const std::string& userID, std::vector<std::string> checking,
                                       const std::vector<std::string>& direct, bool filterDisabled,
                                       const std::vector<std::string>& queryDatasources,
                                       const std::string& integrationID);

// The visibility clauses of QueryDocuments for the context's user, and
// whether the user sees anything at all. `filters` go to the builder's
// filter list, `musts` to its must list.
struct VisibilityClauses {
  bool empty = true;
  orm::ClauseList filters;
  orm::ClauseList musts;
};
VisibilityClauses BuildVisibilityClauses(const lang::Context& ctx, const std::string& datasource,
                                         const std::string& integrationID);

// The search with the user's visibility rules. With `docs`, each hit is
// decoded into a Document appended to it, Total is the engine's total and
// Raw the reply encoded again; without, Raw is the engine's reply as
// received and Total 0. Changes `builder` (query text, default fields,
// excluded sources, fuzziness switch, must and filter clauses).
lang::Result<orm::SimpleResult> QueryDocuments(const lang::Context& ctx, orm::QueryBuilder& builder,
                                               const std::string& query, const std::string& datasource,
                                               const std::string& integrationID, const std::string& category,
                                               const std::string& subcategory, const std::string& richCategory,
                                               const std::string& searchType, int fuzziness,
                                               std::vector<core::Document>* docs = nullptr);

// A fuzziness parameter as a level: the whole number when it lies in 0-5, else 3.
int ParseFuzziness(std::string_view text);

// Null for "semantic", "hybrid" and "keyword"; else the error naming the
// value. The search route answers it with 400 (the caller's mistake).
lang::error CheckSearchType(std::string_view searchType);

}  // namespace modules::document
