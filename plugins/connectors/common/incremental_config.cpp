/*
 * Binds the incremental-sync settings to their configuration and JSON keys, then checks and
 * completes them. Validate writes defaults back into the record, so it belongs before code that
 * reads Mode or PropertyType.
 */
#include "plugins/connectors/common/incremental_config.h"

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "plugins/connectors/common/cursor.h"

namespace plugins::connectors::common {

namespace util = framework::core::util;

DESCRIBE_RECORD(IncrementalConfig, NO_BASES,
  (Enabled,      R"(config:"enabled" json:"enabled")"),
  (Mode,         R"(config:"mode" json:"mode,omitempty")"),
  (Property,     R"(config:"property" json:"property,omitempty")"),
  (PropertyType, R"(config:"property_type" json:"property_type,omitempty")"),
  (TieBreaker,   R"(config:"tie_breaker" json:"tie_breaker,omitempty")"),
  (ResumeFrom,   R"(config:"resume_from" json:"resume_from,omitempty")"));

lang::error IncrementalConfig::Validate() {
  if (!Enabled) return nullptr;
  if (Mode.empty()) Mode = std::string(kModePropertyWatermark);
  // The comparison is exact, so a different letter case is refused too.
  if (Mode != kModePropertyWatermark) {
    return lang::Errorf("unsupported incremental mode %q, only %q is supported", Mode, kModePropertyWatermark);
  }
  // Trimming serves the check only: " id " passes and keeps its blanks.
  if (util::TrimSpaces(Property).empty()) {
    return lang::NewError("incremental.property is required when incremental sync is enabled");
  }
  if (util::TrimSpaces(TieBreaker).empty()) {
    return lang::NewError("incremental.tie_breaker is required when incremental sync is enabled");
  }
  PropertyType = NormalizePropertyType(PropertyType);
  return nullptr;
}

std::string IncrementalConfig::GetPropertyType() const {
  // Covers records whose type is still empty, such as disabled ones, which Validate leaves
  // untouched.
  return PropertyType.empty() ? std::string(kCursorTypeString) : PropertyType;
}

}  // namespace plugins::connectors::common
