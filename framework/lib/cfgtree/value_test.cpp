/*
 * Checks the conversions, text forms, placement and copying of configuration values and trees, and
 * the nested name sets. Conversion tests build loose values with an empty context and compare the
 * text of the result or of its reason. Tree tests build a Config from a literal, or fill fields_
 * by hand where the dictionary and array parts must be set separately, and then read it back
 * through its natural form, its paths or the stored values. No fixture is shared between the
 * tests.
 */
#include "framework/lib/cfgtree/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree {
namespace {

using testing::Arr;
using testing::Natural;
using testing::Obj;
using testing::Tree;

// The rows sit on both sides of the two switches to exponent form: 123456 stays plain but 1000000
// does not, and 0.0001 stays plain but 0.00001 does not. The row 1234567 shows that every digit is
// kept, where a fixed precision of six digits would give 1.23457e+06.
TEST(Value, FloatTextForms) {
  struct {
    double f;
    std::string want;
  } rows[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5, "2.5"},
      {1234567, "1.234567e+06"},
      {-1e21, "-1e+21"},
      {0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  options opts = makeOptions({});
  for (const auto& row : rows) {
    EXPECT_EQ(newFloat(context{}, nullptr, row.f)->toString(opts).value(), row.want) << row.want;
  }
}

// The outcome of one conversion: its value as text, or the reason's text.
template <class T>
std::string Outcome(const lang::Result<T>& r) {
  // The prefix keeps a failure apart from a string result that happens to have the same words.
  if (!r) return "error: " + r.error().Error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Without its own branch a bool would go through std::to_string and read as 1 or 0.
    return *r ? "true" : "false";
  } else {
    // A double gets six decimals from std::to_string, so -3 converted to float is expected as
    // "-3.000000".
    return std::to_string(*r);
  }
}

// Limits are tested at the first value that fails and at the last that fits: 2^63 overflows a
// signed integer while 2^63-1 does not, and the float -2^63 still fits. Floats are cut toward
// zero, so 2.9 gives 2 and -2.9 gives -2. The sign is judged before the cut: -0.5 is refused as
// negative although cutting would give 0. NaN counts as overflow.
TEST(Value, Conversions) {
  options opts = makeOptions({});
  const context none;
  // Whole numbers in text take their base from the prefix: "0x1F" is 31 and "010" is octal 8,
  // which is why "08" is a syntax error. A leading plus is accepted for signed targets only. The
  // conversions run while this table is built; the loop below just compares.
  struct {
    const char* name;
    std::string got;
    std::string want;
  } rows[] = {
      {"uint 2^63 toInt", Outcome(newUint(none, nullptr, 1ull << 63)->toInt(opts)), "error: integer overflow"},
      {"uint 2^63-1 toInt", Outcome(newUint(none, nullptr, (1ull << 63) - 1)->toInt(opts)), "9223372036854775807"},
      {"int -1 toUint", Outcome(newInt(none, nullptr, -1)->toUint(opts)), "error: negative value"},
      {"float 2.9 toInt", Outcome(newFloat(none, nullptr, 2.9)->toInt(opts)), "2"},
      {"float -2.9 toInt", Outcome(newFloat(none, nullptr, -2.9)->toInt(opts)), "-2"},
      {"float 2^63 toInt", Outcome(newFloat(none, nullptr, 9223372036854775808.0)->toInt(opts)), "error: integer overflow"},
      {"float -2^63 toInt", Outcome(newFloat(none, nullptr, -9223372036854775808.0)->toInt(opts)), "-9223372036854775808"},
      {"float -0.5 toUint", Outcome(newFloat(none, nullptr, -0.5)->toUint(opts)), "error: negative value"},
      {"float 2^64 toUint", Outcome(newFloat(none, nullptr, 18446744073709551616.0)->toUint(opts)), "error: integer overflow"},
      {"float NaN toInt", Outcome(newFloat(none, nullptr, std::nan(""))->toInt(opts)), "error: integer overflow"},
      {"text 0x1F toInt", Outcome(newString(none, nullptr, "0x1F")->toInt(opts)), "31"},
      {"text 010 toInt", Outcome(newString(none, nullptr, "010")->toInt(opts)), "8"},
      {"text 1_000 toInt", Outcome(newString(none, nullptr, "1_000")->toInt(opts)), "1000"},
      {"text +5 toInt", Outcome(newString(none, nullptr, "+5")->toInt(opts)), "5"},
      {"text 08 toInt", Outcome(newString(none, nullptr, "08")->toInt(opts)),
       "error: strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"text +5 toUint", Outcome(newString(none, nullptr, "+5")->toUint(opts)),
       "error: strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"text yes toBool", Outcome(newString(none, nullptr, "yes")->toBool(opts)),
       "error: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"text T toBool", Outcome(newString(none, nullptr, "T")->toBool(opts)), "true"},
      {"text 1e400 toFloat", Outcome(newString(none, nullptr, "1e400")->toFloat(opts)),
       "error: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"bool toString", Outcome(newBool(none, nullptr, false)->toString(opts)), "false"},
      {"bool toInt", Outcome(newBool(none, nullptr, true)->toInt(opts)), "error: type mismatch"},
      {"null toString", Outcome(newNil(none, nullptr)->toString(opts)), "null"},
      {"null Len", Outcome(newNil(none, nullptr)->Len(opts)), "0"},
      {"null toInt", Outcome(newNil(none, nullptr)->toInt(opts)), "error: type mismatch"},
      {"int toFloat", Outcome(newInt(none, nullptr, -3)->toFloat(opts)), "-3.000000"},
      {"tree toString", Outcome(Config::New()->asValue()->toString(opts)), "error: type mismatch"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

// Compares the returned errors with the reason constants themselves, not with their text as the
// conversion table does.
TEST(Value, ReasonsAreTheReasonValues) {
  options opts = makeOptions({});
  EXPECT_EQ(newUint(context{}, nullptr, 1ull << 63)->toInt(opts).error(), ReasonOverflow);
  EXPECT_EQ(newInt(context{}, nullptr, -1)->toUint(opts).error(), ReasonNegative);
  EXPECT_EQ(newNil(context{}, nullptr)->toInt(opts).error(), ReasonTypeMismatch);
}

// A scalar has length 1 and null has length 0, while a tree counts its entries, so the list of
// three gives 3 and the empty list 0.
TEST(Value, TypeNamesAndLengths) {
  // The literal 1 is stored unsigned and -1 signed, hence the types "uint" and "int" expected
  // below for "u" and "i".
  ConfigPtr c = Tree(Obj({{"n", nullptr}, {"b", true}, {"i", -1}, {"u", 1}, {"f", 1.5}, {"s", "x"},
                          {"o", Obj({{"k", 1}})}, {"l", Arr({1, 2, 3})}, {"e", Arr({})}}));
  options opts = makeOptions({});
  struct {
    const char* key;
    std::string type;
    int64_t len;
  } rows[] = {{"n", "any", 0},    {"b", "bool", 1},   {"i", "int", 1},    {"u", "uint", 1}, {"f", "float", 1},
              {"s", "string", 1}, {"o", "object", 1}, {"l", "object", 3}, {"e", "object", 0}};
  for (const auto& row : rows) {
    valuePtr v = c->fields_.get(row.key);
    ASSERT_TRUE(v) << row.key;
    EXPECT_EQ(typeName(*v, opts), row.type) << row.key;
    EXPECT_EQ(v->Len(opts).value(), row.len) << row.key;
  }
}

// The tree made from the null at a.n has neither a dictionary nor an array part, yet it still
// reports the path a.n. It carries no metadata.
TEST(Value, NullConvertsToAnEmptyTreeInItsPlace) {
  ConfigPtr c = Tree(Obj({{"a", Obj({{"n", nullptr}})}}));
  options opts = makeOptions({});
  valuePtr n = c->Child("a", -1).value()->fields_.get("n");
  ConfigPtr t = n->toConfig(opts).value();
  EXPECT_FALSE(t->IsDict());
  EXPECT_FALSE(t->IsArray());
  EXPECT_EQ(t->Path("."), "a.n");
  EXPECT_EQ(t->metadata_, nullptr);
}

TEST(Tree, NaturalForms) {
  ConfigPtr none = Config::New();
  EXPECT_EQ(Natural(*none), "null");

  // An array part that is present but empty is what separates "[]" from the "null" of a tree with
  // no parts.
  ConfigPtr empty = Config::New();
  empty->fields_.a.emplace();
  EXPECT_EQ(Natural(*empty), "[]");

  // With both parts filled the natural form is one map, in which array elements appear under their
  // index. Here "0" exists twice, as "a" in the dictionary and "b" in the array, and the array
  // element wins.
  ConfigPtr both = Config::New();
  both->fields_.set("0", newString(context{both, "0"}, nullptr, "a"));
  both->fields_.set("k", newString(context{both, "k"}, nullptr, "v"));
  both->fields_.setAt(0, both, newString(context{both, "0"}, nullptr, "b"));
  EXPECT_EQ(Natural(*both), R"({"0":"b","k":"v"})");
}

TEST(Tree, CopyDropsAnEmptyDictionaryPart) {
  ConfigPtr c = Config::New();
  c->fields_.d.emplace();
  c->fields_.a.emplace();
  // A dictionary part counts even when empty, so the false expected for the copy below is the
  // effect of copying.
  ASSERT_TRUE(c->IsDict());
  // The ConfigPtr is copied out because the value that holds it is reached only through a
  // temporary that ends with this statement.
  auto copy = static_cast<const cfgSub&>(*c->asValue()->cpy(context{})).c;
  EXPECT_FALSE(copy->IsDict());
  EXPECT_TRUE(copy->IsArray());  // a present empty array part is carried over
}

// Writing 2 to the source after the copy must leave 1 in the copy. The inner value must also
// report x.b and not a.b, so placing has to reach the children and not just the copied top.
TEST(Tree, CopyIsDeepAndPlacedUnderTheNewParent) {
  ConfigPtr src = Tree(Obj({{"a", Obj({{"b", 1}})}}));
  ConfigPtr dst = Config::New();
  valuePtr copy = src->fields_.get("a")->cpy(context{dst, "x"});
  dst->fields_.set("x", copy);
  // SetInt answers an error that tests false on success.
  ASSERT_FALSE(src->SetInt("a.b", -1, 2, {PathSep(".")}));
  EXPECT_EQ(dst->Int("x.b", -1, {PathSep(".")}).value(), 1);
  EXPECT_EQ(dst->Child("x", -1).value()->fields_.get("b")->Context().path("."), "x.b");
}

// Writing index 3 of an empty array gives four elements. The gaps 0 to 2 are real null values, not
// empty pointers, and each records its own index as its field.
TEST(Tree, SetAtPadsWithPlacedNulls) {
  ConfigPtr c = Config::New();
  c->fields_.a.emplace();
  c->fields_.setAt(3, c, newString(context{c, "3"}, nullptr, "x"));
  ASSERT_EQ(c->fields_.arrayLen(), 4u);
  for (int i = 0; i < 3; i++) {
    const valuePtr& v = (*c->fields_.a)[i];
    EXPECT_EQ(v->kind(), valueKind::Nil) << i;
    EXPECT_EQ(v->Context().field, std::to_string(i)) << i;
    EXPECT_EQ(v->meta(), nullptr) << i;
  }
}

// Removing index 0 moves "b" to position 0, but its context still says "1". After a removal the
// recorded field is therefore no guide to the position. Indexes outside the array, here -1 and 2,
// remove nothing and answer false.
TEST(Tree, DelAtKeepsRecordedFields) {
  ConfigPtr c = Tree(Arr({"a", "b"}));
  EXPECT_FALSE(c->fields_.delAt(-1));
  EXPECT_FALSE(c->fields_.delAt(2));
  EXPECT_TRUE(c->fields_.delAt(0));
  EXPECT_EQ(Natural(*c), R"(["b"])");
  EXPECT_EQ((*c->fields_.a)[0]->Context().field, "1");
}

// Null leaves are left out, so a.c is missing from the result, and list elements contribute their
// index as a path part.
TEST(Tree, FlattenedKeys) {
  ConfigPtr c = Tree(Obj({{"a", Obj({{"b", 1}, {"c", nullptr}})}, {"d", Arr({1, Obj({{"e", 2}})})}}));
  EXPECT_EQ(c->FlattenedKeys().value(), (std::vector<std::string>{"a.b", "d.0", "d.1.e"}));
  EXPECT_EQ(c->FlattenedKeys({PathSep("/")}).value(), (std::vector<std::string>{"a/b", "d/0", "d/1/e"}));
}

TEST(Tree, PathsStartAtTheOutermostAncestor) {
  ConfigPtr c = Tree(Obj({{"x", Obj({{"y", Obj({{"z", 1}})}})}}));
  ConfigPtr x = c->Child("x", -1).value();
  ConfigPtr y = x->Child("y", -1).value();
  EXPECT_EQ(y->Path("."), "x.y");
  EXPECT_EQ(y->PathOf("z", "/"), "x/y/z");
  EXPECT_EQ(c->Path("."), "");
  // Compares pointers: Parent has to give the very tree x, not a copy of it.
  EXPECT_EQ(y->Parent(), x);
  EXPECT_EQ(c->Parent(), nullptr);
}

// The tree x already sits under c and keeps its path, while the loose tree takes the new place.
// Otherwise giving x a second context would change the paths reported for it under c.
TEST(Tree, SetContextKeepsAPlacedTree) {
  ConfigPtr c = Tree(Obj({{"x", Obj({{"k", 1}})}}));
  ConfigPtr x = c->Child("x", -1).value();
  ConfigPtr other = Config::New();
  x->asValue()->SetContext(context{other, "moved"});
  EXPECT_EQ(x->Path("."), "x");
  ConfigPtr loose = Config::New();
  loose->asValue()->SetContext(context{other, "moved"});
  EXPECT_EQ(loose->Path("."), "moved");
}

// With the empty option list "a.b" is one key containing a dot, not a path, so no field "a" comes
// into being.
TEST(Tree, FieldsAndHasField) {
  ConfigPtr c = Tree(Obj({{"a.b", 1}, {"c", 2}}), {});
  EXPECT_TRUE(c->HasField("a.b"));
  EXPECT_FALSE(c->HasField("a"));
  auto names = c->GetFields();
  // Sorting keeps the test independent of the order in which GetFields lists the names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "c"}));
  EXPECT_TRUE(Config::New()->GetFields().empty());
}

TEST(Tree, DynamicIdentitiesAreUnique) {
  // A null expression is enough here because nothing evaluates these values.
  auto a = std::static_pointer_cast<cfgDynamic>(newDyn(context{}, nullptr, nullptr));
  auto b = std::static_pointer_cast<cfgDynamic>(newDyn(context{}, nullptr, nullptr));
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->id.find("-0x"), std::string::npos) << a->id;
}

// Lookups go outward but additions stay in their own set: "a" in the outer set blocks AddNew on
// the inner one, while "b" added to the inner set is unseen from outside. Names lists the set's
// own names before those of its parent.
TEST(FieldSet, Scopes) {
  auto outer = newFieldSet(nullptr);
  EXPECT_TRUE(outer->AddNew("a"));
  EXPECT_FALSE(outer->AddNew("a"));
  auto inner = newFieldSet(outer);
  EXPECT_TRUE(inner->Has("a"));
  EXPECT_FALSE(inner->AddNew("a"));
  EXPECT_TRUE(inner->AddNew("b"));
  EXPECT_FALSE(outer->Has("b"));
  EXPECT_EQ(inner->Names(), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace framework::lib::cfgtree
