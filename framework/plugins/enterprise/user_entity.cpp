/*
 * Turns ids of users and teams into cards and labels by querying stored records. A card comes from
 * one principal record alone, while labels are built in two passes: a principal search for the
 * whole id list, then an account search for the ids left over. Both passes append to the same
 * list, so labels stand in the order the searches return them, not in the order of the ids asked
 * for, and an id found in neither gets no label.
 */
#include "framework/plugins/enterprise/user_entity.h"

#include <set>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/modules/security/records.h"
#include "framework/plugins/enterprise/principal.h"

namespace framework::plugins::enterprise {

namespace {

// The default cover of a principal's card; none is set.
constexpr std::string_view kDefaultCover = "";

std::string iconOf(const core_security::OrganizationPrincipal& p) { return p.Type == "team" ? "users" : "circle-user"; }

// Expects a non-empty id list, which its caller ensures. The result size is set to the number of
// ids, so that a smaller default page cannot cut the answer short.
std::vector<core_security::UserAccount> searchAccounts(const lang::Context& ctx, const std::vector<std::string>& ids) {
  orm::ContextRef ormCtx = orm::NewContextWithParent(ctx);
  ormCtx->DirectReadAccess();
  orm::WithModel(ormCtx, core_security::UserAccount{});
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Must(orm::TermsQuery("id", ids));
  qb.Size(static_cast<int>(ids.size()));
  auto accounts = SearchRecords<core_security::UserAccount>(ormCtx, &qb);
  if (!accounts) throw lang::Panic(accounts.error());
  return std::move(accounts->first);
}

}  // namespace

std::optional<core_security::EntityInfo> UserEntityProvider::GenEntityInfo(const lang::Context& ctx,
                                                                           std::string_view entityType,
                                                                           std::string_view entityID) {
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermQuery("principal.id", std::string(entityID)));
  auto [records, total] = searchPrincipalCache(ctx, &qb);
  if (records.empty()) return std::nullopt;
  const core_security::OrganizationPrincipal& p = records.front().Principal;
  core_security::EntityInfo card;
  // The type is the one the caller asked for, while the icon follows the type stored in the
  // principal.
  card.Type = std::string(entityType);
  card.ID = p.ID;
  card.Icon = iconOf(p);
  card.Title = p.Name;
  card.Subtitle = p.Description;
  card.Cover = std::string(kDefaultCover);
  return card;
}

std::vector<core_security::EntityLabel> UserEntityProvider::GenEntityLabel(const lang::Context& ctx,
                                                                           std::string_view entityType,
                                                                           const std::vector<std::string>& entityIDs) {
  std::vector<core_security::EntityLabel> labels;
  if (entityIDs.empty()) return labels;
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermsQuery("principal.id", entityIDs));
  qb.Size(static_cast<int>(entityIDs.size()));
  auto [records, total] = searchPrincipalCache(ctx, &qb);
  std::set<std::string> matched;
  for (const auto& record : records) {
    const core_security::OrganizationPrincipal& p = record.Principal;
    matched.insert(p.ID);
    labels.push_back(core_security::EntityLabel{std::string(entityType), p.ID, "", iconOf(p), p.Name,
                                                p.Description, ""});
  }
  if (records.size() >= entityIDs.size()) return labels;
  std::vector<std::string> rest;
  // Collects the ids without a principal. Repeated ids also lead here: for a, b, b with both
  // found, 2 records are fewer than 3 ids, yet nothing is left and the account search is skipped.
  for (const std::string& id : entityIDs) {
    if (!matched.count(id)) rest.push_back(id);
  }
  if (rest.empty()) return labels;
  for (const auto& account : searchAccounts(ctx, rest)) {
    labels.push_back(core_security::EntityLabel{std::string(entityType), account.ID, "", "circle-user", account.Name,
                                                account.Email, ""});
  }
  return labels;
}

}  // namespace framework::plugins::enterprise
