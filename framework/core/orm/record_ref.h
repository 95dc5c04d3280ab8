// File: record_ref.h
// RecordRef: how the facade, its hooks and the backend hold a caller's
// record (Go's interface{} holding a *T): the object's address, its record
// description and the few facts about its C++ type that need a template (how
// to make a new one, whether it implements the record interfaces).
// ResultList: a caller's std::vector<T> that a backend fills with hits.
//
//   Document doc;
//   orm::RecordRef ref(&doc);            // borrows doc
//   if (Document* d = ref.As<Document>()) ...
//   orm::RecordRef fresh = ref.NewOfSameType();   // owns a new Document
//
// A RecordRef either borrows (built from T*; the record must outlive it) or
// shares ownership (built from std::shared_ptr<T>, or NewOfSameType). A ref
// built from a null T* is a null reference that still knows its type. Copies
// are cheap and refer to the same record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::orm {

// Facts about one C++ record type; one static instance per type.
struct RecordType {
  const lang::RecordInfo* info = nullptr;
  // A new record of the type (value-initialised).
  std::shared_ptr<void> (*make)() = nullptr;
  // The record's interfaces, or nullptr when the type lacks them.
  Object* (*object)(void* record) = nullptr;
  SystemFieldAccessor* (*accessor)(void* record) = nullptr;
};

template <lang::DescribedRecord T>
const RecordType& RecordTypeOf();

class RecordRef {
 public:
  RecordRef() = default;  // null, of no type
  template <lang::DescribedRecord T>
  RecordRef(T* record) noexcept : ptr_(record), type_(&RecordTypeOf<T>()) {}  // NOLINT: as Go's interface{}
  template <lang::DescribedRecord T>
  RecordRef(std::shared_ptr<T> record) noexcept  // NOLINT
      : ptr_(record.get()), owner_(std::move(record)), type_(&RecordTypeOf<T>()) {}
  // A record of a type known at run time only (a Kind::Record value, say).
  RecordRef(void* record, const RecordType* type, std::shared_ptr<void> owner = nullptr) noexcept
      : ptr_(record), owner_(std::move(owner)), type_(type) {}

  // Whether this refers to a record (not null).
  explicit operator bool() const noexcept { return ptr_ != nullptr && type_ != nullptr; }
  void* get() const noexcept { return ptr_; }
  const RecordType* type() const noexcept { return type_; }
  const lang::RecordInfo* info() const noexcept { return type_ ? type_->info : nullptr; }
  // The record as a T, or nullptr when it is null or of another type.
  template <lang::DescribedRecord T>
  T* As() const noexcept {
    return type_ == &RecordTypeOf<T>() ? static_cast<T*>(ptr_) : nullptr;
  }
  bool SameType(const RecordRef& other) const noexcept { return type_ == other.type_; }
  // A Kind::Record value over this record (no copy; it keeps an owned record alive).
  lang::Value AsValue() const;
  Object* AsObject() const { return *this && type_->object ? type_->object(ptr_) : nullptr; }
  SystemFieldAccessor* AsSystemFieldAccessor() const {
    return *this && type_->accessor ? type_->accessor(ptr_) : nullptr;
  }
  // An owned new record of the same type; null when the type is unknown.
  RecordRef NewOfSameType() const;

  friend bool operator==(const RecordRef& a, const RecordRef& b) noexcept {
    return a.ptr_ == b.ptr_ && a.type_ == b.type_;
  }

 private:
  void* ptr_ = nullptr;
  std::shared_ptr<void> owner_;
  const RecordType* type_ = nullptr;
};

// The "owner_id" system value of a record that implements SystemFieldAccessor;
// for any other record (or none) logs "object does not implement
// SystemFieldAccessor," and the record's JSON at error level and gives "".
std::string GetOwnerID(const RecordRef& record);

// A caller's result list (Go's *[]T). The backend adds one new item per hit.
class ResultList {
 public:
  ResultList() = default;
  template <lang::DescribedRecord T>
  ResultList(std::vector<T>* list) noexcept  // NOLINT
      : list_(list), type_(&RecordTypeOf<T>()), ops_(&OpsOf<T>()) {}

  explicit operator bool() const noexcept { return list_ != nullptr; }
  const RecordType* item_type() const noexcept { return type_; }
  size_t Size() const { return list_ ? ops_->size(list_) : 0; }
  // Appends a new item and gives a reference to it, valid until the list
  // next changes.
  RecordRef EmplaceBack() const;
  // Removes the last item (a hit that the mapper refused).
  void PopBack() const {
    if (list_) ops_->pop_back(list_);
  }

 private:
  struct Ops {
    size_t (*size)(void* list);
    void* (*emplace_back)(void* list);
    void (*pop_back)(void* list);
  };
  template <class T>
  static const Ops& OpsOf() {
    static const Ops ops{
        [](void* l) -> size_t { return static_cast<std::vector<T>*>(l)->size(); },
        [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
        [](void* l) { static_cast<std::vector<T>*>(l)->pop_back(); },
    };
    return ops;
  }

  void* list_ = nullptr;
  const RecordType* type_ = nullptr;
  const Ops* ops_ = nullptr;
};

namespace internal {
// Remembers the RecordType of a record description, so that a Kind::Record
// value can be turned back into a RecordRef (RecordRefFromValue).
void RememberRecordType(const RecordType* type);
const RecordType* FindRecordType(const lang::RecordInfo* info);
}  // namespace internal

// A RecordRef over the record a Kind::Record value holds (sharing it); null
// for any other value or a record type never seen as a RecordRef.
RecordRef RecordRefFromValue(const lang::Value& v);

template <lang::DescribedRecord T>
const RecordType& RecordTypeOf() {
  static const RecordType* type = [] {
    auto* t = new RecordType;
    t->info = &lang::RecordOf<T>();
    if constexpr (std::is_default_constructible_v<T>) {
      t->make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
    }
    if constexpr (std::is_base_of_v<Object, T>) {
      t->object = [](void* r) -> Object* { return static_cast<T*>(r); };
    }
    if constexpr (std::is_base_of_v<SystemFieldAccessor, T>) {
      t->accessor = [](void* r) -> SystemFieldAccessor* { return static_cast<T*>(r); };
    }
    internal::RememberRecordType(t);
    return t;
  }();
  return *type;
}

}  // namespace framework::core::orm
