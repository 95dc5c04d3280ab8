/*
 * Checks how a source record becomes a document: which columns fill fields, how values are
 * coerced, and what is left over for the payload. Most tests fill a transformer's record by hand,
 * run it with a small mapping and then look at the field and the payload together, since a column
 * that fails to convert must show up in the payload and not vanish. MappedDocument and the time
 * parser are also called directly.
 */
#include "plugins/connectors/common/transformer.h"

#include <gtest/gtest.h>

#include "core/datasource.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/object_base.h"

namespace plugins::connectors::common {
namespace {

// Counts from the Unix epoch in UTC, so expected times can be written as plain numbers.
lang::Time Seconds(int64_t s) { return lang::Time(std::chrono::seconds(s)); }

// The title comes from a column called "name", so mixing up field and column names would make the
// tests fail.
Mapping IdTitleMapping() {
  Mapping m;
  m.ID = "id";
  m.Title = "name";
  return m;
}

// The SQL record's document has its own system fields: a connector writing
// the parent path or the owner into it leaves the datasource as it was.
TEST(Transformer, MappedDocumentDoesNotShareTheDatasourcesSystemFields) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Orders";
  // GetOwnerID reads this entry, which is why the document below reports "u1" without any owner
  // column.
  ds.System = framework::core::util::MapStr{{"owner_id", lang::Value("u1")}};
  FieldMapping mapping;
  mapping.Enabled = true;
  mapping.Mapping.emplace();
  mapping.Mapping->ID = "id";
  core::Document doc = MappedDocument(lang::Map{{"id", lang::Value("7")}}, &ds, mapping);
  EXPECT_EQ(doc.Source.Name, "Orders");
  EXPECT_EQ(doc.GetOwnerID(), "u1");
  // One new key and one overwritten key are tried, because a map shared with the datasource would
  // show either change there.
  ASSERT_TRUE(doc.System.Put(framework::core::orm::kSystemParentPath, lang::Value("/orders")).has_value());
  doc.SetOwnerID("u2");
  EXPECT_EQ(ds.System.Find(framework::core::orm::kSystemParentPath), nullptr);
  EXPECT_EQ(ds.GetOwnerID(), "u1");
}

TEST(Transformer, UnmappedColumnsGoToThePayload) {
  Transformer t;
  t.SourceRecord = {{"id", lang::Value::Int64(42)}, {"name", lang::Value("Report")}, {"extra", lang::Value("x")}};
  core::Document doc;
  // A stale value is planted to show that Transform overwrites fields the mapping leaves out
  // instead of skipping them.
  doc.Category = "set before";
  t.Transform(&doc, IdTitleMapping());
  EXPECT_EQ(doc.ID, "42");
  EXPECT_EQ(doc.Title, "Report");
  EXPECT_EQ(doc.Category, "") << "a field without column is emptied";
  ASSERT_EQ(doc.Payload.size(), 1u);
  EXPECT_EQ(doc.Payload["extra"].AsString(), "x");
  EXPECT_FALSE(doc.Owner.has_value());
  ASSERT_TRUE(doc.LastUpdatedBy.has_value()) << "always set";
  EXPECT_FALSE(doc.LastUpdatedBy->User.has_value());
  EXPECT_FALSE(doc.LastUpdatedBy->Timestamp.has_value());
}

TEST(Transformer, ValuesAreCoercedToTheFieldTypes) {
  // A failed conversion has two visible effects, checked together: the field is 0 and the column
  // stays in the payload. For example "12a" is not read as 12, and 18446744073709551615 does not
  // fit int64_t, so neither is clipped or cut short.
  struct {
    const char* name;
    lang::Value size;
    int64_t want_size;
    bool size_in_payload;
  } cases[] = {
      {"int32", lang::Value::Int32(12), 12, false},
      {"float truncated", lang::Value(12.9), 12, false},
      {"decimal text", lang::Value("12"), 12, false},
      {"bytes", lang::Value::Bytes("7"), 7, false},
      {"unsigned through text", lang::Value::Uint32(9), 9, false},
      {"bad text", lang::Value("12a"), 0, true},
      {"unsigned above the signed range", lang::Value::Uint64(18446744073709551615ull), 0, true},
  };
  for (const auto& c : cases) {
    Mapping m;
    m.Size = "size";
    // Each case needs its own transformer, because UsedKeys records the consumed columns of a
    // single record.
    Transformer t;
    t.SourceRecord = {{"size", c.size}};
    core::Document doc;
    t.Transform(&doc, m);
    EXPECT_EQ(doc.Size, c.want_size) << c.name;
    EXPECT_EQ(doc.Payload.contains("size"), c.size_in_payload) << c.name;
    if (c.size_in_payload) {
      // The payload keeps the value as it came, kind included, not a converted or textual form.
      EXPECT_TRUE(doc.Payload["size"] == c.size) << c.name;
    }
  }
}

TEST(Transformer, TimesListsUsersAndPairs) {
  Mapping m;
  m.Created = "created";
  m.Updated = "updated";
  m.Tags = "tags";
  m.Owner = {"avatar", "owner", "owner_id"};
  m.LastUpdatedBy = {{"", "editor", ""}, "edited"};
  // The pairs are name, then column. "missing" has no column and still yields a null entry, while
  // the pair without a name is dropped and leaves "ignored" unconsumed, so two metadata entries
  // result.
  m.Metadata = {{"kind", "type_col"}, {"missing", ""}, {"", "ignored"}};
  // Here the pair has no column, yet the record's own "raw" value must end up under that name, not
  // a null.
  m.Payload = {{"raw", ""}};
  Transformer t;
  t.SourceRecord = {
      {"created", lang::Value("2024-03-01")},
      {"updated", lang::Value("not a time")},
      {"tags", lang::Value(lang::List{lang::Value("a"), lang::Value(""), lang::Value::Int64(3)})},
      {"avatar", lang::Value("")},
      {"owner", lang::Value("")},
      {"owner_id", lang::Value("")},
      {"editor", lang::Value("bob")},
      {"edited", lang::Value(Seconds(1700000000))},
      {"type_col", lang::Value("pdf")},
      {"raw", lang::Value::Bytes("\x01")},
      {"ignored", lang::Value("i")},
  };
  core::Document doc;
  t.Transform(&doc, m);
  ASSERT_TRUE(doc.Created.has_value());
  EXPECT_EQ(*doc.Created, Seconds(1709251200)) << "a date alone is midnight UTC";
  EXPECT_FALSE(doc.Updated.has_value());
  EXPECT_EQ(doc.Payload["updated"].AsString(), "not a time") << "a failed time is not consumed";
  // The empty list element is dropped and the number 3 becomes text.
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"a", "3"}));
  EXPECT_FALSE(doc.Owner.has_value()) << "all owner columns empty";
  ASSERT_TRUE(doc.LastUpdatedBy && doc.LastUpdatedBy->User);
  EXPECT_EQ(doc.LastUpdatedBy->User->UserName, "bob");
  EXPECT_EQ(*doc.LastUpdatedBy->Timestamp, Seconds(1700000000));
  EXPECT_EQ(doc.Metadata["kind"].AsString(), "pdf");
  ASSERT_TRUE(doc.Metadata.contains("missing"));
  EXPECT_TRUE(doc.Metadata["missing"].IsNull());
  EXPECT_EQ(doc.Metadata.size(), 2u);
  EXPECT_EQ(doc.Payload["raw"].AsString(), "\x01");
  EXPECT_EQ(doc.Payload["ignored"].AsString(), "i") << "unmapped";
  EXPECT_FALSE(doc.Payload.contains("type_col"));
}

TEST(Transformer, StringSlicesFromEveryKind) {
  struct {
    const char* name;
    lang::Value value;
    std::vector<std::string> want;
  } cases[] = {
      {"typed list", lang::Value::TypedList({lang::Value("x"), lang::Value("y")}, lang::Kind::String), {"x", "y"}},
      {"text", lang::Value("one"), {"one"}},
      {"empty text", lang::Value(""), {}},
      {"empty bytes", lang::Value::Bytes(""), {}},
      {"other kind", lang::Value::Int64(5), {"5"}},
  };
  // Even an empty value counts as consumed here: the tags come out empty and the column does not
  // reappear in the payload.
  for (const auto& c : cases) {
    Mapping m;
    m.Tags = "t";
    Transformer t;
    t.SourceRecord = {{"t", c.value}};
    core::Document doc;
    t.Transform(&doc, m);
    EXPECT_EQ(doc.Tags, c.want) << c.name;
    EXPECT_FALSE(doc.Payload.contains("t")) << c.name;
  }
}

TEST(Transformer, TimeTextForms) {
  // The offset case shows the shift to UTC: 10:00 at +01:00 is 09:00 UTC, 3600 seconds less than
  // the same clock time with Z. Fractions are compared separately as nanoseconds, so .25 is
  // 250000000.
  struct {
    const char* text;
    int64_t seconds;
    int64_t nanos;
  } cases[] = {
      {"2024-03-01 10:00:00", 1709287200, 0},
      {"2024-03-01", 1709251200, 0},
      {"2024-03-01T10:00:00.25+01:00", 1709283600, 250000000},
      {"2024-03-01T10:00:00Z", 1709287200, 0},
      {"2024-03-01 10:00:00.5", 1709287200, 500000000},
  };
  for (const auto& c : cases) {
    auto t = parseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, Seconds(c.seconds) + std::chrono::nanoseconds(c.nanos)) << c.text;
  }
  auto bad = parseTime("03/01/2024");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), "could not parse '03/01/2024' with any known layouts");
}

}  // namespace
}  // namespace plugins::connectors::common
