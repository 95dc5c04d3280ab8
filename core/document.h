// File: document.h
// The records of the server's content side and the parts every searchable
// record shares: CombinedFullText (the base of searchable records, whose
// `combined_fulltext` exists only in the index, filled by copy_to), Embedding
// (one vector in the member of its dimension) and Document with its parts.
// Their JSON is the wire format between connectors, enrichment, bulk
// indexing and the APIs; their `elastic_mapping` tags give the index
// templates.
//
//   Document doc;
//   doc.Title = "Report";
//   doc.AiInsights.Embedding.SetValue(std::vector<float>(1024, 0.5f));
//   std::string cats = doc.GetAllCategories();
//
// Records are plain values owned by their holder; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"

namespace core {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// A free JSON object ("object" in the record tables).
using JSONObject = std::map<std::string, lang::Value>;

struct CombinedFullText : orm::ORMObjectBase {
  // Never in JSON: the index fills it from the fields that copy to it.
  std::string FullText;
  JSONObject Metadata;
  JSONObject Payload;
};
DECLARE_RECORD(CombinedFullText);

// The accepted vector dimensions, ascending.
inline constexpr int kEmbeddingDimensions[] = {128, 256, 384, 512, 768, 1024, 1536, 2048, 2560, 4096};

struct Embedding {
  std::vector<float> Embedding128;
  std::vector<float> Embedding256;
  std::vector<float> Embedding384;
  std::vector<float> Embedding512;
  std::vector<float> Embedding768;
  std::vector<float> Embedding1024;
  std::vector<float> Embedding1536;
  std::vector<float> Embedding2048;
  std::vector<float> Embedding2560;
  std::vector<float> Embedding4096;

  // Copies `vector` into the member of its length; the other members keep
  // their values. Any other length throws lang::Panic "embedding's
  // dimension is invalid, we accept [128 256 ... 4096]".
  void SetValue(const std::vector<float>& vector);
};
DECLARE_RECORD(Embedding);

struct DataSourceReference {
  std::string Type;
  std::string Name;
  std::string ID;
  std::string Icon;
};
DECLARE_RECORD(DataSourceReference);

struct RichLabel {
  std::string Label;
  std::string Key;
  std::string Icon;
};
DECLARE_RECORD(RichLabel);

struct AiInsights {
  std::string Text;
  core::Embedding Embedding;
};
DECLARE_RECORD(AiInsights);

struct ChunkRange {
  int64_t Start = 0;
  int64_t End = 0;
};
DECLARE_RECORD(ChunkRange);

struct DocumentChunk {
  ChunkRange Range;
  std::string Text;
  core::Embedding Embedding;
};
DECLARE_RECORD(DocumentChunk);

struct UserInfo {
  std::string UserAvatar;
  std::string UserName;
  std::string UserID;
};
DECLARE_RECORD(UserInfo);

struct EditorInfo {
  std::optional<core::UserInfo> User;
  std::optional<lang::Time> Timestamp;
};
DECLARE_RECORD(EditorInfo);

struct Document : CombinedFullText {
  DataSourceReference Source;
  std::string Type;
  std::string Category;
  std::string Subcategory;
  std::vector<std::string> Categories;
  std::vector<RichLabel> RichCategories;
  std::string Title;
  core::AiInsights AiInsights;
  std::string Summary;
  std::string Lang;
  std::string Content;
  std::vector<DocumentChunk> Chunks;
  std::vector<std::string> Attachments;
  std::string Icon;
  std::string Thumbnail;
  std::string Cover;
  std::optional<UserInfo> Owner;
  std::vector<std::string> Tags;
  std::string URL;
  int64_t Size = 0;
  std::optional<EditorInfo> LastUpdatedBy;
  bool Disabled = false;
  bool Processed = false;

  // The non-empty category and subcategory, every entry of Categories and
  // every RichCategories label, in that order, joined with ", ".
  std::string GetAllCategories() const;
  // Drops the last rich category when its trimmed label equals the trimmed
  // title (at most one entry).
  void TrimLastDuplicatedCategory();
  // What a connector applies before it emits the document.
  void Cleanup();
};
DECLARE_RECORD(Document);

}  // namespace core
