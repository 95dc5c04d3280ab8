// File: map_to_struct.h
// Turning a string-keyed map (a search hit's source, say) into a typed
// record through its JSON form. The facade's legacy search hands
// MapToStructWithMap to the backend as its hit mapper.
//
//   Document doc;
//   if (lang::error e = orm::MapToStructWithMap(hit_source, &doc)) return e;
#pragma once

#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/record_ref.h"

namespace framework::core::orm {

// Encodes the map as JSON and decodes it into the target; the encoder's and
// the decoder's errors, and "target must be a pointer", go back unchanged.
lang::error MapToStructWithMap(const lang::Value& m, const RecordRef& target);
lang::error MapToStructWithMap(const lang::Map& m, const RecordRef& target);

// Decodes the JSON bytes into the record the target refers to. A null
// target fails with "target must be a pointer" and nothing is decoded;
// empty bytes leave the target untouched and are no error.
lang::error MapToStructWithJSONBytesUnmarshal(std::string_view bytes, const RecordRef& target);

}  // namespace framework::core::orm
