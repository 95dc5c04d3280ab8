/*
 * Ties the security core's stored records to the ORM and to JSON. The descriptions give each
 * member its JSON name and, for some, its search mapping; RegisterSecuritySchemas hands the two
 * top-level record types to the ORM under fixed index names. It has to run before the ORM creates
 * its indexes, or these two are left out.
 */
#include "framework/core/security/orm_records.h"

#include <mutex>

#include "framework/core/orm/facade.h"

namespace framework::core::security {

void RegisterSecuritySchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The empty instances only convey the record type; no data is stored here.
    orm::MustRegisterSchemaWithIndexName(OrganizationPrincipalCache{}, "principals-cache");
    orm::MustRegisterSchemaWithIndexName(ExternalPermission{}, "external_permission");
  });
}

// The name is searchable as analysed text, by exact value through its keyword subfield, and
// through pinyin. The avatar is kept in the document but not indexed, so queries cannot match on
// it.
DESCRIBE_RECORD(OrganizationPrincipal, NO_BASES,
  (ID,          R"(json:"id,omitempty" elastic_mapping:"id: { type: keyword }")"),
  (Type,        R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword }")"),
  (Name,        R"(json:"name,omitempty" elastic_mapping:"name: { type: text, copy_to: combined_fulltext, fields: { keyword: { type: keyword }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Description, R"(json:"description,omitempty" elastic_mapping:"description: { type: keyword, copy_to: combined_fulltext }")"),
  (Avatar,      R"(json:"avatar,omitempty" elastic_mapping:"avatar: { enabled: false }")"));

DESCRIBE_RECORD(OrganizationPrincipalCache, BASES(orm::ORMObjectBase),
  (Principal, R"(json:"principal,omitempty" elastic_mapping:"principal: { type: object }")"),
  (Version,   R"(json:"version,omitempty" elastic_mapping:"version: { type: keyword }")"));

DESCRIBE_RECORD(ExternalPermissionEntry, NO_BASES,
  (PrincipalType,   R"(json:"principal_type,omitempty")"),
  (PrincipalID,     R"(json:"principal_id,omitempty")"),
  (PrimaryIdentity, R"(json:"primary_identity,omitempty")"),
  (DisplayName,     R"(json:"display_name,omitempty")"),
  (Role,            R"(json:"role,omitempty")"),
  (Inherited,       R"(json:"inherited,omitempty")"),
  (InheritedFromID, R"(json:"inherited_from_id,omitempty")"));

// No member here or in the entries has an explicit mapping; the tags only set JSON names and drop
// empty values.
DESCRIBE_RECORD(ExternalPermission, BASES(orm::ORMObjectBase),
  (BatchNumber,       R"(json:"batch_number,omitempty")"),
  (Source,            R"(json:"source,omitempty")"),
  (ExternalID,        R"(json:"external_id,omitempty")"),
  (ResourceID,        R"(json:"resource_id,omitempty")"),
  (ResourceType,      R"(json:"resource_type,omitempty")"),
  (ResourcePath,      R"(json:"resource_path,omitempty")"),
  (Permissions,       R"(json:"permissions,omitempty")"),
  (Explicit,          R"(json:"explicit,omitempty")"),
  (ParentID,          R"(json:"parent_id,omitempty")"),
  (ExternalUpdatedAt, R"(json:"external_updated_at,omitempty")"));

}  // namespace framework::core::security
