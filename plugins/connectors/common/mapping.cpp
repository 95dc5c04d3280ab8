/*
 * Ties the mapping and SQL settings to their configuration and JSON keys, and answers two
 * questions about a field mapping. Both answers need the enabled flag as well as a present
 * mapping, so a mapping left in a disabled section has no effect.
 */
#include "plugins/connectors/common/mapping.h"

namespace plugins::connectors::common {

DESCRIBE_RECORD(KVPair, NO_BASES,
  (Name,  R"(config:"name" json:"name")"),
  (Value, R"(config:"value" json:"value")"));

// These keys are "username" and "userid" without an underscore, unlike "last_updated_by" in the
// mapping around them; a changed key no longer matches existing configurations.
DESCRIBE_RECORD(UserInfo, NO_BASES,
  (Avatar,   R"(config:"avatar" json:"avatar")"),
  (UserName, R"(config:"username" json:"username")"),
  (UserID,   R"(config:"userid" json:"userid")"));

DESCRIBE_RECORD(EditorInfo, NO_BASES,
  (User,      R"(config:"user" json:"user")"),
  (Timestamp, R"(config:"timestamp" json:"timestamp")"));

DESCRIBE_RECORD(Mapping, NO_BASES,
  (ID,            R"(config:"id" json:"id")"),
  (Hashed,        R"(config:"hashed" json:"hashed")"),
  (Title,         R"(config:"title" json:"title")"),
  (URL,           R"(config:"url" json:"url")"),
  (Summary,       R"(config:"summary" json:"summary")"),
  (Content,       R"(config:"content" json:"content")"),
  (Icon,          R"(config:"icon" json:"icon")"),
  (Category,      R"(config:"category" json:"category")"),
  (Subcategory,   R"(config:"subcategory" json:"subcategory")"),
  (Created,       R"(config:"created" json:"created")"),
  (Updated,       R"(config:"updated" json:"updated")"),
  (Cover,         R"(config:"cover" json:"cover")"),
  (Type,          R"(config:"type" json:"type")"),
  (Lang,          R"(config:"lang" json:"lang")"),
  (Thumbnail,     R"(config:"thumbnail" json:"thumbnail")"),
  (Tags,          R"(config:"tags" json:"tags")"),
  (Size,          R"(config:"size" json:"size")"),
  (Owner,         R"(config:"owner" json:"owner")"),
  (Metadata,      R"(config:"metadata" json:"metadata")"),
  (Payload,       R"(config:"payload" json:"payload")"),
  (LastUpdatedBy, R"(config:"last_updated_by" json:"last_updated_by")"));

DESCRIBE_RECORD(FieldMapping, NO_BASES,
  (Enabled, R"(config:"enabled" json:"enabled")"),
  (Mapping, R"(config:"mapping" json:"mapping,omitempty")"));

DESCRIBE_RECORD(Config, NO_BASES,
  (ConnectionURI,     R"(config:"connection_uri" json:"connection_uri")"),
  (SQL,               R"(config:"sql" json:"sql")"),
  (FieldMapping,      R"(config:"field_mapping" json:"field_mapping")"),
  (Pagination,        R"(config:"pagination" json:"pagination")"),
  (PageSize,          R"(config:"page_size" json:"page_size")"),
  (LastModifiedField, R"(config:"last_modified_field" json:"last_modified_field")"));

// The default flips with the mapping. Without an active one the answer is true, but an enabled
// mapping that omits "hashed" answers false, because the member starts as false.
bool FieldMapping::IDHashable() const {
  if (Enabled && Mapping) return Mapping->Hashed;
  return true;
}

const Mapping* Config::GetValidMapping() const {
  // The pointer leads into this Config's own optional, so it must not outlive the Config or a
  // reassignment of its mapping. Here FieldMapping names the member, not the type.
  if (FieldMapping.Enabled && FieldMapping.Mapping) return &*FieldMapping.Mapping;
  return nullptr;
}

}  // namespace plugins::connectors::common
