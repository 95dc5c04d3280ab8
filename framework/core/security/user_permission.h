// File: user_permission.h
// UserAssignedPermission: the permission set of one user at one moment, as
// bitmaps of permission ids (allowed, denied) plus the permission version it
// was built at. A set never changes once built, so one set may be shared by
// many requests and threads.
//
//   auto set = NewUserAssignedPermission({read, write}, {write});
//   set->ValidateFor(GetOrInitPermissionKey(read));    // true
//   set->ValidateFor(GetOrInitPermissionKey(write));   // false: denied
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/security/permission.h"

namespace framework::core::security {

// A compressed bitmap of ids; defined in the .cpp so that the bitmap
// library stays out of this header.
class PermissionBitmap;

class UserAssignedPermission {
 public:
  UserAssignedPermission(int32_t version, std::shared_ptr<const PermissionBitmap> allowed,
                         std::shared_ptr<const PermissionBitmap> denied);
  ~UserAssignedPermission();
  UserAssignedPermission(const UserAssignedPermission&) = delete;
  UserAssignedPermission& operator=(const UserAssignedPermission&) = delete;

  const int32_t PermissionVersion;
  // Either may be null (absent).
  const std::shared_ptr<const PermissionBitmap> AllowedPermissions;
  const std::shared_ptr<const PermissionBitmap> DeniedPermissions;

  // ValidateFor of every id; true for an empty list.
  bool Validate(const std::vector<PermissionID>& ids) const;
  // False when denied; otherwise whether the allowed bitmap holds the id.
  bool ValidateFor(PermissionID id) const;
  // The allowed keys in ascending id order, empty keys skipped.
  std::vector<PermissionKey> GetPermissionKeys() const;
  // Whether the permission version has moved on since the set was built.
  bool NeedRefresh() const;
  // "allow:" and "deny:" with the bitmaps' contents to the trace log.
  void Dump() const;
};

using UserPermissionPtr = std::shared_ptr<const UserAssignedPermission>;

// A set at the current version: the ids of `allowed` (absent when empty)
// minus those of `denied`. Unknown keys are registered.
UserPermissionPtr NewUserAssignedPermission(const std::vector<PermissionKey>& allowed,
                                            const std::vector<PermissionKey>& denied);

}  // namespace framework::core::security
