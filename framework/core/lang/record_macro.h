// File: record_macro.h
// DECLARE_RECORD(Type),
// DESCRIBE_RECORD(Type, BASES(B1, ...) | NO_BASES, (Member, "tags"), ...) and
// DESCRIBE_TEMPLATE_RECORD (the same for class templates).
// See record.h. Included by record.h; not meant to be included alone.
#pragma once

#define RUVO_PARENS ()
#define RUVO_EXPAND(...) RUVO_EXPAND4(RUVO_EXPAND4(RUVO_EXPAND4(RUVO_EXPAND4(__VA_ARGS__))))
#define RUVO_EXPAND4(...) RUVO_EXPAND3(RUVO_EXPAND3(RUVO_EXPAND3(RUVO_EXPAND3(__VA_ARGS__))))
#define RUVO_EXPAND3(...) RUVO_EXPAND2(RUVO_EXPAND2(RUVO_EXPAND2(RUVO_EXPAND2(__VA_ARGS__))))
#define RUVO_EXPAND2(...) RUVO_EXPAND1(RUVO_EXPAND1(RUVO_EXPAND1(RUVO_EXPAND1(__VA_ARGS__))))
#define RUVO_EXPAND1(...) __VA_ARGS__
#define RUVO_FOR_EACH(macro, ...) __VA_OPT__(RUVO_EXPAND(RUVO_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define RUVO_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(RUVO_FOR_EACH_AGAIN RUVO_PARENS(macro, __VA_ARGS__))
#define RUVO_FOR_EACH_AGAIN() RUVO_FOR_EACH_HELPER

#define RUVO_RECORD_FIELD(pair) RUVO_RECORD_FIELD_I pair
#define RUVO_RECORD_FIELD_I(member, tags)                                                  \
  ::framework::core::lang::internal::AddField(                                             \
      ruvo_ri, #member, tags, &::framework::core::lang::TypeOf<decltype(RuvoSelf::member)>, \
      [](void* o) -> void* { return &static_cast<RuvoSelf*>(o)->member; });
#define RUVO_RECORD_BASE(base)                                                       \
  ::framework::core::lang::internal::AddBase(                                        \
      ruvo_ri, &::framework::core::lang::RecordOf<base>(),                           \
      [](void* o) -> void* { return static_cast<base*>(static_cast<RuvoSelf*>(o)); });
#define RUVO_RECORD_BASES_NO_BASES
#define RUVO_RECORD_BASES_BASES(...) RUVO_FOR_EACH(RUVO_RECORD_BASE, __VA_ARGS__)

// Declares the description of a record whose DESCRIBE_RECORD is in a .cpp.
#define DECLARE_RECORD(Type) \
  const ::framework::core::lang::RecordInfo& ruvo_record_info(const Type*)

// The description itself: a non-inline definition, so the member type graph
// is instantiated in one file only. RecordInfo::type_of points at the record's
// TypeInfo, built here too, so files that only use the record need no more
// than its declaration.
#define DESCRIBE_RECORD(Type, Bases, ...) RUVO_RECORD_DEFINITION(Type, Bases, __VA_ARGS__)

// The description of a class template's records, after the template in its
// header (a template's definition is seen wherever it is instantiated):
//   template <class T> DESCRIBE_TEMPLATE_RECORD(Hits<T>, NO_BASES, (Items, R"(json:"items")"));
#define DESCRIBE_TEMPLATE_RECORD(Type, Bases, ...) RUVO_RECORD_DEFINITION(Type, Bases, __VA_ARGS__)

#define RUVO_RECORD_DEFINITION(Type, Bases, ...)                                             \
  [[maybe_unused]] const ::framework::core::lang::RecordInfo& ruvo_record_info(const Type*) { \
    static const ::framework::core::lang::RecordInfo* ruvo_info = [] {                       \
      using RuvoSelf [[maybe_unused]] = Type; /* records without members */                  \
      ::framework::core::lang::RecordInfo* ruvo_ri =                                         \
          ::framework::core::lang::internal::NewRecordInfo(#Type, __FILE__);                 \
      ruvo_ri->type_of = &::framework::core::lang::internal::DescribedRecordType<Type>;      \
      RUVO_RECORD_BASES_##Bases RUVO_FOR_EACH(RUVO_RECORD_FIELD, __VA_ARGS__) return ruvo_ri; \
    }();                                                                                     \
    return *ruvo_info;                                                                       \
  }                                                                                          \
  static_assert(true, "a record description needs a trailing semicolon")
