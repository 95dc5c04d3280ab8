// File: sharing_service.h
// SharingService: the queries that find the shares applying to a user, the
// arithmetic that turns direct, team, folder and datasource shares into one
// effective level, and the write side (CreateOrUpdateShares) behind the
// sharing routes.
//
//   security::SharingService svc = security::NewSharingService();
//   auto level = svc.GetUserExplicitEffectivePermission(
//       user, security::NewResourceEntity("document", "d1", ""));
//
// The service holds no state: one instance may serve every thread. Its
// searches run with direct read access and permission scope 2, so the ORM
// security hooks leave them alone. BatchGetShares writes its settings into
// the context it is given, so that context must not serve two calls at once;
// every other operation makes its own context. Nothing is cached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/record_macro.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/context.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_record.h"

namespace framework::core::security {

// The body of the share-setting routes.
struct ShareRequest {
  std::vector<SharingRecord> Shares;
  std::vector<SharingRecord> Revokes;  // only their id matters
};
DECLARE_RECORD(ShareRequest);

// What CreateOrUpdateShares did; each list is left out of the JSON when empty.
template <class T>
struct BulkOpResponses {
  std::vector<std::shared_ptr<T>> Created;
  std::vector<std::shared_ptr<T>> Deleted;
  std::vector<std::shared_ptr<T>> Updated;
  std::vector<std::shared_ptr<T>> Unchanged;

  void AddCreated(std::shared_ptr<T> r) { Created.push_back(std::move(r)); }
  void AddDeleted(std::shared_ptr<T> r) { Deleted.push_back(std::move(r)); }
  void AddUpdated(std::shared_ptr<T> r) { Updated.push_back(std::move(r)); }
  void AddUnchanged(std::shared_ptr<T> r) { Unchanged.push_back(std::move(r)); }
};
template <class T>
DESCRIBE_TEMPLATE_RECORD(BulkOpResponses<T>, NO_BASES,
  (Created,   R"(json:"created,omitempty")"),
  (Deleted,   R"(json:"deleted,omitempty")"),
  (Updated,   R"(json:"updated,omitempty")"),
  (Unchanged, R"(json:"unchanged,omitempty")"));

using SharingBulkOpResponses = BulkOpResponses<SharingRecord>;
SharingBulkOpResponses NewBulkOpResponses();

// The governing folder rule for the resource at targetPath among `rules`,
// or none (the nearest folder whose full path is a prefix of the target).
std::optional<SharingRecord> BuildEffectiveInheritedRules(const std::vector<SharingRecord>& rules,
                                                          std::string_view targetPath, bool debug);

// The shares on one resource type, optionally of one resource id, optionally
// of the folders above parentPath, restricted to the session's principals
// when a session is given. Throws lang::Panic "invalid clauses, should not be
// empty" when neither a type, a session nor an id is given.
lang::Result<std::vector<SharingRecord>> GetSharingRules(const UserSessionInfo* session, std::string_view resourceType,
                                                         std::string_view resourceID, std::string_view parentPath,
                                                         const orm::ClauseList& extra);
// The same base clauses; with a parent path only folder shares on its ancestors.
lang::Result<std::vector<SharingRecord>> GetSharingRulesV2(const UserSessionInfo* session,
                                                           std::string_view resourceType, std::string_view resourceID,
                                                           std::string_view parentPath,
                                                           const orm::ClauseList& extra);

// The most records one lookup of the service gives: collapsed lookups (one
// record per category) and lookups by resource give kRuleQuerySize, the
// direct-rule lookups kDirectRuleQuerySize.
inline constexpr int kRuleQuerySize = 1000;
inline constexpr int kDirectRuleQuerySize = 10000;

class SharingService {
 public:
  // Every share that applies to any of the entities, direct ones first (in
  // the engine's order), then records derived from folder and datasource
  // shares. No session: the shares of every principal. Sets model, direct
  // read access and scope 2 on ctx. Throws "resource type can't be empty".
  lang::Result<std::vector<SharingRecord>> BatchGetShares(const orm::ContextRef& ctx, const UserSessionInfo* session,
                                                          const std::vector<ResourceEntity>& entities) const;
  // The records with user-level copies of the session's team shares appended.
  std::vector<SharingRecord> MergeWithTeamRules(const UserSessionInfo* session,
                                                std::vector<SharingRecord> records) const;
  // The session user's effective level on one resource (maximum over own,
  // team, folder- and datasource-derived shares).
  lang::Result<SharingPermission> GetUserExplicitEffectivePermission(const UserSessionInfo& session,
                                                                     const ResourceEntity& entity) const;

  lang::Result<std::vector<SharingRecord>> GetResourcePermissions(const UserSessionInfo* session,
                                                                  std::string_view resourceType,
                                                                  const std::vector<std::string>& resourceIDs) const;
  // A negative minimum adds no level filter.
  lang::Result<std::vector<SharingRecord>> GetDirectResourceRulesByResourceTypeAndUserID(
      std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view resourceType,
      SharingPermission minimum, const std::vector<std::string>& resourceIDs) const;
  lang::Result<std::vector<SharingRecord>> GetDirectResourceRulesByResourceCategoryAndUserID(
      std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view resourceType,
      SharingPermission minimum, std::string_view categoryType, const std::vector<std::string>& categoryIDs) const;
  lang::Result<std::vector<SharingRecord>> GetAllCategoryVisibleWithChildrenSharedObjects(
      std::string_view userID, const std::vector<std::string>& teamIDs, std::string_view categoryType) const;
  // Every share of the user's principals inside a category of the type, at
  // any level, one record per share (at most kDirectRuleQuerySize): what the
  // lookup above and GetDirectResourceRulesByResourceCategoryAndUserID both
  // select from, so that one query can answer both when it held them all.
  lang::Result<std::vector<SharingRecord>> GetAllSharesInCategories(std::string_view userID,
                                                                    const std::vector<std::string>& teamIDs,
                                                                    std::string_view categoryType) const;
  // view when a share above none lies in the category, else none.
  lang::Result<SharingPermission> GetCategoryVisibleWithChildrenSharedObjects(const UserSessionInfo& session,
                                                                              std::string_view categoryType,
                                                                              std::string_view categoryID) const;
  // The category ids of the session's shares in the category type (hit order,
  // duplicates kept); empty on no match or error.
  lang::Result<std::vector<std::string>> GetCategoryObjectFromSharedObjects(const UserSessionInfo& session,
                                                                            std::string_view categoryType) const;
  // The ids of the resources of the type shared with the session above none.
  lang::Result<std::vector<std::string>> GetResourceIDsByResourceTypeForUser(const UserSessionInfo& session,
                                                                            std::string_view resourceType) const;

  // Revokes first, then creates, updates or leaves alone each share so that
  // a resource holds at most one share per principal and parent path. On an
  // error the result so far comes with it (none for a failed revoke);
  // nothing is rolled back.
  struct SharesOutcome {
    SharingBulkOpResponses result;
    bool hasResult = true;
    lang::error err;
  };
  SharesOutcome CreateOrUpdateShares(const orm::ContextRef& ctx, std::string_view userID,
                                     const ShareRequest& request) const;

 private:
  lang::Result<std::optional<SharingRecord>> checkExistingShare(std::string_view resourceID,
                                                                std::string_view resourceType,
                                                                std::string_view principalID,
                                                                std::string_view principalType,
                                                                std::string_view parentPath) const;
  lang::error updateExistingShare(SharingRecord& existing, SharingPermission level, std::string_view userID) const;
  std::string getResourcePath(const orm::ContextRef& ctx, std::string_view resourceType,
                              std::string_view resourceID, std::string_view parentPath) const;
};

SharingService NewSharingService();

}  // namespace framework::core::security
