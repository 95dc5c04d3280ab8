/*
 * Compares the encoded change list with expected JSON text for decoded JSON, number kinds and
 * records. Json builds inputs from text, and DiffJson runs DiffTwoObject and encodes its result,
 * so an expected string fixes the order of the changes, their paths and both values at once. The
 * small described records supply a nested record, a list and an embedded base.
 */
#include "framework/core/util/object_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/json.h"

namespace framework::core::util {
namespace {

struct Endpoint {
  std::string Host;
  int Port = 0;
};
DESCRIBE_RECORD(Endpoint, NO_BASES, (Host, R"(json:"host")"), (Port, R"(json:"port")"));

struct Named {
  std::string ID;
};
DESCRIBE_RECORD(Named, NO_BASES, (ID, R"(json:"id")"));

// As a base, Named puts its own name in the path, so a changed ID is found under "Named", "ID",
// while Main contributes its field name.
struct Cluster : Named {
  Endpoint Main;
  std::vector<std::string> Tags;
};
DESCRIBE_RECORD(Cluster, BASES(Named), (Main, R"(json:"main")"), (Tags, R"(json:"tags")"));

// Bad text marks the test as failed but still yields a null value, so the remaining rows run.
lang::Value Json(std::string_view text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : lang::Value();
}

// Errors come back as text, so a failure shows up as a readable mismatch and an empty result is
// not dereferenced.
std::string DiffJson(const lang::Value& a, const lang::Value& b) {
  lang::Result<std::vector<Change>> changes = DiffTwoObject(a, b);
  if (!changes) return "error: " + changes.error().Error();
  lang::Result<std::string> text = lang::json::Encode(*changes);
  return text ? *text : "encode error: " + text.error().Error();
}

// The rows tell two nulls apart: at the top level null means no value and leads to creates or
// deletes, while a null map entry is a present value and leads to an update.
TEST(DiffTwoObjectTest, DecodedJson) {
  struct {
    std::string name;
    std::string a, b;
    std::string want;
  } rows[] = {
      {"equal maps", R"({"a":1,"b":[1,{"c":2}]})", R"({"b":[1,{"c":2}],"a":1})", "[]"},
      {"list order does not count", "[1,2]", "[2,1]", "[]"},
      {"number against text", R"({"a":1})", R"({"a":"1"})", R"([{"type":"update","path":["a"],"from":1,"to":"1"}])"},
      {"keys removed and added", R"({"a":1,"b":2})", R"({"a":1,"c":3})",
       R"([{"type":"delete","path":["b"],"from":2,"to":null},{"type":"create","path":["c"],"from":null,"to":3}])"},
      {"nested value", R"({"a":{"x":1}})", R"({"a":{"x":2}})",
       R"([{"type":"update","path":["a","x"],"from":1,"to":2}])"},
      {"removed map is one change", R"({"a":{"x":1,"y":2}})", "{}",
       R"([{"type":"delete","path":["a"],"from":{"x":1,"y":2},"to":null}])"},
      {"null entry", R"({"a":null})", R"({"a":5})", R"([{"type":"update","path":["a"],"from":null,"to":5}])"},
      {"list element changed", "[1,2]", "[1,3]", R"([{"type":"update","path":["1"],"from":2,"to":3}])"},
      {"list element added", "[1]", "[1,2]", R"([{"type":"create","path":["1"],"from":null,"to":2}])"},
      {"duplicate removed", "[1,1]", "[1]", R"([{"type":"delete","path":["1"],"from":1,"to":null}])"},
      {"list inside map", R"({"l":["a","b"]})", R"({"l":["b","c"]})",
       R"([{"type":"delete","path":["l","0"],"from":"a","to":null},{"type":"create","path":["l","1"],"from":null,"to":"c"}])"},
      {"kinds differ", R"({"a":[1]})", R"({"a":{"0":1}})",
       R"([{"type":"update","path":["a"],"from":[1],"to":{"0":1}}])"},
      {"nothing before: map entries created", "null", R"({"a":1,"b":{"c":2}})",
       R"([{"type":"create","path":["a"],"from":null,"to":1},{"type":"create","path":["b"],"from":null,"to":{"c":2}}])"},
      {"nothing after: list deleted", "[1]", "null", R"([{"type":"delete","path":[],"from":[1],"to":null}])"},
      {"both null", "null", "null", "[]"},
  };
  for (const auto& row : rows) EXPECT_EQ(DiffJson(Json(row.a), Json(row.b)), row.want) << row.name;
}

TEST(DiffTwoObjectTest, KindsOfNumbers) {
  // Same value, different integer kinds: an update, as for any type mismatch.
  EXPECT_EQ(DiffJson(lang::Value(1), lang::Value::Int64(1)),
            R"([{"type":"update","path":[],"from":1,"to":1}])");
  // A decoded number is a float64.
  EXPECT_EQ(DiffJson(Json("2.5"), lang::Value(2.5)), "[]");
  EXPECT_EQ(DiffJson(lang::Value::Uint8(3), lang::Value::Uint8(4)),
            R"([{"type":"update","path":[],"from":3,"to":4}])");
}

TEST(DiffTwoObjectTest, Records) {
  Cluster a;
  a.ID = "c1";
  a.Main = {"h1", 9200};
  a.Tags = {"x", "y"};
  Cluster b = a;
  b.ID = "c2";
  b.Main.Port = 9201;
  // The same tags in another order must add no change to the expected list below.
  b.Tags = {"y", "x"};
  EXPECT_EQ(DiffJson(lang::FromRecord(a), lang::FromRecord(a)), "[]");
  // The ID change comes before the Port change because DiffRecord walks the bases before the
  // record's own fields.
  EXPECT_EQ(DiffJson(lang::FromRecord(a), lang::FromRecord(b)),
            R"([{"type":"update","path":["Named","ID"],"from":"c1","to":"c2"},)"
            R"({"type":"update","path":["Main","Port"],"from":9200,"to":9201}])");
  // A record added as a whole is one change.
  EXPECT_EQ(DiffJson(lang::Value(), lang::FromRecord(Endpoint{"h", 1})),
            R"([{"type":"create","path":[],"from":null,"to":{"host":"h","port":1}}])");
  // Records of different types are one update.
  lang::Result<std::vector<Change>> mixed = DiffTwoObject(lang::FromRecord(Endpoint{}), lang::FromRecord(Named{}));
  // These assertions stop the test early, since the lines after them dereference the result and
  // index its first element.
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0].Type, "update");
}

}  // namespace
}  // namespace framework::core::util
