/*
 * Checks how field tags turn into mapping text, from the quoting of single words up to the mapping
 * of whole records. The small records below supply the tags: inherited fields, nested structs, an
 * excluded field and a struct without a tag. Record mappings are compared after Canon has parsed
 * and rewritten both sides, so member order and blanks do not matter there, whereas quoteJson and
 * parseAnnotation are compared character by character.
 */
#include "framework/modules/elastic/orm/mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/orm/object_base.h"
#include "framework/modules/elastic/orm/json_text_test.h"

namespace framework::modules::elastic::orm {

struct MappedBase {
  std::string ID;
};
DESCRIBE_RECORD(MappedBase, NO_BASES, (ID, R"(json:"id" elastic_mapping:"id: { type: keyword }")"));

struct MappedSource {
  std::string Type;
  std::string ID;
};
DESCRIBE_RECORD(MappedSource, NO_BASES,
  (Type, R"(json:"type" elastic_mapping:"type:{type:keyword}")"),
  (ID,   R"(json:"id" elastic_mapping:"id:{type:keyword}")"));

// Brings together an inherited id, a nested struct and plain fields. Hidden is tagged "-", and the
// expected mapping has no property for it.
struct MappedDoc : MappedBase {
  MappedSource Source;
  int64_t Size = 0;
  std::string Icon;
  std::string Hidden;
};
DESCRIBE_RECORD(MappedDoc, BASES(MappedBase),
  (Source, R"(json:"source" elastic_mapping:"source:{type:object}")"),
  (Size,   R"(json:"size" elastic_mapping:"size:{type:long}")"),
  (Icon,   R"(json:"icon" elastic_mapping:"icon:{enabled:false}")"),
  (Hidden, R"(json:"hidden" elastic_mapping:"-")"));

// A struct-typed field whose own tag opens objects inside its object, and
// one without a tag of its own.
struct MappedNesting {
  MappedSource Keyed;
  MappedSource Untagged;
};
// The tag of Keyed closes three braces, so the fields of MappedSource are expected three times.
DESCRIBE_RECORD(MappedNesting, NO_BASES,
  (Keyed,    R"(elastic_mapping:"keyed:{type:object,fields:{raw:{type:keyword}}}")"),
  (Untagged, R"(json:"untagged")"));

// Adds only a title; the _system object examined below comes from the base.
struct OwnedRecord : core::orm::ORMObjectBase {
  std::string Title;
};
DESCRIBE_RECORD(OwnedRecord, BASES(core::orm::ORMObjectBase),
  (Title, R"(json:"title" elastic_mapping:"title:{type:text}")"));

namespace {

using testjson::Canon;

// The ownership filters match "_system.owner_id" by term and
// "_system.parent_path" by prefix: neither works on an analysed text field.
TEST(MappingTest, SystemFieldsOfStoredRecordsAreKeywords) {
  const lang::Value mapping = *lang::json::Parse(MappingText(lang::RecordOf<OwnedRecord>()));
  const lang::Value* system = mapping.Find("properties")->Find("_system");
  ASSERT_NE(system, nullptr);
  // Compares the whole object, so an extra or missing member fails as well as a wrong type.
  EXPECT_EQ(Canon(*lang::json::Encode(*system)),
            Canon(R"({"type":"object","properties":{"owner_id":{"type":"keyword"},
                                                    "parent_path":{"type":"keyword"}}})"));
}

TEST(MappingTest, QuoteJson) {
  // Only a letter or an underscore opens a quoted word, which is why false comes out as "false"
  // and 256 stays bare. In the row with a tab and a newline, that run shrinks to one blank.
  struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"size:{type:long}", R"("size":{"type":"long"})"},
      {"icon:{enabled:false}", R"("icon":{"enabled":"false"})"},
      {"id: { type: keyword }", R"("id": { "type": "keyword" })"},
      {"  a :\t\n {b:1}  ", R"("a" : {"b":1})"},
      {"n:{ignore_above:256}", R"("n":{"ignore_above":256})"},
      {"t:{analyzer:pinyin_analyzer,copy_to:combined_fulltext}",
       R"("t":{"analyzer":"pinyin_analyzer","copy_to":"combined_fulltext"})"},
      {"_system:{type:object}", R"("_system":{"type":"object"})"},
      {"my-field2:{type:text}", R"("my-field2":{"type":"text"})"},
      {"list:[a,b]", R"("list":["a","b"])"},
      {"\xe5\x90\x8d\xe7\xa7\xb0:{type:keyword}", "\"\xe5\x90\x8d\xe7\xa7\xb0\":{\"type\":\"keyword\"}"},
      {"\xc3\xa9t\xc3\xa9:{type:date}", "\"\xc3\xa9t\xc3\xa9\":{\"type\":\"date\"}"},
  };
  for (const auto& row : rows) EXPECT_EQ(quoteJson(row.in), row.want) << row.in;
}

TEST(MappingTest, ParseAnnotationText) {
  // The blank entry sits between two real ones to show that it leaves no double comma, and B
  // carries a nested field.
  std::vector<util::Annotation> list = {
      {"A", "int64", "a:{type:long}", {}},
      {"Blank", "string", "  ", {}},
      {"B", "Inner", "b:{type:object}", {{"C", "string", "c:{type:keyword}", {}}}},
  };
  // The two blanks before the inner properties are the one after the inserted comma and the one
  // that opens the nested rendering.
  EXPECT_EQ(parseAnnotation(list), " properties:{ a:{type:long},b:{type:object,  properties:{ c:{type:keyword} }  } }");
  EXPECT_EQ(parseAnnotation({}), " properties:{  }");
}

TEST(MappingTest, MappingOfARecord) {
  EXPECT_EQ(Canon(MappingText(lang::RecordOf<MappedDoc>())),
            Canon(R"({"properties":{"id":{"type":"keyword"},
                                    "source":{"type":"object","properties":{"type":{"type":"keyword"},
                                                                            "id":{"type":"keyword"}}},
                                    "size":{"type":"long"},"icon":{"enabled":"false"}}})"));
}

TEST(MappingTest, EveryClosingBraceOfAStructTagGetsTheFields) {
  // The same fragment is expected inside raw, inside fields and inside keyed, once for each brace
  // the tag closes.
  const std::string fields = R"("properties":{"type":{"type":"keyword"},"id":{"type":"keyword"}})";
  EXPECT_EQ(Canon(MappingText(lang::RecordOf<MappedNesting>())),
            Canon(R"({"properties":{"keyed":{"type":"object",)" + fields + R"(,"fields":{)" + fields +
                  R"(,"raw":{"type":"keyword",)" + fields + "}}}}}"))
      << "the untagged struct field is left out";
}

}  // namespace
}  // namespace framework::modules::elastic::orm
