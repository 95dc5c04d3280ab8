/*
 * Describes the sharing records to JSON and the search index, builds the text keys used to compare
 * resources and principals, and registers the schema once. The described fields are what the
 * sharing service's queries filter on, so a renamed tag must be renamed in those queries as well.
 */
#include "framework/core/security/sharing_record.h"

#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/orm/facade.h"

namespace framework::core::security {

// The keyword type stores a value whole, without splitting it into words, which the exact term
// queries on types, ids and paths depend on.
DESCRIBE_RECORD(ResourceEntity, NO_BASES,
  (ResourceCategoryType,       R"(json:"resource_category_type,omitempty" elastic_mapping:"resource_category_type: { type: keyword }")"),
  (ResourceCategoryID,         R"(json:"resource_category_id,omitempty" elastic_mapping:"resource_category_id: { type: keyword }")"),
  (ResourceType,               R"(json:"resource_type,omitempty" elastic_mapping:"resource_type: { type: keyword }")"),
  (ResourceID,                 R"(json:"resource_id,omitempty" elastic_mapping:"resource_id: { type: keyword }")"),
  (ResourceParentPath,         R"(json:"resource_parent_path,omitempty" elastic_mapping:"resource_parent_path: { type: keyword }")"),
  (ResourceParentPathReversed, R"(json:"resource_parent_path_reversed,omitempty" elastic_mapping:"resource_parent_path_reversed: { type: keyword }")"),
  (ResourceFullPath,           R"(json:"resource_full_path,omitempty" elastic_mapping:"resource_full_path: { type: keyword }")"));

// Permission has no omitempty, unlike its neighbours, so level none (0) is still written and can
// be told apart from a missing level. The byte type holds up to 127; the highest level is 16.
DESCRIBE_RECORD(SimplifySharingRecord, BASES(ResourceEntity),
  (PrincipalType,        R"(json:"principal_type,omitempty" elastic_mapping:"principal_type: { type: keyword }")"),
  (PrincipalID,          R"(json:"principal_id,omitempty" elastic_mapping:"principal_id: { type: keyword }")"),
  (PrincipalDisplayName, R"(json:"display_name,omitempty" elastic_mapping:"display_name: { type: keyword, copy_to: combined_fulltext }")"),
  (Permission,           R"(json:"permission" elastic_mapping:"permission: { type: byte }")"));

// The inherited fields and Via are filled in by the sharing service when it derives a row from a
// folder, datasource or team share.
DESCRIBE_RECORD(SharingRecord, BASES(orm::ORMObjectBase, SimplifySharingRecord),
  (GrantedBy,           R"(json:"granted_by,omitempty" elastic_mapping:"granted_by: { type: keyword }")"),
  (ResourceIsFolder,    R"(json:"resource_is_folder,omitempty" elastic_mapping:"resource_is_folder: { type: boolean }")"),
  (PathPattern,         R"(json:"path_pattern,omitempty" elastic_mapping:"path_pattern: { type: keyword }")"),
  (Recursive,           R"(json:"recursive,omitempty" elastic_mapping:"recursive: { type: boolean }")"),
  (InheritedType,       R"(json:"inherited_type,omitempty" elastic_mapping:"inherited_type: { type: keyword }")"),
  (InheritedFrom,       R"(json:"inherited_from,omitempty" elastic_mapping:"inherited_from: { type: keyword }")"),
  (InheritedFromFolder, R"(json:"inherited_from_folder,omitempty" elastic_mapping:"inherited_from_folder: { type: keyword }")"),
  (Via,                 R"(json:"via,omitempty" elastic_mapping:"via: { type: keyword }")"));

// Empty parts keep their dashes: a document d1 without a category gives "--document-d1", which
// differs from the same document's key with a category.
std::string ResourceEntity::GetResourceKey() const {
  return lang::Sprintf("%v-%v-%v-%v", ResourceCategoryType, ResourceCategoryID, ResourceType, ResourceID);
}

std::string SimplifySharingRecord::GetPrincipalKey() const {
  return lang::Sprintf("%v-%v", PrincipalType, PrincipalID);
}

ResourceEntity NewResourceEntity(std::string resourceType, std::string resourceID, std::string fullPath) {
  ResourceEntity e;
  e.ResourceType = std::move(resourceType);
  e.ResourceID = std::move(resourceID);
  e.ResourceFullPath = std::move(fullPath);
  return e;
}

// Should registration throw, the once flag stays unset and the next call tries again.
void RegisterSharingSchema() {
  static std::once_flag once;
  std::call_once(once, [] { orm::MustRegisterSchemaWithIndexName(SharingRecord{}, kSharingRecordIndexName); });
}

}  // namespace framework::core::security
