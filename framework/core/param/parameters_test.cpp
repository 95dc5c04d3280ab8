/*
 * Exercises the parameter record by storing values of known dynamic kinds and comparing what the
 * getters return, mostly as printed text, so that value and found flag are judged together. JSON
 * text is decoded to obtain plain maps and float64 numbers, while dotted keys create MapStr
 * levels; many expectations rest on that difference. Aborts are caught by PanicText and compared
 * by message. Later cases bind entries into two described records through their config tags, and
 * the last one has eight threads share a single record. Statement order matters inside a case,
 * since later checks often read what earlier lines stored.
 */
#include "framework/core/param/parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::param {
namespace {

using framework::core::util::testing::PanicText;

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value. Text that doesn't parse is reported, and the caller goes on with a null value.
lang::Value Json(std::string_view text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : lang::Value();
}

// Puts value and found flag into one string so that a single comparison covers both: a default of
// 5 for an absent key prints as "5 missing".
template <class T>
std::string Show(const Lookup<T>& r) {
  return lang::Sprint(r.value) + (r.found ? " found" : " missing");
}
// The quotes make an empty answer visible: a refused text prints as "" missing instead of a bare
// flag.
std::string Show(const Lookup<std::string>& r) { return "\"" + r.value + "\"" + (r.found ? " found" : " missing"); }
// Overload resolution prefers this over the general template for vectors. An empty list prints as
// "[] found" or "[] missing", which tells a list whose elements were refused from no list at all.
template <class T>
std::string Show(const Lookup<std::vector<T>>& r) {
  std::string out = "[";
  for (size_t i = 0; i < r.value.size(); ++i) out += (i ? " " : "") + lang::Sprint(r.value[i]);
  return out + "]" + (r.found ? " found" : " missing");
}

// One record holding a value of every kind the getters tell apart.
class GettersTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The keys are chosen in near pairs, such as a number and
  // the same digits as text, so that a getter that starts converting kinds breaks a row of the
  // table.
  void SetUp() override {
    // The dotted key makes "a" a MapStr level. GetMap therefore refuses "a", while GetArray
    // accepts it and returns its values, [1].
    p.Set("a.b", 1);
    p.Set("num_text", "42");
    p.Set("empty", "");
    p.Set("name", "ruvo");
    // One float64 serves several rules: GetInt refuses it, GetFloat64 returns it and GetFloat32
    // narrows it.
    p.Set("f", 3.9);
    p.Set("f32", lang::Value::Float32(1.5f));
    // List elements follow looser rules than single entries: GetIntArray truncates this 3.9 to 3,
    // although GetInt refuses the same number stored directly.
    p.Set("flist", lang::Value(lang::List{lang::Value(3.9)}));
    p.Set("i32", lang::Value::Int32(7));
    // Both integer list getters skip int32 elements but still report the list as found, hence "[]
    // found".
    p.Set("i32list", lang::Value::TypedList({lang::Value::Int32(1), lang::Value::Int32(2)}, lang::Kind::Int32));
    p.Set("i64list", lang::Value::TypedList({lang::Value::Int64(5)}, lang::Kind::Int64));
    // Each getter keeps just the elements it can convert. GetIntArray takes 1, skips "x", takes 2,
    // truncates 2.7 to 2 and skips the int32, giving [1 2 2]. GetInt64Array also refuses the
    // float, giving [1 2]. GetStringArray keeps [x].
    p.Set("mixed", lang::Value(lang::List{lang::Value(1), lang::Value("x"), lang::Value::Uint64(2), lang::Value(2.7),
                                          lang::Value::Int32(3)}));
    // With all 64 bits set, the value reads as -1 once reinterpreted as signed; it is neither
    // clamped nor refused.
    p.Set("u64", lang::Value::Uint64(UINT64_MAX));
    p.Set("b64", "aGVsbG8=");
    // The exclamation mark is outside the Base64 alphabet, so GetBytes answers not found instead
    // of handing back the raw text.
    p.Set("notb64", "hello!");
    p.Set("raw", lang::Value::Bytes("\x01\x02"));
    p.Set("flag", true);
    p.Set("flag_text", "true");
    // Decoding gives a float64 for n, so GetFloat64 finds 12 and GetInt64 does not. Its objects
    // are plain maps, so GetMap accepts doc.m. GetMapArray drops the number from arr and keeps one
    // element.
    p.Set("doc", Json(R"({"n":12,"m":{"k":"v"},"arr":[{"x":1},2]})"));
    // The entry after this one holds the same instant as text, which GetTime must not parse.
    p.Set("when", lang::Value(lang::Time(std::chrono::seconds(1700000000))));
    p.Set("when_text", "2023-11-14T22:13:20Z");
    // PutValue is used here because Set would drop an error. A failed assertion in SetUp also
    // keeps the test body from running on a half-filled record.
    lang::Result<lang::Value> put = p.PutValue("@metadata", Json(R"({"x":"meta"})"));
    ASSERT_TRUE(put.has_value());
  }
  Parameters p;
};

// The rows share one record and run in order, so they call getters that don't store anything. A
// row that changed an entry could alter the answers of the rows after it.
TEST_F(GettersTest, Table) {
  struct {
    std::string name;
    std::function<std::string(Parameters&)> got;
    std::string want;
  } rows[] = {
      {"dotted Get", [](Parameters& p) { return lang::Sprint(p.Get("a.b")); }, "1"},
      {"Has does not walk", [](Parameters& p) { return lang::Sprint(p.Has("a.b"), p.Has("a")); }, "false true"},
      {"MapStr level is no plain map", [](Parameters& p) { return lang::Sprint(p.GetMap("a").found); }, "false"},
      {"GetArray of a MapStr level", [](Parameters& p) { return Show(p.GetArray("a")); }, "[1] found"},
      {"text holding a number", [](Parameters& p) { return Show(p.GetInt("num_text", -1)); }, "-1 missing"},
      {"empty text gives default", [](Parameters& p) { return p.GetStringOrDefault("empty", "dflt"); }, "dflt"},
      {"GetString", [](Parameters& p) { return Show(p.GetString("name")); }, "\"ruvo\" found"},
      {"GetString of a number", [](Parameters& p) { return Show(p.GetString("i32")); }, "\"\" missing"},
      {"float refused by GetInt", [](Parameters& p) { return Show(p.GetInt("f", 0)); }, "0 missing"},
      {"float in a list truncated", [](Parameters& p) { return Show(p.GetIntArray("flist")); }, "[3] found"},
      {"int32 list by GetIntArray", [](Parameters& p) { return Show(p.GetIntArray("i32list")); }, "[] found"},
      {"int32 list by GetInt64Array", [](Parameters& p) { return Show(p.GetInt64Array("i32list")); }, "[] found"},
      {"int64 list", [](Parameters& p) { return Show(p.GetInt64Array("i64list")); }, "[5] found"},
      {"mixed list by GetIntArray", [](Parameters& p) { return Show(p.GetIntArray("mixed")); }, "[1 2 2] found"},
      {"mixed list by GetInt64Array", [](Parameters& p) { return Show(p.GetInt64Array("mixed")); }, "[1 2] found"},
      {"mixed list by GetStringArray", [](Parameters& p) { return Show(p.GetStringArray("mixed")); }, "[x] found"},
      {"int32 refused by GetInt64", [](Parameters& p) { return Show(p.GetInt64("i32", 9)); }, "9 missing"},
      {"uint64 reinterpreted", [](Parameters& p) { return Show(p.GetInt64("u64", 0)); }, "-1 found"},
      {"float64", [](Parameters& p) { return Show(p.GetFloat64("f", 0)); }, "3.9 found"},
      {"float32 widened", [](Parameters& p) { return Show(p.GetFloat64("f32", 0)); }, "1.5 found"},
      {"float64 narrowed", [](Parameters& p) { return Show(p.GetFloat32("f", 0)); }, "3.9 found"},
      {"int is no float", [](Parameters& p) { return Show(p.GetFloat64("i32", 2)); }, "2 missing"},
      {"decoded number is a float64", [](Parameters& p) { return Show(p.GetFloat64("doc.n", 0)); }, "12 found"},
      {"decoded number is no int", [](Parameters& p) { return Show(p.GetInt64("doc.n", 0)); }, "0 missing"},
      {"base64 text", [](Parameters& p) { return Show(p.GetBytes("b64")); }, "\"hello\" found"},
      {"text that is no base64", [](Parameters& p) { return Show(p.GetBytes("notb64")); }, "\"\" missing"},
      {"bytes as stored", [](Parameters& p) { return lang::Sprint(p.GetBytes("raw").value.size()); }, "2"},
      {"metadata path", [](Parameters& p) { return lang::Sprint(p.Get("@metadata.x")); }, "meta"},
      {"metadata path by typed getter", [](Parameters& p) { return Show(p.GetString("@metadata.x")); },
       "\"meta\" found"},
      {"bool", [](Parameters& p) { return lang::Sprint(p.GetBool("flag", false)); }, "true"},
      {"text is no bool", [](Parameters& p) { return lang::Sprint(p.GetBool("flag_text", false)); }, "false"},
      {"decoded object is a plain map", [](Parameters& p) { return lang::Sprint(p.GetMap("doc.m").found); }, "true"},
      {"GetMapArray keeps maps", [](Parameters& p) { return lang::Sprint(p.GetMapArray("doc.arr").value.size()); },
       "1"},
      {"time", [](Parameters& p) { return lang::Sprint(p.GetTime("when").found); }, "true"},
      {"text is no time", [](Parameters& p) { return lang::Sprint(p.GetTime("when_text").found); }, "false"},
      {"absent", [](Parameters& p) { return Show(p.GetInt("nope", 5)); }, "5 missing"},
      {"absent array", [](Parameters& p) { return Show(p.GetArray("nope")); }, "[] missing"},
      {"bool is no array", [](Parameters& p) { return Show(p.GetArray("flag")); }, "[] missing"},
      {"GetIntOrDefault", [](Parameters& p) { return lang::Sprint(p.GetIntOrDefault("f", 8)); }, "8"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row name identifies which one
  // failed.
  for (const auto& row : rows) EXPECT_EQ(row.got(p), row.want) << row.name;
}

// The default of -1 marks a refusal. The value -2.9 gives -2, which shows truncation toward zero,
// as rounding down would give -3. A decoded 6 is a float64, so the int conversion accepts it and
// the int64 one refuses it.
TEST(ParametersTest, PackageConversions) {
  struct {
    std::string name;
    lang::Value v;
    std::string int_want;
    std::string int64_want;
  } rows[] = {
      {"int", lang::Value(3), "3 true", "3 true"},
      {"uint", lang::Value::Uint(4), "4 true", "4 true"},
      {"int32", lang::Value::Int32(5), "-1 false", "-1 false"},
      {"float64", lang::Value(-2.9), "-2 true", "-1 false"},
      {"float32", lang::Value::Float32(2.5f), "2 true", "-1 false"},
      {"decoded number", Json("6"), "6 true", "-1 false"},
      {"text", lang::Value("7"), "-1 false", "-1 false"},
  };
  for (const auto& row : rows) {
    Lookup<int64_t> i = GetIntOrDefault(row.v, -1);
    Lookup<int64_t> i64 = GetInt64OrDefault(row.v, -1);
    EXPECT_EQ(lang::Sprint(i.value, i.found), row.int_want) << row.name;
    EXPECT_EQ(lang::Sprint(i64.value, i64.found), row.int64_want) << row.name;
  }
}

TEST(ParametersTest, TimestampAndMetadataKeys) {
  Parameters p;
  lang::Time stamp(std::chrono::seconds(1000));
  EXPECT_TRUE(p.PutValue("@timestamp", lang::Value(stamp)).has_value());
  lang::Result<lang::Value> bad = p.PutValue("@timestamp", "yesterday");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), "value is no timestamp");
  p.Set("@timestamp", "yesterday");  // dropped silently
  // Neither refused write touched the stamp stored first. The field and the "@timestamp" key must
  // show the same time.
  EXPECT_EQ(p.Timestamp, stamp);
  EXPECT_EQ(p.Get("@timestamp").AsTime(), stamp);

  lang::Result<lang::Value> bad_meta = p.PutValue("@metadata", 5);
  ASSERT_FALSE(bad_meta.has_value());
  EXPECT_EQ(bad_meta.error().Error(), "value is no map[string]interface{} type");

  // The metadata map is the stored map itself.
  lang::Value m = Json(R"({"k":"v"})");
  // The trailing dot leaves an empty path, which is handled like plain "@metadata": the map
  // becomes the metadata instead of being put under an empty key.
  ASSERT_TRUE(p.PutValue("@metadata.", m).has_value());
  m.MutableMap()["later"] = lang::Value(1);
  EXPECT_EQ(lang::Sprint(p.Get("@metadata.later")), "1");
  EXPECT_EQ(lang::Sprint(p.Get("@metadata.k")), "v");

  // "@metadatax" is an ordinary key.
  p.Set("@metadatax", 2);
  // Has looks at the top level of Data, so finding the key there proves that the "@metadata"
  // prefix counts only when it is the whole key or a dot follows.
  EXPECT_TRUE(p.Has("@metadatax"));

  // An error value tests true when it holds an error, so EXPECT_FALSE on a call like this one
  // means that it succeeded.
  EXPECT_FALSE(p.Delete("@metadata"));
  lang::Result<lang::Value> after = p.GetValue("@metadata.k");
  // With the metadata gone, a path into it succeeds with null, unlike a missing path in Data,
  // which is an error.
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->IsNull());
  EXPECT_FALSE(p.Delete("@metadata.k"));  // no metadata: no error
  p.Set("@metadata.n", 3);                // made again on a put
  EXPECT_EQ(lang::Sprint(p.Get("@metadata.n")), "3");
}

TEST(ParametersTest, DeleteAndErrors) {
  Parameters p;
  p.Set("a.b", 1);
  EXPECT_FALSE(p.Delete("a.b"));
  // The second delete fails because the first one removed the entry. Its message carries the full
  // path a.b, while the failed lookup of x.y below names just x, the level where the walk stopped.
  lang::error err = p.Delete("a.b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "key=a.b: key not found");
  lang::Result<lang::Value> missing = p.GetValue("x.y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Error(), "key=x: key not found");

  util::MapStr error_map;
  error_map["reason"] = "boom";
  p.SetErrorWithOption(error_map, false);
  EXPECT_FALSE(p.Has("error"));
  p.SetErrorWithOption(error_map, true);
  // The error map is stored as a level that dotted paths can enter, so its entries are readable
  // one by one.
  EXPECT_EQ(lang::Sprint(p.Get("error.reason")), "boom");
}

// Get answers what GetValue does, or null where GetValue fails, whichever
// way the key is looked up.
TEST(ParametersTest, GetAgreesWithGetValue) {
  Parameters p;
  p.Set("flag", true);
  // A stored null makes GetValue succeed with null, whereas "absent" makes it fail. Get must
  // answer null for both.
  p.Set("nil", lang::Value());
  p.Set("a.b", 1);                          // nested levels
  // Written straight into Data because Set would split the key into levels. This relies on the
  // earlier Set calls, since Data is nil until the record is prepared.
  p.Data["x.y"] = lang::Value("literal");   // a top-level key with a dot
  p.Set("@metadata.k", "meta");
  p.Timestamp = lang::Time(std::chrono::seconds(5));
  // Besides hits, the keys cover a missing last part (a.c), walks through values that are no maps
  // (a.b.c and flag.z), the special keys, a near miss of one and the empty key.
  const char* keys[] = {"flag", "nil", "absent", "a", "a.b", "a.c", "a.b.c", "x.y", "x", "flag.z",
                        "@timestamp", "@metadata", "@metadata.k", "@metadata.absent", "@metadatax", ""};
  for (const char* key : keys) {
    lang::Result<lang::Value> want = p.GetValue(key);
    EXPECT_EQ(lang::Sprint(p.Get(key)), lang::Sprint(want ? *want : lang::Value())) << key;
    // With false as the default, GetBool may answer true just where GetValue finds a true boolean;
    // failed lookups and other kinds must give false.
    EXPECT_EQ(p.GetBool(key, false), want && want->IsBool() && want->AsBool()) << key;
  }
}

TEST(ParametersTest, CountersAndTopLevelAccess) {
  Parameters p;
  // Reading a counter on a record that nothing has written to yet gives 0 and does not abort.
  EXPECT_EQ(p.Stats("hits"), 0);
  p.Increment("hits", 2);
  p.Increment("hits", 2);
  EXPECT_EQ(p.Stats("hits"), 4);
  p.Set("text", "x");
  // Counters insist on an int: a text entry aborts both reading and incrementing instead of
  // counting as 0.
  EXPECT_EQ(PanicText([&] { p.Stats("text"); }), "interface conversion: interface {} is string, not int");
  EXPECT_EQ(PanicText([&] { p.Increment("text", 1); }), "interface conversion: interface {} is string, not int");

  p.Set("nil", lang::Value());
  // MustGet asks whether the key exists, so a stored null passes. GetOrDefault treats the same
  // null as absent and gives 7.
  EXPECT_TRUE(p.MustGet("nil").IsNull());
  EXPECT_EQ(lang::Sprint(p.GetOrDefault("nil", 7)), "7");
  EXPECT_EQ(lang::Sprint(p.GetOrDefault("hits", 7)), "4");
  EXPECT_EQ(PanicText([&] { p.MustGet("absent"); }), "absent not found in context");
}

TEST(ParametersTest, MustGetters) {
  Parameters p;
  p.Set("a", 1);
  // The message prints the whole Data map, so this check has to come before "d" is stored below.
  EXPECT_EQ(PanicText([&] { p.MustGetString("k"); }), R"(k not found in context, {"a":1})");
  EXPECT_EQ(PanicText([&] { p.MustGetInt("k"); }), "k not found in context");
  // An entry of the wrong kind aborts with the same text as an absent one, because the plain
  // getter reports both as not found.
  EXPECT_EQ(PanicText([&] { p.MustGetMap("a"); }), "a not found in context");
  EXPECT_EQ(p.MustGetInt("a"), 1);
  p.Set("d", "soon");
  // The default of "1s" replaces a missing or empty text, not a malformed one, so "soon" aborts.
  EXPECT_EQ(PanicText([&] { p.GetDurationOrDefault("d", "1s"); }), R"(time: invalid duration "soon")");
  p.Set("d", "1m30s");
  EXPECT_EQ(p.GetDurationOrDefault("d", "1s").String(), "1m30s");
  EXPECT_EQ(p.GetDurationOrDefault("none", "250ms").String(), "250ms");
}

TEST(ParametersTest, Tags) {
  Parameters p;
  EXPECT_FALSE(p.AddTags({"a"}));
  // Tags are appended without looking for duplicates, so adding "a" twice gives [a a].
  EXPECT_FALSE(p.AddTags({"a"}));
  EXPECT_EQ(lang::Sprint(p.Get("tags")), "[a a]");
  EXPECT_FALSE(p.AddTags({}));

  EXPECT_FALSE(p.AddTagsWithKey("x.y", {"t1", "t2"}));
  EXPECT_TRUE(p.Get("x").IsMapStr());
  EXPECT_EQ(lang::Sprint(p.Get("x.y")), "[t1 t2]");

  p.Set("n", 5);
  // The walk stops at the int under "n" before anything is written, and the check after the
  // message confirms that the 5 is still there.
  lang::error err = p.AddTagsWithKey("n.y", {"t"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "expected map but type is int");
  EXPECT_EQ(lang::Sprint(p.Get("n")), "5");

  p.Set("s", "x");
  EXPECT_EQ(p.AddTagsWithKey("s", {"t"}).Error(), "expected string array by type is string");

  p.Set("any", lang::Value(lang::List{lang::Value(1)}));
  // A general list is accepted as a target even though it holds an int; the tag goes after it,
  // giving [1 t].
  EXPECT_FALSE(p.AddTagsWithKey("any", {"t"}));
  EXPECT_EQ(lang::Sprint(p.Get("any")), "[1 t]");

  // A literal dotted key wins over the walk.
  p.Set("q", lang::Value(util::MapStr()));
  // The temporary copy shares its map with the stored entry, so this write lands in the record. It
  // plants "r.s" as one literal key, which a dotted Set would have split.
  lang::Value(p.Get("q")).MutableMap()["r.s"] = lang::Value::TypedList({}, lang::Kind::String);
  EXPECT_FALSE(p.AddTagsWithKey("q.r.s", {"lit"}));
  // The tag joined the list under the literal key "r.s"; no level "r" was needed.
  EXPECT_EQ(lang::Sprint(p.Get("q").AsMap().at("r.s")), "[lit]");
}

TEST(ParametersTest, TagMaps) {
  Parameters p;
  EXPECT_FALSE(p.HasTag("red"));
  // UpdateTags keeps a map of tag to tag under "tags", here red to red and blue to blue, unlike
  // the list that AddTags builds under the same key.
  p.UpdateTags({"red", "blue"}, {});
  EXPECT_TRUE(p.HasTag("red"));
  p.UpdateTags({}, {"red"});
  EXPECT_FALSE(p.HasTag("red"));
  EXPECT_TRUE(p.HasTag("blue"));

  // Spaces around the arrow are trimmed, so "a -> 1" gives a:1. Text after a second arrow is
  // dropped, so "b->2->3" gives b:2.
  p.Set("pairs", lang::Value::TypedList({lang::Value("a -> 1"), lang::Value("b->2->3")}, lang::Kind::String));
  Lookup<lang::Value> pairs = p.GetStringMap("pairs");
  ASSERT_TRUE(pairs.found);
  EXPECT_EQ(lang::Sprint(pairs.value), "map[a:1 b:2]");
  p.Set("broken", lang::Value::TypedList({lang::Value("a=1")}, lang::Kind::String));
  EXPECT_EQ(PanicText([&] { p.GetStringMap("broken"); }), "invalid format");

  // The number under b becomes an empty text, and the conversion still counts as found.
  p.Set("plain", Json(R"({"a":"x","b":1})"));
  Lookup<lang::Value> plain = p.GetStringMap("plain");
  ASSERT_TRUE(plain.found);
  EXPECT_EQ(lang::Sprint(plain.value), "map[a:x b:]");
  EXPECT_FALSE(p.GetStringMap("absent").found);
}

TEST(ParametersTest, IntMapOrInit) {
  Parameters p;
  EXPECT_FALSE(p.GetIntMapOrInit("absent").found);
  EXPECT_FALSE(p.Has("absent"));
  p.Set("k", "text");
  // This call replaces the text under "k" with an empty int map but still answers null and not
  // found. Only the next call returns the new map, so callers have to ask twice.
  Lookup<lang::Value> first = p.GetIntMapOrInit("k");
  EXPECT_FALSE(first.found);
  EXPECT_TRUE(first.value.IsNull());
  Lookup<lang::Value> second = p.GetIntMapOrInit("k");
  ASSERT_TRUE(second.found);
  EXPECT_EQ(second.value.GoType(), "map[string]int");
  second.value.MutableMap()["n"] = 1;  // the stored map itself
  EXPECT_EQ(p.GetIntMapOrInit("k").value.Size(), 1u);
}

TEST(ParametersTest, CloneResetAndJson) {
  Parameters p;
  p.Set("a.b", 1);
  p.Set("@metadata.secret", "not written");
  p.Set("@timestamp", lang::Value(lang::Time(std::chrono::milliseconds(1700000000123))));
  util::MapStr copy = p.CloneData();
  // The clone is deep: changing the nested b in the copy to 2 leaves the record's own level at 1.
  ASSERT_TRUE(copy.Put("a.b", 2).has_value());
  EXPECT_EQ(lang::Sprint(p.Get("a.b")), "1");

  // The metadata entry set above must not appear in the output, and the time keeps its
  // milliseconds, .123.
  EXPECT_EQ(*lang::json::Encode(p), R"({"Timestamp":"2023-11-14T22:13:20.123Z","data":{"a":{"b":1}}})");

  p.ResetParameters();
  EXPECT_FALSE(p.Has("a"));
  EXPECT_TRUE(p.Get("@metadata.secret").IsNull());
  EXPECT_NE(p.Timestamp, lang::Time());
  // A reset record is marked unprepared, so this checks that the next write still works and is
  // readable afterwards.
  p.Set("after", 1);
  EXPECT_TRUE(p.Has("after"));
}

// The initial "keep" makes a difference visible: a field whose key is absent keeps it, while a key
// of the wrong kind would overwrite the field with the empty default.
struct Limits {
  int Max = 0;
  std::string Mode = "keep";
};
DESCRIBE_RECORD(Limits, NO_BASES, (Max, R"(config:"max")"), (Mode, R"(config:"mode")"));

// Holds one field for each kind the binding tells apart, plus two it doesn't handle, Byte and
// Pointer. Nonzero starting values such as 9 and "kept" reveal an unwanted write.
struct Settings {
  bool Enabled = false;
  int Workers = 1;
  signed char Small = 0;
  unsigned Port = 0;
  double Ratio = 0;
  float Scale = 0;
  std::string Name = "default";
  std::string Untouched = "kept";
  lang::Duration Timeout;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Hosts;
  Limits Limit;
  unsigned char Byte = 9;
  std::optional<int> Pointer;
};
// The tag text, not the member name, is the key looked up in Data, so it must match the keys that
// the tests store.
DESCRIBE_RECORD(Settings, NO_BASES,
  (Enabled,   R"(config:"enabled")"),
  (Workers,   R"(config:"workers")"),
  (Small,     R"(config:"small")"),
  (Port,      R"(config:"port")"),
  (Ratio,     R"(config:"ratio")"),
  (Scale,     R"(config:"scale")"),
  (Name,      R"(config:"name")"),
  (Untouched, R"(config:"untouched")"),
  (Timeout,   R"(config:"timeout")"),
  (Labels,    R"(config:"labels")"),
  (Hosts,     R"(config:"hosts")"),
  (Limit,     R"(config:"limit")"),
  (Byte,      R"(config:"byte")"),
  (Pointer,   R"(config:"pointer")"));

TEST(ConfigBindingTest, FillsByConfigTags) {
  Parameters p;
  p.Set("enabled", true);
  p.Set("workers", lang::Value::Int64(8));
  // Too large for a signed char: the value wraps modulo 256, and 300 - 256 leaves 44, with no
  // error raised.
  p.Set("small", 300);                 // stored at the field's width
  p.Set("port", lang::Value::Uint64(9200));
  p.Set("ratio", 0.5);
  p.Set("scale", lang::Value::Float32(2.0f));
  p.Set("name", "node");
  // A duration field is filled as an integer count of nanoseconds, so 1000 means one microsecond.
  // It is not parsed as duration text.
  p.Set("timeout", lang::Value::Int64(1000));
  p.Set("labels", Json(R"({"zone":"a"})"));
  p.Set("hosts", Json(R"(["h1","h2"])"));
  // The nested map shows two outcomes side by side: "max" is present with the wrong kind and
  // writes the default 0, while "mode" is missing and leaves its field alone.
  p.Set("limit", Json(R"({"max":"not an int"})"));
  p.Set("byte", 1);
  p.Set("pointer", 1);
  Settings s;
  p.ConfigBinding("settings", &s);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Workers, 8);
  EXPECT_EQ(s.Small, static_cast<signed char>(300));
  EXPECT_EQ(s.Port, 9200u);
  EXPECT_EQ(s.Ratio, 0.5);
  EXPECT_EQ(s.Scale, 2.0f);
  EXPECT_EQ(s.Name, "node");
  EXPECT_EQ(s.Untouched, "kept");
  EXPECT_EQ(s.Timeout.Nanoseconds(), 1000);
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(s.Hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(s.Limit.Max, 0);         // a text is no integer: the default 0
  EXPECT_EQ(s.Limit.Mode, "keep");   // absent key: unchanged
  EXPECT_EQ(s.Byte, 9);              // uint8 is not handled
  EXPECT_FALSE(s.Pointer.has_value());
}

TEST(ConfigBindingTest, WrongElementKindAborts) {
  Parameters p;
  // The decoded 2 is a float64, which a list of text can't take. Unlike scalar fields, which fall
  // back to a default, lists and maps abort on a wrong element.
  p.Set("hosts", Json(R"(["h1",2])"));
  Settings s;
  EXPECT_EQ(PanicText([&] { p.ConfigBinding("settings", &s); }),
            "reflect.Set: value of type float64 is not assignable to type string");
  // A second record keeps the bad "hosts" list out of this check, so the abort can come only from
  // the labels map.
  Parameters q;
  q.Set("labels", Json(R"({"zone":1})"));
  EXPECT_EQ(PanicText([&] { q.ConfigBinding("settings", &s); }),
            "reflect.Value.SetMapIndex: value of type float64 is not assignable to type string");
}

TEST(ConfigBindingTest, ConfigFromMap) {
  Parameters p;
  p.Set("limits", Json(R"({"max":1,"mode":"strict"})"));
  // A MapStr is no plain map, so Config reports this existing entry with the same message as an
  // absent one.
  p.Set("ms", lang::Value(util::MapStr()));
  Limits l;
  p.Config("limits", &l);
  EXPECT_EQ(l.Max, 0);  // a decoded number is a float64, not an integer
  EXPECT_EQ(l.Mode, "strict");
  // The record type is spelled out because it can't be deduced from nullptr. The key exists, so
  // the abort is due to the missing target.
  EXPECT_EQ(PanicText([&] { p.Config<Limits>("limits", nullptr); }), "config object can't be nil");
  EXPECT_EQ(PanicText([&] { p.Config("ms", &l); }), "no config [ms] found in parameter");
  EXPECT_EQ(PanicText([&] { p.Config("none", &l); }), "no config [none] found in parameter");
}

// Eight threads change and read one record at once; run under
// ThreadSanitizer (make tsan) this shows every change is locked.
TEST(ParametersConcurrencyTest, EightThreadsShareOneRecord) {
  Parameters p;
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  {
    // The threads join when this vector is destroyed at the end of the block, so the totals below
    // are read after the last change.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop counter is captured by value because it changes while the threads run; the record
      // is captured by reference and outlives them.
      threads.emplace_back([&p, t] {
        // Each thread has its own top-level key, k0 to k7, so deleting it every round never
        // removes another thread's entry or the shared ones.
        std::string own = "k" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          p.Set(own + ".n", i);
          p.Set("shared", i);
          (void)p.AddTags({own});
          (void)p.AddTagsWithKey("nested.tags", {own});
          (void)p.Get(own + ".n");
          (void)p.GetInt("shared", 0);
          (void)p.GetStringArray("tags");
          p.Increment("count", 1);
          (void)p.Delete(own);
          (void)p.Delete("@metadata.x");
          p.Set("@metadata.x", i);
          // Every thread replaces the same "error" entry, so this write is contended like "shared"
          // and "@metadata.x".
          p.SetErrorWithOption(util::MapStr(), true);
          // Runs in rounds 0, 10, up to 90, ten times per thread, so that a walk over the whole
          // map overlaps with writes.
          if (i % 10 == 0) (void)p.CloneData();
        }
      });
    }
  }
  // 8 threads times 100 rounds gives 800. An increment that read and wrote under separate locks
  // could lose updates and end lower.
  EXPECT_EQ(p.Stats("count"), kThreads * kRounds);
  // Duplicates are kept, so the list length counts the calls: 800 here and 800 for the nested
  // list. A smaller size would mean that one append overwrote another.
  EXPECT_EQ(p.GetStringArray("tags").value.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(p.GetStringArray("nested.tags").value.size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace framework::core::param
