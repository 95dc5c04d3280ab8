// File: schema_registry.h
// The process-wide registry of schema names: for each registered record
// type, its type key mapped to its index base name and the base name mapped
// back to the type key. A type key is the record's Go package path, "-" and
// its lower-cased type name ("framework/core/orm-document"). Entries are
// never removed.
//
//   std::string base = initIndexName(lang::RecordOf<Document>(), "document-v2");
//   getIndexName(lang::RecordOf<Document>());   // "document-v2"
//
// One reader-writer lock guards the map: lookups from request threads run
// while registrations happen at module start.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/record.h"

namespace framework::modules::elastic::orm {

namespace lang = ::framework::core::lang;

// The type key of a record type; of no type (null): "-".
std::string typeKey(const lang::RecordInfo* record);

// The registered base name of the type, else its lower-cased type name.
std::string getIndexName(const lang::RecordInfo* record);

// Records the base name of the type: `name`, or the lower-cased type name
// when `name` is empty, and returns it. A name held by this same type logs
// "duplicated schema %v, %s" and is returned unchanged; held by another type
// it throws lang::Panic "index name [%s][%s] already registered!".
std::string initIndexName(const lang::RecordInfo* record, std::string_view name);

}  // namespace framework::modules::elastic::orm
