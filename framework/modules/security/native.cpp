/*
 * Keeps user accounts and roles as ORM records and answers the security core's questions about
 * them: who an account is, and which permission keys its roles give. InitNativeRealm ties it
 * together by setting the mode and registering backends, schemas, look-ups and routes. The backend
 * classes mostly forward to the free functions, which read through DirectReadContext, while
 * account creation uses its own write context under a mutex. Roles combine so that one denial
 * outweighs any number of grants.
 */
#include "framework/modules/security/native.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/present_user.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/random.h"
#include "framework/modules/security/native_routes.h"
#include "framework/modules/security/password.h"

namespace framework::modules::security {

namespace {

namespace global = framework::core::global;
using core_security::PermissionKey;
using core_security::UserAccountPtr;

// Atomic because requests on other threads may read the mode while set-up stores it.
std::atomic<bool> managedMode{false};

// A context that passes no permission hook: the realm's own look-ups.
orm::ContextRef DirectReadContext(const lang::Context& parent = lang::Background()) {
  // Starts from the caller's context where one is given. It opens direct access for reading only;
  // CreateUser, which writes, asks for DirectAccess instead.
  auto ctx = orm::NewContextWithParent(parent);
  ctx->DirectReadAccess().PermissionScope(2);
  return ctx;
}

// The stored account as the security core reads it on every request.
lang::Result<std::optional<core_security::PresentUser>> PresentAccount(const std::string& id) {
  lang::Result<UserAccountPtr> account = GetUserByID(id);
  if (!account) return lang::Fail(account.error());
  // A missing account is an empty optional and not an error, so the caller can tell a deleted
  // account from a failed read.
  if (!*account) return std::optional<core_security::PresentUser>();
  return core_security::PresentUser{(*account)->Roles};
}

}  // namespace

std::string GetUIDByEmail(std::string_view email) {
  std::string text = global::Env()->GetInstanceID();
  text.append(email);
  return framework::core::util::cert::MD5digest(text);
}

void SetManagedMode(bool managed) { managedMode.store(managed); }
bool IsManagedMode() { return managedMode.load(); }

bool IsAdministrator(const core_security::UserSessionInfo* user) {
  return user != nullptr && std::find(user->Roles.begin(), user->Roles.end(), kAdminRole) != user->Roles.end();
}

lang::Result<UserAccountPtr> GetUserByLogin(const std::string& login) {
  auto ctx = orm::WithModel(DirectReadContext(), UserAccount{});
  orm::QueryBuilder qb;
  // One of the two terms is enough. The second finds an account by the id derived from `login`,
  // even where the e-mail term does not match.
  qb.Should(orm::TermQuery("email", login), orm::TermQuery("id", GetUIDByEmail(login))).MinimumShouldMatch(1);
  std::vector<UserAccount> hits;
  auto searched = framework::core::elastic::SearchV2WithResultItemMapper(ctx, &hits, &qb);
  if (!searched) return lang::Fail(searched.error());
  if (hits.size() == 1) return std::make_shared<UserAccount>(std::move(hits.front()));
  if (hits.size() > 1) LOG_WARNF("invalid users, more than one account was associated with the same email: %v", login);
  // Null covers both no match and several matches; only the second is logged. A failed search has
  // already returned its error above.
  return nullptr;
}

// Callers must check twice: first the result for a read error, then the pointer, which is null
// when no such account exists.
lang::Result<UserAccountPtr> GetUserByID(const std::string& id) {
  auto account = std::make_shared<UserAccount>();
  account->ID = id;
  lang::Result<bool> found = orm::GetV2(DirectReadContext(), account.get());
  if (!found) return lang::Fail(found.error());
  if (*found) return account;
  return nullptr;
}

// A function-local static is built on first use, and C++ makes that safe between threads. The
// mutex is not recursive, so code already holding it must not call CreateUser, which would lock it
// again.
std::mutex& AccountCreationMutex() {
  static std::mutex mu;
  return mu;
}

lang::Result<UserAccountPtr> CreateUser(const std::string& name, const std::string& email, const std::string& password,
                                        bool force) {
  // Checked before the lock is taken, so a weak password costs neither waiting nor a search.
  if (!framework::core::util::ValidateSecure(password)) return lang::Fail(lang::NewError("should be secured password"));
  std::lock_guard lock(AccountCreationMutex());
  // Look-up and save must stay under the same lock; otherwise two calls could both find the e-mail
  // free and both go on.
  lang::Result<UserAccountPtr> existing = GetUserByLogin(email);
  if (!existing) return lang::Fail(existing.error());
  if (*existing && !force) return lang::Fail(lang::NewError("email already existed"));
  auto account = std::make_shared<UserAccount>();
  if (*existing) {
    LOG_WARN("email already exists, will be replaced");
    // Keeping the old id means whatever refers to the account by id still reaches it after the
    // replacement.
    account->ID = (*existing)->ID;
  } else {
    account->ID = GetUIDByEmail(email);
  }
  lang::Result<std::string> hash = HashPassword(password);
  // A hashing failure returns before the save, so an existing account stays as it was.
  if (!hash) return lang::Fail(hash.error());
  account->Name = name;
  account->Email = email;
  // The record is built afresh, even for a replacement: roles become the administrator role alone,
  // and other fields of the old account are not carried over.
  account->Roles = {std::string(kAdminRole)};
  account->Password = std::move(*hash);
  auto ctx = orm::NewContext();
  ctx->DirectAccess();
  // The duplicate check is a search, so the save waits for a refresh before the lock is released;
  // without that, the next creation might not see this account yet.
  ctx->Refresh = orm::kWaitForRefresh;
  if (lang::error err = orm::Save(ctx, account.get())) return lang::Fail(err);
  return account;
}

std::optional<UserRole> GetRoleByID(const std::string& id) {
  UserRole role;
  role.ID = id;
  lang::Result<bool> found = orm::GetV2(DirectReadContext(), &role);
  // A failed read and a missing role give the same empty result, so callers cannot tell them
  // apart.
  if (!found || !*found) return std::nullopt;
  return role;
}

std::optional<UserRole> GetRoleByName(const std::string& name) {
  auto ctx = orm::WithModel(DirectReadContext(), UserRole{});
  orm::QueryBuilder qb;
  qb.Filter(orm::TermQuery("name", name));
  std::vector<UserRole> hits;
  auto searched = framework::core::elastic::SearchV2WithResultItemMapper(ctx, &hits, &qb);
  // The name is compared again after the search, so a hit that differs only in case, for instance,
  // is not accepted. Two roles of one name give no role rather than an arbitrary one.
  if (!searched || hits.size() != 1 || hits.front().Name != name) return std::nullopt;
  return std::move(hits.front());
}

std::vector<PermissionKey> GetPermissionKeysByRoles(const lang::Context& parent, const std::vector<std::string>& roles) {
  // No roles means no keys, and the search is skipped.
  if (roles.empty()) return {};
  auto ctx = orm::WithModel(DirectReadContext(parent), UserRole{});
  orm::QueryBuilder qb;
  qb.Filter(orm::TermsQuery("name", roles));
  // Makes room for one hit per name: 3 names ask for 10 hits, 25 names for 25. A smaller page
  // could drop a role and its denials with it.
  qb.Size(std::max<int>(10, static_cast<int>(roles.size())));
  std::vector<UserRole> hits;
  auto searched = framework::core::elastic::SearchV2WithResultItemMapper(ctx, &hits, &qb);
  if (!searched) throw lang::Panic(searched.error());
  // Both sets are filled from all roles before any key is chosen, as a later role may deny what an
  // earlier one allows. If one role allows a and b and another denies b, the result is a alone.
  std::unordered_set<PermissionKey> allowed, denied;
  for (const UserRole& role : hits) {
    allowed.insert(role.Grants.AllowedPermissions.begin(), role.Grants.AllowedPermissions.end());
    denied.insert(role.Grants.DeniedPermissions.begin(), role.Grants.DeniedPermissions.end());
  }
  // Duplicates are gone through the set, and the order of the keys is unspecified; callers should
  // not rely on it.
  std::vector<PermissionKey> keys;
  for (const PermissionKey& key : allowed)
    if (!denied.contains(key)) keys.push_back(key);
  return keys;
}

lang::Result<UserAccountPtr> NativeAuthenticationBackend::CreateUser(const std::string& name, const std::string& email,
                                                                     const std::string& password, bool force) {
  // The namespace qualifier is needed: inside the class the bare name finds this member first, and
  // the call would recurse without end.
  return security::CreateUser(name, email, password, force);
}
lang::Result<UserAccountPtr> NativeAuthenticationBackend::GetUserByID(const std::string& id) { return security::GetUserByID(id); }
lang::Result<UserAccountPtr> NativeAuthenticationBackend::GetUserByLogin(const std::string& login) {
  return security::GetUserByLogin(login);
}

std::vector<PermissionKey> NativeAuthorizationBackend::GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                               const std::vector<std::string>& roles) {
  return security::GetPermissionKeysByRoles(ctx, roles);
}

std::vector<PermissionKey> NativeAuthorizationBackend::GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                                const std::string& provider,
                                                                                const std::string& userID,
                                                                                const std::string&) {
  // Sessions of other providers stop here before any account is read, so a matching user id alone
  // gives them no native keys.
  if (provider != kNativeProvider || IsManagedMode()) return {};
  // The account is fetched anew for each call, so the answer follows the stored roles and not
  // those the session began with. A failed look-up gives no keys.
  lang::Result<core_security::FoundUser> found = core_security::GetUserByID(userID);
  if (!found) return {};
  const auto& roles = found->Account->Roles;
  // Comes before the role search, so for an administrator the denials of further roles have no
  // effect.
  if (std::find(roles.begin(), roles.end(), kAdminRole) != roles.end()) return core_security::GetAllPermissionKeys();
  if (roles.empty()) return {};
  return security::GetPermissionKeysByRoles(ctx, roles);
}

std::optional<core_security::EntityInfo> UserEntityProvider::GenEntityInfo(const lang::Context&,
                                                                          std::string_view entityType,
                                                                          std::string_view entityID) {
  // A missing account and a failed look-up both yield no card, unlike the label search below,
  // which throws on error.
  lang::Result<core_security::FoundUser> found = core_security::GetUserByID(std::string(entityID));
  if (!found) return std::nullopt;
  core_security::EntityInfo info;
  info.Type = std::string(entityType);
  info.ID = std::string(entityID);
  info.Icon = "circle-user";
  info.Title = found->Account->Name;
  info.Subtitle = found->Account->Email;
  return info;
}

std::vector<core_security::EntityLabel> UserEntityProvider::GenEntityLabel(const lang::Context& parent,
                                                                          std::string_view entityType,
                                                                          const std::vector<std::string>& entityIDs) {
  auto ctx = orm::NewContextWithParent(parent);
  ctx->DirectReadAccess();
  orm::QueryBuilder qb;
  qb.Filter(orm::TermsQuery("id", entityIDs));
  // The page grows with the list, so that 40 ids can bring back 40 accounts instead of being cut
  // at 10.
  qb.Size(std::max<int>(10, static_cast<int>(entityIDs.size())));
  std::vector<UserAccount> hits;
  auto searched = framework::core::elastic::SearchV2WithResultItemMapper(orm::WithModel(ctx, UserAccount{}), &hits, &qb);
  if (!searched) throw lang::Panic(searched.error());
  std::vector<core_security::EntityLabel> labels;
  // Labels follow the order of the hits, not of `entityIDs`, and an id without an account gets
  // none. Callers should match by label ID, not by position.
  for (const UserAccount& a : hits) {
    core_security::EntityLabel label;
    label.Type = std::string(entityType);
    label.ID = a.ID;
    label.Icon = "circle-user";
    label.Title = a.Name;
    label.Subtitle = a.Email;
    labels.push_back(std::move(label));
  }
  return labels;
}

void InitNativeRealm(bool managed) {
  // Set before anything is registered, because the authorization backend consults the mode on its
  // calls.
  SetManagedMode(managed);
  core_security::RegisterAuthenticationProvider(std::string(kNativeProvider),
                                                std::make_shared<NativeAuthenticationBackend>());
  core_security::RegisterAuthorizationProvider(std::string(kNativeProvider),
                                               std::make_shared<NativeAuthorizationBackend>());
  static std::once_flag schemas;
  // Schemas are registered once per process, while the lines around this block run again on each
  // call of the function.
  std::call_once(schemas, [] {
    orm::MustRegisterSchemaWithIndexName(UserAccount{}, kUserIndexName);
    orm::MustRegisterSchemaWithIndexName(UserRole{}, kRoleIndexName);
  });
  // In managed mode neither the user cards nor the account look-up is registered, in line with the
  // backend giving no native keys then.
  if (!managed) {
    core_security::RegisterEntityProvider("user", std::make_shared<UserEntityProvider>());
    core_security::RegisterPresentUserLookup(std::string(kNativeProvider), PresentAccount);
  }
  RegisterNativeRoutes(managed);
}

}  // namespace framework::modules::security
