// File: orm_records.h
// The stored records of the security core: the cache of organisation
// principals (index "principals-cache") and permissions imported from
// external systems (index "external_permission"). RegisterSecuritySchemas
// adds both to the ORM's schema list, so that their indexes and mappings
// are created when the ORM starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::security {

struct OrganizationPrincipal {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Description;
  std::string Avatar;
};
DECLARE_RECORD(OrganizationPrincipal);

struct OrganizationPrincipalCache : orm::ORMObjectBase {
  OrganizationPrincipal Principal;
  std::string Version;
};
DECLARE_RECORD(OrganizationPrincipalCache);

struct ExternalPermissionEntry {
  std::string PrincipalType;
  std::string PrincipalID;
  std::string PrimaryIdentity;
  std::string DisplayName;
  std::string Role;
  bool Inherited = false;
  std::string InheritedFromID;
};
DECLARE_RECORD(ExternalPermissionEntry);

struct ExternalPermission : orm::ORMObjectBase {
  std::string BatchNumber;
  std::string Source;
  std::string ExternalID;
  std::string ResourceID;
  std::string ResourceType;
  std::string ResourcePath;
  std::vector<ExternalPermissionEntry> Permissions;
  bool Explicit = false;
  std::string ParentID;
  std::optional<lang::Time> ExternalUpdatedAt;
};
DECLARE_RECORD(ExternalPermission);

// Adds both records to the ORM's schema list; later calls do nothing.
void RegisterSecuritySchemas();

}  // namespace framework::core::security
