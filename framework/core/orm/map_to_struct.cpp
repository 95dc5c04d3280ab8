/*
 * Both map overloads end in the byte decoder: the map is first encoded to JSON text, so the
 * record's JSON tags decide which key fills which field.
 */
#include "framework/core/orm/map_to_struct.h"

#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"

namespace framework::core::orm {

lang::error MapToStructWithMap(const lang::Value& m, const RecordRef& target) {
  lang::Result<std::string> bytes = util::ToJSONBytes(m);
  if (!bytes) return bytes.error();
  return MapToStructWithJSONBytesUnmarshal(*bytes, target);
}

lang::error MapToStructWithMap(const lang::Map& m, const RecordRef& target) {
  return MapToStructWithMap(lang::Value(m), target);
}

lang::error MapToStructWithJSONBytesUnmarshal(std::string_view bytes, const RecordRef& target) {
  // Tested before the empty-bytes case, so a null target fails even when there is nothing to
  // decode.
  if (!target) return lang::NewError("target must be a pointer");
  if (bytes.empty()) return nullptr;
  return lang::json::ReadTyped(bytes, target.get(), target.info()->type_of());
}

}  // namespace framework::core::orm
