/*
 * Checks the query built for each condition type, then the panics for unknown types and for values
 * of the wrong kind. Condition and Strings build the inputs, so a row shows only what differs. The
 * good rows compare the complete query, while the wrong-value rows only ask that some panic
 * occurs.
 */
#include "framework/modules/elastic/orm/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/value.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/orm/json_text_test.h"

namespace framework::modules::elastic::orm {
namespace {

namespace lang = ::framework::core::lang;
namespace support = ::framework::core::util::testing;

// The bool type is fixed because getQuery does not choose the query by it; it shows up only in the
// panic text, as "must".
orm::Cond Condition(std::string field, std::string type, lang::Value value) {
  orm::Cond c;
  c.Field = std::move(field);
  c.QueryType = std::move(type);
  c.BoolType = std::string(orm::kMustBool);
  c.Value = std::move(value);
  return c;
}

// Gives a list marked as holding strings, where the "terms" row uses an untyped list that mixes a
// string and a number.
lang::Value Strings(std::vector<std::string> items) {
  lang::List list;
  for (std::string& s : items) list.emplace_back(std::move(s));
  return lang::Value::TypedList(std::move(list), lang::Kind::String);
}

TEST(ConditionsTest, QueryOfEachType) {
  struct Case {
    const char* name;
    orm::Cond cond;
    const char* want;
  } cases[] = {
      {"gt", Condition("size", "gt", lang::Value(int64_t{10})), R"({"range":{"size":{"gt":10}}})"},
      {"gte", Condition("size", "gte", lang::Value(1.5)), R"({"range":{"size":{"gte":1.5}}})"},
      {"lt", Condition("created", "lt", lang::Value("now-1d")), R"({"range":{"created":{"lt":"now-1d"}}})"},
      {"lte", Condition("size", "lte", lang::Value(int64_t{0})), R"({"range":{"size":{"lte":0}}})"},
      {"match of a text", Condition("name", "match", lang::Value("a b")), R"({"match":{"name":"a b"}})"},
      {"match of a number", Condition("size", "match", lang::Value(int64_t{3})), R"({"match":{"size":3}})"},
      {"terms", Condition("tags", "terms", lang::Value(lang::List{lang::Value("a"), lang::Value(int64_t{2})})),
       R"({"terms":{"tags":["a",2]}})"},
      {"string_terms drops empty strings", Condition("tags", "string_terms", Strings({"a", "", "b"})),
       R"({"terms":{"tags":["a","b"]}})"},
      {"string_terms of only empty strings", Condition("tags", "string_terms", Strings({"", ""})),
       R"({"terms":{"tags":[]}})"},
      {"prefix", Condition("name", "prefix", lang::Value("ap")), R"({"prefix":{"name":"ap"}})"},
      {"query_string", Condition("body", "query_string", lang::Value("a AND b")),
       R"({"query_string":{"fields":["body"],"query":"a AND b"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testjson::JSON(getQuery(c.cond).ToValue()), testjson::Canon(c.want)) << c.name;
  }
}

TEST(ConditionsTest, UnknownTypesAndWrongValuesPanic) {
  orm::Cond unknown = Condition("name", "fuzzy", lang::Value("x"));
  // The whole condition is printed, so its members are part of the expected text. In the second
  // case the empty query type leaves one more space between the members, and the null value prints
  // as <nil>.
  EXPECT_EQ(support::PanicText([&] { getQuery(unknown); }), "invalid query: {name  fuzzy must x}");
  EXPECT_EQ(support::PanicText([&] { getQuery(Condition("n", "", lang::Value())); }),
            "invalid query: {n   must <nil>}");

  // These types are known, so the panic comes from reading the value. In the row holding a number
  // the list itself is accepted and the element 1 fails as a string. The texts belong to the
  // value's getters and are not pinned here.
  struct Case {
    const char* name;
    orm::Cond cond;
  } wrong[] = {
      {"terms of a text", Condition("tags", "terms", lang::Value("a"))},
      {"string_terms of a text", Condition("tags", "string_terms", lang::Value("a"))},
      {"string_terms holding a number", Condition("tags", "string_terms",
                                                  lang::Value(lang::List{lang::Value(int64_t{1})}))},
      {"prefix of a number", Condition("name", "prefix", lang::Value(int64_t{1}))},
      {"query_string of a list", Condition("body", "query_string", Strings({"a"}))},
  };
  for (const Case& c : wrong) {
    EXPECT_NE(support::PanicText([&] { getQuery(c.cond); }), "<no panic>") << c.name;
  }
}

}  // namespace
}  // namespace framework::modules::elastic::orm
