/*
 * Builds permission sets as Roaring bitmaps of ids and answers questions about them.
 * NewUserAssignedPermission maps keys to ids, takes the denied ids out of the allowed ones and
 * stamps the result with the permission version; the methods then only read. A null bitmap stands
 * for an empty list, and each method that reads a bitmap checks for it first.
 */
#include "framework/core/security/user_permission.h"

#include <roaring/roaring.hh>

#include <sstream>

#include "framework/core/lang/log.h"

namespace framework::core::security {

class PermissionBitmap {
 public:
  Roaring bits;
};

namespace {

std::shared_ptr<const PermissionBitmap> BitmapOf(const std::vector<PermissionKey>& keys) {
  if (keys.empty()) return nullptr;
  auto bitmap = std::make_shared<PermissionBitmap>();
  for (const auto& key : keys) bitmap->bits.add(GetOrInitPermissionKey(key));
  // Done once after the last add: it may change how the ids are stored, not which ids are held.
  bitmap->bits.runOptimize();
  return bitmap;
}

// Ids come out in ascending order, for example "{3,7}"; an empty bitmap gives "{}".
std::string BitmapText(const PermissionBitmap& bitmap) {
  std::ostringstream out;
  out << "{";
  bool first = true;
  for (uint32_t id : bitmap.bits) {
    if (!first) out << ",";
    out << id;
    first = false;
  }
  out << "}";
  return out.str();
}

}  // namespace

UserAssignedPermission::UserAssignedPermission(int32_t version, std::shared_ptr<const PermissionBitmap> allowed,
                                               std::shared_ptr<const PermissionBitmap> denied)
    : PermissionVersion(version), AllowedPermissions(std::move(allowed)), DeniedPermissions(std::move(denied)) {}

UserAssignedPermission::~UserAssignedPermission() = default;

bool UserAssignedPermission::Validate(const std::vector<PermissionID>& ids) const {
  for (PermissionID id : ids)
    if (!ValidateFor(id)) return false;
  return true;
}

bool UserAssignedPermission::ValidateFor(PermissionID id) const {
  // Denial is tested first, so it wins even in a set whose constructor was given overlapping
  // bitmaps.
  if (DeniedPermissions && DeniedPermissions->bits.contains(id)) return false;
  return AllowedPermissions && AllowedPermissions->bits.contains(id);
}

std::vector<PermissionKey> UserAssignedPermission::GetPermissionKeys() const {
  std::vector<PermissionKey> keys;
  if (!AllowedPermissions) return keys;
  keys.reserve(AllowedPermissions->bits.cardinality());
  for (uint32_t id : AllowedPermissions->bits) {
    PermissionKey key = GlobalPermissionRegistry().KeyByID(id);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

bool UserAssignedPermission::NeedRefresh() const { return NeedRefreshPermission(PermissionVersion); }

void UserAssignedPermission::Dump() const {
  if (AllowedPermissions) LOG_TRACE("allow:", BitmapText(*AllowedPermissions));
  if (DeniedPermissions) LOG_TRACE("deny:", BitmapText(*DeniedPermissions));
}

UserPermissionPtr NewUserAssignedPermission(const std::vector<PermissionKey>& allowed,
                                            const std::vector<PermissionKey>& denied) {
  // Read before the bitmaps are built: if the version moves meanwhile, the set carries the older
  // number and NeedRefresh can tell.
  const int32_t version = GetPermissionVersion();
  auto allowedBits = BitmapOf(allowed);
  auto deniedBits = BitmapOf(denied);
  if (allowedBits && deniedBits) {
    auto trimmed = std::make_shared<PermissionBitmap>();
    // Goes into a new bitmap because the existing one is const. Allowed {1,2} minus denied {2}
    // leaves {1}; if nothing is left, the bitmap is empty but not null.
    trimmed->bits = allowedBits->bits - deniedBits->bits;
    allowedBits = std::move(trimmed);
  }
  return std::make_shared<const UserAssignedPermission>(version, std::move(allowedBits), std::move(deniedBits));
}

}  // namespace framework::core::security
