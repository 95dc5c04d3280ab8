// File: field_access.h
// Reading and writing a record's fields by Go name, as the facade does for
// `ID`, `Created`, `Updated` and `System`, and the merge of a partial
// update's field map into a record. Fields of embedded records count as the
// record's own: bases as Go's embedded structs, and members tagged `inline`.
//
//   auto [ok, id] = orm::getFieldStringValue(ref, "ID");
//   orm::copySystemFields(stored, ref);
//   if (lang::error e = orm::mergeMapToStruct(changes, ref)) return e;
//
// Each function touches only its arguments.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/record_ref.h"

namespace framework::core::orm {

// One field found in a record: its description and address.
struct FieldRef {
  const lang::FieldInfo* field = nullptr;
  void* address = nullptr;
  explicit operator bool() const noexcept { return field != nullptr; }
  const lang::TypeInfo& Type() const { return field->Type(); }
};

struct FieldString {
  bool ok = false;
  std::string value;
};

// (true, text) when the field holds a non-empty string; (false, "") otherwise.
// A record's field is looked up by Go name, embedded parts included; a map's
// entry by that exact key. A missing field, a field of another type, a
// missing or non-text map entry and any other kind of value are faults:
// logged at error level, or a Panic carrying a framework error in debug mode.
// A null value only logs "invalid or nil value for field %s".
FieldString getFieldStringValue(const RecordRef& record, std::string_view name);
FieldString getFieldStringValue(const lang::Value& record, std::string_view name);

// Writes an ID-like text into a string field, or a time into an optional
// time field (std::optional<lang::Time> or std::shared_ptr<lang::Time>). A
// missing field or a field of another type is left alone.
void setFieldValue(const RecordRef& record, std::string_view name, const std::string& value);
void setFieldValue(const RecordRef& record, std::string_view name, lang::Time value);

// Whether the field exists and, when it is a pointer kind, is present.
bool existsNonNullField(const RecordRef& record, std::string_view name);

// The first field of that name, embedded parts searched depth-first where
// they stand (bases before the record's own members).
FieldRef findFieldValue(const RecordRef& record, std::string_view name);

// Copies ID, System, Created and Updated, in that order, from source to
// target where both have the field, even when the source's value is empty.
void copySystemFields(const RecordRef& source, const RecordRef& target);

// Merges a partial update into the record, field by field (see the .cpp for
// the rules). Errors: "invalid target value", "nil pointer passed to
// MergeMapToStruct", "MergeMapToStruct: target must be a struct or pointer to
// struct", "cannot marshal delta value for field %s: %w", "cannot unmarshal
// into field %s: %w".
lang::error mergeMapToStruct(const lang::Map& changes, const RecordRef& target);

}  // namespace framework::core::orm
