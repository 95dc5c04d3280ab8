/*
 * Binds the fields of the audit and activity records to their JSON keys and Elasticsearch
 * mappings, and registers Audit with the ORM. The descriptions name the members of the structs in
 * audit.h, so a renamed member has to be changed in both places; changing a JSON key also needs
 * the same key changed inside its mapping text.
 */
#include "framework/core/event/audit.h"

#include "framework/core/orm/facade.h"

namespace framework::core::event {

DESCRIBE_RECORD(AuditMetadata, NO_BASES,
  (Category, R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Group,    R"(json:"group,omitempty" elastic_mapping:"group: { type: keyword }")"),
  (Action,   R"(json:"action,omitempty" elastic_mapping:"action: { type: keyword }")"),
  (Outcome,  R"(json:"outcome,omitempty" elastic_mapping:"outcome: { type: keyword }")"),
  (UserID,   R"(json:"user_id,omitempty" elastic_mapping:"user_id: { type: keyword }")"),
  (Labels,   R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"));

// The member Fields is stored as payload. Its mapping has enabled: false, so Elasticsearch keeps
// it in the document source without indexing it; entries are found by time and metadata, not by
// payload content.
DESCRIBE_RECORD(Audit, BASES(orm::ORMObjectBase),
  (Timestamp, R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,  R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Fields,    R"(json:"payload,omitempty" elastic_mapping:"payload: { type: object, enabled: false }")"));

DESCRIBE_RECORD(ActivityMetadata, NO_BASES,
  (Labels,   R"(json:"labels,omitempty" elastic_mapping:"labels: { type: object }")"),
  (Category, R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Group,    R"(json:"group,omitempty" elastic_mapping:"group: { type: keyword }")"),
  (Name,     R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"),
  (Type,     R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword }")"),
  (User,     R"(json:"user,omitempty" elastic_mapping:"user: { type: object }")"));

// There is no ORM base here, so the ID member is described with its own _id tag. Unlike in Audit,
// payload has no omitempty.
DESCRIBE_RECORD(Activity, NO_BASES,
  (ID,        R"(json:"id,omitempty" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"),
  (Timestamp, R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,  R"(json:"metadata" elastic_mapping:"metadata: { type: object }")"),
  (Changelog, R"(json:"changelog,omitempty" elastic_mapping:"changelog: { type: object, enabled: false }")"),
  (Fields,    R"(json:"payload" elastic_mapping:"payload: { type: object, enabled: false }")"));

void RegisterSchemas() { orm::MustRegisterSchemaWithIndexName(Audit{}, kAuditIndexName); }

}  // namespace framework::core::event
