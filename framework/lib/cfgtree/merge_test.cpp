/*
 * Tests normalising and merging from the outside: program values go in through Config::NewFrom or
 * Config::Merge, and the resulting tree is compared in its natural text form. Most tests run a
 * table of rows through one check, with the row name shown on failure. The records at the top give
 * the record test members with different tags, and the remaining tests look at stored number
 * types, error texts, copying and handling chosen by path.
 */
#include "framework/lib/cfgtree/merge.h"

#include <gtest/gtest.h>

#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/secret_string.h"
#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree {

// Has empty tags, so its keys come from the member names in lower case: "port" and "maxsize".
struct Inner {
  int Port = 0;
  std::string MaxSize;
};
DESCRIBE_RECORD(Inner, NO_BASES, (Port, ""), (MaxSize, ""));

// Combines the member cases of normalizeStructInto in one record: renamed, inlined, nested,
// ignored, lower-case, secret and duration.
struct Outer {
  std::string Name;
  // Tagged inline with an empty key, so the entries of the map it holds appear at the level of the
  // record itself.
  lang::Value Extra;
  Inner Nested;
  std::string Skipped;
  // Left out because of its lower-case first letter, not because of a tag.
  int hidden = 0;
  SecretString Password;
  lang::Duration Timeout;
};
DESCRIBE_RECORD(Outer, NO_BASES, (Name, R"(config:"name")"), (Extra, R"(config:",inline")"), (Nested, R"(config:"nested")"),
                (Skipped, R"(config:"skipped,ignore")"), (hidden, ""), (Password, R"(config:"password")"),
                (Timeout, R"(config:"timeout")"));

// An inlined member must supply entries; a plain number has none, which makes normalising fail.
struct BadInline {
  int Number = 5;
};
DESCRIBE_RECORD(BadInline, NO_BASES, (Number, R"(config:",inline")"));

namespace {

using testing::Arr;
using testing::ErrorText;
using testing::Natural;
using testing::Obj;
using testing::Tree;

// Merges `second` into a tree of `first` and answers the natural form (or the error).
std::string MergeTwo(const lang::Value& first, const lang::Value& second, Options opts) {
  // Both sides are built under the same options, so a path separator applies to the keys of the
  // first value as well.
  ConfigPtr c = Tree(first, opts);
  if (lang::error err = c->Merge(second, opts)) return "error: " + err.Error();
  return Natural(*c);
}

// Runs the same two lists, [1,2] and [3], through each handling. By default they merge by
// position: 3 takes position 0 and 2 stays at position 1.
TEST(Merge, ArrayHandling) {
  const lang::Value a = Obj({{"l", Arr({1, 2})}});
  const lang::Value b = Obj({{"l", Arr({3})}});
  struct {
    const char* name;
    // The default row holds a null option, which makeOptions skips.
    Option handling;
    std::string want;
  } rows[] = {
      {"default", nullptr, R"({"l":[3,2]})"},
      {"append", AppendHandling, R"({"l":[1,2,3]})"},
      {"prepend", PrependHandling, R"({"l":[3,1,2]})"},
      {"replace", ReplaceHandling, R"({"l":[3]})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MergeTwo(a, b, {PathSep("."), row.handling}), row.want) << row.name;
  }
  // Replace takes away the whole dictionary part when entries come in ...
  EXPECT_EQ(MergeTwo(a, Obj({{"l", Arr({})}}), {PathSep("."), ReplaceHandling}), R"({"l":[]})");
  // ... while an empty list leaves the array part as it was.
  EXPECT_EQ(MergeTwo(Arr({1, 2}), Arr({}), {ReplaceHandling}), "[1,2]");
  // Here the lists are the top level itself, so the array part of the root is extended without any
  // key lookup.
  EXPECT_EQ(MergeTwo(Arr({1, 2}), Arr({3}), {AppendHandling}), "[1,2,3]");
}

// Covers what happens when both sides hold the same key with different sorts of value. A list
// merged onto an object does not replace it: the tree then has both parts, and the natural form
// shows the element under its index, as in {"0":7,"k":1}.
TEST(Merge, ValuesAndNulls) {
  struct {
    const char* name;
    lang::Value first, second;
    Options opts;
    std::string want;
  } rows[] = {
      {"later scalar wins", Obj({{"a", 1}}), Obj({{"a", 2}}), {}, R"({"a":2})"},
      {"null keeps an object", Obj({{"a", Obj({{"x", 1}})}}), Obj({{"a", nullptr}}), {}, R"({"a":{"x":1}})"},
      {"null replaces a scalar", Obj({{"a", 1}}), Obj({{"a", nullptr}}), {}, R"({"a":null})"},
      {"null onto null", Obj({{"a", nullptr}}), Obj({{"a", nullptr}}), {}, R"({"a":null})"},
      {"objects merge", Obj({{"a", Obj({{"x", 1}})}}), Obj({{"a", Obj({{"y", 2}})}}), {}, R"({"a":{"x":1,"y":2}})"},
      {"scalar replaces tree", Obj({{"a", Obj({{"x", 1}})}}), Obj({{"a", 5}}), {}, R"({"a":5})"},
      {"tree replaces scalar", Obj({{"a", 5}}), Obj({{"a", Obj({{"x", 1}})}}), {}, R"({"a":{"x":1}})"},
      {"replace dictionary", Obj({{"a", 1}, {"b", 2}}), Obj({{"c", 3}}), {ReplaceHandling}, R"({"c":3})"},
      {"replace with empty object", Obj({{"a", 1}, {"b", 2}}), Obj({}), {ReplaceHandling}, R"({"a":1,"b":2})"},
      {"list onto object", Obj({{"a", Obj({{"k", 1}})}}), Obj({{"a", Arr({7})}}), {}, R"({"a":{"0":7,"k":1}})"},
      {"absent value", Obj({{"a", 1}}), lang::Value(), {}, R"({"a":1})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MergeTwo(row.first, row.second, row.opts), row.want) << row.name;
  }
  // Null onto null is an empty tree with neither part.
  ConfigPtr c = Tree(Obj({{"a", nullptr}}));
  // Merge returns an error value that is false on success, hence ASSERT_FALSE for a merge that
  // must work.
  ASSERT_FALSE(c->Merge(Obj({{"a", nullptr}})));
  valuePtr a = c->fields_.get("a");
  // The null has turned into a tree because both sides convert to empty trees and mergeValues
  // returns the merged one. The natural form still prints null, so the parts are checked directly.
  ASSERT_TRUE(isSub(a));
  EXPECT_FALSE(static_cast<const cfgSub&>(*a).c->IsDict());
  EXPECT_FALSE(static_cast<const cfgSub&>(*a).c->IsArray());
}

// Keys are split only when a separator is set, and quotes keep a dotted key whole. In the index
// row, "l.1" fills position 1 of a new list, and position 0 shows up as null.
TEST(Merge, KeysArePaths) {
  struct {
    const char* name;
    lang::Value in;
    Options opts;
    std::string want;
  } rows[] = {
      {"dotted key", Obj({{"a.b", 1}}), {PathSep(".")}, R"({"a":{"b":1}})"},
      {"quoted key", Obj({{"'a.b'", 1}}), {PathSep(".")}, R"({"a.b":1})"},
      {"no separator", Obj({{"a.b", 1}}), {}, R"({"a.b":1})"},
      {"dotted and object combine", Obj({{"a.b", 1}, {"a", Obj({{"c", 2}})}}), {PathSep(".")}, R"({"a":{"b":1,"c":2}})"},
      {"index key", Obj({{"l.1", "x"}}), {PathSep(".")}, R"({"l":[null,"x"]})"},
  };
  for (const auto& row : rows) {
    auto c = Config::NewFrom(row.in, row.opts);
    // Stops the test before the result is dereferenced below, which is only valid on success.
    ASSERT_TRUE(c) << row.name << ": " << c.error().Error();
    EXPECT_EQ(Natural(**c), row.want) << row.name;
  }
  // Map entries go in key order here: a's object is stored before a.b meets its scalar.
  auto dup = Config::NewFrom(Obj({{"a.b", 1}, {"a", Obj({{"b", 2}})}}), {PathSep(".")});
  // By the time "a.b" brings 1, the path already holds 2 from the object. Neither is null and they
  // are not both trees, so normalizeSetField reports a duplicate.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Error(), "duplicate key accessing 'a.b'");
  EXPECT_EQ(lang::As<Error>(dup.error())->Reason(), ReasonDuplicateKey);
}

// The type names show how a number was stored: only integers above zero change from signed to
// unsigned, and a value given as uint8 is unsigned from the start.
TEST(Merge, NumbersAndDurations) {
  ConfigPtr c = Tree(Obj({{"pos", 5}, {"zero", 0}, {"neg", -5}, {"u", lang::Value::Uint8(7)},
                          {"f", lang::Value::Float32(1.5f)},
                          {"d", lang::Value(lang::Duration::Seconds(90))},
                          {"ms", lang::Value(lang::Duration::Microseconds(1500))}}));
  options opts = makeOptions({});
  EXPECT_EQ(typeName(*c->fields_.get("pos"), opts), "uint");
  EXPECT_EQ(typeName(*c->fields_.get("zero"), opts), "int");
  EXPECT_EQ(typeName(*c->fields_.get("neg"), opts), "int");
  EXPECT_EQ(typeName(*c->fields_.get("u"), opts), "uint");
  EXPECT_EQ(typeName(*c->fields_.get("f"), opts), "float");
  // Durations are stored as text, so they are read back as strings: 90 seconds gives "1m30s" and
  // 1500 microseconds give "1.5ms".
  EXPECT_EQ(c->String("d", -1).value(), "1m30s");
  EXPECT_EQ(c->String("ms", -1).value(), "1.5ms");
}

// Two inputs that cannot become trees: a bare number at the top, refused by normalize, and a
// native object inside a map, refused by normalizeValue after its kinds and the tree check have
// failed.
TEST(Merge, TopLevelAndErrors) {
  auto num = Config::NewFrom(lang::Value(5), {MetaData("f.yml")});
  ASSERT_FALSE(num);
  // The source name comes from the MetaData option, as a bare number has no tree that could carry
  // it.
  EXPECT_EQ(num.error().Error(),
            "type 'int' is not supported on top level of config, only dictionary or list (source:'f.yml')");
  EXPECT_EQ(lang::As<Error>(num.error())->Reason(), ReasonTypeMismatch);

  // Static, so the type description stays valid for as long as any value or error refers to its
  // address.
  static const lang::NativeType kThing{"*test.Thing", nullptr};
  auto native = Config::NewFrom(Obj({{"x", lang::Value::NativeOf(std::make_shared<int>(1), &kThing)}}));
  ASSERT_FALSE(native);
  auto* e = lang::As<Error>(native.error());
  // Checked first because the lines below dereference the pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Class(), ClassImplementation);
  EXPECT_TRUE(e->Message().starts_with("(assert) unspported input type (")) << e->Message();
  // Entries are normalised before they have a place, so the location is the root's.
  EXPECT_TRUE(e->Message().ends_with("with value '<*test.Thing>' accessing config")) << e->Message();
}

// Fills each member with a recognisable value, so that one that should be left out, such as
// "never" or 3, would be visible in the final text.
TEST(Merge, Records) {
  Outer o;
  o.Name = "n";
  o.Extra = Obj({{"flat", true}});
  o.Nested.Port = 8080;
  o.Nested.MaxSize = "1k";
  o.Skipped = "never";
  o.hidden = 3;
  o.Password = EncodeToSecretString("$[[keystore.pw]]", "secret");
  o.Timeout = lang::Duration::Seconds(5);
  auto c = Config::NewFrom(lang::BorrowRecord(o), {PathSep(".")});
  ASSERT_TRUE(c) << c.error().Error();
  // A secret string is stored whole: display part, separator and value part.
  EXPECT_EQ((*c)->String("password", -1).value(), "$[[keystore.pw]]-->secret");
  // The password has its own check and is removed, which lets the rest be compared as a whole.
  // "flat" stands at the top level because its holder is inlined.
  ASSERT_TRUE((*c)->Remove("password", -1));
  EXPECT_EQ(Natural(**c), R"({"flat":true,"name":"n","nested":{"maxsize":"1k","port":8080},"timeout":"5s"})");

  BadInline bad;
  auto err = Config::NewFrom(lang::BorrowRecord(bad));
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Error().starts_with("(assert) require map or struct when squash merging 'Number' (int)"))
      << err.error().Error();
}

// Changes the copy through a path and reads both trees: the source still has 1 and the copy has 2,
// so the nested tree under "a" was copied too.
TEST(Merge, NewFromCopiesATree) {
  ConfigPtr src = Tree(Obj({{"a", Obj({{"b", 1}})}}));
  auto copy = Config::NewFrom(src);
  ASSERT_TRUE(copy);
  ASSERT_FALSE((*copy)->SetInt("a.b", -1, 2, {PathSep(".")}));
  EXPECT_EQ(src->Int("a.b", -1, {PathSep(".")}).value(), 1);
  EXPECT_EQ((*copy)->Int("a.b", -1, {PathSep(".")}).value(), 2);
  // A tree inside a program value is merged the same way.
  auto nested = Config::NewFrom(Obj({{"t", ConfigValue(src)}}), {PathSep(".")});
  ASSERT_TRUE(nested);
  EXPECT_EQ(Natural(**nested), R"({"t":{"a":{"b":1}}})");
}

// Gives one list its own handling while its neighbour keeps the default. "other" merges by
// position, so "x" takes the place of "y"; "processors" keeps both elements, in the order set by
// append or prepend.
TEST(Merge, FieldHandlingByPath) {
  const lang::Value base = Obj({{"processors", Arr({"b"})}, {"other", Arr({"y"})}});
  const lang::Value add = Obj({{"processors", Arr({"a"})}, {"other", Arr({"x"})}});
  EXPECT_EQ(MergeTwo(base, add, {PathSep("."), FieldAppendHandling({"processors"})}),
            R"({"other":["x"],"processors":["b","a"]})");
  EXPECT_EQ(MergeTwo(base, add, {PathSep("."), FieldPrependHandling({"processors"})}),
            R"({"other":["x"],"processors":["a","b"]})");

  // Holds "processors" at the top and again two levels down, to show that a "**" pattern reaches
  // both depths.
  const lang::Value deepBase = Obj({{"pipeline", Obj({{"main", Obj({{"processors", Arr({"b"})}, {"other", Arr({"y"})}})}})},
                                    {"processors", Arr({"top"})}});
  const lang::Value deepAdd = Obj({{"pipeline", Obj({{"main", Obj({{"processors", Arr({"a"})}, {"other", Arr({"x"})}})}})},
                                   {"processors", Arr({"more"})}});
  // "pipeline" and "main" match nothing, so the handling tree is passed down unchanged until
  // "processors" is found below "**".
  EXPECT_EQ(MergeTwo(deepBase, deepAdd, {PathSep("."), FieldAppendHandling({"**.processors"})}),
            R"({"pipeline":{"main":{"other":["x"],"processors":["b","a"]}},"processors":["top","more"]})");
  // Without the option every list merges by position.
  EXPECT_EQ(MergeTwo(deepBase, deepAdd, {PathSep(".")}),
            R"({"pipeline":{"main":{"other":["x"],"processors":["a"]}},"processors":["more"]})");
  // The separator must come first for a dotted path to be split.
  EXPECT_EQ(MergeTwo(deepBase, deepAdd, {FieldAppendHandling({"**.processors"}), PathSep(".")}),
            R"({"pipeline":{"main":{"other":["x"],"processors":["a"]}},"processors":["more"]})");
}

}  // namespace
}  // namespace framework::lib::cfgtree
