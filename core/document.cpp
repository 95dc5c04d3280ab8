/*
 * Holds the document's own logic and the field tables of the document and its parts. The logic
 * stores an embedding in the member of its size, joins the category fields into one text and drops
 * a last category that repeats the title. The tables give the JSON keys and the Elasticsearch
 * mappings; CombinedFullText supplies the shared search field that other fields copy into.
 */
#include "core/document.h"

#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"

namespace core {

namespace util = framework::core::util;

// Copies the vector into the one member whose dimension equals its length, and throws lang::Panic
// when there is none, as for an empty vector. The other members keep what they had: setting 768
// floats and then 1024 leaves both filled.
void Embedding::SetValue(const std::vector<float>& vector) {
  // Paired by position with kEmbeddingDimensions, so both need the same order and length.
  // Embedding768 is at index 4, so entry 4 there must be 768. A new size needs a member, an entry
  // in each list and a line in the record table below.
  std::vector<float>* members[] = {&Embedding128,  &Embedding256,  &Embedding384,  &Embedding512,
                                   &Embedding768,  &Embedding1024, &Embedding1536, &Embedding2048,
                                   &Embedding2560, &Embedding4096};
  for (size_t i = 0; i < std::size(kEmbeddingDimensions); i++) {
    if (static_cast<size_t>(kEmbeddingDimensions[i]) == vector.size()) {
      *members[i] = vector;
      return;
    }
  }
  std::string accepted = "[";
  for (int d : kEmbeddingDimensions) {
    // Past the first number the text is longer than the bracket alone, so a space goes in between,
    // as in "[128 256 384".
    if (accepted.size() > 1) accepted += ' ';
    accepted += std::to_string(d);
  }
  accepted += ']';
  throw lang::Panic("embedding's dimension is invalid, we accept " + accepted);
}

// Joins category, subcategory, plain categories and rich labels in that order: "A", "B", {"C"} and
// a label "D" give "A, B, C, D". An empty category or subcategory is skipped, but empty entries of
// the two lists are kept and leave a bare separator. Duplicates stay, and a document with no
// categories gives an empty text.
std::string Document::GetAllCategories() const {
  std::vector<std::string> parts;
  if (!Category.empty()) parts.push_back(Category);
  if (!Subcategory.empty()) parts.push_back(Subcategory);
  parts.insert(parts.end(), Categories.begin(), Categories.end());
  for (const RichLabel& label : RichCategories) parts.push_back(label.Label);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

void Document::TrimLastDuplicatedCategory() {
  // back() on an empty vector is undefined behaviour, so this test has to come first.
  if (RichCategories.empty()) return;
  // Surrounding spaces do not count: the title "Guide" removes a last label " Guide ". An earlier
  // label equal to the title stays, and so does the plain Categories list. An empty title removes
  // an empty last label.
  if (util::TrimSpaces(RichCategories.back().Label) == util::TrimSpaces(Title)) RichCategories.pop_back();
}

// Drops at most one label per call, so a second call may drop another: with the title "Guide", the
// labels Docs, Guide, Guide need two calls to become Docs.
void Document::Cleanup() { TrimLastDuplicatedCategory(); }

// The key "-" keeps FullText out of the JSON; Elasticsearch fills combined_fulltext itself from
// the fields that name it in copy_to. The index settings must define combined_text_analyzer.
DESCRIBE_RECORD(CombinedFullText, BASES(orm::ORMObjectBase),
  (FullText, R"(json:"-" elastic_mapping:"combined_fulltext: { type: text, index_prefixes: {}, index_phrases: true, analyzer: combined_text_analyzer }")"),
  (Metadata, R"(json:"metadata,omitempty" elastic_mapping:"metadata: { type: object }")"),
  (Payload,  R"(json:"payload,omitempty" elastic_mapping:"payload: { type: object, enabled: false }")"));

// Puts the dimension into the key, the mapping name and dims, so the three cannot drift apart: 128
// gives "embedding128" with dims: 128. The quotes are escaped because #n is not expanded inside a
// raw string.
#define RUVO_VECTOR_TAG(n) \
  "json:\"embedding" #n ",omitempty\" elastic_mapping:\"embedding" #n ": { type: knn_dense_float_vector, knn: { dims: " #n ", model: lsh, similarity: cosine, L: 99, k: 1 } }\""
// Empty vectors are left out, so a record filled once by SetValue writes a single embedding key.
DESCRIBE_RECORD(Embedding, NO_BASES,
  (Embedding128,  RUVO_VECTOR_TAG(128)),
  (Embedding256,  RUVO_VECTOR_TAG(256)),
  (Embedding384,  RUVO_VECTOR_TAG(384)),
  (Embedding512,  RUVO_VECTOR_TAG(512)),
  (Embedding768,  RUVO_VECTOR_TAG(768)),
  (Embedding1024, RUVO_VECTOR_TAG(1024)),
  (Embedding1536, RUVO_VECTOR_TAG(1536)),
  (Embedding2048, RUVO_VECTOR_TAG(2048)),
  (Embedding2560, RUVO_VECTOR_TAG(2560)),
  (Embedding4096, RUVO_VECTOR_TAG(4096)));
#undef RUVO_VECTOR_TAG

DESCRIBE_RECORD(DataSourceReference, NO_BASES,
  (Type, R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword }")"),
  (Name, R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"),
  (ID,   R"(json:"id,omitempty" elastic_mapping:"id: { type: keyword }")"),
  (Icon, R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"));

// Only the label feeds the general search; key is matched whole under its own name, and icon is
// not indexed.
DESCRIBE_RECORD(RichLabel, NO_BASES,
  (Label, R"(json:"label,omitempty" elastic_mapping:"label: { type: keyword, copy_to: combined_fulltext }")"),
  (Key,   R"(json:"key,omitempty" elastic_mapping:"key: { type: keyword }")"),
  (Icon,  R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"));

DESCRIBE_RECORD(AiInsights, NO_BASES,
  (Text,      R"(json:"text" elastic_mapping:"text: { type: text }")"),
  (Embedding, R"(json:"embedding" elastic_mapping:"embedding: { type: object }")"));

DESCRIBE_RECORD(ChunkRange, NO_BASES,
  (Start, R"(json:"start" elastic_mapping:"start: { type: integer }")"),
  (End,   R"(json:"end" elastic_mapping:"end: { type: integer }")"));

DESCRIBE_RECORD(DocumentChunk, NO_BASES,
  (Range,     R"(json:"range" elastic_mapping:"range: { type: object }")"),
  (Text,      R"(json:"text" elastic_mapping:"text: { type: text }")"),
  (Embedding, R"(json:"embedding" elastic_mapping:"embedding: { type: object }")"));

DESCRIBE_RECORD(UserInfo, NO_BASES,
  (UserAvatar, R"(json:"avatar,omitempty" elastic_mapping:"avatar: { type: object, enabled: false }")"),
  (UserName,   R"(json:"username,omitempty" elastic_mapping:"username: { type: keyword, copy_to: combined_fulltext }")"),
  (UserID,     R"(json:"userid,omitempty" elastic_mapping:"userid: { type: keyword, copy_to: combined_fulltext }")"));

// Timestamp has no mapping text here, unlike user.
DESCRIBE_RECORD(EditorInfo, NO_BASES,
  (User,      R"(json:"user,omitempty" elastic_mapping:"user: { type: object }")"),
  (Timestamp, R"(json:"timestamp,omitempty")"));

// Chunks are stored as "document_chunk" and mapped as nested, which keeps the fields of one chunk
// together but requires nested queries to reach them. Title is analysed text, so sorting or exact
// matching uses title.keyword. Disabled is left out when false, so a filter must read a missing
// key as false, while processed is written either way.
DESCRIBE_RECORD(Document, BASES(CombinedFullText),
  (Source,         R"(json:"source" elastic_mapping:"source: { type: object }")"),
  (Type,           R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Category,       R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword, copy_to: combined_fulltext }")"),
  (Subcategory,    R"(json:"subcategory,omitempty" elastic_mapping:"subcategory: { type: keyword, copy_to: combined_fulltext }")"),
  (Categories,     R"(json:"categories,omitempty" elastic_mapping:"categories: { type: keyword, copy_to: combined_fulltext }")"),
  (RichCategories, R"(json:"rich_categories,omitempty" elastic_mapping:"rich_categories: { type: object }")"),
  (Title,          R"(json:"title,omitempty" elastic_mapping:"title: { type: text, copy_to: combined_fulltext, fields: { keyword: { type: keyword }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (AiInsights,     R"(json:"ai_insights" elastic_mapping:"ai_insights: { type: object }")"),
  (Summary,        R"(json:"summary,omitempty" elastic_mapping:"summary: { type: text, copy_to: combined_fulltext }")"),
  (Lang,           R"(json:"lang,omitempty" elastic_mapping:"lang: { type: keyword, copy_to: combined_fulltext }")"),
  (Content,        R"(json:"content,omitempty" elastic_mapping:"content: { type: text, copy_to: combined_fulltext }")"),
  (Chunks,         R"(json:"document_chunk,omitempty" elastic_mapping:"document_chunk: { type: nested }")"),
  (Attachments,    R"(json:"attachments,omitempty" elastic_mapping:"attachments: { type: keyword }")"),
  (Icon,           R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Thumbnail,      R"(json:"thumbnail,omitempty" elastic_mapping:"thumbnail: { type: object, enabled: false }")"),
  (Cover,          R"(json:"cover,omitempty" elastic_mapping:"cover: { type: object, enabled: false }")"),
  (Owner,          R"(json:"owner,omitempty" elastic_mapping:"owner: { type: object }")"),
  (Tags,           R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword, copy_to: combined_fulltext }")"),
  (URL,            R"(json:"url,omitempty" elastic_mapping:"url: { type: object, enabled: false }")"),
  (Size,           R"(json:"size,omitempty" elastic_mapping:"size: { type: long }")"),
  (LastUpdatedBy,  R"(json:"last_updated_by,omitempty" elastic_mapping:"last_updated_by: { type: object }")"),
  (Disabled,       R"(json:"disabled,omitempty" elastic_mapping:"disabled: { type: boolean }")"),
  (Processed,      R"(json:"processed" elastic_mapping:"processed: { type: boolean }")"));

}  // namespace core
