/*
 * Checks MapStr and the helpers around it, largely through tables whose rows pair a JSON document
 * and a path with the expected JSON and error text. M parses a row's document into a fresh MapStr,
 * the call under test runs on it, and J and ErrText turn the outcome back into text for
 * comparison. A failed read is compared as the JSON "null" and a success as an empty error text,
 * so one row type covers both outcomes. Numbers parsed from JSON are float64, which is why the
 * type errors name that type. Documents compare as written text with their keys in sorted order.
 */
#include "framework/core/util/mapstr.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr_path.h"

namespace framework::core::util {
namespace {

// A document that fails to parse, or is no map, marks the test failed but doesn't stop it: the
// rest of the row then runs on an empty MapStr or on whatever map handle the value gives.
MapStr M(std::string_view json) {
  lang::Result<lang::Value> v = lang::json::Parse(json);
  EXPECT_TRUE(v && v->IsMapLike()) << json;
  return v ? MapStr(v->MapHandle()) : MapStr();
}

// Write returns an error, so false means it worked. A default lang::Value writes as "null", the
// text the tables expect wherever a call fails.
std::string J(const lang::Value& v) {
  std::string out;
  EXPECT_FALSE(lang::json::Write(out, v));
  return out;
}

// The empty text stands for success, so a row with an empty err also asserts that no error came
// back.
std::string ErrText(const lang::error& e) { return e ? e.Error() : ""; }

// The key in an error is the path up to the level where the walk stopped. "x.y" stops at its first
// segment and reports key=x, "a.x" gets through "a" and reports key=a.x, and "a.b.c.d" reports
// key=a.b.c because the 1 found there can't be entered. A key that holds the dotted text itself
// wins over the nested walk, and a numeric segment indexes a list.
TEST(MapStrTest, GetValueTable) {
  struct Row {
    const char* doc;
    const char* path;
    std::string want;  // JSON of the value
    std::string err;
  } rows[] = {
      {R"({"a":{"b":{"c":1}}})", "a.b.c", "1", ""},
      {R"({"a":{"b":{"c":1}}})", "a.x", "null", "key=a.x: key not found"},
      {R"({"a":{"b":{"c":1}}})", "x.y", "null", "key=x: key not found"},
      {R"({"a":{"b":{"c":1}}})", "a.b.c.d", "null", "key=a.b.c: expected map but type is float64"},
      {R"({"a":{"b":"t"}})", "a.b.c", "null", "key=a.b: expected map but type is string"},
      {R"({"a":null})", "a.b", "null", "key=a: expected map but type is <nil>"},
      {R"({"a.b":"literal","a":{"b":"nested"}})", "a.b", R"("literal")", ""},
      {R"({"items":["p","q"]})", "items.0", R"("p")", ""},
      {R"({"items":[{"n":1},{"n":2}]})", "items.1.n", "2", ""},
      {R"({"items":["p"]})", "items.5", "null", "key=items.5: key not found"},
      {R"({})", "x", "null", "key=x: key not found"},
      // Empty segments are keys like any other.
      {R"({"a":{"b":1}})", "a.", "null", "key=a.: key not found"},
      {R"({"":{"b":1}})", ".b", "1", ""},
      {R"({"a":{"b":1}})", ".b", "null", "key=: key not found"},
  };
  for (const auto& row : rows) {
    MapStr m = M(row.doc);
    lang::Result<lang::Value> got = m.GetValue(row.path);
    // A failed Result must not be dereferenced, so a default value takes its place.
    EXPECT_EQ(J(got ? *got : lang::Value()), row.want) << row.doc << " " << row.path;
    EXPECT_EQ(ErrText(got ? lang::error() : got.error()), row.err) << row.doc << " " << row.path;
    // The error-free read walks the same way: found exactly where GetValue succeeds.
    ValueFound found = FindPath(m, row.path);
    // An empty err marks the rows where GetValue succeeds, and FindPath has to agree on those and
    // on no others.
    EXPECT_EQ(found.found, row.err.empty()) << row.doc << " " << row.path;
    EXPECT_EQ(J(found.value), row.want) << row.doc << " " << row.path;
  }
}

// Put answers the value it replaced, or null where there was none. Missing levels are made on the
// way, while a level that holds text or a number is an error and leaves the document as it was.
// The key "a.b" is replaced in preference to "b" inside "a", so the nested 2 survives.
TEST(MapStrTest, PutTable) {
  struct Row {
    const char* doc;
    const char* path;
    const char* value;
    std::string want_doc;
    std::string want_prev;
    std::string err;
  } rows[] = {
      {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})", "null", ""},
      {R"({"a":{"x":1}})", "a.x", "2", R"({"a":{"x":2}})", "1", ""},
      {R"({"a.b":1,"a":{"b":2}})", "a.b", "3", R"({"a":{"b":2},"a.b":3})", "1", ""},
      {R"({"a":"t"})", "a.b", "1", R"({"a":"t"})", "null", "key=a: expected map but type is string"},
      {R"({"a":{"b":5}})", "a.b.c", "1", R"({"a":{"b":5}})", "null", "key=a.b: expected map but type is float64"},
      // Writes through a list index reach a temporary map only.
      {R"({"items":["p","q"]})", "items.0", R"("z")", R"({"items":["p","q"]})", R"("p")", ""},
      {R"({"items":["p"]})", "items.7", R"("z")", R"({"items":["p"]})", "null", ""},
      // ... unless the element is itself a map, which is changed in place.
      {R"({"items":[{"n":1}]})", "items.0.n", "9", R"({"items":[{"n":9}]})", "1", ""},
  };
  for (const auto& row : rows) {
    MapStr m = M(row.doc);
    // The parsed value is dereferenced unchecked, so a row's value must be valid JSON; text needs
    // its own quotes, as in "z".
    lang::Result<lang::Value> prev = m.Put(row.path, *lang::json::Parse(row.value));
    // Keys are written in sorted order: a row whose document starts with "a.b" still expects "a"
    // first.
    EXPECT_EQ(m.String(), row.want_doc) << row.doc << " " << row.path;
    EXPECT_EQ(J(prev ? *prev : lang::Value()), row.want_prev) << row.doc << " " << row.path;
    EXPECT_EQ(ErrText(prev ? lang::error() : prev.error()), row.err) << row.doc << " " << row.path;
  }
}

// Levels that Put has to create are MapStr values, not plain maps. The difference matters to
// GetMapValueByKeys, which walks into a plain map but hands a MapStr back as it is.
TEST(MapStrTest, PutCreatesMapStrLevels) {
  MapStr m;
  // The Result is true on success even though the previous value is null. The lines below
  // dereference what Find gives, so a failure here has to end the test.
  ASSERT_TRUE(m.Put("a.b.c", 1));
  EXPECT_TRUE(m.Find("a")->IsMapStr());
  EXPECT_TRUE(m.Find("a")->Find("b")->IsMapStr());
  // A value put from C++ keeps its integer type; only numbers parsed from JSON turn into float64.
  EXPECT_EQ(*m.GetValue("a.b.c"), lang::Value(1));
}

// HasKey tells a missing last segment, which is a plain false, from a path that breaks off
// earlier, which is an error: "a.b" gives false without error on an empty "a", but an error when
// "a" is missing or holds 3. A key that holds null counts as present.
TEST(MapStrTest, HasKeyAndDelete) {
  struct Row {
    const char* doc;
    const char* path;
    bool has;
    std::string has_err;
    bool safety;
  } has_rows[] = {
      {R"({"a":{}})", "a.b", false, "", false},
      {"{}", "a.b", false, "key=a: key not found", false},
      {R"({"a":{"b":null}})", "a.b", true, "", true},
      {R"({"a":3})", "a.b", false, "key=a: expected map but type is float64", false},
      {R"({"x":1})", "x", true, "", true},
  };
  for (const auto& row : has_rows) {
    MapStr m = M(row.doc);
    lang::Result<bool> got = m.HasKey(row.path);
    EXPECT_EQ(got ? *got : false, row.has) << row.doc << " " << row.path;
    EXPECT_EQ(ErrText(got ? lang::error() : got.error()), row.has_err) << row.doc << " " << row.path;
    // SafetyHasKey folds the error cases into false, so it is true only in the rows where HasKey
    // answers true.
    EXPECT_EQ(m.SafetyHasKey(row.path), row.safety) << row.doc << " " << row.path;
  }

  // Deleting a missing key is an error and leaves the document unchanged. As with Put, the literal
  // key "a.b" goes first and the nested "b" stays.
  struct DelRow {
    const char* doc;
    const char* path;
    std::string want_doc;
    std::string err;
  } del_rows[] = {
      {"{}", "x", "{}", "key=x: key not found"},
      {R"({"a":{"b":1,"c":2}})", "a.b", R"({"a":{"c":2}})", ""},
      {R"({"a":{"c":2}})", "a.b", R"({"a":{"c":2}})", "key=a.b: key not found"},
      {R"({"a.b":1,"a":{"b":2}})", "a.b", R"({"a":{"b":2}})", ""},
  };
  for (const auto& row : del_rows) {
    MapStr m = M(row.doc);
    // Delete returns the error itself, which is null on success.
    lang::error err = m.Delete(row.path);
    EXPECT_EQ(m.String(), row.want_doc) << row.doc << " " << row.path;
    EXPECT_EQ(ErrText(err), row.err) << row.doc << " " << row.path;
  }
}

// The text "key=x: key not found" comes from a wrapper around a common error. Callers can unwrap
// it and compare the cause with ErrKeyNotFound() instead of matching text.
TEST(MapStrTest, KeyNotFoundIsTheSharedError) {
  MapStr m;
  lang::Result<lang::Value> got = m.GetValue("x");
  ASSERT_FALSE(got);
  // The pointer form of dynamic_cast gives null when the error is of another type, which the
  // assertion below catches before Cause is called.
  const auto* w = dynamic_cast<const errors::wrapper*>(got.error().get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Cause(), ErrKeyNotFound());
}

// The field lands under its full path in the target, so copying "a.b" into an empty map creates
// "a" first.
TEST(MapStrTest, CopyFieldsToCreatesLevelsInTarget) {
  MapStr src = M(R"({"a":{"b":{"c":1}}})");
  MapStr dst;
  EXPECT_FALSE(src.CopyFieldsTo(dst, "a.b"));
  EXPECT_EQ(dst.String(), R"({"a":{"b":{"c":1}}})");
  EXPECT_EQ(ErrText(src.CopyFieldsTo(dst, "a.z")), "key=a.z: key not found");
}

// Clone turns lists into maps keyed by position, at depth too: [1,[2,{"x":3}]] becomes "0":1 and
// "1":{"0":2,"1":{"x":3}}. A clone of a document with lists therefore does not write the same JSON
// as its source.
TEST(MapStrTest, CloneDeepCopiesAndIndexesLists) {
  MapStr src = M(R"({"a":[1,[2,{"x":3}]],"b":null,"c":{"d":{"e":"f"}}})");
  MapStr c = src.Clone();
  EXPECT_EQ(c.String(), R"({"a":{"0":1,"1":{"0":2,"1":{"x":3}}},"b":null,"c":{"d":{"e":"f"}}})");
  EXPECT_TRUE(c.Find("c")->IsMapStr());
  // The write goes three levels down, so a clone that still shared an inner map with its source
  // would fail the next check.
  ASSERT_TRUE(c.Put("c.d.e", "changed"));
  EXPECT_EQ(*src.GetValue("c.d.e"), lang::Value("f"));
  EXPECT_TRUE(c.Find("b")->IsNull());
}

// Only maps are opened up. A list is a leaf even when it holds maps, null is kept as a leaf, and
// an empty map yields no key at all, so "c":{} vanishes from the first row.
TEST(MapStrTest, FlattenTable) {
  struct Row {
    const char* doc;
    std::string want;
  } rows[] = {
      {R"({"a":{"b":1,"c":{}},"d":[1]})", R"({"a.b":1,"d":[1]})"},
      {R"({"a":{"b":{"c":{"d":true}}},"e":null})", R"({"a.b.c.d":true,"e":null})"},
      {R"({"a":[{"x":1}]})", R"({"a":[{"x":1}]})"},
      {"{}", "{}"},
  };
  for (const auto& row : rows) EXPECT_EQ(M(row.doc).Flatten().String(), row.want) << row.doc;
}

// Both sides are flattened first, so {"a":{"b":1}} equals {"a.b":1}. Value types count, hence int
// 1 differs from float 1.0. In the null row both sides have one entry and "a" reads as null from
// the second, which passes for equal although that side holds "b".
TEST(MapStrTest, EqualsComparesFlattenedForms) {
  struct Row {
    const char* name;
    MapStr a, b;
    bool want;
  } rows[] = {
      {"nested vs dotted", M(R"({"a":{"b":1}})"), M(R"({"a.b":1})"), true},
      {"int vs float", MapStr{{"a", 1}}, MapStr{{"a", 1.0}}, false},
      {"missing key reads as null", MapStr{{"a", nullptr}}, MapStr{{"b", 1}}, true},
      {"different counts", M(R"({"a":1})"), M(R"({"a":1,"b":2})"), false},
      {"lists element by element", M(R"({"a":[1,"x"]})"), M(R"({"a":[1,"x"]})"), true},
      {"lists differ", M(R"({"a":[1,"x"]})"), M(R"({"a":["x",1]})"), false},
      {"text differs", M(R"({"a":"x"})"), M(R"({"a":"y"})"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.a.Equals(row.b), row.want) << row.name;
}

// Two maps under the same key are merged level by level; in any other pairing the new value
// replaces the old, null included. In the fourth row "c" goes from 1 to 9 while its neighbour "d"
// stays 2.
TEST(MapStrTest, DeepUpdateTable) {
  struct Row {
    const char* m;
    const char* d;
    std::string want;
  } rows[] = {
      {R"({"a":{"x":1}})", R"({"a":{"y":2},"b":3})", R"({"a":{"x":1,"y":2},"b":3})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"y":2}})", R"({"a":{"y":2}})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":9}}})", R"({"a":{"b":{"c":9,"d":2}}})"},
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
  };
  for (const auto& row : rows) {
    MapStr m = M(row.m);
    m.DeepUpdate(M(row.d));
    EXPECT_EQ(m.String(), row.want) << row.m << " <- " << row.d;
  }
  // Merged levels are stored as MapStr; a new nested map is shared, not copied.
  MapStr m = M(R"({"a":{"x":1}})");
  MapStr d = M(R"({"a":{"y":2},"n":{"k":1}})");
  m.DeepUpdate(d);
  EXPECT_TRUE(m.Find("a")->IsMapStr());
  // Both documents hold the same map handle under "n", so a later write below it through one shows
  // in the other.
  EXPECT_EQ(m.Find("n")->MapHandle(), d.Find("n")->MapHandle());
}

// Update replaces whole top-level values, so "x" is lost where DeepUpdate would have kept it.
TEST(MapStrTest, UpdateMergeAndRemoveNilItems) {
  MapStr m = M(R"({"a":{"x":1},"b":2})");
  m.Update(M(R"({"a":{"y":2}})"));
  EXPECT_EQ(m.String(), R"({"a":{"y":2},"b":2})");

  MapStr n = M(R"({"s":"t"})");
  // Merge treats keys as paths: "p.q" creates "p". "s.x" can't go below the text in "s"; that
  // entry is skipped without an error and the others still go in. The null under "r" is stored.
  n.Merge(M(R"({"p.q":1,"s.x":2,"r":null})").entries());
  EXPECT_EQ(n.String(), R"({"p":{"q":1},"r":null,"s":"t"})");
  EXPECT_EQ(n.RemoveNilItems().String(), R"({"p":{"q":1},"s":"t"})");
}

// With under_root the fields go beside the target's own keys, otherwise into its "fields" entry,
// which is created or merged into: "k" is overwritten and "z" kept. A "fields" entry that is no
// map is an error and the target stays as it was.
TEST(MapStrTest, MergeFields) {
  struct Row {
    const char* name;
    const char* target;
    bool under_root;
    std::string want;
    std::string err;
  } rows[] = {
      {"under root", R"({"a":1})", true, R"({"a":1,"k":"v"})", ""},
      {"new fields entry", R"({"a":1})", false, R"({"a":1,"fields":{"k":"v"}})", ""},
      {"existing fields", R"({"fields":{"k":"old","z":0}})", false, R"({"fields":{"k":"v","z":0}})", ""},
      {"fields holds a number", R"({"fields":3})", false, R"({"fields":3})",
       "expected map but type is float64"},
  };
  for (const auto& row : rows) {
    MapStr target = M(row.target);
    lang::error err = MergeFields(target, MapStr{{"k", "v"}}, row.under_root);
    EXPECT_EQ(target.String(), row.want) << row.name;
    EXPECT_EQ(ErrText(err), row.err) << row.name;
  }
  // A nil target is passed over without an error, although a Put on a nil map throws.
  EXPECT_FALSE(MergeFields(MapStr(nullptr), MapStr{{"k", 1}}, false));
  MapStr t = M(R"({"a":1})");
  // With nothing to add, not even an empty "fields" entry appears.
  EXPECT_FALSE(MergeFields(t, MapStr(), false));
  EXPECT_EQ(t.String(), R"({"a":1})");
}

// The walk is lenient. A missing key leaves it at the same level, so "metadata" is passed over and
// "node_id" is found at the top. A value that is no plain map ends the walk and is returned as
// found, even with keys left. Callers can't take found to mean that the whole path matched.
TEST(MapStrTest, GetMapValueByKeys) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    const char* doc;
    std::string want;
    bool found;
  } rows[] = {
      {"missing level passed over", {"metadata", "node_id"}, R"({"node_id":"abc"})", R"("abc")", true},
      {"non-map value returned early", {"metadata", "node_id"}, R"({"metadata":"x"})", R"("x")", true},
      {"empty keys", {}, R"({"a":1})", "null", false},
      {"nested", {"a", "b"}, R"({"a":{"b":2}})", "2", true},
      {"missing last", {"a", "c"}, R"({"a":{"b":2}})", "null", false},
  };
  for (const auto& row : rows) {
    ValueFound got = GetMapValueByKeys(row.keys, M(row.doc).entries());
    EXPECT_EQ(J(got.value), row.want) << row.name;
    EXPECT_EQ(got.found, row.found) << row.name;
  }
  // A MapStr level is returned as it is, not walked.
  lang::Map plain;
  MapStr inner{{"b", 1}};
  plain["a"] = inner;
  ValueFound got = GetMapValueByKeys({"a", "b"}, plain);
  // "b" is still unread here, yet the walk ends at "a" and reports success; the same shape parsed
  // from JSON gives 2 in the "nested" row.
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.value.IsMapStr());
}

// The least GetSyncMapSize needs: a Range that calls back once per entry. It ignores what the
// callback returns, so four calls are made in any case.
struct FakeSyncMap {
  template <class F>
  void Range(F&& fn) const {
    for (int i = 0; i < 4; ++i) fn(i, i);
  }
};

// SortMapStrIntToKV orders by value from high to low, 3, 2, 1, while SortKeyValueArray with true
// orders from low to high, -1, 2, 5.
TEST(MapStrTest, SortingAndKeys) {
  std::vector<KeyValue> sorted = SortMapStrIntToKV({{"x", 1}, {"y", 3}, {"z", 2}});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Key, "y");
  EXPECT_EQ(sorted[1].Key, "z");
  EXPECT_EQ(sorted[2].Key, "x");
  std::vector<KeyValue> items{{"a", 5, {}}, {"b", -1, {}}, {"c", 2, {}}};
  SortKeyValueArray(items, true);
  EXPECT_EQ(items[0].Key, "b");
  EXPECT_EQ(items[2].Key, "a");
  // std::map iterates in key order, so "j" comes first although "k" is listed first.
  EXPECT_EQ(GetStringIntMapKeys(std::map<std::string, int>{{"k", 1}, {"j", 2}}),
            (std::vector<std::string>{"j", "k"}));
  EXPECT_EQ(GetSyncMapSize(FakeSyncMap{}), 4u);
}

TEST(MapStrTest, TextFormsAndRecords) {
  MapStr m = M(R"({"b":1,"a":"<x>"})");
  EXPECT_EQ(m.String(), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(M(R"({"a":{"b":1}})").StringToPrint(), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
  // JSON has no NaN, so writing this map fails, and String reports that in its text instead of
  // throwing.
  MapStr bad{{"f", std::nan("")}};
  EXPECT_TRUE(bad.String().starts_with("Not valid json: ")) << bad.String();

  // Empty members are left out of the JSON: a value of 0, a null payload, and in the next line an
  // empty key.
  EXPECT_EQ(MustToJSON(KeyValue{"k", 0, {}}), R"({"key":"k"})");
  EXPECT_EQ(MustToJSON(KeyValue{"", 3, lang::Value("p")}), R"({"value":3,"payload":"p"})");
  EXPECT_EQ(MustToJSON(KV{"k", ""}), R"({"key":"k"})");
}

// A record with a MapStr member, to check that the member reads and writes as a plain JSON object.
struct Doc {
  std::string Name;
  MapStr Labels;
};
// Only Labels has omitempty, so an empty map drops out of the output while the name has no such
// option.
DESCRIBE_RECORD(Doc, NO_BASES, (Name, R"(json:"name")"), (Labels, R"(json:"labels,omitempty")"));

TEST(MapStrTest, MapStrMembersOfRecordsAreJSONObjects) {
  Doc d;
  d.Name = "n";
  EXPECT_EQ(MustToJSON(d), R"({"name":"n"})");
  d.Labels = MapStr{{"env", "prod"}};
  EXPECT_EQ(MustToJSON(d), R"({"name":"n","labels":{"env":"prod"}})");

  Doc back;
  // FromJSONBytes returns an error, so false means the record was filled.
  ASSERT_FALSE(FromJSONBytes(R"({"name":"m","labels":{"a":{"b":1}}})", back));
  EXPECT_EQ(back.Name, "m");
  EXPECT_EQ(*back.Labels.GetValue("a.b"), lang::Value(1.0));
  Doc wrong;
  // A list can't fill a MapStr member, and the error has to name the type so that the reader can
  // tell which kind of member refused it.
  lang::error err = FromJSONBytes(R"({"labels":[1]})", wrong);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("util.MapStr"), std::string::npos) << err.Error();
}

// MapStr(nullptr) holds no map at all, unlike MapStr(), which is empty and can be written. Reads
// treat it as empty, String gives "null" rather than "{}", and a write throws lang::Panic.
TEST(MapStrTest, NilMapReadsEmptyAndRefusesWrites) {
  MapStr nil(nullptr);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(ErrText(nil.GetValue("a").error()), "key=a: key not found");
  EXPECT_EQ(nil.String(), "null");
  EXPECT_THROW(nil.Put("a", 1), lang::Panic);
}

}  // namespace
}  // namespace framework::core::util
