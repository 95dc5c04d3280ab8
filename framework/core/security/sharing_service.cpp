/*
 * Finds the shares that reach a user or a resource, and stores changes to them. Queries are
 * assembled from clause lists and run through searchShares. BatchGetShares adds rows derived from
 * folder and datasource shares to the direct ones, MergeWithTeamRules adds user rows for team
 * shares, and GetUserExplicitEffectivePermission takes the highest level of the outcome. Derived
 * rows are built in memory and not saved here. CreateOrUpdateShares is the write path: it deletes
 * revoked shares first, then creates or updates the others.
 */
#include "framework/core/security/sharing_service.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"

namespace framework::core::security {

DESCRIBE_RECORD(ShareRequest, NO_BASES,
  (Shares,  R"(json:"shares,omitempty")"),
  (Revokes, R"(json:"revokes,omitempty")"));

namespace {

// A derived row has no stored document of its own. Keeping the source's id would let a caller
// mistake the row for the stored share and revoke that one.
constexpr std::string_view kDerivedID = "N/A";
constexpr std::string_view kViaInherit = "inherit";
constexpr std::string_view kInheritedParentFolder = "parent_folder";
constexpr std::string_view kInheritedTeam = "team";
constexpr param::ParaKey kTeamsID = "teams_id";

// A null environment counts as debug off.
bool envDebug() {
  auto e = global::Env();
  return e && e->IsDebug.load();
}

// Used for log text alone, so a value that fails to encode becomes an empty string instead of an
// error.
std::string toJSON(const auto& v) {
  auto text = lang::json::Encode(v);
  return text ? *text : std::string();
}

// The session's teams; found only when the parameter is an array.
param::Lookup<std::vector<std::string>> sessionTeams(const UserSessionInfo& session) {
  // Reading a parameter takes the map's own lock only.
  return const_cast<UserSessionInfo&>(session).GetStringArray(kTeamsID);
}

// Matches a share made to the user, or to one of the teams when a list is given. Each branch pairs
// the id with its principal type, so a team whose id happens to equal a user's id is not taken for
// that user. For u2 with teams t1 and t2 it accepts user u2, team t1 and team t2.
orm::ClauseRef principalFilter(std::string_view userID, const std::vector<std::string>* teams) {
  orm::ClauseList should{orm::MustQuery(orm::TermQuery("principal_id", std::string(userID)),
                                        orm::TermQuery("principal_type", std::string(kPrincipalTypeUser)))};
  if (teams)
    should.push_back(orm::MustQuery(orm::TermsQuery("principal_id", *teams),
                                    orm::TermQuery("principal_type", std::string(kPrincipalTypeTeam))));
  orm::ClauseRef c = orm::ShouldQuery(std::move(should));
  c->Parameter("minimum_should_match", 1);
  return c;
}

// An empty user id panics with 400 here, so no search runs for a blank principal. A session
// without a teams array is matched by user id alone.
orm::ClauseRef sessionPrincipalFilter(const UserSessionInfo& session) {
  auto teams = sessionTeams(session);
  return principalFilter(session.MustGetUserID(), teams.found ? &teams.value : nullptr);
}

orm::ClauseRef userPrincipalFilter(std::string_view userID, const std::vector<std::string>& teamIDs) {
  return principalFilter(userID, teamIDs.empty() ? nullptr : &teamIDs);
}

// Built anew per search, because the model and the collapse field are set on the context itself; a
// reused one would carry the collapse into the next search.
orm::ContextRef sharingReadContext() {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  orm::WithModel(ctx, SharingRecord{});
  return ctx;
}

lang::Result<std::vector<SharingRecord>> searchShares(const orm::ContextRef& ctx, orm::QueryBuilder& qb) {
  std::vector<SharingRecord> records;
  auto r = elastic::SearchV2Records(ctx, records, &qb);
  if (!r) return lang::Fail(r.error());
  return records;
}

lang::Result<std::vector<SharingRecord>> searchRules(orm::ClauseList must, int size, bool collapse) {
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Must(std::move(must)).Size(size);
  orm::ContextRef ctx = sharingReadContext();
  // Collapsing keeps one hit per category id: three shares inside category c1 come back as one
  // row, and the size then limits categories, not shares.
  if (collapse) orm::WithCollapseField(ctx, "resource_category_id");
  return searchShares(ctx, qb);
}

// A copy of a stored share adapted to another resource or principal.
SharingRecord derivedCopy(const SharingRecord& from) {
  // Copies everything first, so principal and level stay those of the source; the lines below
  // replace what ties the copy to the stored document.
  SharingRecord d = from;
  d.Via = kViaInherit;
  d.SetSystemValues(nullptr);
  d.ID = kDerivedID;
  return d;
}

// A folder or datasource share carried over to one entity.
SharingRecord derivedForEntity(const SharingRecord& share, const ResourceEntity& entity) {
  // Moves the share onto the entity while keeping who gets it and at what level. A view share for
  // u2 on folder f1 at "/a/" becomes, for document d1, a view row for u2 with InheritedFrom "f1"
  // and InheritedFromFolder "/a/". Datasource shares pass through here too and also get the
  // inherited type "parent_folder".
  SharingRecord d = derivedCopy(share);
  d.ResourceType = entity.ResourceType;
  d.ResourceID = entity.ResourceID;
  d.ResourceParentPath = entity.ResourceParentPath;
  d.ResourceFullPath = entity.ResourceFullPath;
  d.InheritedType = kInheritedParentFolder;
  d.InheritedFrom = share.ResourceID;
  d.InheritedFromFolder = share.ResourceFullPath;
  // Nobody granted this row on the entity itself, and the reversed path belonged to the source's
  // parent, so neither value may be carried over.
  d.GrantedBy.clear();
  d.ResourceParentPathReversed.clear();
  d.ResourceIsFolder = false;
  return d;
}

// Identifies one principal on one resource, for example "datasource-ds1-document-d1user-u2". The
// category is part of it, so a stored row covers an entity only when their category fields agree
// as well.
std::string pairKey(const ResourceEntity& entity, const SimplifySharingRecord& share) {
  return entity.GetResourceKey() + share.GetPrincipalKey();
}

// When all paths are ancestors of one target, the longest is the nearest folder. The stable sort
// keeps the incoming order between rules on the same path.
void sortByFullPathLengthDesc(std::vector<SharingRecord>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const SharingRecord& a, const SharingRecord& b) {
    return a.ResourceFullPath.size() > b.ResourceFullPath.size();
  });
}

// Empty type, null session and empty id each drop their clause. If all three are missing it
// panics, since the query would otherwise not be limited to a type, principal or resource.
orm::ClauseList baseRuleClauses(const UserSessionInfo* session, std::string_view resourceType,
                                std::string_view resourceID) {
  orm::ClauseList base;
  if (!resourceType.empty()) base.push_back(orm::TermQuery("resource_type", std::string(resourceType)));
  if (session) base.push_back(sessionPrincipalFilter(*session));
  if (!resourceID.empty()) base.push_back(orm::TermQuery("resource_id", std::string(resourceID)));
  if (base.empty()) throw lang::Panic("invalid clauses, should not be empty");
  return base;
}

// Compares full paths exactly, so stored folder paths must have the same form as the ancestors
// computed here; CreateOrUpdateShares normalizes them before storing.
orm::ClauseList ancestorFolderClauses(std::string_view parentPath) {
  return {orm::TermQuery("resource_is_folder", true),
          orm::TermsQuery("resource_full_path", util::GetPathAncestors(parentPath))};
}

orm::ClauseList joined(orm::ClauseList a, const orm::ClauseList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

SharingBulkOpResponses NewBulkOpResponses() { return {}; }
SharingService NewSharingService() { return {}; }

// ---- rules of one path ----------------------------------------------------------

std::optional<SharingRecord> BuildEffectiveInheritedRules(const std::vector<SharingRecord>& rules,
                                                          std::string_view targetPath, bool debug) {
  if (rules.empty()) return std::nullopt;
  std::vector<SharingRecord> candidates;
  for (const auto& rule : rules) {
    // A share on a single item says nothing about the folders below it, so it cannot be inherited.
    if (!rule.ResourceIsFolder) continue;
    // A plain text prefix test, which respects folder borders when folder paths end in a slash:
    // "/a/" covers "/a/b/" but not "/ab/".
    if (targetPath.starts_with(rule.ResourceFullPath)) {
      candidates.push_back(rule);
    } else if (debug) {
      LOG_DEBUGF("Skipping unrelated rule %v (does not apply to %v)", rule.ResourceFullPath, targetPath);
    }
  }
  if (candidates.empty()) {
    if (debug) LOG_DEBUGF("No applicable rules found for targetPath: %v", targetPath);
    return std::nullopt;
  }
  // Longest path first, so the nearest folder decides, even if a higher folder grants more. With
  // rules on "/" and "/a/" and the target "/a/b/", "/a/" wins by 3 characters to 1.
  sortByFullPathLengthDesc(candidates);
  const SharingRecord& nearest = candidates.front();
  // A rule on the target itself is returned untouched, with its own id and granter, since nothing
  // is inherited.
  if (nearest.ResourceFullPath == targetPath) {
    if (debug) LOG_DEBUGF("🏁 direct rule matched for %v: %v", targetPath, toJSON(nearest));
    return nearest;
  }
  // Continuing with "/a/b/" under "/a/": the copy gets the path "/a/b/" and InheritedFromFolder
  // "/a/", and keeps the level and principal of the "/a/" rule.
  SharingRecord d = derivedCopy(nearest);
  d.ResourceFullPath = targetPath;
  d.InheritedType = kInheritedParentFolder;
  d.InheritedFrom = nearest.ResourceID;
  d.InheritedFromFolder = nearest.ResourceFullPath;
  d.GrantedBy.clear();
  d.ResourceParentPathReversed.clear();
  d.ResourceIsFolder = true;
  if (debug) LOG_DEBUGF("🌿 inherited rule generated for %v from %v", targetPath, nearest.ResourceFullPath);
  return d;
}

lang::Result<std::vector<SharingRecord>> GetSharingRules(const UserSessionInfo* session, std::string_view resourceType,
                                                         std::string_view resourceID, std::string_view parentPath,
                                                         const orm::ClauseList& extra) {
  orm::QueryBuilder qb = orm::NewQuery();
  // Without a parent path the base clauses stand alone. With one, a share matches in either of two
  // ways: it lies directly in that folder, or it is a folder share on one of the path's ancestors.
  // Both alternatives repeat the base clauses, so neither can bring in another principal or type.
  if (parentPath.empty()) {
    qb.Should(orm::MustQuery(baseRuleClauses(session, resourceType, resourceID)));
  } else {
    orm::ClauseList inside = baseRuleClauses(session, resourceType, resourceID);
    inside.push_back(orm::TermQuery("resource_parent_path", std::string(parentPath)));
    qb.Should(orm::MustQuery(std::move(inside)),
              orm::MustQuery(joined(baseRuleClauses(session, resourceType, resourceID),
                                    ancestorFolderClauses(parentPath))));
  }
  // Must clauses from extra would otherwise make the Should alternatives optional, and shares
  // outside both of them would match.
  qb.MinimumShouldMatch(1);
  if (!extra.empty()) qb.Must(extra);
  qb.Size(kRuleQuerySize);
  return searchShares(sharingReadContext(), qb);
}

lang::Result<std::vector<SharingRecord>> GetSharingRulesV2(const UserSessionInfo* session,
                                                           std::string_view resourceType, std::string_view resourceID,
                                                           std::string_view parentPath,
                                                           const orm::ClauseList& extra) {
  // Stricter than GetSharingRules: with a parent path all clauses apply together, so just folder
  // shares on its ancestors are returned, not the items lying in the folder.
  orm::ClauseList must = baseRuleClauses(session, resourceType, resourceID);
  if (!parentPath.empty()) must = joined(std::move(must), ancestorFolderClauses(parentPath));
  return searchRules(joined(std::move(must), extra), kRuleQuerySize, false);
}

// ---- the service's queries ---------------------------------------------------------

lang::Result<std::vector<SharingRecord>> SharingService::GetResourcePermissions(
    const UserSessionInfo* session, std::string_view resourceType, const std::vector<std::string>& resourceIDs) const {
  orm::ClauseList must{orm::TermQuery("resource_type", std::string(resourceType)),
                       orm::TermsQuery("resource_id", resourceIDs)};
  // A null session returns the shares of all principals on these resources, which BatchGetShares
  // relies on when it is called without one.
  if (session) must.push_back(sessionPrincipalFilter(*session));
  return searchRules(std::move(must), kRuleQuerySize, false);
}

lang::Result<std::vector<SharingRecord>> SharingService::GetDirectResourceRulesByResourceTypeAndUserID(
    std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view resourceType,
    SharingPermission minimum, const std::vector<std::string>& resourceIDs) const {
  orm::ClauseList must{orm::TermQuery("resource_type", std::string(resourceType))};
  // An empty id list means no limit by id, not an empty result.
  if (!resourceIDs.empty()) must.push_back(orm::TermsQuery("resource_id", resourceIDs));
  must.push_back(userPrincipalFilter(userID, teamIDs));
  // A negative minimum switches the level filter off. 0 still lets explicit denials through, and 4
  // keeps edit, share and all.
  if (minimum >= 0) must.push_back(orm::Range("permission").Gte(minimum));
  return searchRules(std::move(must), kDirectRuleQuerySize, false);
}

lang::Result<std::vector<SharingRecord>> SharingService::GetDirectResourceRulesByResourceCategoryAndUserID(
    std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view resourceType,
    SharingPermission minimum, std::string_view categoryType, const std::vector<std::string>& categoryIDs) const {
  orm::ClauseList must{orm::TermQuery("resource_type", std::string(resourceType)),
                       orm::TermQuery("resource_category_type", std::string(categoryType))};
  // As with resource ids, an empty list lifts the limit: shares in any category of the given type
  // then match.
  if (!categoryIDs.empty()) must.push_back(orm::TermsQuery("resource_category_id", categoryIDs));
  must.push_back(userPrincipalFilter(userID, teamIDs));
  if (minimum >= 0) must.push_back(orm::Range("permission").Gte(minimum));
  return searchRules(std::move(must), kDirectRuleQuerySize, false);
}

lang::Result<std::vector<SharingRecord>> SharingService::GetAllCategoryVisibleWithChildrenSharedObjects(
    std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view categoryType) const {
  // Collapsed, so a category with many shared objects takes up one row, which stands for the
  // category and not for its full set of shares.
  return searchRules({orm::TermQuery("resource_category_type", std::string(categoryType)),
                      userPrincipalFilter(userID, teamIDs)},
                     kRuleQuerySize, true);
}

lang::Result<std::vector<SharingRecord>> SharingService::GetAllSharesInCategories(
    std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view categoryType) const {
  // The same filter as the method above without the collapse, so a category can appear with
  // several shares.
  return searchRules({orm::TermQuery("resource_category_type", std::string(categoryType)),
                      userPrincipalFilter(userID, teamIDs)},
                     kDirectRuleQuerySize, false);
}

lang::Result<SharingPermission> SharingService::GetCategoryVisibleWithChildrenSharedObjects(
    const UserSessionInfo& session, std::string_view categoryType, std::string_view categoryID) const {
  // Only a share above none makes the category visible: an explicit denial
  // inside it must not grant reads of the category.
  auto records = searchRules({orm::TermQuery("resource_category_type", std::string(categoryType)),
                              orm::TermQuery("resource_category_id", std::string(categoryID)),
                              sessionPrincipalFilter(session), orm::Range("permission").Gt(none)},
                             kRuleQuerySize, true);
  if (!records) return lang::Fail(records.error());
  // Tells whether the category can be seen, not what its contents allow: an edit share (4) on one
  // document inside still gives view (1) for the category.
  return records->empty() ? none : view;
}

lang::Result<std::vector<std::string>> SharingService::GetCategoryObjectFromSharedObjects(
    const UserSessionInfo& session, std::string_view categoryType) const {
  auto records = searchRules(
      {orm::TermQuery("resource_category_type", std::string(categoryType)), sessionPrincipalFilter(session)},
      kRuleQuerySize, true);
  if (!records) return lang::Fail(records.error());
  std::vector<std::string> ids;
  // The collapse already leaves one row per category, so the ids are added without a duplicate
  // check.
  for (const auto& r : *records) ids.push_back(r.ResourceCategoryID);
  return ids;
}

lang::Result<std::vector<std::string>> SharingService::GetResourceIDsByResourceTypeForUser(
    const UserSessionInfo& session, std::string_view resourceType) const {
  auto records = searchRules(
      {orm::TermQuery("resource_type", std::string(resourceType)), sessionPrincipalFilter(session)}, kRuleQuerySize,
      true);
  if (!records) return lang::Fail(records.error());
  std::vector<std::string> ids;
  // Level none is an explicit denial; a row carrying it must not put its resource on the list.
  for (const auto& r : *records)
    if (r.Permission > none) ids.push_back(r.ResourceID);
  return ids;
}

// ---- shares of a set of resources ------------------------------------------------------

lang::Result<std::vector<SharingRecord>> SharingService::BatchGetShares(const orm::ContextRef& ctx,
                                                                        const UserSessionInfo* session,
                                                                        const std::vector<ResourceEntity>& entities) const {
  // Changes the caller's context: the model and read access set here stay on it after the call.
  orm::WithModel(ctx, SharingRecord{});
  ctx->DirectReadAccess().PermissionScope(2);

  // Entities of a datasource with a parent path, by datasource id, then path.
  std::vector<std::string> datasourceIDs;
  // Grouping by datasource and parent path lets one folder search serve all entities in the same
  // folder. The pointers refer into entities, which outlives this map.
  std::map<std::string, std::map<std::string, std::vector<const ResourceEntity*>>> filed;
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Size(kRuleQuerySize);
  for (const auto& entity : entities) {
    // Without this check a blank type or id would go into the query as a term value. Either one
    // being empty panics.
    if (entity.ResourceType.empty() || entity.ResourceID.empty()) throw lang::Panic("resource type can't be empty");
    // Inheritance applies to entities filed in a datasource under a parent path; others get their
    // direct shares and nothing more.
    if (entity.ResourceCategoryType == "datasource" && !entity.ResourceCategoryID.empty() &&
        !entity.ResourceParentPath.empty()) {
      auto& byPath = filed[entity.ResourceCategoryID];
      // The map for a datasource is empty only on its first visit, as the next line fills it, so
      // each id is listed once.
      if (byPath.empty()) datasourceIDs.push_back(entity.ResourceCategoryID);
      byPath[entity.ResourceParentPath].push_back(&entity);
    }
    orm::ClauseList must{orm::TermQuery("resource_type", entity.ResourceType),
                         orm::TermQuery("resource_id", entity.ResourceID)};
    // A direct share must also match the entity's parent path, so one stored for the same id under
    // another folder is not returned as direct.
    if (!entity.ResourceParentPath.empty())
      must.push_back(orm::TermQuery("resource_parent_path", entity.ResourceParentPath));
    if (session) must.push_back(sessionPrincipalFilter(*session));
    qb.Should(orm::MustQuery(std::move(must)));
  }
  // Each entity adds one alternative, and a share has to match at least one of them.
  qb.MinimumShouldMatch(1);
  auto direct = searchShares(ctx, qb);
  // Of the searches here, the direct one alone makes the call return an error; the datasource and
  // folder lookups add their rows when they succeed.
  if (!direct) return lang::Fail(lang::Errorf("failed to search shares: %w", direct.error()));
  std::vector<SharingRecord> result = std::move(*direct);
  if (filed.empty()) return result;

  std::map<std::string, std::vector<SharingRecord>> datasourceShares;
  if (auto shares = GetResourcePermissions(session, "datasource", datasourceIDs); shares) {
    for (auto& s : *shares) datasourceShares[s.ResourceID].push_back(std::move(s));
  }

  // Seeded with the direct rows, so a principal's own share on an entity suppresses whatever it
  // would inherit there. The order of precedence is direct, then folder, then datasource.
  std::set<std::string> seen;
  for (const auto& r : result) seen.insert(pairKey(r, r));
  std::vector<SharingRecord> derived;
  for (const auto& [datasourceID, byPath] : filed) {
    const std::vector<SharingRecord>* dsShares = nullptr;
    if (auto it = datasourceShares.find(datasourceID); it != datasourceShares.end()) dsShares = &it->second;
    for (const auto& [parentPath, group] : byPath) {
      std::vector<SharingRecord> nearest;
      auto folders = GetSharingRulesV2(session, "document", "", parentPath,
                                       {orm::TermQuery("resource_category_type", "datasource"),
                                        orm::TermQuery("resource_category_id", datasourceID),
                                        orm::TermQuery("resource_is_folder", true)});
      if (folders) {
        // Sorting before the principal check makes the first row per principal the nearest one. If
        // u2 has view on "/a/" and edit on "/a/b/", an entity in "/a/b/" inherits edit, while
        // another principal shared only on "/a/" still inherits from there.
        sortByFullPathLengthDesc(*folders);
        std::set<std::string> principals;
        for (auto& f : *folders)
          if (principals.insert(f.GetPrincipalKey()).second) nearest.push_back(std::move(f));
      }
      for (const ResourceEntity* entity : group) {
        for (const auto& f : nearest) {
          // The insert does two jobs: it skips pairs with a direct share, and it marks the pair as
          // covered, so that the datasource loop below leaves it alone.
          if (seen.insert(pairKey(*entity, f)).second) derived.push_back(derivedForEntity(f, *entity));
        }
        if (!dsShares) continue;
        // Looks pairs up without adding them, so a datasource share fills in just where neither a
        // direct nor a folder share exists. Several datasource shares of one principal each give a
        // row.
        for (const auto& s : *dsShares)
          if (!seen.contains(pairKey(*entity, s))) derived.push_back(derivedForEntity(s, *entity));
      }
    }
  }
  result.insert(result.end(), std::make_move_iterator(derived.begin()), std::make_move_iterator(derived.end()));
  return result;
}

std::vector<SharingRecord> SharingService::MergeWithTeamRules(const UserSessionInfo* session,
                                                              std::vector<SharingRecord> records) const {
  if (!session) return records;
  auto teams = sessionTeams(*session);
  // Without teams there is nothing to translate, and the records go back as they came.
  if (!teams.found || teams.value.empty()) return records;
  const std::string& userID = session->MustGetUserID();
  auto key = [](const SharingRecord& r, std::string_view principal) {
    return lang::Sprintf("%v_%v_%v", r.ResourceType, r.ResourceID, principal);
  };
  // User rows are gathered in a pass of their own, so the team pass below finds them wherever they
  // stand in the list.
  std::map<std::string, SharingPermission> userLevels;
  for (const auto& r : records) {
    if (r.PrincipalType != kPrincipalTypeUser) continue;
    auto [it, added] = userLevels.emplace(key(r, r.PrincipalID), r.Permission);
    if (!added) it->second = std::max(it->second, r.Permission);
  }
  // The loop appends to the list it walks. Fixing the count first keeps the new rows from being
  // visited.
  const size_t entered = records.size();
  for (size_t i = 0; i < entered; ++i) {
    const SharingRecord& r = records[i];
    if (r.PrincipalType != kPrincipalTypeTeam) continue;
    // Rows of teams the user is not in stay in the list but yield no user row.
    if (std::find(teams.value.begin(), teams.value.end(), r.PrincipalID) == teams.value.end()) continue;
    // A user row on the resource stops the team row from being copied, even if the team's level is
    // higher. The team row itself stays in the list, so a maximum taken over it, as in
    // GetUserExplicitEffectivePermission, still counts that level.
    if (userLevels.contains(key(r, userID))) {
      LOG_DEBUG("user level rule exists, skip team level rule");
      continue;
    }
    // Must be a full copy: r refers into records, and the push_back below may move the elements,
    // so r may not be used after it. Two of the user's teams on one resource add one copy each.
    SharingRecord copy = derivedCopy(r);
    copy.PrincipalID = userID;
    copy.PrincipalType = kPrincipalTypeUser;
    copy.InheritedType = kInheritedTeam;
    copy.InheritedFrom = r.PrincipalID;
    // GrantedBy carries the team's display name, while InheritedFrom keeps its id.
    copy.GrantedBy = r.PrincipalDisplayName;
    records.push_back(std::move(copy));
  }
  if (envDebug()) LOG_TRACE(toJSON(records));
  return records;
}

lang::Result<SharingPermission> SharingService::GetUserExplicitEffectivePermission(const UserSessionInfo& session,
                                                                                   const ResourceEntity& entity) const {
  // Passing the session limits the search to shares of this user and their teams, so the maximum
  // below cannot pick up a stranger's level.
  auto shares = BatchGetShares(orm::NewContext(), &session, {entity});
  if (!shares) {
    LOG_ERRORF("get user %v permission %v for resource %v/%v", session.UserID, 0, entity.ResourceType,
               entity.ResourceID);
    // Returned as an error, so the caller can tell a failed lookup from a user who has no
    // permission.
    return lang::Fail(shares.error());
  }
  const bool debug = envDebug();
  if (debug) LOG_TRACE(toJSON(*shares));
  std::vector<SharingRecord> merged = MergeWithTeamRules(&session, std::move(*shares));
  if (debug) LOG_TRACE("after merge: ", toJSON(merged));
  // Starts at none, which is also the answer when no share is found. Rows of view (1) and edit (4)
  // give 4; the levels are not added or joined as bits.
  SharingPermission level = none;
  for (const auto& r : merged) {
    // A row for another resource would lend its level to this one, so the call panics instead of
    // skipping it.
    if (r.ResourceID != entity.ResourceID) throw lang::Panic("invalid sharing record, resource_id is not correct");
    level = std::max(level, r.Permission);
  }
  LOG_DEBUGF("user: %v, permission: %v for resource:%v/%v /# %v share records", session.UserID, level,
             entity.ResourceType, entity.ResourceID, merged.size());
  return level;
}

// ---- the write side ---------------------------------------------------------------------

std::string SharingService::getResourcePath(const orm::ContextRef&, std::string_view, std::string_view,
                                            std::string_view parentPath) const {
  // The parent path alone decides; an empty one stands for the root "/".
  return parentPath.empty() ? std::string("/") : std::string(parentPath);
}

lang::Result<std::optional<SharingRecord>> SharingService::checkExistingShare(std::string_view resourceID,
                                                                              std::string_view resourceType,
                                                                              std::string_view principalID,
                                                                              std::string_view principalType,
                                                                              std::string_view parentPath) const {
  orm::QueryBuilder qb = orm::NewQuery();
  // These five fields together identify a share. Because the parent path is one of them, the same
  // resource and principal under another folder count as a separate share.
  qb.Must(orm::TermQuery("resource_id", std::string(resourceID)),
          orm::TermQuery("resource_type", std::string(resourceType)),
          orm::TermQuery("principal_id", std::string(principalID)),
          orm::TermQuery("principal_type", std::string(principalType)),
          orm::TermQuery("resource_parent_path", std::string(parentPath)));
  auto found = searchShares(sharingReadContext(), qb);
  if (!found) return lang::Fail(found.error());
  // An empty optional means the search worked and found nothing, which leads the caller to create
  // a share; a failed search is returned as an error, so it cannot cause a duplicate.
  if (found->empty()) return std::optional<SharingRecord>();
  return std::optional<SharingRecord>(std::move(found->front()));
}

lang::error SharingService::updateExistingShare(SharingRecord& existing, SharingPermission level,
                                                std::string_view userID) const {
  // Changes the caller's record in place, so after a successful save it already shows the new
  // level and granter and can go straight into the response.
  existing.Permission = level;
  existing.GrantedBy = userID;
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectAccess().PermissionScope(2);
  return orm::Save(ctx, &existing);
}

SharingService::SharesOutcome SharingService::CreateOrUpdateShares(const orm::ContextRef& ctx,
                                                                   std::string_view userID,
                                                                   const ShareRequest& request) const {
  // Items are written one at a time and nothing is undone on failure: if the third share fails,
  // the first two stay stored and are already listed in out.result.
  SharesOutcome out;
  for (const auto& revoke : request.Revokes) {
    // Revokes go by the stored share's id; an entry without one is skipped and does not appear in
    // the result.
    if (revoke.ID.empty()) continue;
    ctx->DirectAccess().PermissionScope(2);
    auto record = std::make_shared<SharingRecord>(revoke);
    if (lang::error err = orm::Delete(ctx, record)) {
      // Marks the outcome as having no result when a revoke fails; failures among the shares below
      // leave this flag alone.
      out.hasResult = false;
      out.err = lang::Errorf("failed to revoke share: %v", err);
      return out;
    }
    out.result.AddDeleted(std::move(record));
  }
  for (const auto& sent : request.Shares) {
    auto record = std::make_shared<SharingRecord>(sent);
    // Normalized before the lookup, which compares the parent path exactly; a differently written
    // path would miss the stored share and create a second one. A full path is normalized for
    // folders only.
    record->ResourceParentPath = util::NormalizeFolderPath(record->ResourceParentPath);
    if (record->ResourceIsFolder) record->ResourceFullPath = util::NormalizeFolderPath(record->ResourceFullPath);
    auto existing = checkExistingShare(record->ResourceID, record->ResourceType, record->PrincipalID,
                                       record->PrincipalType,
                                       getResourcePath(ctx, record->ResourceType, record->ResourceID,
                                                       record->ResourceParentPath));
    if (!existing) {
      out.err = lang::Errorf("failed to check existing share: %v", existing.error());
      return out;
    }
    if (existing->has_value()) {
      auto stored = std::make_shared<SharingRecord>(std::move(**existing));
      // An equal level means no write at all: the stored record is reported as unchanged, and
      // other fields sent with the share, such as the display name, are not applied.
      if (stored->Permission == record->Permission) {
        LOG_DEBUGF("Share already exists with same permission for principal %s on resource %s", record->PrincipalID,
                   record->ResourceID);
        out.result.AddUnchanged(std::move(stored));
        continue;
      }
      // Saved for the log line, because updateExistingShare overwrites the level in stored.
      const SharingPermission previous = stored->Permission;
      if (lang::error err = updateExistingShare(*stored, record->Permission, userID)) {
        out.err = lang::Errorf("failed to update existing share: %v", err);
        return out;
      }
      LOG_DEBUGF("Updated existing share for principal %s on resource %s (permission changed from %v to %v)",
                 record->PrincipalID, record->ResourceID, previous, record->Permission);
      out.result.AddUpdated(std::move(stored));
      continue;
    }
    // Computed after normalization, so it matches the path being stored and replaces any value
    // sent in the request.
    record->ResourceParentPathReversed = util::ReverseString(record->ResourceParentPath);
    // The acting user grants a new share, whatever the request claimed.
    record->GrantedBy = userID;
    if (lang::error err = orm::Create(ctx, record)) {
      out.err = lang::Errorf("failed to create share: %v", err);
      return out;
    }
    LOG_DEBUGF("Created new share for principal %s on resource %s", record->PrincipalID, record->ResourceID);
    // The move comes last because the log line above still reads the record.
    out.result.AddCreated(std::move(record));
  }
  return out;
}

}  // namespace framework::core::security
