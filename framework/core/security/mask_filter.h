// File: mask_filter.h
// The field-masking web filter (priority 1000, routes with
// "feature_sensitive_fields" or, for removal, "feature_sensitive_fields_
// remove_sensitive_field"): the handler's JSON object reply is buffered and
// its sensitive members ("password", "token", "secret", "access_token",
// "refresh_token" and the route label "feature_sensitive_fields_extra_keys")
// are replaced by "***" or removed at every depth. Re-encoding goes through
// the one JSON writer, so numbers keep their exact digits.
//
// The filter keeps no state.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "framework/core/api/registration.h"
#include "framework/core/lang/value.h"

namespace framework::core::security {

// The default sensitive member names.
const std::set<std::string, std::less<>>& DefaultSensitiveFields();

// Masks a JSON text in place of `body`: answers false (leaving it) when it
// is not a JSON object. Members named in `fields` are removed (remove) or
// set to "***".
bool MaskJSONObject(std::string& body, const std::set<std::string, std::less<>>& fields, bool remove);

class JSONMaskFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 1000; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

}  // namespace framework::core::security
