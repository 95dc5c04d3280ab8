/*
 * Checks flattening by comparing the result, written as JSON text, with an expected string. Plain
 * values come from parsed JSON, while small described records cover field names, tags and pointer
 * fields. The expected keys are in sorted order, not in the order of the walk.
 */
#include "framework/core/util/flatten.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/core/lang/json.h"

namespace framework::core::util {
namespace {

struct Inner {
  int A = 0;
};
DESCRIBE_RECORD(Inner, NO_BASES, (A, ""));

struct Outer {
  std::string Name;
  // The type is qualified because the member has the same name, which would otherwise change its
  // meaning inside the struct.
  util::Inner Inner;
};
DESCRIBE_RECORD(Outer, NO_BASES, (Name, ""), (Inner, ""));

// Each field sets up one case: a tag with an option, a blank tag, a nested record, a pointer-like
// field, and a non-zero field after it that must not appear.
struct Tagged {
  std::string Host;
  int Port = 0;
  Outer Nested;
  std::optional<int> Ref;
  int AfterRef = 7;
};
DESCRIBE_RECORD(Tagged, NO_BASES, (Host, R"(stat:"host_name,omitempty")"), (Port, R"(stat:"  ")"),
                (Nested, R"(stat:"nested")"), (Ref, ""), (AfterRef, ""));

std::string J(const lang::Map& m) {
  std::string out;
  EXPECT_FALSE(lang::json::Write(out, lang::Value(m)));
  return out;
}

// Dereferences the parse result unchecked, so pass only valid JSON.
lang::Value P(std::string_view json) { return *lang::json::Parse(json); }

TEST(FlattenTest, ValuesTable) {
  struct Row {
    const char* name;
    lang::Value v;
    bool omit_empty;
    std::string want;
  } rows[] = {
      {"omitEmpty skips zero values", P(R"({"a":0,"b":2})"), true, R"({"b":2})"},
      {"zero values kept", P(R"({"a":0,"b":2})"), false, R"({"a":0,"b":2})"},
      {"nested maps", P(R"({"a":{"b":{"c":"x"}},"d":[1,2]})"), false, R"({"a.b.c":"x","d":[1,2]})"},
      {"bare number", lang::Value(5), false, "{}"},
      {"null kept as null", P(R"({"a":null,"b":{"c":null}})"), false, R"({"a":null,"b.c":null})"},
      {"null skipped with omitEmpty", P(R"({"a":null,"b":"","c":false,"d":"x"})"), true, R"({"d":"x"})"},
      {"empty list is kept", P(R"({"a":[]})"), true, R"({"a":[]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(J(Flatten(row.v, row.omit_empty)), row.want) << row.name;
  // The prefix is given without a dot, which the walk adds.
  EXPECT_EQ(J(FlattenPrefixed(P(R"({"a":1})"), "root", false)), R"({"root.a":1})");
}

TEST(FlattenTest, RecordsByFieldNameOrTag) {
  Outer o;
  o.Name = "n";
  o.Inner.A = 1;
  EXPECT_EQ(J(Flatten(o, false)), R"({"Inner.A":1,"Name":"n"})");

  Tagged t;
  t.Host = "h";
  t.Port = 9200;
  t.Nested.Name = "x";
  lang::Map result;
  // With omitEmpty false the untouched Inner.A is still stored as 0.
  FlattenPrefixedToResultWithTagAsFieldName(t, "node", result, "stat", false);
  // The tag names the first level only (options included); a blank tag
  // falls back to the Go name; the pointer field ends the walk.
  EXPECT_EQ(J(result), R"({"node.Port":9200,"node.host_name,omitempty":"h","node.nested.Inner.A":0,)"
                       R"("node.nested.Name":"x"})");
}

TEST(FlattenTest, RecordInsideAMap) {
  lang::Map m;
  Outer o;
  o.Name = "rec";
  m["r"] = lang::FromRecord(o);
  // Inner.A is 0 and disappears, which shows that omitEmpty carries on from the map into the
  // record's fields.
  EXPECT_EQ(J(Flatten(lang::Value(m), true)), R"({"r.Name":"rec"})");
}

}  // namespace
}  // namespace framework::core::util
