// File: users.h
// What the server's records need to know about users: whether one still
// exists and whether one is an administrator (role "admin"), asked of every
// registered user store.
//
//   if (!core::UserExists(integration.Guest.RunAs)) ...;
//
// Any thread.
#pragma once

#include <string>

namespace core {

// Whether a user store has an account with this identifier.
bool UserExists(const std::string& userID);
// Whether that account holds the role "admin".
bool IsAdministrator(const std::string& userID);

}  // namespace core
