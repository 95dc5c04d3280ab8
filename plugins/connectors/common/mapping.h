// File: mapping.h
// The field mapping of record-reading connectors (which source column fills
// which document field) and the shared settings of the SQL connectors.
//
//   field_mapping:
//     enabled: true
//     mapping: { id: row_id, title: name, tags: labels, payload: [{name: extra}] }
//
// Plain configuration records, read by cfgtree through their `config` tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

// A document key and the column it comes from.
struct KVPair {
  std::string Name;
  std::string Value;

  // The column: Value, or Name when Value is empty.
  const std::string& GetValue() const { return Value.empty() ? Name : Value; }
};
DECLARE_RECORD(KVPair);

// Column names of a user's parts.
struct UserInfo {
  std::string Avatar;
  std::string UserName;
  std::string UserID;
};
DECLARE_RECORD(UserInfo);

struct EditorInfo {
  UserInfo User;
  std::string Timestamp;
};
DECLARE_RECORD(EditorInfo);

// Each member names a source column (empty: none).
struct Mapping {
  std::string ID;
  bool Hashed = false;  // document identifiers become their MD5 digest
  std::string Title;
  std::string URL;
  std::string Summary;
  std::string Content;
  std::string Icon;
  std::string Category;
  std::string Subcategory;
  std::string Created;
  std::string Updated;
  std::string Cover;
  std::string Type;
  std::string Lang;
  std::string Thumbnail;
  std::string Tags;
  std::string Size;
  UserInfo Owner;
  std::vector<KVPair> Metadata;
  std::vector<KVPair> Payload;
  EditorInfo LastUpdatedBy;
};
DECLARE_RECORD(Mapping);

struct FieldMapping {
  bool Enabled = false;
  std::optional<common::Mapping> Mapping;

  // The mapping's Hashed when enabled with a mapping; true otherwise.
  bool IDHashable() const;
};
DECLARE_RECORD(FieldMapping);

// The settings of a SQL connector.
struct Config {
  std::string ConnectionURI;
  std::string SQL;
  common::FieldMapping FieldMapping;
  bool Pagination = false;
  uint64_t PageSize = 0;  // 0 means 500
  std::string LastModifiedField;

  // The mapping when the field mapping is enabled and has one; else null.
  const Mapping* GetValidMapping() const;
};
DECLARE_RECORD(Config);

}  // namespace plugins::connectors::common
