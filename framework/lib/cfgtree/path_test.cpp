/*
 * Exercises path parsing and the Config getters, setters, Has, Remove and CountField, mainly
 * through tables of inputs and expected texts. Trees are built with Tree, Obj and Arr, and
 * outcomes are flattened to strings so that one comparison covers both success and failure. The
 * exact error texts are part of what is checked, including which path element a message names.
 */
#include "framework/lib/cfgtree/path.h"

#include <gtest/gtest.h>

#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree {
namespace {

using testing::Arr;
using testing::ErrorText;
using testing::Natural;
using testing::Obj;
using testing::Tree;

// Marks positions with '#' and joins elements with '|', so position 0 ("#0") differs from a key
// named "0". cfgPath::String prints both as "0".
std::string Elements(const cfgPath& p) {
  std::string out;
  for (size_t k = 0; k < p.fields.size(); k++) {
    const field& f = p.fields[k];
    out += (k ? "|" : "") + (f.isIdx ? "#" + std::to_string(f.i) : f.name);
  }
  return out;
}

TEST(Path, Parse) {
  // The printed column is not always the input: matching quotes are dropped and "0x10" comes back
  // as "16". An unmatched quote is an ordinary character, so "'a.b" still splits at the dot.
  struct {
    std::string_view text;
    std::string_view sep;
    std::string elements;
    std::string printed;
  } rows[] = {
      {"a.b.0", ".", "a|b|#0", "a.b.0"},
      {"a..b", ".", "a||b", "a..b"},
      {"'a.b'", ".", "a.b", "a.b"},
      {"\"a.b\"", ".", "a.b", "a.b"},
      {"'a.b", ".", "'a|b", "'a.b"},
      {"'0'", ".", "#0", "0"},
      {"a.b", "", "a.b", "a.b"},
      {"0x10", ".", "#16", "16"},
      {"-1", ".", "#-1", "-1"},
      {"1e3", ".", "1e3", "1e3"},
      {"08", ".", "08", "08"},
      {".a", ".", "|a", ".a"},
      {"a/b", "/", "a|b", "a/b"},
  };
  for (const auto& row : rows) {
    cfgPath p = parsePath(row.text, row.sep);
    EXPECT_EQ(Elements(p), row.elements) << row.text;
    EXPECT_EQ(p.String(), row.printed) << row.text;
  }
  // A path built without a separator is printed with ".".
  cfgPath keys{{field{false, "a", 0}, field{false, "b", 0}}, ""};
  EXPECT_EQ(keys.String(), "a.b");
  // A negative idx survives only when the name is empty; after "ports" it means no position.
  EXPECT_EQ(Elements(parsePathIdx("", ".", -3)), "#-3");
  EXPECT_EQ(Elements(parsePathIdx("ports", ".", 2)), "ports|#2");
  EXPECT_EQ(Elements(parsePathIdx("ports", ".", -1)), "ports");
}

const Options kDot = {PathSep(".")};

// Every getter answer of one lookup as text.
std::string Lookup(const ConfigPtr& c, std::string_view name, int64_t idx = -1) {
  // Reads through the String getter, so numbers appear as text and a tree shows up as a conversion
  // error. The default idx of -1 adds no position to a name.
  auto v = c->String(name, idx, kDot);
  return v ? *v : "error: " + v.error().Error();
}

TEST(Getters, LookupsAndTheirErrors) {
  ConfigPtr c = Tree(Obj({{"a", 5},
                          {"n", nullptr},
                          {"ports", Arr({80, 443})},
                          {"o", Obj({{"s", "x"}, {"l", Arr({Obj({{"k", "deep"}})})}})}}));
  // The message depends on where the walk stops. "a.1" fails at its last element and is reported
  // as missing, while "a.1.x" fails before it and keeps the expected-object error. "missing.b"
  // names only the absent parent, but "n.b" prints the whole path, because the null n can be
  // entered and only b is absent.
  struct {
    std::string_view name;
    int64_t idx;
    std::string want;
  } rows[] = {
      {"a", -1, "5"},
      {"ports", 1, "443"},
      {"ports.0", -1, "80"},
      {"ports", 2, "error: missing field accessing '2'"},
      {"ports.2", -1, "error: missing field accessing '2'"},
      {"ports.-1", -1, "error: missing field accessing '-1'"},
      {"a.0", -1, "5"},
      {"a.1", -1, "error: missing field accessing '1'"},
      {"a.1.x", -1, "error: required 'object', but found 'uint' in field 'a'"},
      {"n.b", -1, "error: missing field accessing 'n.b'"},
      {"missing.b", -1, "error: missing field accessing 'missing'"},
      {"o.l.0.k", -1, "deep"},
      {"o", -1, "error: can not convert 'object' into 'string' accessing 'o'"},
      {"n", -1, "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(Lookup(c, row.name, row.idx), row.want) << row.name << " " << row.idx;

  auto i = c->Int("ports", 2, kDot);
  ASSERT_FALSE(i);
  auto* e = lang::As<Error>(i.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Reason(), ReasonMissingField);
  EXPECT_EQ(e->Path(), "2");  // only the failing element: the error is made at the root
}

TEST(Getters, ConversionErrorTexts) {
  // The metadata given when the tree is built supplies the "(source:'f.yml')" suffix of the
  // messages below.
  ConfigPtr c = Tree(Obj({{"a", Obj({{"b", "text"}, {"neg", -4}, {"big", 1e300}})}, {"top", "x"}}),
                     {PathSep("."), MetaData("f.yml")});
  auto i = c->Int("a.b", -1, kDot);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Error(), "can not convert 'string' into 'int' accessing 'a.b' (source:'f.yml')");
  auto* e = lang::As<Error>(i.error());
  ASSERT_NE(e, nullptr);
  // Unlike a missing-field error made at the root, a conversion error carries the full path,
  // because it is raised on the value that was found.
  EXPECT_EQ(e->Path(), "a.b");
  EXPECT_EQ(e->Class(), ClassConfiguration);
  EXPECT_EQ(e->Class().Error(), "Configuration error");
  EXPECT_EQ(e->Reason().Error(), "strconv.ParseInt: parsing \"text\": invalid syntax");

  struct {
    lang::error got;
    std::string want;
  } rows[] = {
      {c->Uint("a.neg", -1, kDot).error(), "can not convert 'int' into 'uint' accessing 'a.neg' (source:'f.yml')"},
      {c->Int("a.big", -1, kDot).error(), "can not convert 'float' into 'int' accessing 'a.big' (source:'f.yml')"},
      {c->Bool("a.b", -1, kDot).error(), "can not convert 'string' into 'bool' accessing 'a.b' (source:'f.yml')"},
      {c->Child("top", -1, kDot).error(), "can not convert 'string' into 'object' accessing 'top' (source:'f.yml')"},
      {c->Float("a", -1, kDot).error(), "can not convert 'object' into 'float' accessing 'a' (source:'f.yml')"},
  };
  for (const auto& row : rows) EXPECT_EQ(ErrorText(row.got), row.want) << row.want;
  // The texts for both failures have the same form, so the reason is what tells them apart: -4 is
  // negative for a uint, and 1e300 is beyond the int64 range.
  EXPECT_EQ(lang::As<Error>(c->Uint("a.neg", -1, kDot).error())->Reason(), ReasonNegative);
  EXPECT_EQ(lang::As<Error>(c->Int("a.big", -1, kDot).error())->Reason(), ReasonOverflow);
}

TEST(Getters, ValueAtTheRootIsNamedConfig) {
  ConfigPtr c = Tree(Arr({"x"}));
  auto i = c->Int("", 0);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Error(), "can not convert 'string' into 'int' accessing '0'");
  options opts = makeOptions({});
  // A value with an empty context has no path, so the message says "accessing config" without a
  // quoted name.
  EXPECT_EQ(raiseConversion(opts, *newString(context{}, nullptr, "x"), ReasonTypeMismatch, "int").Error(),
            "can not convert 'string' into 'int' accessing config");
}

TEST(Setters, CreateTreesOnTheWay) {
  // For a failing store, want holds the error, a '|' and the tree afterwards, which proves that
  // nothing was changed. In "x.-2.y" the negative position is refused before a tree for x is
  // created, so the empty root still prints as null.
  struct {
    const char* name;
    lang::Value start;
    std::string_view path;
    std::string want;
  } rows[] = {
      {"list padded with nulls", Obj({}), "x.2", R"({"x":[null,null,"v"]})"},
      {"null replaced by a tree", Obj({{"a", nullptr}}), "a.b", R"({"a":{"b":"v"}})"},
      {"scalar in the way", Obj({{"a", 1}}), "a.b",
       "error: required 'object', but found 'uint' in field 'a'|{\"a\":1}"},
      {"negative position", Obj({{"l", Arr({1})}}), "l.-1", "error: negative value accessing 'l.-1'|{\"l\":[1]}"},
      {"negative position below", Obj({}), "x.-2.y", "error: negative value accessing 'x.-2.y'|null"},
      {"replace at position", Obj({{"l", Arr({1, 2})}}), "l.0", R"({"l":["v",2]})"},
      {"deep", Obj({}), "a.b.c", R"({"a":{"b":{"c":"v"}}})"},
  };
  for (const auto& row : rows) {
    ConfigPtr c = Tree(row.start);
    lang::error err = c->SetString(row.path, -1, "v", kDot);
    std::string got = err ? "error: " + err.Error() + "|" + Natural(*c) : Natural(*c);
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST(Setters, ScalarsAndMetadata) {
  ConfigPtr c = Config::New();
  // A setter returns a null error on success, so ASSERT_FALSE here means that the store worked.
  ASSERT_FALSE(c->SetBool("b", -1, true, kDot));
  ASSERT_FALSE(c->SetInt("i", -1, -3, kDot));
  ASSERT_FALSE(c->SetUint("u", -1, 3, kDot));
  ASSERT_FALSE(c->SetFloat("f", -1, 1e6, kDot));
  ASSERT_FALSE(c->SetString("s.t", -1, "x", {PathSep("."), MetaData("m.yml")}));
  EXPECT_EQ(Natural(*c), R"({"b":true,"f":1000000,"i":-3,"s":{"t":"x"},"u":3})");
  // The String getter formats the float in exponent form, although the tree dump above shows
  // 1000000.
  EXPECT_EQ(c->String("f", -1).value(), "1e+06");
  // The stored value takes the metadata; the tree made on the way had none to take.
  EXPECT_EQ(c->Child("s", -1).value()->fields_.get("t")->meta()->Source, "m.yml");
  EXPECT_EQ(c->Child("s", -1).value()->metadata_, nullptr);
  EXPECT_EQ(c->Int("x", -1, kDot).error().Error(), "missing field accessing 'x'");
}

TEST(Setters, SetChildKeepsAPlacedTreesPaths) {
  ConfigPtr a = Tree(Obj({{"inner", Obj({{"k", "v"}})}}));
  ConfigPtr inner = a->Child("inner", -1).value();
  ConfigPtr b = Config::New();
  ASSERT_FALSE(b->SetChild("other", -1, inner, kDot));
  EXPECT_EQ(b->String("other.k", -1, kDot).value(), "v");
  // inner already has its place in a, so the error names 'inner.k' even though the lookup went
  // through b as "other.k".
  EXPECT_EQ(b->Int("other.k", -1, kDot).error().Error(),
            "can not convert 'string' into 'int' accessing 'inner.k'");
  ConfigPtr loose = Tree(Obj({{"k", 1}}));
  ASSERT_FALSE(b->SetChild("x.y", -1, loose, kDot));
  // loose had no parent, so it takes its place from this store: "y" inside the new tree, which in
  // turn is "x" in b.
  EXPECT_EQ(loose->Path("."), "x.y");
}

TEST(HasRemoveCount, Table) {
  ConfigPtr c = Tree(Obj({{"a", 1}, {"n", nullptr}, {"l", Arr({1, 2, 3})}, {"o", Obj({{"k", 1}})}}));
  // A stored null is present, and a missing parent gives plain false. Only a scalar in the way is
  // an error.
  struct {
    std::string_view name;
    std::string want;
  } has[] = {
      {"a", "true"},  {"n", "true"},   {"missing", "false"}, {"missing.x", "false"},
      {"l.2", "true"}, {"l.3", "false"}, {"a.b", "error: required 'object', but found 'uint' in field 'a'"},
  };
  for (const auto& row : has) {
    auto r = c->Has(row.name, -1, kDot);
    EXPECT_EQ(r ? (*r ? "true" : "false") : "error: " + r.error().Error(), row.want) << row.name;
  }
  // A scalar counts as 1 and a null as 0. The empty name counts the root's four entries a, n, l
  // and o.
  struct {
    std::string_view name;
    std::string want;
  } count[] = {
      {"l", "3"}, {"o", "1"}, {"a", "1"}, {"n", "0"}, {"missing", "error: missing field accessing 'missing'"},
      {"", "4"},
  };
  for (const auto& row : count) {
    auto r = c->CountField(row.name);
    EXPECT_EQ(r ? std::to_string(*r) : "error: " + r.error().Error(), row.want) << row.name;
  }
  // These calls share one tree and build up to the dump below. Removing position 0 of l moves the
  // later items down to [2,3]; removing o.k empties o but leaves it in place, printed as null.
  EXPECT_FALSE(c->Remove("missing.x", -1, kDot).value());
  EXPECT_FALSE(c->Remove("l", 5, kDot).value());
  EXPECT_TRUE(c->Remove("l", 0, kDot).value());
  EXPECT_TRUE(c->Remove("o.k", -1, kDot).value());
  EXPECT_EQ(Natural(*c), R"({"a":1,"l":[2,3],"n":null,"o":null})");
  // Holds a key named "0" and a list item at position 0 side by side, and the count is 1 + 1. The
  // key is set directly because a path would parse "0" as a position.
  ConfigPtr both = Config::New();
  both->fields_.set("0", newString(context{both, "0"}, nullptr, "a"));
  both->fields_.append(both, {newString(context{}, nullptr, "b")});
  EXPECT_EQ(both->CountField("").value(), 2);
}

TEST(HasRemoveCount, RemoveDoesNotEvaluateReferences) {
  ConfigPtr c = Tree(Obj({{"d", "$[[x]]"}}), {PathSep("."), VarExp});
  // Reaching k means entering d, which holds a reference. Remove drops the resolver passed here
  // and disables parsing, so the call reports ReasonNoParse and does not resolve x.
  auto r = c->Remove("d.k", -1, {PathSep("."), ResolveNOOP});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "parsing dynamic configs is disabled accessing 'd'");
  EXPECT_EQ(lang::As<Error>(r.error())->Reason(), ReasonNoParse);
}

}  // namespace
}  // namespace framework::lib::cfgtree
