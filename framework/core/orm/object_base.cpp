/*
 * Keeps a record's system values in a single map that stays nil until something is set. The typed
 * readers all go through GetSystemValue and answer with an empty string, false or 0 when the value
 * is absent or of another kind, so only GetSystemValue can tell an absent value from a zero one.
 * The owner is an ordinary entry of that map.
 */
#include "framework/core/orm/object_base.h"

namespace framework::core::orm {

std::pair<lang::Value, bool> ORMObjectBase::GetSystemValue(std::string_view name) const {
  if (System.IsNil()) return {lang::Value(), false};
  const lang::Value* v = System.Find(name);
  if (v == nullptr) return {lang::Value(), false};
  return {*v, true};
}

std::string ORMObjectBase::GetSystemString(std::string_view name) const {
  auto [v, ok] = GetSystemValue(name);
  if (ok && v.IsString()) return v.AsString();
  return {};
}

bool ORMObjectBase::GetSystemBool(std::string_view name) const {
  auto [v, ok] = GetSystemValue(name);
  return ok && v.IsBool() && v.AsBool();
}

int64_t ORMObjectBase::GetSystemInt(std::string_view name) const {
  auto [v, ok] = GetSystemValue(name);
  if (!ok) return 0;
  switch (v.kind()) {
    case lang::Kind::Int:
    case lang::Kind::Int64:
      return v.AsInt();
    case lang::Kind::Float64:
    case lang::Kind::Number:  // a decoded JSON number is a float64
      return static_cast<int64_t>(v.AsFloat());
    default:
      return 0;
  }
}

void ORMObjectBase::SetSystemValue(std::string_view name, lang::Value value) {
  // Until this first write the map is nil and "_system" is left out of the record's JSON.
  if (System.IsNil()) System = util::MapStr();
  System[name] = std::move(value);
}

// Earlier entries are dropped, the owner among them, unless the new map carries them too.
void ORMObjectBase::SetSystemValues(util::MapStr values) { System = std::move(values); }

std::string ORMObjectBase::GetOwnerID() const { return GetSystemString(kSystemOwnerID); }

void ORMObjectBase::SetOwnerID(std::string owner) { SetSystemValue(kSystemOwnerID, std::move(owner)); }

std::string GetSystemFieldKey(std::string_view name) {
  // The prefix must stay equal to the JSON name of System in the description below, or filters
  // would name a field that stored documents do not have.
  std::string key = "_system.";
  key += name;
  return key;
}

DESCRIBE_RECORD(ORMObjectBase, NO_BASES,
  (ID,      R"(json:"id,omitempty" config:"id" protected:"true" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"),
  (Created, R"(json:"created,omitempty" elastic_mapping:"created: { type: date }")"),
  (Updated, R"(json:"updated,omitempty" elastic_mapping:"updated: { type: date }")"),
  // Owner and parent path are filtered by exact term and by prefix, so they
  // must not be left to dynamic mapping, which would analyse them as text.
  (System,  R"(json:"_system,omitempty" elastic_mapping:"_system: { type: object, properties: { owner_id: { type: keyword }, parent_path: { type: keyword } } }")"));

}  // namespace framework::core::orm
