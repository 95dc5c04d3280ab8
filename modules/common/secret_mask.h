// File: secret_mask.h
// Secrets in single-record answers of the management routes: the values a
// client reads as "***", and the restoring of stored values where a client
// sends such a "***" back on update, so a form can be saved as it was read.
//
//   lang::Value source = *lang::json::ToValue(record);
//   MaskSecretKeys(source["config"]);               // "password", "api_key", ...
//   ...
//   RestoreMasked(body, stored);                    // before decoding an update
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "framework/core/lang/value.h"

namespace modules::common {

namespace lang = framework::core::lang;

// What a masked value reads.
inline constexpr std::string_view kMaskedValue = "***";

// Whether a key names a secret: it contains, in any case, "secret",
// "password", "passwd", "token", "private_key", "api_key" or "credential".
bool IsSecretKey(std::string_view key);

// At every depth of maps and lists under `v`, the value of each secret key
// (a whole object or list included) becomes "***"; null and empty texts
// stay, so that an unset secret reads as unset. Elsewhere a URL holding a
// password reads with the password as "***" (opened first when stored
// sealed), and any other sealed text as "***". Maps and lists are changed
// in place (their storage is shared with copies of `v`).
void MaskSecretKeys(const lang::Value& v);

// Every non-empty value of the map `v` becomes "***" (in place).
void MaskAllValues(const lang::Value& v);

// At every depth of `incoming`, a text exactly "***", or a URL exactly as
// MaskSecretKeys showed the stored one, whose place exists in `stored`
// (same keys, same list positions) takes the stored value; one with no
// stored counterpart is left as it came. In place.
void RestoreMasked(const lang::Value& incoming, const lang::Value& stored);

}  // namespace modules::common
