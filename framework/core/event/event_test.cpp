/*
 * Checks Event's keyed reads, writes and deletes, and its text and JSON forms. The first three
 * tests are tables over the same fixture: a row names a key and the expected outcome as text. The
 * writing and deleting tables also compare payload and metadata afterwards, which shows that a
 * refused or misrouted key has not touched the other map.
 */
#include "framework/core/event/event.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"

namespace framework::core::event {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
lang::Time At(std::string_view rfc3339) { return *lang::ParseTime(lang::kRFC3339Nano, rfc3339); }

// Success gives the value's JSON and failure "error: " plus the message, so one string comparison
// covers both. An empty value reads "null", which is how the rows state that nothing was replaced.
std::string Json(const lang::Result<lang::Value>& v) {
  return v ? util::MustToJSON(*v) : "error: " + v.error().Error();
}

// An event whose payload is {"a":{"b":1},"@metadataX":"x"} and Meta {"m":{"n":2}}.
Event Fixture() {
  Event e;
  e.Timestamp = At("2024-01-02T03:04:05Z");
  e.Fields = util::MapStr{{"a", util::MapStr{{"b", 1}}}, {"@metadataX", "x"}};
  e.Meta = util::MapStr{{"m", util::MapStr{{"n", 2}}}};
  return e;
}

// The rows "a.c" and "@metadata.nope" pin the error text: the message names the path inside the
// map, so the prefix "@metadata." is gone from it.
TEST(Event, GetValueByKey) {
  const Event e = Fixture();
  struct {
    const char* key;
    std::string want;
  } rows[] = {
      {"@timestamp", R"("2024-01-02T03:04:05Z")"},
      {"@metadata", R"({"m":{"n":2}})"},
      {"@metadata.m.n", "2"},
      {"@metadataX", R"("x")"},
      {"a.b", "1"},
      {"a.c", "error: key=a.c: key not found"},
      {"@metadata.nope", "error: key=nope: key not found"},
  };
  for (const auto& row : rows) EXPECT_EQ(Json(e.GetValue(row.key)), row.want) << row.key;

  // Without Meta a metadata path answers {}, whereas a path missing from an existing map is an
  // error.
  const Event bare;
  EXPECT_EQ(Json(bare.GetValue("@metadata.any")), "{}") << "no metadata reads as an empty map";
  EXPECT_EQ(Json(bare.GetValue("@metadata")), "{}");
}

// wantAnswer is what PutValue returns: the value replaced, so "1" when a.b goes from 1 to 5. In
// the last row "@metadataX" holds the text "x", so the path "@metadataX.y" cannot descend and the
// payload must stay as it was.
TEST(Event, PutValueByKey) {
  struct {
    const char* name;
    const char* key;
    lang::Value value;
    std::string wantAnswer;
    std::string wantPayload;
    std::string wantMeta;
  } rows[] = {
      {"payload path", "a.b", lang::Value(5), "1", R"({"@metadataX":"x","a":{"b":5}})", R"({"m":{"n":2}})"},
      {"new payload key", "c.d", lang::Value("v"), "null", R"({"@metadataX":"x","a":{"b":1},"c":{"d":"v"}})",
       R"({"m":{"n":2}})"},
      {"metadata then a letter is a payload key", "@metadataX", lang::Value("y"), R"("x")",
       R"({"@metadataX":"y","a":{"b":1}})", R"({"m":{"n":2}})"},
      {"metadata path", "@metadata.m.n", lang::Value(3), "2", R"({"@metadataX":"x","a":{"b":1}})",
       R"({"m":{"n":3}})"},
      {"whole metadata", "@metadata", lang::Value(util::MapStr{{"k", "v"}}), "null",
       R"({"@metadataX":"x","a":{"b":1}})", R"({"k":"v"})"},
      {"whole metadata from a plain map", "@metadata", lang::Value(lang::Map{{"p", lang::Value(1)}}), "null",
       R"({"@metadataX":"x","a":{"b":1}})", R"({"p":1})"},
      {"number at metadata", "@metadata", lang::Value(7), "error: no data found",
       R"({"@metadataX":"x","a":{"b":1}})", R"({"m":{"n":2}})"},
      {"text at timestamp", "@timestamp", lang::Value("2024-05-05T00:00:00Z"), "error: no timestamp found",
       R"({"@metadataX":"x","a":{"b":1}})", R"({"m":{"n":2}})"},
      {"through a non-map", "@metadataX.y", lang::Value(1), "error: key=@metadataX: expected map but type is string",
       R"({"@metadataX":"x","a":{"b":1}})", R"({"m":{"n":2}})"},
  };
  for (auto& row : rows) {
    // PutValue changes the event, so a row starts from its own fixture and the rows do not depend
    // on their order.
    Event e = Fixture();
    EXPECT_EQ(Json(e.PutValue(row.key, row.value)), row.wantAnswer) << row.name;
    EXPECT_EQ(e.Fields.String(), row.wantPayload) << row.name;
    EXPECT_EQ(e.Meta.String(), row.wantMeta) << row.name;
    // No row stores a time, so the timestamp must survive them all, the refused text included.
    EXPECT_EQ(e.Timestamp, At("2024-01-02T03:04:05Z")) << row.name;
  }

  Event e;
  EXPECT_EQ(Json(e.PutValue("@timestamp", lang::Value(At("2030-01-01T00:00:00.5Z")))), "null");
  EXPECT_EQ(e.Timestamp, At("2030-01-01T00:00:00.5Z"));
  EXPECT_EQ(Json(e.PutValue("@metadata.x.y", lang::Value(1))), "null");
  EXPECT_EQ(e.Meta.String(), R"({"x":{"y":1}})") << "metadata made when absent";
}

TEST(Event, DeleteByKey) {
  struct {
    const char* key;
    std::string wantError;
    std::string wantPayload;
    std::string wantMeta;
  } rows[] = {
      {"a.b", "", R"({"@metadataX":"x","a":{}})", R"({"m":{"n":2}})"},
      {"@metadata.m.n", "", R"({"@metadataX":"x","a":{"b":1}})", R"({"m":{}})"},
      {"@metadata", "", R"({"@metadataX":"x","a":{"b":1}})", "null"},
      {"@metadataX", "", R"({"a":{"b":1}})", R"({"m":{"n":2}})"},
      {"@timestamp", "key=@timestamp: key not found", R"({"@metadataX":"x","a":{"b":1}})", R"({"m":{"n":2}})"},
  };
  for (const auto& row : rows) {
    Event e = Fixture();
    lang::error err = e.Delete(row.key);
    // A null error becomes the empty string, so success and failure share one column.
    EXPECT_EQ(err ? err.Error() : "", row.wantError) << row.key;
    EXPECT_EQ(e.Fields.String(), row.wantPayload) << row.key;
    // The nil test separates a dropped map, "null", from one that a deletion has merely emptied
    // further down, such as {"m":{}}.
    EXPECT_EQ(e.Meta.IsNil() ? "null" : e.Meta.String(), row.wantMeta) << row.key;
  }
  Event bare;
  EXPECT_EQ(bare.Delete("@metadata.x"), nullptr) << "nothing to delete without metadata";
}

TEST(Event, TextIdErrorAndJson) {
  Event e;
  e.Timestamp = lang::Time{};
  e.Metadata.Category = "elasticsearch";
  e.Metadata.Name = "snapshot";
  EXPECT_EQ(e.String(), "0 elasticsearch snapshot");

  e.SetID("id-1");
  EXPECT_EQ(e.Meta.String(), R"({"_id":"id-1"})");
  e.SetErrorWithOption(util::MapStr{{"reason", "x"}}, false);
  EXPECT_EQ(e.Fields.String(), "{}");
  e.SetErrorWithOption(util::MapStr{{"reason", "x"}}, true);
  EXPECT_EQ(e.Fields.String(), R"({"error":{"reason":"x"}})");

  e.Timestamp = At("2024-01-02T03:04:05.120Z");
  e.Metadata.Datatype = "snapshot";
  // QueueName, Private and the Meta set above must all be absent from the JSON below. The empty
  // version and labels are omitted too, and .120 seconds is written as .12.
  e.QueueName = "q";
  e.Private = lang::Value("kept");
  EXPECT_EQ(util::MustToJSON(e),
            R"({"agent":null,"timestamp":"2024-01-02T03:04:05.12Z",)"
            R"("metadata":{"category":"elasticsearch","name":"snapshot","datatype":"snapshot"},)"
            R"("payload":{"error":{"reason":"x"}}})");
}

}  // namespace
}  // namespace framework::core::event
