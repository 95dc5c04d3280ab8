/*
 * Turns a nested value into a single map with dotted keys by recursion. The entry points all end
 * in FlattenPrefixedToResultWithTagAsFieldName, which walks maps itself, hands records to
 * FlattenRecord and stores anything else as a leaf. Each level calls back with a longer prefix and
 * the same result map, so entries already in that map stay unless a leaf has the same key.
 */
#include "framework/core/util/flatten.h"

#include <memory>

#include "framework/core/lang/strings.h"

namespace framework::core::util {
namespace {

// Zero of a scalar kind: false, 0, 0.0, "" (and a zero duration).
bool IsZeroScalar(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Bool:
      return !v.AsBool();
    case lang::Kind::String:
      return v.AsString().empty();
    case lang::Kind::Duration:
      return v.AsDuration().Nanoseconds() == 0;
    default:
      break;
  }
  if (v.IsSignedInt()) return v.AsInt() == 0;
  if (v.IsUnsignedInt()) return v.AsUint() == 0;
  if (v.IsFloat()) return v.AsFloat() == 0;
  // Null, lists, maps and records are not zero scalars, so an empty list survives omitEmpty and
  // null needs its own test.
  return false;
}

// Adds no separator: the base is either empty or already ends in a dot, so "a." and "b" give
// "a.b".
std::string FieldPath(std::string_view base, std::string_view key) {
  std::string out;
  out.reserve(base.size() + key.size());
  out += base;
  out += key;
  return out;
}

void FlattenRecord(void* object, const lang::RecordInfo& info, std::string_view base, lang::Map& result,
                   std::string_view tagName, bool omitEmpty) {
  for (const lang::FlatField& ff : info.Flat()) {
    const lang::FieldInfo& field = *ff.field;
    const lang::TypeInfo& type = field.Type();
    if (type.pointer) return;  // a reference ends the walk over this record
    std::string key = field.go_name;
    if (!tagName.empty()) {
      // A blank tag falls back to the Go name. Any other tag becomes the key exactly as written,
      // so "host_name,omitempty" is used whole.
      std::string_view tag = field.tags.Get(tagName);
      if (!lang::TrimSpaceASCII(tag).empty()) key = std::string(tag);
    }
    void* addr = ff.Address(object);
    lang::Value v;
    if (type.record != nullptr) {
      // The pointer has no owner and deletes nothing, so the enclosing object must outlive the
      // walk.
      v = lang::Value::RecordOf(std::shared_ptr<void>(std::shared_ptr<void>(), addr), type.record);
    } else {
      v = type.to_value(addr);
    }
    // This call carries no tag name, so deeper records use Go names.
    FlattenPrefixedToResult(v, FieldPath(base, key), result, omitEmpty);
  }
}

}  // namespace

lang::Map Flatten(const lang::Value& v, bool omitEmpty) { return FlattenPrefixed(v, "", omitEmpty); }

lang::Map FlattenPrefixed(const lang::Value& v, std::string_view prefix, bool omitEmpty) {
  lang::Map result;
  FlattenPrefixedToResult(v, prefix, result, omitEmpty);
  return result;
}

void FlattenPrefixedToResult(const lang::Value& v, std::string_view prefix, lang::Map& result, bool omitEmpty) {
  FlattenPrefixedToResultWithTagAsFieldName(v, prefix, result, "", omitEmpty);
}

void FlattenPrefixedToResultWithTagAsFieldName(const lang::Value& v, std::string_view prefix, lang::Map& result,
                                               std::string_view tagName, bool omitEmpty) {
  std::string base = prefix.empty() ? std::string() : std::string(prefix) + ".";
  if (v.kind() == lang::Kind::Map || v.kind() == lang::Kind::MapStr) {
    if (v.MapHandle() == nullptr) return;
    for (const auto& [k, item] : v.AsMap()) {
      // Null has to be caught here, since the leaf check further down lets it through.
      if (omitEmpty && (item.IsNull() || IsZeroScalar(item))) continue;
      FlattenPrefixedToResult(item, FieldPath(base, k), result, omitEmpty);
    }
    return;
  }
  if (v.IsRecord()) {
    FlattenRecord(v.record_object(), *v.record_info(), base, result, tagName, omitEmpty);
    return;
  }
  if (omitEmpty && IsZeroScalar(v)) return;
  if (prefix.empty()) return;
  // On equal keys the later leaf wins: {"a.b":1} and {"a":{"b":2}} both produce "a.b".
  result.insert_or_assign(std::string(prefix), v);
}

}  // namespace framework::core::util
