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
DECLARE_RECORD(AuditMetadata);

struct Audit : orm::ORMObjectBase {
  lang::Time Timestamp{};
  AuditMetadata Metadata;
  util::MapStr Fields = nullptr;
};
DECLARE_RECORD(Audit);

struct ActivityMetadata {
  util::MapStr Labels = nullptr;
  std::string Category;
  std::string Group;
  std::string Name;
  std::string Type;
  util::MapStr User = nullptr;
};
DECLARE_RECORD(ActivityMetadata);

struct Activity {
  std::string ID;
  lang::Time Timestamp{};
  ActivityMetadata Metadata;
  lang::Value Changelog;
  util::MapStr Fields;
};
DECLARE_RECORD(Activity);

// Registers Audit as an ORM schema with the index name "audit-logs". Call
// once at start-up, before the ORM backend prepares its schemas.
void RegisterSchemas();

}  // namespace framework::core::event
