/*
 * Checks the base part of stored records, the typed references to them and the way from a map
 * through JSON into a record. Two local record types serve as samples: Document embeds
 * ORMObjectBase, and Plain does not, which gives the tests a record without system values. Both
 * need their descriptions, since encoding and decoding work from the tags given there.
 */
#include "framework/core/orm/object_base.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/orm/map_to_struct.h"
#include "framework/core/orm/record_ref.h"
#include "framework/core/util/record_tags.h"

namespace framework::core::orm {
namespace {

struct Document : ORMObjectBase {
  std::string Title;
  int Rank = 0;
};
// Rank has omitempty, so its 0 does not appear in the JSON texts compared below; Title has no such
// option.
DESCRIBE_RECORD(Document, BASES(ORMObjectBase), (Title, R"(json:"title")"), (Rank, R"(json:"rank,omitempty")"));

struct Plain {
  std::string ID;
};
DESCRIBE_RECORD(Plain, NO_BASES, (ID, R"(json:"id")"));

TEST(ORMObjectBaseTest, SystemValueReaders) {
  struct Row {
    const char* name;
    lang::Value stored;
    int64_t want_int;
    std::string want_string;
    bool want_bool;
  };
  // -3.9 has to give -3, which tells cutting toward zero from rounding down to -4. The value 1 <<
  // 40 does not fit in 32 bits, so it would expose a narrowing on the way. The text "3" is not
  // parsed as a number, and true does not read as 1.
  const Row rows[] = {
      {"float", 3.9, 3, "", false},
      {"negative float", -3.9, -3, "", false},
      {"decoded number", lang::Value::Number("42.7"), 42, "", false},
      {"int", 7, 7, "", false},
      {"int64", lang::Value::Int64(1LL << 40), 1LL << 40, "", false},
      {"int32", lang::Value::Int32(5), 0, "", false},
      {"text", "3", 0, "3", false},
      {"bool", true, 0, "", true},
  };
  for (const Row& row : rows) {
    Document d;
    d.SetSystemValue("v", row.stored);
    EXPECT_EQ(d.GetSystemInt("v"), row.want_int) << row.name;
    EXPECT_EQ(d.GetSystemString("v"), row.want_string) << row.name;
    EXPECT_EQ(d.GetSystemBool("v"), row.want_bool) << row.name;
  }
}

TEST(ORMObjectBaseTest, AbsentMapAndOwner) {
  Document d;
  EXPECT_TRUE(d.System.IsNil());
  EXPECT_EQ(d.GetSystemString("owner_id"), "");
  EXPECT_EQ(d.GetOwnerID(), "");
  auto [v, ok] = d.GetSystemValue("owner_id");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(v.IsNull());

  d.SetOwnerID("u1");
  ASSERT_FALSE(d.System.IsNil());
  EXPECT_EQ(d.System.size(), 1u);
  EXPECT_EQ(d.GetOwnerID(), "u1");
  // The free function, given a RecordRef, has to agree with the member function.
  EXPECT_EQ(GetOwnerID(RecordRef(&d)), "u1");

  d.SetSystemValues(nullptr);
  EXPECT_TRUE(d.System.IsNil());
  EXPECT_EQ(GetSystemFieldKey("owner_id"), "_system.owner_id");
}

TEST(ORMObjectBaseTest, GetOwnerIDOfARecordWithoutAccessor) {
  Plain p{"x"};
  // Plain has an ID but no system values, so its owner is the empty string, just as for a null
  // reference.
  EXPECT_EQ(GetOwnerID(RecordRef(&p)), "");
  EXPECT_EQ(GetOwnerID(RecordRef()), "");
}

TEST(ORMObjectBaseTest, JSONFormAndTags) {
  Document d;
  d.Title = "t";
  EXPECT_EQ(*lang::json::Encode(d), R"({"title":"t"})");  // empty base fields left out
  d.ID = "a1";
  d.Created = lang::Time(std::chrono::seconds(1700000000));
  d.SetOwnerID("u");
  // Fields of the base come before the record's own. Updated and Rank are still empty and
  // therefore missing.
  EXPECT_EQ(*lang::json::Encode(d), R"({"id":"a1","created":"2023-11-14T22:13:20Z","_system":{"owner_id":"u"},"title":"t"})");

  Document back;
  ASSERT_EQ(MapToStructWithJSONBytesUnmarshal(*lang::json::Encode(d), &back), nullptr);
  EXPECT_EQ(back.ID, "a1");
  EXPECT_EQ(back.Created, d.Created);
  EXPECT_FALSE(back.Updated.has_value());
  EXPECT_EQ(back.GetOwnerID(), "u");

  EXPECT_EQ(util::GetFieldValueByTagName(d, "elastic_meta", "_id"), "a1");
  std::vector<util::Annotation> mapping = util::GetTagsByTagName(d, "elastic_mapping");
  // Only the four base fields carry this tag, and the result keeps the order of the description:
  // ID is at 0 and System at 3.
  ASSERT_EQ(mapping.size(), 4u);
  EXPECT_EQ(mapping[0].Tag, "id: { type: keyword }");
  EXPECT_EQ(mapping[3].Tag,
            "_system: { type: object, properties: { owner_id: { type: keyword }, parent_path: { type: keyword } } }");
}

TEST(RecordRefTest, TypesAndOwnership) {
  Document d;
  RecordRef ref(&d);
  EXPECT_TRUE(ref);
  EXPECT_EQ(ref.As<Document>(), &d);
  EXPECT_EQ(ref.As<Plain>(), nullptr);
  // SystemFieldAccessor is the second base of the record and can lie at another address than the
  // record itself; the cast makes that adjustment for the expected pointer.
  EXPECT_EQ(ref.AsSystemFieldAccessor(), static_cast<SystemFieldAccessor*>(&d));

  RecordRef fresh = ref.NewOfSameType();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh.SameType(ref));
  EXPECT_NE(fresh.get(), ref.get());

  Document* null_doc = nullptr;
  RecordRef null_ref(null_doc);
  // A null pointer gives a false reference that still knows its type, so info() can be used
  // without a record.
  EXPECT_FALSE(null_ref);
  EXPECT_EQ(null_ref.info(), &lang::RecordOf<Document>());

  // A record value comes back as a ref that keeps the record alive.
  lang::Value v = lang::FromRecord(Document{});
  RecordRef from_value = RecordRefFromValue(v);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value.get(), v.record_object());
  EXPECT_FALSE(RecordRefFromValue(lang::Value("x")));
}

TEST(MapToStructTest, DecodesThroughJSON) {
  Document d;
  d.Rank = 9;
  lang::Map m{{"title", "hello"}, {"id", "i1"}, {"_system", lang::Value(lang::Map{{"owner_id", "o"}})}};
  ASSERT_EQ(MapToStructWithMap(m, &d), nullptr);
  EXPECT_EQ(d.Title, "hello");
  EXPECT_EQ(d.ID, "i1");
  EXPECT_EQ(d.GetOwnerID(), "o");
  EXPECT_EQ(d.Rank, 9);  // absent keys leave fields alone

  lang::Map bad{{"rank", "high"}};
  lang::error err = MapToStructWithMap(bad, &d);
  ASSERT_NE(err, nullptr);
  // Only a part of the message is compared, which leaves the decoder free to add details around
  // it.
  EXPECT_NE(err.Error().find("cannot unmarshal string"), std::string::npos) << err.Error();

  Document* none = nullptr;
  // The map itself encodes well here, so the error can only come from the target check.
  EXPECT_EQ(MapToStructWithMap(m, none).Error(), "target must be a pointer");
  EXPECT_EQ(MapToStructWithJSONBytesUnmarshal("", &d), nullptr);
}

}  // namespace
}  // namespace framework::core::orm
