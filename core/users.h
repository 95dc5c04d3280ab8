// File: users.h
// What the server's records need to know about users: whether one still
// exists and whether one is an administrator (role "admin"), asked of every
// registered user store.
//
//   if (!core::UserExists(integration.Guest.RunAs)) ...;
//
//   core::AdministratorMemo batch;               // for one batch of documents
//   core::IsAdministrator(owner);                // asks the store once per owner
//
// Any thread.
#pragma once

#include <map>
#include <string>

namespace core {

// Whether a user store has an account with this identifier.
bool UserExists(const std::string& userID);
// Whether that account holds the role "admin". Inside an AdministratorMemo's
// scope on this thread, the answer for each identifier is read once.
bool IsAdministrator(const std::string& userID);

// While one lives, IsAdministrator on this thread remembers its answers; they
// go with it, so rights are read again for the next batch (a revoked role
// holds for at most the batch under way). Scopes nest: an inner one shares
// the outermost's answers. Not movable; lives on the stack of one thread.
class AdministratorMemo {
 public:
  AdministratorMemo();
  ~AdministratorMemo();
  AdministratorMemo(const AdministratorMemo&) = delete;
  AdministratorMemo& operator=(const AdministratorMemo&) = delete;

 private:
  friend bool IsAdministrator(const std::string& userID);
  std::map<std::string, bool> answers_;
};

}  // namespace core
