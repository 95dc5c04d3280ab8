/*
 * Runs the path reader and writer over literal documents and compares the exact text that comes
 * back, so a change in blanks, quoting or member order fails a row. Reading, broken input and
 * writing each have a table. Reader and writer have to agree on what counts as malformed, and an
 * error is told apart from a path that leads nowhere.
 */
#include "framework/lib/briskhttp/request_ctx_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::lib::briskhttp::internal {
namespace {

TEST(RequestCtxJSON, Get) {
  // The raw string keeps the backslash, so the JSON holds an escaped quote inside "s" and the
  // reader must not end the string there.
  const std::string doc = R"( { "a" : 5, "s":"q\"uote", "o":{"in":[10, {"deep":true}]}, "n":null, "e":{}, "f":-1.5e3 } )";
  struct {
    const char* name;
    std::vector<std::string_view> path;
    std::string wantValue;
    jsonType wantType;
    std::string wantErr;
  } rows[] = {
      {"number", {"a"}, "5", jsonType::Number, ""},
      {"string stays escaped", {"s"}, R"(q\"uote)", jsonType::String, ""},
      {"object", {"e"}, "{}", jsonType::Object, ""},
      {"array", {"o", "in"}, R"([10, {"deep":true}])", jsonType::Array, ""},
      {"array index", {"o", "in", "[0]"}, "10", jsonType::Number, ""},
      {"into an array element", {"o", "in", "[1]", "deep"}, "true", jsonType::Boolean, ""},
      {"index past the end", {"o", "in", "[2]"}, "", jsonType::NotExist, "Key path not found"},
      {"null", {"n"}, "null", jsonType::Null, ""},
      {"exponent number", {"f"}, "-1.5e3", jsonType::Number, ""},
      {"missing member", {"zz"}, "", jsonType::NotExist, "Key path not found"},
      {"through a scalar", {"a", "b"}, "", jsonType::NotExist, "Key path not found"},
      {"name on an array", {"o", "in", "x"}, "", jsonType::NotExist, "Key path not found"},
  };
  for (const auto& row : rows) {
    jsonFound f = jsonGet(doc, row.path);
    // Failing rows also pin an empty value and NotExist, so an error must leave no partial result
    // behind.
    EXPECT_EQ(f.err ? f.err.Error() : "", row.wantErr) << row.name;
    EXPECT_EQ(f.value, row.wantValue) << row.name;
    EXPECT_EQ(f.type, row.wantType) << row.name;
  }
}

TEST(RequestCtxJSON, MalformedDocuments) {
  // Broken text wins over a usable path: in {"a":1,} the member "a" is complete before the fault,
  // yet the answer is the malformed error, so the reader cannot stop at the match.
  for (std::string doc : {"", "   ", "nope", "{", R"({"a":})", R"({"a":1,})", R"([1 2])", R"({"a":tru})", "\"open"}) {
    EXPECT_EQ(jsonGet(doc, {"a"}).err, ErrMalformedJSON()) << doc;
    auto set = jsonSet(doc, "1", {"a"});
    ASSERT_FALSE(set.has_value()) << doc;
    EXPECT_EQ(set.error(), ErrMalformedJSON()) << doc;
  }
}

// An index past the end appends without padding: [5] on the one-element [1] gives [1,9]. A scalar
// below the top is replaced by an object, while a scalar or array at the top level is refused.
TEST(RequestCtxJSON, Set) {
  struct {
    const char* name;
    std::string doc;
    std::vector<std::string_view> path;
    std::string value;
    std::string want;
    std::string wantErr;
  } rows[] = {
      {"replace keeps the layout", R"({ "a" : 1 , "b":2 })", {"a"}, "[1]", R"({ "a" : [1] , "b":2 })", ""},
      {"add to an object", R"({"a":1})", {"b"}, "2", R"({"a":1,"b":2})", ""},
      {"add to an empty object", "{ }", {"b"}, "2", R"({ "b":2})", ""},
      {"add nested", R"({"a":{"x":1}})", {"a", "y", "z"}, R"("v")", R"({"a":{"x":1,"y":{"z":"v"}}})", ""},
      {"replace a scalar level", R"({"a":1})", {"a", "b"}, "2", R"({"a":{"b":2}})", ""},
      {"replace an array element", R"({"a":[1,2]})", {"a", "[1]"}, "9", R"({"a":[1,9]})", ""},
      {"append past the end", R"({"a":[1]})", {"a", "[5]"}, "9", R"({"a":[1,9]})", ""},
      {"append to an empty array", R"({"a":[]})", {"a", "[0]"}, "9", R"({"a":[9]})", ""},
      {"new levels with an index", R"({})", {"a", "[0]"}, "9", R"({"a":[9]})", ""},
      {"quote in a new name", R"({})", {"a\"b"}, "1", R"({"a\"b":1})", ""},
      {"top level not an object", "[1]", {"a"}, "1", "", "Key path not found"},
      {"scalar document", "5", {"a"}, "1", "", "Key path not found"},
      {"no path", "{}", {}, "1", "", "Key path not found"},
  };
  for (const auto& row : rows) {
    auto got = jsonSet(row.doc, row.value, row.path);
    EXPECT_EQ(got ? "" : got.error().Error(), row.wantErr) << row.name;
    // The text is compared on success alone, since the error rows leave want empty.
    if (got) {
      EXPECT_EQ(*got, row.want) << row.name;
    }
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp::internal
