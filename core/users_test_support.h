// A user store of fixed accounts (identifier → roles) for tests that need
// users to exist:
//
//   security::RegisterAuthenticationProvider("fixed", std::make_shared<core::testing::FixedUsers>(
//       std::map<std::string, std::vector<std::string>>{{"u1", {}}, {"boss", {"admin"}}}));
//
// Counts its look-ups by identifier; roles can be changed in place.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/security/backends.h"
#include "framework/modules/security/records.h"

namespace core::testing {

// Stands in for a real account store in memory. Every id look-up passes through GetUserByID, so
// one counter covers look-ups by id and by login. The counter and the map have no lock.
class FixedUsers final : public framework::core::security::AuthenticationBackend {
 public:
  using Accounts = std::map<std::string, std::vector<std::string>>;
  explicit FixedUsers(Accounts users) : users_(std::move(users)) {}
  framework::core::lang::Result<framework::core::security::UserAccountPtr> CreateUser(const std::string&,
                                                                                     const std::string&,
                                                                                     const std::string&,
                                                                                     bool) override {
    // Accounts come only from the constructor and SetRoles; creating one through the backend
    // interface always fails.
    return framework::core::lang::Fail(framework::core::errors::New("read only"));
  }
  framework::core::lang::Result<framework::core::security::UserAccountPtr> GetUserByID(const std::string& id) override {
    // Counted before the search, so a look-up of an unknown id counts too.
    ++lookups_;
    auto it = users_.find(id);
    // An unknown id yields a null account, not a Fail result.
    if (it == users_.end()) return nullptr;
    // Each call builds a new account, so a later SetRoles shows only in accounts fetched after it.
    auto account = std::make_shared<framework::core::security::UserAccount>();
    account->ID = id;
    account->Roles = it->second;
    return account;
  }
  framework::core::lang::Result<framework::core::security::UserAccountPtr> GetUserByLogin(
      const std::string& login) override {
    // Login and id are the same string here.
    return GetUserByID(login);
  }

  int Lookups() const { return lookups_; }
  // Replaces the whole role list; an id not yet in the map becomes a new account.
  void SetRoles(const std::string& id, std::vector<std::string> roles) { users_[id] = std::move(roles); }

 private:
  Accounts users_;
  int lookups_ = 0;
};

}  // namespace core::testing
