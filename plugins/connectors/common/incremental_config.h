// File: incremental_config.h
// The incremental-sync settings of a cursor connector (configuration keys
// enabled, mode, property, property_type, tie_breaker, resume_from).
#pragma once

#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

struct IncrementalConfig {
  bool Enabled = false;
  std::string Mode;
  std::string Property;
  std::string PropertyType;
  std::string TieBreaker;
  std::string ResumeFrom;

  // Nothing is checked when disabled. Enabled: an empty mode becomes
  // "property_watermark", another mode, a blank property or a blank
  // tie-breaker is an error; property_type is replaced by its normalised name.
  lang::error Validate();
  bool IsEnabled() const { return Enabled; }
  // The property type, "string" when empty.
  std::string GetPropertyType() const;
};
DECLARE_RECORD(IncrementalConfig);

}  // namespace plugins::connectors::common
