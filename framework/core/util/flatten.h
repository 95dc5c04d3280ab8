// File: flatten.h
// Flattening of arbitrary values into one map with dotted keys: nested maps
// and described records are walked, everything else is a leaf. The stats
// module uses it for its Prometheus output.
//
//   lang::Map flat = util::Flatten(stats_value, /*omitEmpty=*/true);
//   // {"jvm.mem.heap_used": 123, "indices.docs.count": 9, ...}
//
//   struct Inner { int A = 0; };   struct Outer { std::string Name; Inner Inner; };
//   util::Flatten(outer, false);   // {"Name": "...", "Inner.A": 1}
//
// Maps are walked key by key (with omitEmpty, null and zero values are
// skipped); records field by field in declaration order, under the field's
// Go name or, for the first record level only, its tag under `tagName`; a
// field of pointer type ends the walk over its record. Lists are leaves. A
// leaf with an empty prefix (a bare number, say) contributes nothing; a null
// inside the walk is stored as null. Touches only its arguments.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

lang::Map Flatten(const lang::Value& v, bool omitEmpty);
lang::Map FlattenPrefixed(const lang::Value& v, std::string_view prefix, bool omitEmpty);
void FlattenPrefixedToResult(const lang::Value& v, std::string_view prefix, lang::Map& result, bool omitEmpty);
void FlattenPrefixedToResultWithTagAsFieldName(const lang::Value& v, std::string_view prefix, lang::Map& result,
                                               std::string_view tagName, bool omitEmpty);

// The same over described records (borrowed for the call).
template <lang::DescribedRecord T>
lang::Map Flatten(const T& record, bool omitEmpty) {
  return Flatten(lang::BorrowRecord(record), omitEmpty);
}
template <lang::DescribedRecord T>
lang::Map FlattenPrefixed(const T& record, std::string_view prefix, bool omitEmpty) {
  return FlattenPrefixed(lang::BorrowRecord(record), prefix, omitEmpty);
}
template <lang::DescribedRecord T>
void FlattenPrefixedToResultWithTagAsFieldName(const T& record, std::string_view prefix, lang::Map& result,
                                               std::string_view tagName, bool omitEmpty) {
  FlattenPrefixedToResultWithTagAsFieldName(lang::BorrowRecord(record), prefix, result, tagName, omitEmpty);
}

}  // namespace framework::core::util
