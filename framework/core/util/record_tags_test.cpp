/*
 * Checks the annotation tree and the identifier lookup against small records, each laid out so
 * that one rule shows in the result. The tree tests describe a record with a base, nested records
 * and containers, and compare the outcome as JSON. The lookup tests fill in values first, because
 * that reader returns field contents, and include records in which search order decides the
 * answer. Failed lookups are checked through the panic's text.
 */
#include "framework/core/util/record_tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::util {
namespace {

using framework::core::util::testing::PanicText;

// City alone has a mapping tag, so each place that opens this record adds exactly one annotation.
// Neither field has an elastic_meta tag, which also makes it the record in which an identifier
// search must fail.
struct Address {
  std::string City;
  int Zip = 0;
};
DESCRIBE_RECORD(Address, NO_BASES,
  (City, R"(elastic_mapping:"city:{type:keyword}")"),
  (Zip,  R"(json:"zip")"));

struct ObjectBase {
  std::string ID;
};
DESCRIBE_RECORD(ObjectBase, NO_BASES,
  (ID, R"(json:"id" elastic_meta:"_id" elastic_mapping:"id: { type: keyword }")"));

// Yields no annotation of its own, so a field of this type without a tag has to disappear from the
// tree.
struct Untagged {
  int N = 0;
};
DESCRIBE_RECORD(Untagged, NO_BASES, (N, ""));

struct Audit {
  std::string By;
};
DESCRIBE_RECORD(Audit, NO_BASES, (By, R"(elastic_mapping:"by:{type:keyword}")"));

struct Document : ObjectBase {
  std::string Name;
  std::string Secret;
  int Count = 0;
  Address Home;
  std::vector<Address> History;
  std::optional<Address> Maybe;
  std::vector<std::optional<Address>> Pointers;
  std::vector<std::string> Labels;
  Untagged Plain;
  Audit Meta;  // embedded (not first), so listed inline
};
// Secret's tag has blanks around the dash. Its absence from the expected tree shows that the value
// is trimmed before it is compared with "-".
DESCRIBE_RECORD(Document, BASES(ObjectBase),
  (Name,     R"(json:"name" elastic_mapping:"name:{type:text}")"),
  (Secret,   R"(elastic_mapping:" - ")"),
  (Count,    R"(json:"count")"),
  (Home,     R"(elastic_mapping:"home:{type:object}")"),
  (History,  ""),
  (Maybe,    ""),
  (Pointers, ""),
  (Labels,   R"(elastic_mapping:"labels:{type:keyword}")"),
  (Plain,    ""),
  (Meta,     R"(inline:"")"));

TEST(GetTagsByTagNameTest, AnnotationTree) {
  // A default-constructed record is enough, since this overload ignores the object and reads only
  // its type.
  std::vector<Annotation> got = GetTagsByTagName(Document{}, "elastic_mapping");
  std::string json = *lang::json::Encode(got);
  // Four fields are absent: Secret is marked "-", Count has only a json tag, Plain yields nothing,
  // and Pointers has no tag and its optional elements inside a vector are not opened. A plain
  // vector or a plain optional is opened, as History and Maybe show. Empty type and tag texts are
  // left out of the JSON.
  EXPECT_EQ(json,
            R"([{"field":"ID","type":"string","tag":"id: { type: keyword }"},)"
            R"({"field":"Name","type":"string","tag":"name:{type:text}"},)"
            R"({"field":"Home","type":"Address","tag":"home:{type:object}",)"
            R"("annotation":[{"field":"City","type":"string","tag":"city:{type:keyword}"}]},)"
            R"({"field":"History","annotation":[{"field":"City","type":"string","tag":"city:{type:keyword}"}]},)"
            R"({"field":"Maybe","annotation":[{"field":"City","type":"string","tag":"city:{type:keyword}"}]},)"
            R"({"field":"Labels","tag":"labels:{type:keyword}"},)"
            R"({"field":"By","type":"string","tag":"by:{type:keyword}"}])");
}

TEST(GetTagsByTagNameTest, OtherKeysAndNonRecords) {
  std::vector<Annotation> json_tags = GetTagsByTagName(Address{}, "json");
  ASSERT_EQ(json_tags.size(), 1u);
  EXPECT_EQ(json_tags[0].Field, "Zip");
  EXPECT_EQ(json_tags[0].Type, "int");
  EXPECT_EQ(json_tags[0].Tag, "zip");
  // A value that is not a record gives an empty list here, whereas the identifier lookup throws
  // for the same kind of input.
  EXPECT_TRUE(GetTagsByTagName(lang::Value(5), "elastic_mapping").empty());
  EXPECT_TRUE(GetTagsByTagName(lang::Value::NewMap(), "elastic_mapping").empty());
  // A record value reads the same as the record type.
  EXPECT_EQ(GetTagsByTagName(lang::FromRecord(Address{}), "elastic_mapping").size(), 1u);
}

struct OmitID {
  int Version = 0;
  std::string Key;
};
// Key's tag splits at the commas into " other ", " _id" and "omitempty", so it matches "other" and
// "_id" only if each part is trimmed.
DESCRIBE_RECORD(OmitID, NO_BASES,
  (Version, R"(elastic_meta:"version")"),
  (Key,     R"(elastic_meta:" other , _id,omitempty")"));

// The record field comes first: it is searched before the later text field,
// and its own tag is not read.
struct NestedID {
  OmitID Inner;
  std::string Own;
};
DESCRIBE_RECORD(NestedID, NO_BASES,
  (Inner, R"(elastic_meta:"_id")"),
  (Own,   R"(elastic_meta:"_id")"));

// Searching Where finds nothing, and its own "_id" tag does not count because it holds a record.
// The search must then continue to Own instead of giving up.
struct NestedMiss {
  Address Where;
  std::string Own;
};
DESCRIBE_RECORD(NestedMiss, NO_BASES,
  (Where, R"(elastic_meta:"_id")"),
  (Own,   R"(elastic_meta:"_id")"));

TEST(GetFieldValueByTagNameTest, Finds) {
  Document doc;
  doc.ID = "doc-1";
  OmitID omit;
  omit.Key = "k-9";
  omit.Version = 3;
  NestedID nested;
  nested.Own = "own";
  nested.Inner.Key = "inner";
  NestedMiss miss;
  miss.Own = "after";
  // Holding each record as a lang::Value lets different record types share one table. The typed
  // overload gets its own check after the loop.
  struct {
    std::string name;
    lang::Value record;
    std::string tag_value;
    std::string want;
  } rows[] = {
      {"id in embedded base", lang::FromRecord(doc), "_id", "doc-1"},
      {"id among options", lang::FromRecord(omit), "_id", "k-9"},
      {"trimmed part", lang::FromRecord(omit), "other", "k-9"},
      {"not text", lang::FromRecord(omit), "version", "<int Value>"},
      {"nested record searched first", lang::FromRecord(nested), "_id", "inner"},
      {"walk goes on after a nested miss", lang::FromRecord(miss), "_id", "after"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GetFieldValueByTagName(row.record, "elastic_meta", row.tag_value), row.want) << row.name;
  }
  EXPECT_EQ(GetFieldValueByTagName(doc, "elastic_meta", "_id"), "doc-1");
}

TEST(GetFieldValueByTagNameTest, AbortsWhenMissing) {
  // A value that is no record and a record without the tag give the same text, so the message does
  // not tell a caller which of the two happened.
  EXPECT_EQ(PanicText([] { GetFieldValueByTagName(lang::Value::NewMap(), "elastic_meta", "_id"); }),
            "tag [elastic_meta][_id] was not found: tag not found");
  EXPECT_EQ(PanicText([] { GetFieldValueByTagName(Address{}, "elastic_meta", "_id"); }),
            "tag [elastic_meta][_id] was not found: tag not found");
}

}  // namespace
}  // namespace framework::core::util
