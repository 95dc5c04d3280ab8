/*
 * Drives Unpack over small described records and checks the resulting values, error texts and
 * error reasons. The cases mostly share one route: a literal built with Obj and Arr becomes a tree
 * through Tree, Unpack writes it over a default-constructed target, and the target or the error is
 * compared with an expected value. The description of a record has to agree with its C++ members
 * and initialisers, because the expected defaults come from those initialisers and the keys from
 * the tags. Error order matters too: several tables depend on members being visited in the order
 * they are described, with the first failure returned.
 */
#include "framework/lib/cfgtree/unpack.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree::counter_test {
// A custom type that reads itself from an integer.
struct Counter {
  // Counts the hook calls, which lets a test tell "called once with 5" from "never called", as for
  // a null value.
  int Calls = 0;
  int64_t Got = 0;
  // Got is stored before the sign check, so a rejected value such as -2 still lands in the object,
  // in line with unpacking in place. Zero is accepted. The returned error carries no path; the
  // caller sees it with "accessing 'count'" added.
  lang::error Unpack(int64_t v) {
    Calls++;
    Got = v;
    if (v < 0) return lang::NewError("negative counter");
    return nullptr;
  }
};
}  // namespace framework::lib::cfgtree::counter_test

// The specialisation has to be declared before anything instantiates the traits for Counter, and
// in a namespace that encloses the primary template. That is why the counter_test namespace is
// closed above it and opened again for CONFIG_TYPE below it.
template <>
struct framework::core::lang::TypeTraits<framework::lib::cfgtree::counter_test::Counter, void> {
  static const framework::core::lang::TypeInfo& Get() {
    // A function-local static is built once on first use, with thread-safe initialisation, and
    // lives until the program ends, so the returned reference stays valid for callers that keep
    // its address.
    static const framework::core::lang::TypeInfo info = [] {
      framework::core::lang::TypeInfo t;
      t.repr = framework::core::lang::Repr::Custom;
      t.kind = framework::core::lang::Kind::Int64;
      t.go_type = "cfgtree.Counter";
      // The pointer must address a Counter, since the cast checks nothing. Only Got goes into the
      // dynamic value; Calls is test bookkeeping and stays out of it.
      t.to_value = [](const void* o) { return framework::core::lang::Value::Int64(static_cast<const framework::lib::cfgtree::counter_test::Counter*>(o)->Got); };
      return t;
    }();
    return info;
  }
};

namespace framework::lib::cfgtree::counter_test {
CONFIG_TYPE(Counter);
}  // namespace framework::lib::cfgtree::counter_test

namespace framework::lib::cfgtree {
namespace {

using testing::Arr;
using testing::ErrorText;
using testing::JSON;
using testing::Obj;
using testing::Tree;

const Options kFramework = {PathSep(".")};

// The reason of a configuration error, or the error itself.
lang::error ReasonOf(const lang::error& err) {
  // An error of another type comes back unchanged, so a comparison with an expected reason then
  // fails with a readable mismatch instead of dereferencing null.
  if (auto* e = lang::As<Error>(err)) return e->Reason();
  return err;
}

// ---- records used below ------------------------------------------------------------------------

struct Limits {
  int Min = 0;
  int Max = 10;
  // Is part of the encoded record, so the JSON expected from a Settings shows how often the hook
  // ran: 1 even when "limit" is absent or null.
  int InitCalls = 0;
  void InitDefaults() { InitCalls++; }
  // Compares two members, which a tag on one member can't do, so it has to run after both hold
  // their final values. Equal bounds pass.
  lang::error Validate() {
    if (Min > Max) return lang::NewError("min above max");
    return nullptr;
  }
};
// The "ignore" option is what keeps InitCalls out of unpacking. A bare "-" is an ordinary key, as
// Dash in Settings shows.
DESCRIBE_RECORD(Limits, NO_BASES, (Min, R"(config:"min")"), (Max, R"(config:"max")"), (InitCalls, R"(config:"-,ignore")"));
CONFIG_TYPE(Limits);

struct Named {
  std::string Name;
};
DESCRIBE_RECORD(Named, NO_BASES, (Name, R"(config:"name" validate:"required")"));
CONFIG_TYPE(Named);

// Each member stands for one rule about keys: tagged, untagged, nested, optional, a dash as key, a
// blank before an option, ignored and not public. The initialisers are the expected values in the
// rows where a key is absent, so changing one means changing the JSON texts too.
struct Settings {
  std::string Host = "localhost";
  int Port = 9200;
  int MaxSize = 5;
  bool Enabled = true;
  Limits Limit;
  std::optional<Named> Owner;
  std::string Dash;
  std::string Spaced;
  std::string Ignored = "keep";
  std::string hidden = "private";
};
// Two tags here are easy to misread. The blank in "spaced, inline" stops the word from being an
// option; as a real option it would be refused on a string, as BadInline shows for an int. The tag
// on hidden names a key, yet the member is still skipped.
DESCRIBE_RECORD(Settings, NO_BASES,
                (Host, R"(config:"host")"),
                (Port, R"(config:"port")"),
                (MaxSize, ""),
                (Enabled, R"(config:"enabled")"),
                (Limit, R"(config:"limit")"),
                (Owner, R"(config:"owner")"),
                (Dash, R"(config:"-")"),
                (Spaced, R"(config:"spaced, inline")"),
                (Ignored, R"(config:"ignored,ignore")"),
                (hidden, R"(config:"hidden")"));

TEST(Unpack, RecordMembersKeysAndDefaults) {
  struct Row {
    std::string name;
    lang::Value tree;
    std::string want;  // JSON of the record after unpacking
  };
  // Every row spells out the whole record, so a change to an unrelated member is caught as well.
  // In the second row both "maxsize" and "MaxSize" are given: the untagged member looks up its
  // lower-case name and gets 7, and the 9 is used by no member.
  const Row rows[] = {
      {"absent keys keep defaults", Obj({{"other", 1}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":0,"Max":10,"InitCalls":1},"Owner":null,"Dash":"","Spaced":"","Ignored":"keep","hidden":"private"})"},
      {"tagged, untagged lower-cased, dash key", Obj({{"host", "h"}, {"maxsize", 7}, {"-", "d"}, {"MaxSize", 9}}),
       R"({"Host":"h","Port":9200,"MaxSize":7,"Enabled":true,"Limit":{"Min":0,"Max":10,"InitCalls":1},"Owner":null,"Dash":"d","Spaced":"","Ignored":"keep","hidden":"private"})"},
      {"option after a blank is no option", Obj({{"spaced", "s"}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":0,"Max":10,"InitCalls":1},"Owner":null,"Dash":"","Spaced":"s","Ignored":"keep","hidden":"private"})"},
      {"ignored and private members untouched", Obj({{"ignored", "x"}, {"hidden", "x"}, {"Hidden", "x"}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":0,"Max":10,"InitCalls":1},"Owner":null,"Dash":"","Spaced":"","Ignored":"keep","hidden":"private"})"},
      {"explicit null is absent", Obj({{"port", nullptr}, {"limit", nullptr}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":0,"Max":10,"InitCalls":1},"Owner":null,"Dash":"","Spaced":"","Ignored":"keep","hidden":"private"})"},
      {"nested record merged over its defaults", Obj({{"limit", Obj({{"min", 3}})}, {"owner", Obj({{"name", "o"}})}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":3,"Max":10,"InitCalls":1},"Owner":{"Name":"o"},"Dash":"","Spaced":"","Ignored":"keep","hidden":"private"})"},
      {"dotted key reads a path", Obj({{"limit.max", 20}}),
       R"({"Host":"localhost","Port":9200,"MaxSize":5,"Enabled":true,"Limit":{"Min":0,"Max":20,"InitCalls":1},"Owner":null,"Dash":"","Spaced":"","Ignored":"keep","hidden":"private"})"},
  };
  for (const Row& row : rows) {
    // A new record per row keeps values and the InitCalls count of one row from leaking into the
    // next.
    Settings s;
    lang::error err = Unpack(Tree(row.tree), &s, kFramework);
    ASSERT_FALSE(err) << row.name << ": " << ErrorText(err);
    auto got = lang::json::Encode(s);
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(*got, row.want) << row.name;
    EXPECT_EQ(s.hidden, "private") << row.name;
  }
}

TEST(Unpack, NestedRecordHooksAndValidation) {
  Settings s;
  // Only min is given, so 30 is merged over the default Max of 10 and Validate sees 30 > 10. The
  // path ends at 'limit' because the hook belongs to the record, not to one of its members.
  lang::error err = Unpack(Tree(Obj({{"limit", Obj({{"min", 30}})}})), &s, kFramework);
  EXPECT_EQ(ErrorText(err), "min above max accessing 'limit'");

  // A nested record behind a present pointer is visited even when absent.
  Settings withOwner;
  // The optional now holds a Named with an empty Name, which "required" rejects. With Owner left
  // empty the same kind of tree unpacks without error, as the table above shows.
  withOwner.Owner.emplace();
  err = Unpack(Tree(Obj({{"host", "h"}})), &withOwner, kFramework);
  // The walk reports the member of the outer record.
  EXPECT_EQ(ErrorText(err), "string value is not set accessing 'owner'");
  // Looks for the reason inside the error, independently of the path text added around it.
  EXPECT_TRUE(lang::Is(err, ReasonEmptyString));
}

// The order of the members is part of the test: the first failing one is reported, so each must be
// satisfied before the next can show its own error.
struct Required {
  int Count = 0;
  std::string Name;
  std::optional<int> Ptr;
  bool Flag = false;
  SecretString Secret;
  std::vector<int> List;
};
DESCRIBE_RECORD(Required, NO_BASES,
                (Count, R"(config:"count" validate:"required")"),
                (Name, R"(config:"name" validate:"required")"),
                (Ptr, R"(config:"ptr" validate:"required")"),
                (Flag, R"(config:"flag" validate:"required")"),
                (Secret, R"(config:"secret" validate:"required")"),
                (List, R"(config:"list" validate:"required")"));

TEST(Unpack, RequiredOnAbsentMembers) {
  struct Row {
    std::string name;
    lang::Value tree;
    std::string want;
  };
  // The trees grow by one key per row to move the failure along: count, then name, then ptr, then
  // list. Flag and Secret are passed over, since false and an empty secret satisfy "required". A
  // list that was never set and a list given as empty fail with different messages.
  const Row rows[] = {
      {"integer 0", Obj({}), "missing required field accessing 'count'"},
      {"empty text", Obj({{"count", 1}}), "string value is not set accessing 'name'"},
      {"null pointer", Obj({{"count", 1}, {"name", "n"}}), "missing required field accessing 'ptr'"},
      {"never-set list", Obj({{"count", 1}, {"name", "n"}, {"ptr", 5}}), "missing required field accessing 'list'"},
      {"given empty list", Obj({{"count", 1}, {"name", "n"}, {"ptr", 5}, {"list", Arr({})}}),
       "empty array accessing 'list'"},
      {"bool and secret never fail", Obj({{"count", 1}, {"name", "n"}, {"ptr", 5}, {"list", Arr({1})}}), "<nil>"},
  };
  for (const Row& row : rows) {
    Required r;
    EXPECT_EQ(ErrorText(Unpack(Tree(row.tree), &r, kFramework)), row.want) << row.name;
  }
  // A present pointer to 0 that the tree does not mention passes "required".
  Required r;
  // Assigning 0 makes the optional hold a value. For a pointer "required" asks whether something
  // is there, not whether it is nonzero, whereas the plain integer Count fails at 0.
  r.Ptr = 0;
  EXPECT_EQ(ErrorText(Unpack(Tree(Obj({{"count", 1}, {"name", "n"}, {"list", Arr({1})}})), &r, kFramework)), "<nil>");
}

// The starting contents are chosen so that each handling gives a different result. Plain and
// Merged carry no handling word and are merged by index: Plain receives more items than it holds,
// Merged fewer.
struct Lists {
  std::vector<std::string> Plain = {"a"};
  std::vector<std::string> Appended = {"a"};
  std::vector<std::string> Prepended = {"a"};
  std::vector<std::string> Replaced = {"a", "b", "c"};
  std::vector<std::string> Merged = {"a", "b", "c"};
};
DESCRIBE_RECORD(Lists, NO_BASES,
                (Plain, R"(config:"plain")"),
                (Appended, R"(config:"appended,append")"),
                (Prepended, R"(config:"prepended,prepend")"),
                (Replaced, R"(config:"replaced,replace")"),
                (Merged, R"(config:"merged")"));

TEST(Unpack, ListHandling) {
  Lists l;
  lang::Value tree = Obj({{"plain", Arr({"x", "y"})},
                          {"appended", Arr({"b", "c"})},
                          {"prepended", Arr({"b", "c"})},
                          {"replaced", Arr({"x"})},
                          {"merged", Arr({"x"})}});
  // The append option does not reach record members without a handling word.
  ASSERT_FALSE(Unpack(Tree(tree), &l, {PathSep("."), AppendHandling}));
  // Index 0 overwrites "a" and index 1 extends the list. Had AppendHandling reached this member,
  // the result would be a, x, y.
  EXPECT_EQ(l.Plain, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(l.Appended, (std::vector<std::string>{"a", "b", "c"}));
  // The new items keep their own order and go in front as a block, giving b, c, a and not c, b, a.
  EXPECT_EQ(l.Prepended, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(l.Replaced, (std::vector<std::string>{"x"}));
  // Merging never shortens the list: "x" takes index 0 while "b" and "c" stay. Replaced starts
  // with the same three items and ends with "x" alone.
  EXPECT_EQ(l.Merged, (std::vector<std::string>{"x", "b", "c"}));

  // A list given as the target takes the option's handling.
  std::vector<std::string> top = {"a"};
  ASSERT_FALSE(Unpack(Tree(Arr({"x", "y"})), &top, {PathSep("."), AppendHandling}));
  EXPECT_EQ(top, (std::vector<std::string>{"a", "x", "y"}));
}

TEST(Unpack, ListItemsFromScalarsObjectsAndNull) {
  struct Row {
    std::string name;
    lang::Value value;
    std::vector<std::string> want;
  };
  // All rows start from a, b. The scalar counts as a list of one and overwrites index 0 only. An
  // object with named keys has no indexed items, so nothing is merged and no error arises.
  const Row rows[] = {
      {"scalar is one item", lang::Value("x"), {"x", "b"}},
      {"named keys only give no items", Obj({{"k", "v"}}), {"a", "b"}},
      {"null leaves it unchanged", lang::Value(), {"a", "b"}},
  };
  for (const Row& row : rows) {
    Lists l;
    l.Merged = {"a", "b"};
    ASSERT_FALSE(Unpack(Tree(Obj({{"merged", row.value}})), &l, kFramework)) << row.name;
    EXPECT_EQ(l.Merged, row.want) << row.name;
  }
}

// The default Size of 1 satisfies its own "min=1", so an element created without a "size" key
// passes validation. A default of 0 would make such elements fail.
struct Item {
  std::string Name;
  int Size = 1;
};
DESCRIBE_RECORD(Item, NO_BASES, (Name, R"(config:"name")"), (Size, R"(config:"size" validate:"min=1")"));

struct Items {
  std::vector<Item> Prepended;
  std::array<int, 3> Fixed{};
  std::map<std::string, Item> ByName;
};
DESCRIBE_RECORD(Items, NO_BASES,
                (Prepended, R"(config:"items,prepend")"),
                (Fixed, R"(config:"fixed")"),
                (ByName, R"(config:"by_name")"));

TEST(Unpack, RecordElementsMapsAndFixedArrays) {
  Items it;
  // Both containers start filled, to show that old entries survive. The new item goes in front of
  // "old", which keeps its Size of 5. Entry "a" keeps its name while its size goes from 7 to 8,
  // and "b" is created from the defaults of Item with Size 1.
  it.Prepended = {Item{"old", 5}};
  it.ByName["a"] = Item{"keep", 7};
  lang::Value tree = Obj({{"items", Arr({Obj({{"name", "new"}})})},
                          {"fixed", Arr({1, 2, 3})},
                          {"by_name", Obj({{"a", Obj({{"size", 8}})}, {"b", Obj({{"name", "b"}})}})}});
  lang::error err = Unpack(Tree(tree), &it, kFramework);
  ASSERT_FALSE(err) << ErrorText(err);
  // The text comparison is stable because std::map iterates in key order, so "a" comes before "b".
  EXPECT_EQ(JSON(lang::FromRecord(it)),
            R"({"Prepended":[{"Name":"new","Size":1},{"Name":"old","Size":5}],"Fixed":[1,2,3],)"
            R"("ByName":{"a":{"Name":"keep","Size":8},"b":{"Name":"b","Size":1}}})");
}

TEST(Unpack, Failures) {
  struct Row {
    std::string name;
    lang::Value tree;
    std::string want;
    // Null means that the row checks the text only.
    lang::error reason;
  };
  // Positions in error paths count from 0, so the bad second item is 'fixed.1'. A fixed array
  // needs exactly its length: two items for three places is an error, not a partial fill. The
  // scalar 5 is reported as 'uint' because it isn't negative.
  const Row rows[] = {
      {"fixed array length", Obj({{"fixed", Arr({1, 2})}}),
       "array of length 2 does not meet required length 3 accessing 'fixed'", ReasonArraySizeMismatch},
      {"item validator", Obj({{"items", Arr({Obj({{"size", 0}})})}}), "requires value >= 1 accessing 'items.0.size'",
       nullptr},
      {"record given a scalar", Obj({{"by_name", 5}}), "required 'object', but found 'uint' in field 'by_name'",
       ReasonExpectedObject},
      {"conversion", Obj({{"fixed", Arr({1, "x", 3})}}), "can not convert 'string' into 'int' accessing 'fixed.1'",
       nullptr},
  };
  for (const Row& row : rows) {
    // Needed per row, since a failed unpacking may leave some new values in its target.
    Items it;
    lang::error err = Unpack(Tree(row.tree), &it, kFramework);
    EXPECT_EQ(ErrorText(err), row.want) << row.name;
    if (row.reason) {
      EXPECT_EQ(ReasonOf(err), row.reason) << row.name;
    }
  }
}

// Pattern is required and an empty expression fails that check, so trees meant to succeed must
// supply one. It is described after the numeric members and Timeout, whose errors are therefore
// reported first.
struct Scalars {
  int8_t Small = 0;
  uint16_t Unsigned = 0;
  float Single = 0;
  lang::Duration Timeout;
  Regexp Pattern;
  lang::Value Any;
};
DESCRIBE_RECORD(Scalars, NO_BASES,
                (Small, R"(config:"small")"),
                (Unsigned, R"(config:"unsigned")"),
                (Single, R"(config:"single")"),
                (Timeout, R"(config:"timeout")"),
                (Pattern, R"(config:"pattern" validate:"required")"),
                (Any, R"(config:"any")"));

TEST(Unpack, ScalarConversions) {
  struct Row {
    std::string name;
    lang::Value tree;
    std::string want;  // error text, or the changed member as JSON
  };
  // The number 30 means 30 seconds, 30 * 10^9 nanoseconds, but the text "30" is refused for lack
  // of a unit. 300 exceeds the int8_t limit of 127, and 1e300 the float limit of about 3.4e38. The
  // messages name the kind without its width, hence "'float' into 'float'".
  const Row rows[] = {
      {"duration integer seconds", Obj({{"timeout", 30}, {"pattern", "a"}}), "30000000000"},
      {"duration float seconds", Obj({{"timeout", 1.5}, {"pattern", "a"}}), "1500000000"},
      {"duration text", Obj({{"timeout", "1m30s"}, {"pattern", "a"}}), "90000000000"},
      {"duration without unit", Obj({{"timeout", "30"}, {"pattern", "a"}}),
       "time: missing unit in duration \"30\" accessing 'timeout'"},
      {"int8 overflow", Obj({{"small", 300}, {"pattern", "a"}}), "can not convert 'uint' into 'int' accessing 'small'"},
      {"negative into unsigned", Obj({{"unsigned", -1}, {"pattern", "a"}}),
       "can not convert 'int' into 'uint' accessing 'unsigned'"},
      {"float32 overflow", Obj({{"single", 1e300}, {"pattern", "a"}}),
       "can not convert 'float' into 'float' accessing 'single'"},
      {"bad regex", Obj({{"pattern", "(a"}}),
       "Failed to compile regular expression with 'error parsing regexp: missing closing ): `(a`' accessing 'pattern'"},
      {"empty regex", Obj({}), "regex value is not set accessing 'pattern'"},
  };
  for (const Row& row : rows) {
    Scalars s;
    lang::error err = Unpack(Tree(row.tree), &s, kFramework);
    // The rows that succeed are the three that set Timeout, so its nanosecond count is the value
    // to compare.
    std::string got = err ? err.Error() : std::to_string(s.Timeout.Nanoseconds());
    EXPECT_EQ(got, row.want) << row.name;
  }
  // The overflow text reads like that of a plain type mismatch; the reason tells them apart. No
  // pattern is given here, yet the overflow of Small is what comes back, because that member is
  // visited before Pattern.
  Scalars s;
  lang::error err = Unpack(Tree(Obj({{"small", 300}})), &s, kFramework);
  EXPECT_EQ(ReasonOf(err), ReasonOverflow);
}

TEST(Unpack, DynamicMemberAndPattern) {
  Scalars s;
  ASSERT_FALSE(Unpack(Tree(Obj({{"pattern", "^a+$"}, {"any", Obj({{"k", Arr({1, "x"})}})}})), &s, kFramework));
  EXPECT_TRUE(s.Pattern.MatchString("aaa"));
  EXPECT_FALSE(s.Pattern.MatchString("b"));
  // The dynamic member takes the sub-tree with its shape and item types: 1 stays a number next to
  // the text "x" in the same list.
  EXPECT_EQ(JSON(s.Any), R"({"k":[1,"x"]})");
}

// ---- references and secrets ------------------------------------------------------------------------

struct Secrets {
  SecretString Whole;
  SecretString Spliced;
  lang::Duration Timeout;
  std::vector<std::string> Hosts;
};
DESCRIBE_RECORD(Secrets, NO_BASES,
                (Whole, R"(config:"whole")"),
                (Spliced, R"(config:"spliced")"),
                (Timeout, R"(config:"timeout")"),
                (Hosts, R"(config:"hosts")"));

// The parse configuration decides what the text becomes: the literal one keeps "30" as text, while
// the structured one turns "[a, b]" into a two-item list. An unknown name yields an error, not an
// empty value.
lang::Result<Resolved> testResolver(const std::string& name) {
  if (name == "keystore.pw") return Resolved{"hunter2", parse::LiteralParseConfig};
  if (name == "n") return Resolved{"30", parse::LiteralParseConfig};
  if (name == "hosts") return Resolved{"[a, b]", parse::StructuredParseConfig};
  return lang::Fail(ReasonMissingField);
}

TEST(Unpack, SecretStringsFromReferences) {
  // VarExp is given when the tree is built, whereas the resolver is handed to Unpack alone, so the
  // names are looked up during unpacking.
  ConfigPtr cfg = Tree(Obj({{"whole", "$[[keystore.pw]]"}, {"spliced", "x-$[[keystore.pw]]"}, {"hosts", "$[[hosts]]"}}),
                       {PathSep("."), VarExp});
  Secrets s;
  lang::error err = Unpack(cfg, &s, {PathSep("."), Resolve(testResolver)});
  ASSERT_FALSE(err) << ErrorText(err);
  // A value that is one whole reference displays as that reference, which reveals the name but not
  // the secret. Spliced also holds literal text, so it displays as a mask. Get returns the
  // resolved text in both cases.
  EXPECT_EQ(s.Whole.String(), "$[[keystore.pw]]");
  EXPECT_EQ(s.Whole.Get(), "hunter2");
  EXPECT_EQ(s.Spliced.String(), "******");
  EXPECT_EQ(s.Spliced.Get(), "x-hunter2");
  EXPECT_EQ(s.Hosts, (std::vector<std::string>{"a", "b"}));
}

TEST(Unpack, DurationFromReferenceIsText) {
  // The resolved "30" is literal text and goes through the duration parser, so it fails for lack
  // of a unit. The integer 30 in a tree would count as 30 seconds.
  ConfigPtr cfg = Tree(Obj({{"timeout", "$[[n]]"}}), {PathSep("."), VarExp});
  Secrets s;
  EXPECT_EQ(ErrorText(Unpack(cfg, &s, {PathSep("."), Resolve(testResolver)})),
            "time: missing unit in duration \"30\" accessing 'timeout'");
}

// ---- hooks, trees, targets ------------------------------------------------------------------------



using counter_test::Counter;

struct WithHooks {
  Counter Count;
  ConfigPtr Sub;
  std::map<std::string, int> Ports;
};
DESCRIBE_RECORD(WithHooks, NO_BASES,
                (Count, R"(config:"count")"),
                (Sub, R"(config:"sub")"),
                (Ports, R"(config:"ports" validate:"nonzero")"));

TEST(Unpack, UnpackerTreesAndMaps) {
  ConfigPtr cfg = Tree(Obj({{"count", 5}, {"sub", Obj({{"a", 1}})}, {"ports", Obj({{"http", 80}})}}));
  WithHooks w;
  // Sits in the map beforehand to show that maps merge by key: "https" is still there after the
  // tree adds "http".
  w.Ports["https"] = 443;
  ASSERT_FALSE(Unpack(cfg, &w, kFramework));
  EXPECT_EQ(w.Count.Calls, 1);
  EXPECT_EQ(w.Count.Got, 5);
  // The member shares the source sub-tree.
  auto child = cfg->Child("sub", -1);
  ASSERT_TRUE(child);
  // Compares the pointers, not the contents, so a copy with equal values would fail here. A change
  // made later through one is visible through the other.
  EXPECT_EQ(w.Sub, *child);
  EXPECT_EQ(w.Ports, (std::map<std::string, int>{{"http", 80}, {"https", 443}}));

  WithHooks nullCount;
  // A null counts as absent, so the hook isn't called and Count keeps its initial state. Ports is
  // absent and empty here, and "nonzero" lets that pass.
  ASSERT_FALSE(Unpack(Tree(Obj({{"count", nullptr}})), &nullCount, kFramework));
  EXPECT_EQ(nullCount.Count.Calls, 0);

  WithHooks bad;
  EXPECT_EQ(ErrorText(Unpack(Tree(Obj({{"count", -2}})), &bad, kFramework)), "negative counter accessing 'count'");
}

TEST(Unpack, Targets) {
  std::map<std::string, lang::Value> m;
  ASSERT_FALSE(Unpack(Tree(Obj({{"a", 1}, {"b", nullptr}})), &m));
  // The null entry "b" creates no key, not even one with a null value.
  EXPECT_EQ(m.size(), 1u);

  int scalar = 0;
  EXPECT_EQ(ErrorText(Unpack(Tree(Obj({{"a", 1}})), &scalar)),
            "type 'int' is not supported on top level of config, only dictionary or list");

  Settings s;
  lang::error err = Unpack(ConfigPtr(), &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReasonOf(err), ReasonNilConfig);
  // The cast gives the null pointer a type; from a bare nullptr the compiler couldn't deduce T.
  err = Unpack(Tree(Obj({})), static_cast<Settings*>(nullptr));
  EXPECT_EQ(ReasonOf(err), ReasonNilValue);
  ASSERT_NE(lang::As<Error>(err), nullptr);
  // A null target is classed as a mistake in the calling program rather than in the configuration.
  EXPECT_EQ(lang::As<Error>(err)->Class(), ClassImplementation);
}

struct Inline {
  Item Embedded;
  std::string Own;
};
// The key before the comma is empty because an inlined member has no key of its own: "name" and
// "size" are read beside "own".
DESCRIBE_RECORD(Inline, NO_BASES, (Embedded, R"(config:",inline")"), (Own, R"(config:"own")"));

struct BadInline {
  int Number = 0;
};
DESCRIBE_RECORD(BadInline, NO_BASES, (Number, R"(config:"number,inline")"));

struct BadValidator {
  int Number = 0;
};
// The trailing comma is deliberate: it produces a second validator with an empty name, which is
// not registered.
DESCRIBE_RECORD(BadValidator, NO_BASES, (Number, R"(config:"number" validate:"required,")"));

struct Derived : Item {
  std::string Own;
};
// Same base and same member as Sectioned below, but without the flag, so the keys of Item are read
// at the level of the record.
DESCRIBE_RECORD(Derived, BASES(Item), (Own, R"(config:"own")"));

// A record whose embedded base is read as the untagged member it is in the
// configuration: under its type name in lower case.
struct Sectioned : Item {
  std::string Own;
  // Moves the base into a section of its own: the keys of Item are then expected under "item".
  static constexpr bool kConfigEmbeddedAsSections = true;
};
DESCRIBE_RECORD(Sectioned, BASES(Item), (Own, R"(config:"own")"));

struct SectionedList {
  std::vector<Sectioned> L;
};
DESCRIBE_RECORD(SectionedList, NO_BASES, (L, R"(config:"l")"));

TEST(Unpack, EmbeddedBaseFromItsOwnSection) {
  Sectioned s;
  ASSERT_FALSE(Unpack(Tree(Obj({{"name", "top"}, {"own", "o"}, {"item", Obj({{"name", "in"}, {"size", 4}})}})), &s,
                      kFramework));
  EXPECT_EQ(s.Name, "in");  // the top-level "name" belongs to no member
  EXPECT_EQ(s.Size, 4);
  EXPECT_EQ(s.Own, "o");

  Sectioned defaults;
  // Without an "item" section the base keeps its defaults, and the Size of 1 passes "min=1".
  ASSERT_FALSE(Unpack(Tree(Obj({{"name", "top"}})), &defaults, kFramework));
  EXPECT_EQ(defaults.Name, "");
  EXPECT_EQ(defaults.Size, 1);

  // Nested uses find the type's flag through its registration.
  ASSERT_TRUE(RegisterConfigType<Sectioned>());
  SectionedList list;
  // The element holds both spellings: "x" inside "item" and "y" at its own level. Getting "x"
  // proves that the flag is honoured for list elements too.
  ASSERT_FALSE(Unpack(Tree(Obj({{"l", lang::List{Obj({{"item", Obj({{"name", "x"}})}, {"name", "y"}})}}})), &list,
                      kFramework));
  ASSERT_EQ(list.L.size(), 1u);
  EXPECT_EQ(list.L[0].Name, "x");
}

TEST(Unpack, InlineMembersAndCriticalErrors) {
  Derived d;
  ASSERT_FALSE(Unpack(Tree(Obj({{"name", "b"}, {"own", "o"}})), &d, kFramework));
  EXPECT_EQ(d.Name, "b");  // an embedded base reads its keys at the record's level
  EXPECT_EQ(d.Size, 1);
  EXPECT_EQ(d.Own, "o");

  Inline in;
  ASSERT_FALSE(Unpack(Tree(Obj({{"name", "n"}, {"size", 3}, {"own", "o"}})), &in, kFramework));
  EXPECT_EQ(in.Embedded.Name, "n");
  EXPECT_EQ(in.Embedded.Size, 3);
  EXPECT_EQ(in.Own, "o");

  BadInline bi;
  // The value 1 would convert without trouble; the failure comes from the tag, since an int has no
  // keys to read from the level of the record.
  lang::error err = Unpack(Tree(Obj({{"number", 1}})), &bi, kFramework);
  ASSERT_NE(lang::As<Error>(err), nullptr);
  EXPECT_EQ(lang::As<Error>(err)->Message(), "(assert) require map or struct when inling 'number' (int) accessing config");

  BadValidator bv;
  // The given 1 satisfies "required", so the empty validator name alone causes the error. Its
  // class marks it as a mistake in the record description, not in the user's configuration.
  err = Unpack(Tree(Obj({{"number", 1}})), &bv, kFramework);
  ASSERT_NE(lang::As<Error>(err), nullptr);
  EXPECT_EQ(lang::As<Error>(err)->Message(), "(assert) unknown validator ''");
  EXPECT_EQ(lang::As<Error>(err)->Class(), ClassImplementation);
}

}  // namespace
}  // namespace framework::lib::cfgtree
