/*
 * Answers questions about users from the registered stores, going through a per-thread memo for
 * administrator checks when one is in scope.
 */
#include "core/users.h"

#include <algorithm>

#include "framework/core/security/backends.h"
#include "framework/modules/security/records.h"

namespace core {

namespace lang = framework::core::lang;
namespace security = framework::core::security;

namespace {

thread_local AdministratorMemo* currentMemo = nullptr;

// A failed lookup counts as not being an administrator.
bool StoreSaysAdministrator(const std::string& userID) {
  const lang::Result<security::FoundUser> found = security::GetUserByID(userID);
  if (!found) return false;
  const auto& roles = found->Account->Roles;
  return std::find(roles.begin(), roles.end(), "admin") != roles.end();
}

}  // namespace

AdministratorMemo::AdministratorMemo() {
  // Only the outermost scope registers, so an inner one ending leaves the shared answers in place.
  if (currentMemo == nullptr) currentMemo = this;
}

AdministratorMemo::~AdministratorMemo() {
  if (currentMemo == this) currentMemo = nullptr;
}

bool UserExists(const std::string& userID) {
  return !userID.empty() && security::GetUserByID(userID).has_value();
}

bool IsAdministrator(const std::string& userID) {
  if (userID.empty()) return false;
  if (currentMemo == nullptr) return StoreSaysAdministrator(userID);
  // The inserted false is a placeholder; fresh is true only on the first question, which then asks
  // the store.
  auto [it, fresh] = currentMemo->answers_.try_emplace(userID, false);
  if (fresh) it->second = StoreSaysAdministrator(userID);
  return it->second;
}

}  // namespace core
