/*
 * Runs a user's document search in two halves: a main clause built from the text and search type,
 * and visibility clauses built from ownership and sharing. QueryDocuments joins both on the
 * caller's builder and sends it to the engine, unless the user can see no datasource, when it
 * replies without asking. BuildVisibilityClauses looks up shares, owned datasources and the
 * integration concurrently, then passes the results through FilterDatasources and
 * DatasourceShares. Failures in those lookups are thrown as lang::Panic, while query building and
 * engine errors are returned.
 */
#include "modules/document/search.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/integration.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_service.h"
#include "framework/core/util/strings.h"
#include "modules/common/lookups.h"
#include "modules/document/concurrent_lookups.h"
#include "modules/document/visibility.h"

namespace modules::document {

namespace errors = framework::core::errors;
namespace security = framework::core::security;
namespace util = framework::core::util;
namespace core_elastic = framework::core::elastic;

namespace {

constexpr std::string_view kDocumentResource = "document";

// Created once; the service is stateless.
const security::SharingService& Sharing() {
  // Initialisation of a function-local static is thread-safe, so the concurrent lookups may make
  // the first call together.
  static const security::SharingService service = security::NewSharingService();
  return service;
}

// Order and duplicates of the first list survive: [a, b, a] among [a, c] gives [a, a]. An empty
// second list leaves nothing, so callers must decide beforehand whether a narrowing applies at
// all.
std::vector<std::string> KeepAmong(const std::vector<std::string>& list, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const std::string& id : list) {
    if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) out.push_back(id);
  }
  return out;
}

// Never returns, so code after a failed check may dereference the result directly.
[[noreturn]] void Raise(const lang::error& err) { throw lang::Panic(err); }

// The keyword clauses of the query text: one alone, several under "should".
lang::Result<orm::ClauseRef> KeywordClause(const std::string& query, int fuzziness) {
  auto clauses = orm::BuildFuzzinessQueryClauses(query, fuzziness, DefaultQueryFields());
  if (!clauses) return lang::Fail(clauses.error());
  if (clauses->size() == 1) return clauses->front();
  return orm::ShouldQuery(std::move(*clauses));
}

// Ranks on the same field whose existence QueryDocuments demands in its filter; the two must keep
// using documentEmbeddingField() together.
orm::ClauseRef SemanticClause(const std::string& query) {
  return orm::SemanticQuery(documentEmbeddingField(), query, 0, "");
}

}  // namespace

const std::vector<std::string>& DefaultQueryFields() {
  // The number after ^ multiplies a field's score, so a match on title.keyword weighs ten times
  // one on title, and combined_fulltext counts once.
  static const std::vector<std::string> fields{"title.keyword^100", "title^10", "title.pinyin^4", "combined_fulltext"};
  return fields;
}

const std::vector<std::string>& ExcludedSourceFields() {
  // These are dropped from the returned hits only; the embedding can still be searched.
  static const std::vector<std::string> fields{"payload.*", "document_chunk", "ai_insights.embedding"};
  return fields;
}

std::string documentEmbeddingField() { return lang::Sprintf("ai_insights.embedding.embedding%v", 1024); }

orm::ClauseList BuildFilters(std::string_view category, std::string_view subcategory, std::string_view richCategory) {
  // Stays empty when no value is given, which narrows nothing. The values are copied into strings,
  // so the clauses don't depend on the caller's views.
  orm::ClauseList out;
  if (!category.empty()) out.push_back(orm::TermQuery("category", lang::Value(std::string(category))));
  if (!subcategory.empty()) out.push_back(orm::TermQuery("subcategory", lang::Value(std::string(subcategory))));
  if (!richCategory.empty()) {
    out.push_back(orm::TermQuery("rich_categories.key", lang::Value(std::string(richCategory))));
  }
  return out;
}

lang::Result<IntegrationDatasources> GetDatasourceByIntegration(const std::string& integrationID) {
  orm::Query q;
  q.Size = 1;
  q.Conds = orm::And(orm::Eq("id", lang::Value(integrationID)), orm::Eq("enabled", lang::Value(true)));
  std::vector<core::Integration> found;
  auto result = orm::SearchWithJSONMapper(&found, q);
  if (!result) return lang::Fail(result.error());
  IntegrationDatasources out;
  // An unknown or disabled integration is not an error: the result has no ids and all is false.
  if (found.empty()) return out;
  const std::vector<std::string>& ids = found.front().EnabledModule.Search.Datasource;
  // One "*" outweighs the ids beside it: ["x", "*"] gives all = true with ids left empty. Readers
  // must therefore test all before they look at ids.
  if (std::find(ids.begin(), ids.end(), "*") != ids.end()) {
    out.all = true;
    return out;
  }
  out.ids = ids;
  return out;
}

namespace {

// What BuildDatasourceFilter looks up before it filters, looked up beforehand.
struct DatasourceLookups {
  modules::common::IDList own;
  // A failed lookup is stored here as it is and raised only in FilterDatasources, on the caller's
  // thread. It must be set whenever the integration id is non-empty, because FilterDatasources
  // dereferences it without asking.
  std::optional<lang::Result<IntegrationDatasources>> integration;  // with an integration only
};

// Narrows both lists step by step, first by the query's selection, then by the integration, and
// looks up the disabled datasources last. Each step can only remove ids, so neither a selection
// nor an integration can widen what the user sees.
DatasourceFilter FilterDatasources(DatasourceLookups& looked, std::vector<std::string> checking,
                                   const std::vector<std::string>& direct, bool filterDisabled,
                                   const std::vector<std::string>& queryDatasources,
                                   const std::string& integrationID) {
  DatasourceFilter out;
  out.full = direct;
  // Moves the ids out, so one DatasourceLookups serves one call. A datasource both owned and
  // directly shared appears twice, which does no harm in a terms query.
  for (std::string& id : looked.own) out.full.push_back(std::move(id));
  out.checking = std::move(checking);

  // A "*" or an empty id anywhere in the selection turns it off as a whole: [a, *] narrows
  // nothing, while [a, b] keeps only a and b.
  const bool selects = !queryDatasources.empty() &&
                       std::none_of(queryDatasources.begin(), queryDatasources.end(),
                                    [](const std::string& id) { return id == "*" || id.empty(); });
  if (selects) {
    out.full = KeepAmong(out.full, queryDatasources);
    out.checking = KeepAmong(out.checking, queryDatasources);
  }

  if (!integrationID.empty()) {
    const lang::Result<IntegrationDatasources>& integration = *looked.integration;
    if (!integration) Raise(integration.error());
    if (!integration->all && integration->ids.empty()) {
      LOG_WARNF("empty datasource for integration: %v", integrationID);
    } else if (!integration->all) {
      out.full = KeepAmong(out.full, integration->ids);
      out.checking = KeepAmong(out.checking, integration->ids);
    }
  }

  // With nothing visible the disabled datasources don't matter, so their lookup is skipped.
  if (out.full.empty() && out.checking.empty()) return DatasourceFilter{};
  if (filterDisabled) {
    auto disabled = modules::common::GetDisabledDatasourceIDs();  // kept by the shared cache
    if (!disabled) Raise(disabled.error());
    // Copied, since the list itself belongs to the shared cache.
    out.disabled = **disabled;
  }
  return out;
}

// The user's shares inside datasources, from one query: the datasources
// that hold one (what GetAllCategoryVisibleWithChildrenSharedObjects
// answers: one per datasource, in the order of their first share) and the
// document rules among them. When the query could not hold them all, the
// two lookups of their own answer instead.
class DatasourceShares {
 public:
  DatasourceShares(lang::Result<std::vector<security::SharingRecord>> all, const std::string& userID,
                   const std::vector<std::string>& teams)
      : userID_(userID), teams_(teams) {
    if (!all) Raise(all.error());
    records_ = std::move(*all);
    // A reply that fills the query size may have been cut off, so exactly kDirectRuleQuerySize
    // records already count as incomplete.
    complete_ = records_.size() < static_cast<size_t>(security::kDirectRuleQuerySize);
    if (complete_) {
      for (const security::SharingRecord& rule : records_) {
        // Keeps the first occurrence only: shares in B, A, B give the datasources [B, A].
        if (std::find(datasources_.begin(), datasources_.end(), rule.ResourceCategoryID) == datasources_.end()) {
          datasources_.push_back(rule.ResourceCategoryID);
        }
      }
      // More distinct datasources than kRuleQuerySize also send both answers to the separate
      // lookups.
      complete_ = datasources_.size() <= static_cast<size_t>(security::kRuleQuerySize);
    }
    if (!complete_) {
      auto inside = Sharing().GetAllCategoryVisibleWithChildrenSharedObjects(userID_, teams_, kDatasourceResource);
      if (!inside) Raise(inside.error());
      // Drops what was gathered from the partial records, so that the list comes from one source
      // only.
      datasources_.clear();
      for (const security::SharingRecord& rule : *inside) datasources_.push_back(rule.ResourceCategoryID);
    }
  }

  const std::vector<std::string>& Datasources() const { return datasources_; }

  // The document rules at any level inside the given datasources.
  lang::Result<std::vector<security::SharingRecord>> DocumentRules(const std::vector<std::string>& in) {
    // Uses the same test as the constructor, so the datasource list and the document rules come
    // from the same kind of lookup.
    if (!complete_) {
      return Sharing().GetDirectResourceRulesByResourceCategoryAndUserID(userID_, teams_, kDocumentResource,
                                                                         security::none, kDatasourceResource, in);
    }
    std::vector<security::SharingRecord> out;
    for (security::SharingRecord& rule : records_) {
      // Rules at security::none are kept on purpose: they are the denials that
      // BuildVisibilityClauses turns into a must-not clause. An empty list of datasources means no
      // restriction.
      if (rule.ResourceType == kDocumentResource && rule.Permission >= security::none &&
          (in.empty() || std::find(in.begin(), in.end(), rule.ResourceCategoryID) != in.end())) {
        // Moves the record out of records_, so DocumentRules can be called only once per object.
        out.push_back(std::move(rule));
      }
    }
    return out;
  }

 private:
  // Both references point to the caller's variables, which must outlive this object.
  const std::string& userID_;
  const std::vector<std::string>& teams_;
  std::vector<security::SharingRecord> records_;
  std::vector<std::string> datasources_;
  bool complete_ = false;
};

}  // namespace

// Does its lookups one after the other on the calling thread, then applies the same
// FilterDatasources steps as BuildVisibilityClauses, which fills the lookups concurrently.
DatasourceFilter BuildDatasourceFilter(const std::string& userID, std::vector<std::string> checking,
                                       const std::vector<std::string>& direct, bool filterDisabled,
                                       const std::vector<std::string>& queryDatasources,
                                       const std::string& integrationID) {
  DatasourceLookups looked;
  looked.own = modules::common::GetUsersOwnDatasource(userID);
  if (!integrationID.empty()) looked.integration = GetDatasourceByIntegration(integrationID);
  return FilterDatasources(looked, std::move(checking), direct, filterDisabled, queryDatasources, integrationID);
}

VisibilityClauses BuildVisibilityClauses(const lang::Context& ctx, const std::string& datasource,
                                         const std::string& integrationID) {
  security::UserPtr user = security::MustGetUserFromContext(&ctx);
  const std::string userID = user->MustGetUserID();
  const std::vector<std::string> teams = user->GetStringArray("teams_id").value;

  // None of these needs another's answer: they run at once.
  lang::Result<std::vector<security::SharingRecord>> rules, inDatasources;
  DatasourceLookups looked;
  // Each task writes a variable of its own, so no lock is needed; the results are read only after
  // the call. Without an integration the last entry is an empty function and looked.integration
  // stays unset.
  RunConcurrently({
      [&] {
        rules = Sharing().GetDirectResourceRulesByResourceTypeAndUserID(userID, teams, kDatasourceResource,
                                                                        security::view, {});
      },
      [&] { inDatasources = Sharing().GetAllSharesInCategories(userID, teams, kDatasourceResource); },
      [&] { looked.own = modules::common::GetUsersOwnDatasource(userID); },
      integrationID.empty() ? std::function<void()>()
                            : [&] { looked.integration = GetDatasourceByIntegration(integrationID); },
  });

  std::vector<std::string> direct;
  std::vector<std::string> checking;
  if (!rules) Raise(rules.error());
  // A datasource shared directly goes into both lists: its documents are visible as a whole, yet
  // rules on single documents in it must still be found.
  for (const security::SharingRecord& rule : *rules) {
    direct.push_back(rule.ResourceID);
    checking.push_back(rule.ResourceID);
  }
  DatasourceShares shares(std::move(inDatasources), userID, teams);
  checking.insert(checking.end(), shares.Datasources().begin(), shares.Datasources().end());

  std::vector<std::string> selected;
  // A "*" anywhere in the parameter means no selection, so "a,*" searches all visible datasources
  // and "a,b" just those two.
  if (!datasource.empty() && datasource.find('*') == std::string::npos) selected = util::Split(datasource, ',');

  DatasourceFilter lists = FilterDatasources(looked, std::move(checking), direct, true, selected, integrationID);
  LOG_TRACEF("visible datasources of [%v]: checking %v, full %v, disabled %v", userID, lists.checking, lists.full,
             lists.disabled);

  VisibilityClauses out;
  // Returns with empty still true, which tells QueryDocuments to answer without the engine.
  if (lists.checking.empty() && lists.full.empty()) return out;
  out.empty = false;

  if (!lists.disabled.empty()) out.filters.push_back(orm::MustNotQuery(orm::TermsQuery("source.id", lists.disabled)));
  orm::ClauseList access;
  if (!lists.full.empty()) {
    // The source.id filter must cover the full datasources too, or their documents would be lost.
    // With A shared directly, B holding a shared document and C owned, checking is [A, B] and full
    // [A, C]: the filter admits A, B and C, but a document in B also needs ownership or a share of
    // its own.
    lists.checking.insert(lists.checking.end(), lists.full.begin(), lists.full.end());
    access.push_back(orm::TermsQuery("source.id", lists.full));
  }
  if (!lists.checking.empty()) out.filters.push_back(orm::MustQuery(orm::TermsQuery("source.id", lists.checking)));
  // A document without the disabled field counts as enabled, so a plain term on false would lose
  // it.
  out.filters.push_back(orm::BoolQuery(orm::kShouldBool,
                                       {orm::TermQuery("disabled", lang::Value(false)),
                                        orm::MustNotQuery(orm::ExistsQuery("disabled"))})
                            ->Parameter("minimum_should_match", lang::Value(1)));

  // Must follow the merge above: checking now includes the full datasources, so denials inside
  // them are found as well. It also can't be empty here, which DocumentRules would take as no
  // restriction.
  auto docRules = shares.DocumentRules(lists.checking);
  if (!docRules) Raise(docRules.error());
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  for (const security::SharingRecord& rule : *docRules) {
    (rule.Permission > security::none ? allowed : denied).push_back(rule.ResourceID);
  }
  LOG_TRACEF("document rules of [%v]: allowed %v, denied %v", userID, allowed, denied);

  access.push_back(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemOwnerID), lang::Value(userID)));
  if (!allowed.empty()) access.push_back(orm::TermsQuery("id", allowed));
  out.musts.push_back(
      orm::BoolQuery(orm::kShouldBool, std::move(access))->Parameter("minimum_should_match", lang::Value(1)));
  // Being a clause of its own, a denial wins over every way to gain access above, including
  // ownership and a fully visible datasource.
  if (!denied.empty()) out.musts.push_back(orm::BoolQuery(orm::kMustNotBool, {orm::TermsQuery("id", denied)}));
  return out;
}

lang::Result<orm::SimpleResult> QueryDocuments(const lang::Context& ctx, orm::QueryBuilder& builder,
                                               const std::string& query, const std::string& datasource,
                                               const std::string& integrationID, const std::string& category,
                                               const std::string& subcategory, const std::string& richCategory,
                                               const std::string& searchType, int fuzziness,
                                               std::vector<core::Document>* docs) {
  // The user first: a request without one fails before anything else.
  security::UserPtr user = security::MustGetUserFromContext(&ctx);
  (void)user->MustGetUserID();

  builder.Query(query);
  builder.DefaultQueryField(DefaultQueryFields());
  builder.Exclude(ExcludedSourceFields());
  // The fuzziness level is applied in KeywordClause instead, when it builds the clauses.
  builder.SkipFuzziness();

  orm::ClauseRef main;
  const bool semantic = searchType == kSearchTypeSemantic || searchType == kSearchTypeHybrid;
  if (searchType == kSearchTypeKeyword) {
    auto keyword = KeywordClause(query, fuzziness);
    if (!keyword) return lang::Fail(keyword.error());
    main = *keyword;
  } else if (searchType == kSearchTypeSemantic) {
    main = SemanticClause(query);
  } else if (searchType == kSearchTypeHybrid) {
    auto keyword = KeywordClause(query, fuzziness);
    if (!keyword) return lang::Fail(keyword.error());
    main = orm::HybridQuery(*keyword, SemanticClause(query));
  } else {
    // The three valid types are handled above, so CheckSearchType returns an error here and not
    // null.
    return lang::Fail(CheckSearchType(searchType));
  }
  builder.Must(main);

  orm::ClauseList filters = BuildFilters(category, subcategory, richCategory);
  VisibilityClauses visible = BuildVisibilityClauses(ctx, datasource, integrationID);
  // The reply still has the engine's JSON shape, so callers decode it like any other; docs is left
  // untouched.
  if (visible.empty) {
    orm::SimpleResult empty;
    empty.Raw = std::string(kEmptySearchReply);
    return empty;
  }
  filters.insert(filters.end(), visible.filters.begin(), visible.filters.end());
  // Applies to hybrid search too: a document without an embedding is left out even if its words
  // match.
  if (semantic) filters.push_back(orm::ExistsQuery(documentEmbeddingField()));
  builder.Filter(std::move(filters));
  builder.Must(std::move(visible.musts));

  // The visibility is in the query itself, so the ORM's sharing hooks stay out.
  auto octx = orm::NewContextWithParent(ctx);
  octx->DirectReadAccess();
  orm::WithModel(octx, core::Document{});
  LOG_TRACEF("document search: %v", builder.ToString());
  auto result = core_elastic::SearchV2WithResultItemMapper(octx, docs, &builder);
  if (!result) return lang::Fail(result.error());
  return std::move(*result);
}

lang::error CheckSearchType(std::string_view searchType) {
  // The comparison is exact, so "Keyword" and an empty string are both refused.
  if (searchType == kSearchTypeKeyword || searchType == kSearchTypeSemantic || searchType == kSearchTypeHybrid) {
    return nullptr;
  }
  return errors::Errorf("invalid search_type: %s, must be one of: semantic, hybrid, keyword", searchType);
}

int ParseFuzziness(std::string_view text) {
  int level = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, level);
  // The whole text must be a number: "2" gives 2, but "2x" stops early, "+2" isn't accepted by
  // from_chars, and "-1" and "6" are out of range, so these give 3.
  if (text.empty() || ec != std::errc() || ptr != end || level < 0 || level > 5) return 3;
  return level;
}

}  // namespace modules::document
