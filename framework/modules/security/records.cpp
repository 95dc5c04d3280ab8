/*
 * Describes the fields of the stored records: their JSON keys, their index mappings and which are
 * required. Each description names fields of a struct in records.h and must be kept in step with
 * it.
 */
#include "framework/modules/security/records.h"

namespace framework::core::security {

// Password has omitempty, so clearing it before encoding leaves the key out.
DESCRIBE_RECORD(UserAccount, BASES(orm::ORMObjectBase),
  (Name,     R"(json:"name,omitempty" elastic_mapping:"name:{type:keyword}" validate:"required")"),
  (Email,    R"(json:"email,omitempty" elastic_mapping:"email:{type:keyword}" validate:"required")"),
  (Roles,    R"(json:"roles,omitempty" elastic_mapping:"roles:{type:keyword}")"),
  (Password, R"(json:"password,omitempty" elastic_mapping:"password:{type:keyword}")"));

}  // namespace framework::core::security

namespace framework::modules::security {

// Has no base, because it is embedded in UserRole as Grants.
DESCRIBE_RECORD(PermissionAssignedToRole, NO_BASES,
  (AllowedPermissions, R"(json:"permissions,omitempty" elastic_mapping:"permissions:{type:keyword}")"),
  (DeniedPermissions,  R"(json:"denied_permissions,omitempty" elastic_mapping:"denied_permissions:{type:keyword}")"));

// No omitempty here: empty fields keep their keys.
DESCRIBE_RECORD(UserRole, BASES(orm::ORMObjectBase),
  (Name,        R"(json:"name" elastic_mapping:"name:{type:keyword}" validate:"required")"),
  (Description, R"(json:"description" elastic_mapping:"description:{type:text}")"),
  (Grants,      R"(json:"grants" elastic_mapping:"grants:{type:object}")"));

// Carries JSON keys only, without index mappings.
DESCRIBE_RECORD(AccessToken, BASES(orm::ORMObjectBase, param::Parameters),
  (Name,        R"(json:"name")"),
  (Description, R"(json:"description")"),
  (AccessToken, R"(json:"access_token")"),
  (Type,        R"(json:"type")"),
  (Resources,   R"(json:"resources")"),
  (Permissions, R"(json:"permissions")"),
  (ExpireIn,    R"(json:"expire_in")"));

}  // namespace framework::modules::security
