/*
 * Keeps authorization and authentication backends in two registries built from one template, and
 * answers user and role lookups by asking the registered backends in name order. Lookups work on a
 * copy of the registry taken under its lock, so backends are called with no registry lock held.
 * Failures come back as results, except in the Must functions, which throw.
 */
#include "framework/core/security/backends.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/lang/panic.h"

namespace framework::core::security {

namespace {

template <class Backend>
class BackendRegistry {
 public:
  void Store(const std::string& name, std::shared_ptr<Backend> backend) {
    std::unique_lock lock(mu_);
    // Assignment replaces an earlier backend of that name; callers still holding the old one keep
    // it alive through their shared pointer.
    backends_[name] = std::move(backend);
  }
  std::shared_ptr<Backend> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = backends_.find(name);
    // A null result means either an unknown name or a name stored with a null backend.
    return it == backends_.end() ? nullptr : it->second;
  }
  // Returns copies, so a slow backend can't hold up registration, and one may itself register
  // while being asked.
  std::vector<std::pair<std::string, std::shared_ptr<Backend>>> All() const {
    std::shared_lock lock(mu_);
    return {backends_.begin(), backends_.end()};
  }
  void Clear() {
    std::unique_lock lock(mu_);
    backends_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  // The transparent comparator lets Find search by string_view without building a string.
  std::map<std::string, std::shared_ptr<Backend>, std::less<>> backends_;
};

BackendRegistry<AuthorizationBackend>& Authorizers() {
  static auto* registry = new BackendRegistry<AuthorizationBackend>();  // outlives every thread
  return *registry;
}

BackendRegistry<AuthenticationBackend>& Authenticators() {
  static auto* registry = new BackendRegistry<AuthenticationBackend>();  // outlives every thread
  return *registry;
}

}  // namespace

void RegisterAuthorizationProvider(const std::string& name, std::shared_ptr<AuthorizationBackend> backend) {
  Authorizers().Store(name, std::move(backend));
}

void RegisterAuthenticationProvider(const std::string& name, std::shared_ptr<AuthenticationBackend> backend) {
  Authenticators().Store(name, std::move(backend));
}

std::shared_ptr<AuthenticationBackend> MustGetAuthenticationProvider(std::string_view name) {
  auto backend = Authenticators().Find(name);
  if (!backend) throw lang::Panic("AuthenticationBackend was not found");
  return backend;
}

std::vector<std::shared_ptr<AuthorizationBackend>> AuthorizationBackends() {
  std::vector<std::shared_ptr<AuthorizationBackend>> out;
  // The moves empty the temporary copy made by All, not the registry.
  for (auto& [name, backend] : Authorizers().All())
    if (backend) out.push_back(std::move(backend));
  return out;
}

lang::Result<FoundUser> GetUserByID(const std::string& id) {
  auto all = Authenticators().All();
  if (all.empty()) return lang::Fail(lang::NewError("no AuthenticationBackend was found"));
  for (auto& [name, backend] : all) {
    if (!backend) continue;
    lang::Result<UserAccountPtr> found = backend->GetUserByID(id);
    // An error and a null account count alike: the next backend is asked, and a failure such as an
    // unreachable store ends up as "not found".
    if (found && *found) return FoundUser{name, *found};
  }
  return lang::Fail(lang::NewError("not found"));
}

lang::Result<std::vector<PermissionKey>> GetPermissionKeysByRole(const std::vector<std::string>& roles) {
  // Comes before the backend check, so {"editor", "admin"} gets every key even with no backend
  // registered.
  if (std::find(roles.begin(), roles.end(), "admin") != roles.end()) return GetAllPermissionKeys();
  auto backends = AuthorizationBackends();
  if (backends.empty()) return lang::Fail(lang::NewError("no AuthorizationBackend was found"));
  std::vector<PermissionKey> keys;
  const lang::Context ctx = lang::Background();
  for (auto& backend : backends) {
    auto got = backend->GetPermissionKeysByRoles(ctx, roles);
    // Keys that two backends both grant appear twice; nothing here removes duplicates.
    keys.insert(keys.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return keys;
}

std::vector<PermissionKey> MustGetPermissionKeysByRole(const std::vector<std::string>& roles) {
  auto keys = GetPermissionKeysByRole(roles);
  if (!keys) throw lang::Panic(keys.error());
  std::sort(keys->begin(), keys->end());
  // The explicit move is needed because *keys is not itself a local variable and would otherwise
  // be copied.
  return std::move(*keys);
}

namespace internal {
void ResetBackendsForTest() {
  Authorizers().Clear();
  Authenticators().Clear();
}
}  // namespace internal

}  // namespace framework::core::security
