// File: transformer.h
// Turns one source record (a map from column or property name to value)
// into a Document by a field mapping: values are coerced to each field's
// type, and every column the mapping did not consume lands in the payload
// under its own name (a value that failed to convert counts as not consumed).
//
//   Transformer t{row};
//   core::Document doc;
//   t.Transform(&doc, mapping);
//
// One transformer serves one record on one thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/mapping.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

class Transformer {
 public:
  lang::Map SourceRecord;
  std::set<std::string, std::less<>> UsedKeys;

  // Assigns every mapped field of the document, whether or not the mapping
  // names a column for it (a field without column is emptied).
  void Transform(core::Document* doc, const Mapping& mapping);

 private:
  // The column's value, or null when absent or null.
  const lang::Value* Lookup(std::string_view column) const;
  std::string getString(std::string_view column);
  std::vector<std::string> getStringSlice(std::string_view column);
  std::optional<lang::Time> getTime(std::string_view column);
  int64_t getInt(std::string_view column);
  lang::Value getRaw(std::string_view column);
  core::UserInfo getUser(const UserInfo& columns);
};

// The document of one source record of a datasource: source {"connector",
// name, id} and the datasource's system fields; with the field mapping
// enabled and holding a mapping, the mapped fields (Transform), and a mapped
// id becomes "<datasource id>-<id>", as its MD5 digest when IDHashable.
// Without a mapping the document has neither id nor payload.
core::Document MappedDocument(const lang::Map& record, const core::DataSource* datasource,
                              const FieldMapping& fieldMapping);

// The forms a time column may hold as text (no zone means UTC). Error
// "could not parse '%s' with any known layouts".
lang::Result<lang::Time> parseTime(std::string_view text);

// A string's or bytes' own text; any other value as Sprint prints it.
std::string TextOf(const lang::Value& v);

// Whether a user has none of avatar, name and identifier.
bool isUserEmpty(const std::optional<core::UserInfo>& user);

}  // namespace plugins::connectors::common
