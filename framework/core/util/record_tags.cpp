/*
 * Reads field tags through record descriptors. GetTagsByTagName works from types alone and builds
 * a tree of annotations, with AppendField and ElementAnnotations calling it again for embedded,
 * nested and element records. GetFieldValueByTagName needs a live record: FindByTag searches it
 * depth first, computing addresses from the descriptors, and the first matching field supplies the
 * text.
 */
#include "framework/core/util/record_tags.h"

#include <optional>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/dynamic_value.h"
#include "framework/core/util/strings.h"

namespace framework::core::util {
namespace {

// A record held by value (not a pointer to one).
bool IsRecordValue(const lang::TypeInfo& t) {
  return !t.pointer && t.kind == lang::Kind::Record && t.record != nullptr;
}

// The annotations of "a new empty value of the element type": only a record
// element (not a pointer to one, nor a list) yields any.
std::vector<Annotation> ElementAnnotations(const lang::TypeInfo& t, std::string_view tagKey) {
  if (t.elem != nullptr && IsRecordValue(*t.elem)) return GetTagsByTagName(*t.elem->record, tagKey);
  return {};
}

void AppendField(std::vector<Annotation>& out, std::string name, const lang::TypeInfo& type,
                 std::string_view tag_text, bool embedded, std::string_view tagKey) {
  std::string tag = TrimSpaces(tag_text);
  // Drops the field together with anything nested in it; the tag was trimmed first, so " - "
  // counts too.
  if (tag == "-") return;
  Annotation a{std::move(name), internal::NamedTypeName(type.go_type), std::move(tag), {}};
  if (type.pointer || type.kind == lang::Kind::List) a.Annotations = ElementAnnotations(type, tagKey);
  if (IsRecordValue(type)) {
    std::vector<Annotation> nested = GetTagsByTagName(*type.record, tagKey);
    // An embedded record is flattened: its annotations join the parent's list and its own tag is
    // dropped. If it yields none, it falls through and is kept only when it has a tag itself.
    if (embedded && !nested.empty()) {
      out.insert(out.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
      return;
    }
    a.Annotations = std::move(nested);
  }
  if (!a.Annotations.empty() || !a.Tag.empty()) out.push_back(std::move(a));
}

// Whether one comma-separated part of the field's tag equals `want`.
bool TagHasPart(std::string_view tag, std::string_view want) {
  // Keeps a field without a tag from matching an empty `want`.
  if (tag.empty()) return false;
  size_t start = 0;
  while (true) {
    // For "id, primary" the parts are "id" and, once trimmed, "primary"; only a whole part
    // matches, so "prim" does not.
    size_t comma = tag.find(',', start);
    std::string_view part = tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (TrimSpaces(part) == want) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string FieldText(const lang::TypeInfo& t, const void* object) {
  // Only a string held by value gives its text; an integer whose go_type is "int" gives "<int
  // Value>", and a pointer to a string takes that form too.
  if (!t.pointer && t.kind == lang::Kind::String && t.to_value != nullptr) {
    lang::Value v = t.to_value(object);
    if (v.IsString()) return v.AsString();
  }
  // What Go's reflect.Value.String() prints for a value that is not text.
  return "<" + t.go_type + " Value>";
}

std::optional<std::string> FindByTag(const lang::RecordInfo& info, void* object, std::string_view tagKey,
                                     std::string_view tagValue) {
  // Embedded records are fields of record type: searched recursively first.
  for (const lang::BaseInfo& base : info.bases) {
    // The test is whether the optional holds a value, so a matching field with empty text still
    // ends the search.
    if (auto found = FindByTag(*base.info, base.address(object), tagKey, tagValue)) return found;
  }
  for (const lang::FieldInfo& field : info.fields) {
    const lang::TypeInfo& t = field.Type();
    void* address = field.address(object);
    if (IsRecordValue(t)) {
      // A record field is only searched inside; its own tag is not compared, hence the `continue`.
      if (auto found = FindByTag(*t.record, address, tagKey, tagValue)) return found;
      continue;
    }
    if (TagHasPart(field.tags.Get(tagKey), tagValue)) return FieldText(t, address);
  }
  return std::nullopt;
}

}  // namespace

std::vector<Annotation> GetTagsByTagName(const lang::RecordInfo& record, std::string_view tagKey) {
  std::vector<Annotation> out;
  // Bases go first, so their annotations stand before those of the record's own fields.
  for (const lang::BaseInfo& base : record.bases) {
    // An embedded record carries no tag of its own here.
    std::vector<Annotation> nested = GetTagsByTagName(*base.info, tagKey);
    out.insert(out.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
  }
  for (const lang::FieldInfo& field : record.fields) {
    AppendField(out, field.go_name, field.Type(), field.tags.Get(tagKey), field.IsInline(), tagKey);
  }
  return out;
}

std::vector<Annotation> GetTagsByTagName(const lang::Value& v, std::string_view tagKey) {
  if (!v.IsRecord()) return {};
  return GetTagsByTagName(*v.record_info(), tagKey);
}

std::string GetFieldValueByTagName(const lang::Value& v, std::string_view tagKey, std::string_view tagValue) {
  if (v.IsRecord()) {
    if (auto found = FindByTag(*v.record_info(), v.record_object(), tagKey, tagValue)) return *found;
  }
  // Reached both when v is not a record and when no field matches. An empty result, by contrast,
  // means that a field matched and its text is empty.
  throw lang::Panic(lang::Errorf("tag [%v][%v] was not found: %v", tagKey, tagValue,
                                 lang::NewError("tag not found")));
}

DESCRIBE_RECORD(Annotation, NO_BASES,
  (Field,       R"(json:"field,omitempty")"),
  (Type,        R"(json:"type,omitempty")"),
  (Tag,         R"(json:"tag,omitempty")"),
  (Annotations, R"(json:"annotation,omitempty")"));

}  // namespace framework::core::util
