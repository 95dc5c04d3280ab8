// File: sharing_record.h
// The records of sharing: ResourceEntity names one resource,
// SimplifySharingRecord adds a principal and a level, SharingRecord is one
// stored share (index "sharing-record"). Levels compare as ordered integers
// and combine by maximum; they are never combined as bits.
//
//   security::SharingRecord share;
//   share.ResourceType = "document"; share.ResourceID = "d1";
//   share.PrincipalType = "user"; share.PrincipalID = "u2";
//   share.Permission = security::view;
//
// Plain records owned by their callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/record.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::security {

using SharingPermission = int64_t;
inline constexpr SharingPermission none = 0;
inline constexpr SharingPermission view = 1;
inline constexpr SharingPermission comment = 2;
inline constexpr SharingPermission edit = 4;
inline constexpr SharingPermission share = 8;
inline constexpr SharingPermission all = 16;

inline constexpr std::string_view kSharingRecordIndexName = "sharing-record";
inline constexpr std::string_view kPrincipalTypeUser = "user";
inline constexpr std::string_view kPrincipalTypeTeam = "team";

struct ResourceEntity {
  std::string ResourceCategoryType;
  std::string ResourceCategoryID;
  std::string ResourceType;
  std::string ResourceID;
  std::string ResourceParentPath;
  std::string ResourceParentPathReversed;
  std::string ResourceFullPath;

  // "%v-%v-%v-%v" of category type, category id, type and id.
  std::string GetResourceKey() const;
};
DECLARE_RECORD(ResourceEntity);

struct SimplifySharingRecord : ResourceEntity {
  std::string PrincipalType;
  std::string PrincipalID;
  std::string PrincipalDisplayName;
  SharingPermission Permission = none;

  // "%v-%v" of principal type and id.
  std::string GetPrincipalKey() const;
};
DECLARE_RECORD(SimplifySharingRecord);

struct SharingRecord : orm::ORMObjectBase, SimplifySharingRecord {
  std::string GrantedBy;
  bool ResourceIsFolder = false;
  std::string PathPattern;
  bool Recursive = false;
  std::string InheritedType;
  std::string InheritedFrom;
  std::string InheritedFromFolder;
  std::string Via;
};
DECLARE_RECORD(SharingRecord);

// A resource with only type, id and full path set.
ResourceEntity NewResourceEntity(std::string resourceType, std::string resourceID, std::string fullPath);

// Adds SharingRecord to the ORM's schema list under "sharing-record"; later
// calls do nothing.
void RegisterSharingSchema();

}  // namespace framework::core::security
