/*
 * Converts between record references and record values. A process-wide table, guarded by its
 * mutex, maps each record description to its RecordType; RecordTypeOf fills it on a type's first
 * use, and RecordRefFromValue reads it to recover the type.
 */
#include "framework/core/orm/record_ref.h"

#include <map>
#include <mutex>

#include "framework/core/lang/log.h"
#include "framework/core/util/json.h"

namespace framework::core::orm {

namespace {

struct TypeTable {
  std::mutex mu;
  std::map<const lang::RecordInfo*, const RecordType*> types;
};

TypeTable& Types() {
  static auto* table = new TypeTable;  // outlives static destruction
  return *table;
}

}  // namespace

namespace internal {

void RememberRecordType(const RecordType* type) {
  TypeTable& t = Types();
  std::lock_guard lock(t.mu);
  // emplace keeps the first entry if a description is registered again.
  t.types.emplace(type->info, type);
}

const RecordType* FindRecordType(const lang::RecordInfo* info) {
  TypeTable& t = Types();
  std::lock_guard lock(t.mu);
  auto it = t.types.find(info);
  return it == t.types.end() ? nullptr : it->second;
}

}  // namespace internal

lang::Value RecordRef::AsValue() const {
  if (!*this) return {};
  // The aliasing pointer shares the owner's count but points at the record. For a borrowed record
  // the owner is empty, so the value keeps nothing alive.
  return lang::Value::RecordOf(std::shared_ptr<void>(owner_, ptr_), type_->info);
}

RecordRef RecordRef::NewOfSameType() const {
  // make is null for types without a default constructor.
  if (type_ == nullptr || type_->make == nullptr) return {};
  std::shared_ptr<void> fresh = type_->make();
  // Read before the move below, as argument evaluation order is unspecified.
  void* p = fresh.get();
  return RecordRef(p, type_, std::move(fresh));
}

RecordRef RecordRefFromValue(const lang::Value& v) {
  if (!v.IsRecord()) return {};
  const RecordType* type = internal::FindRecordType(v.record_info());
  if (type == nullptr) return {};
  // The ref keeps a copy of the value, and with it the record, alive.
  auto holder = std::make_shared<lang::Value>(v);
  return RecordRef(v.record_object(), type, std::shared_ptr<void>(holder, v.record_object()));
}

std::string GetOwnerID(const RecordRef& record) {
  if (SystemFieldAccessor* a = record.AsSystemFieldAccessor()) return a->GetOwnerID();
  lang::Result<std::string> text = util::ToJSONBytes(record.AsValue());
  LOG_ERROR("object does not implement SystemFieldAccessor,", text ? *text : std::string("null"));
  return {};
}

RecordRef ResultList::EmplaceBack() const {
  if (list_ == nullptr) return {};
  return RecordRef(ops_->emplace_back(list_), type_);
}

}  // namespace framework::core::orm
