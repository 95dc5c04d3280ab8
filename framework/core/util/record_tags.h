// File: record_tags.h
// Readers of record field tags: the annotation tree that the cluster module
// turns into index mappings (`elastic_mapping`), and the field finder that
// yields a record's document identifier (`elastic_meta:"_id"`). Both read
// records through their one description (lang/record.h).
//
//   std::vector<util::Annotation> a = util::GetTagsByTagName(doc, "elastic_mapping");
//   std::string id = util::GetFieldValueByTagName(doc, "elastic_meta", "_id");
//
// Both touch only their arguments and immutable type information; they may
// run on any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

// One tagged field and, for a nested record, the annotations of its fields.
struct Annotation {
  std::string Field;  // the field's Go name
  std::string Type;   // its type's declared name ("" for unnamed composite types)
  std::string Tag;    // the trimmed tag value
  // The annotations of a nested record's fields. (C++ forbids a member named
  // after its class; the JSON key stays "annotation".)
  std::vector<Annotation> Annotations;
};
DECLARE_RECORD(Annotation);

// The annotations of a record type's fields under `tagKey`, in declaration
// order (embedded records spliced in when they yield any). A field tagged
// exactly "-" is left out, as is one with neither a tag value nor nested
// annotations. A non-record value gives an empty list.
std::vector<Annotation> GetTagsByTagName(const lang::RecordInfo& record, std::string_view tagKey);
std::vector<Annotation> GetTagsByTagName(const lang::Value& v, std::string_view tagKey);
template <lang::DescribedRecord T>
std::vector<Annotation> GetTagsByTagName(const T& /*record*/, std::string_view tagKey) {
  return GetTagsByTagName(lang::RecordOf<T>(), tagKey);
}

// The value, as text, of the first field (nested records searched first, in
// declaration order) whose `tagKey` tag has a comma-separated part equal to
// `tagValue` ("_id" matches "_id,omitempty"). A field that is not text gives
// "<" type " Value>". No match, or a value that is not a record, throws
// lang::Panic with "tag [%v][%v] was not found: tag not found".
std::string GetFieldValueByTagName(const lang::Value& v, std::string_view tagKey,
                                   std::string_view tagValue);
template <lang::DescribedRecord T>
std::string GetFieldValueByTagName(const T& record, std::string_view tagKey, std::string_view tagValue) {
  return GetFieldValueByTagName(lang::BorrowRecord(record), tagKey, tagValue);
}

}  // namespace framework::core::util
