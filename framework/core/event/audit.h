// File: audit.h
// The stored records of the event package: Audit, one audit-log entry kept
// through the ORM in the index "audit-logs" (written by the security hooks),
// and Activity, one activity entry of the search-engine cluster module
// (which registers it with its own index).
//
//   event::RegisterSchemas();     // start-up: Audit with "audit-logs"
//
// Plain records owned by their callers.
#pragma once

#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::event {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

inline constexpr const char* kAuditIndexName = "audit-logs";

struct AuditMetadata {
  std::string Category;
  std::string Group;
  std::string Action;
  std::string Outcome;
  std::string UserID;
  util::MapStr Labels = nullptr;
};
DESCRIBE_RECORD(AuditMetadata, NO_BASES,
  (Category, R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Group,    R"(json:"group,omitempty" elastic_mapping:"group: { type: keyword }")"),
  (Action,   R"(json:"action,omitempty" elastic_mapping:"action: { type: keyword }")"),
  (Outcome,  R"(json:"outcome,omitempty" elastic_mapping:"outcome: { type: keyword }")"),
  (UserID,   R"(json:"user_id,omitempty" elastic_mapping:"user_id: { type: keyword }")"),
  (Labels,   R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"));

struct Audit : orm::ORMObjectBase {
  lang::Time Timestamp{};
  AuditMetadata Metadata;
  util::MapStr Fields = nullptr;
};
DESCRIBE_RECORD(Audit, BASES(orm::ORMObjectBase),
  (Timestamp, R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,  R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Fields,    R"(json:"payload,omitempty" elastic_mapping:"payload: { type: object, enabled: false }")"));

struct ActivityMetadata {
  util::MapStr Labels = nullptr;
  std::string Category;
  std::string Group;
  std::string Name;
  std::string Type;
  util::MapStr User = nullptr;
};
DESCRIBE_RECORD(ActivityMetadata, NO_BASES,
  (Labels,   R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"),
  (Category, R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Group,    R"(json:"group,omitempty" elastic_mapping:"group: { type: keyword }")"),
  (Name,     R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"),
  (Type,     R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword }")"),
  (User,     R"(json:"user,omitempty" elastic_mapping:"user: { type: object }")"));

struct Activity {
  std::string ID;
  lang::Time Timestamp{};
  ActivityMetadata Metadata;
  lang::Value Changelog;
  util::MapStr Fields;
};
DESCRIBE_RECORD(Activity, NO_BASES,
  (ID,        R"(json:"id,omitempty" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"),
  (Timestamp, R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,  R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Changelog, R"(json:"changelog,omitempty" elastic_mapping:"changelog: { type: object, enabled: false }")"),
  (Fields,    R"(json:"payload" elastic_mapping:"payload: { type: object, enabled: false }")"));

// Registers Audit as an ORM schema with the index name "audit-logs". Call
// once at start-up, before the ORM backend prepares its schemas.
void RegisterSchemas();

}  // namespace framework::core::event
