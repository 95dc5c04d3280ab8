/*
 * Pins down how watermark values are normalised, stored as text, ordered and loaded back. The
 * first tests are tables of inputs and literal results that call the free functions, the
 * serializer and the config check with no storage behind them. The fixture tests drive
 * CursorStateManager against an in-memory ORM backend, so one saved watermark can be checked both
 * as raw JSON and as a loaded value. The expected texts double as the stored format: changing one
 * means that records already saved would be read differently.
 */
#include "plugins/connectors/common/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"

namespace plugins::connectors::common {
namespace {

namespace orm = framework::core::orm;

// Counts from the Unix epoch in UTC: At(1700000000, 250) is the instant stored as
// 2023-11-14T22:13:20.25Z.
lang::Time At(int64_t seconds, int64_t ms = 0) {
  return lang::Time(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
}

// An unknown name is no error: "bigint" ends up as "string", just as the empty text does, so text
// cursors of such a column are kept and ordered as text rather than as numbers.
TEST(CursorTypes, AliasesNormalise) {
  struct {
    const char* given;
    const char* want;
  } cases[] = {{" Timestamp ", "datetime"}, {"bigint", "string"}, {"LONG", "int"},   {"integer", "int"},
               {"double", "float"},         {"decimal", "float"}, {"Boolean", "bool"}, {"date", "datetime"},
               {"time", "datetime"},        {"", "string"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizePropertyType(c.given), c.want) << c.given;
}

// The value's own kind outranks the configured type: Int32 7 given with "string" is stored as
// "int", and 2.25 given with "int" stays a float. The type decides how text is read, and
// "datetime" also turns numbers into times. Integers have one form per value, so Uint64 5 becomes
// Int64 5 and only those above the signed range stay Uint64. Integer text below the signed range
// is clamped to INT64_MIN instead of failing.
TEST(CursorValues, NormaliseByKindAndType) {
  // The same second is fed in several forms: the integer 1700000000000 is taken as milliseconds,
  // the float 1700000000.5 as seconds with a fraction.
  const int64_t instant = 1700000000;
  struct {
    const char* name;
    lang::Value value;
    const char* type;
    // Differs from `type` wherever the value's kind wins or the given name is an alias, as with
    // "timestamp" and "datetime".
    const char* stored_type;
    const char* stored_value;
    lang::Value want;
  } cases[] = {
      {"milliseconds with datetime", lang::Value::Int64(instant * 1000), "datetime", "datetime",
       "2023-11-14T22:13:20Z", lang::Value(At(instant))},
      {"float seconds with datetime", lang::Value(double(instant) + 0.5), "datetime", "datetime",
       "2023-11-14T22:13:20.5Z", lang::Value(At(instant, 500))},
      {"digits text with datetime", lang::Value(std::to_string(instant * 1000)), "datetime", "datetime",
       "2023-11-14T22:13:20Z", lang::Value(At(instant))},
      {"time text with datetime", lang::Value(" 2023-11-14 22:13:20 "), "timestamp", "datetime",
       "2023-11-14T22:13:20Z", lang::Value(At(instant))},
      {"a time whatever the type", lang::Value(At(instant)), "int", "datetime", "2023-11-14T22:13:20Z",
       lang::Value(At(instant))},
      {"int32 with string", lang::Value::Int32(7), "string", "int", "7", lang::Value::Int64(7)},
      {"int with float", lang::Value::Int16(-3), "float", "int", "-3", lang::Value::Int64(-3)},
      {"float with int", lang::Value(2.25), "int", "float", "2.25", lang::Value::Float64(2.25)},
      {"bool with int", lang::Value(true), "int", "bool", "true", lang::Value(true)},
      {"int text", lang::Value(" 42 "), "int", "int", "42", lang::Value::Int64(42)},
      {"int text out of range", lang::Value("-99999999999999999999"), "int", "int", "-9223372036854775808",
       lang::Value::Int64(INT64_MIN)},
      {"uint64 above 2^63", lang::Value::Uint64(18446744073709551615ull), "int", "int", "18446744073709551615",
       lang::Value::Uint64(18446744073709551615ull)},
      {"uint64 above 2^63 as text", lang::Value("9223372036854775808"), "int", "int", "9223372036854775808",
       lang::Value::Uint64(9223372036854775808ull)},
      {"small uint64", lang::Value::Uint64(5), "int", "int", "5", lang::Value::Int64(5)},
      {"float text", lang::Value("1.5"), "double", "float", "1.5", lang::Value::Float64(1.5)},
      {"string keeps blanks", lang::Value(" a b "), "string", "string", " a b ", lang::Value(" a b ")},
      {"bytes as text", lang::Value::Bytes("xyz"), "", "string", "xyz", lang::Value("xyz")},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCursorValue(c.value, c.type);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got->Stored.Type, c.stored_type) << c.name;
    EXPECT_EQ(got->Stored.Value, c.stored_value) << c.name;
    // Checked apart from equality, so that the result does not rest on how == treats an Int64 and
    // a Uint64 of the same number.
    EXPECT_EQ(got->Value.kind(), c.want.kind()) << c.name;
    EXPECT_TRUE(got->Value == c.want) << c.name << ": " << lang::Sprint(got->Value);
    // The stored form decodes back to the same value.
    auto back = DecodeCursorValue(&got->Stored, "");
    ASSERT_TRUE(back.has_value()) << c.name;
    // Uses the stored type, since the empty type above made the decoder use it too; the configured
    // type may differ, as for the Int32 given with "string".
    EXPECT_EQ(CompareValues(*back, got->Value, got->Stored.Type), 0) << c.name;
  }
}

// Text must match the type in full: "1.5" is refused for "int", although a float value given with
// "int" is accepted as a float. The datetime message wraps the parser's own error, so the text
// shows up twice in it.
TEST(CursorValues, FailuresNameTheValue) {
  struct {
    lang::Value value;
    const char* type;
    const char* want;
  } cases[] = {
      {lang::Value(), "int", "cursor value is nil"},
      {lang::Value("abc"), "int", R"(invalid cursor value "abc" for type int)"},
      {lang::Value("1.5"), "int", R"(invalid cursor value "1.5" for type int)"},
      {lang::Value("x1"), "float", R"(invalid cursor value "x1" for type float)"},
      {lang::Value("yesterday"), "datetime",
       R"(unable to convert value yesterday to datetime: unable to parse time value "yesterday")"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCursorValue(c.value, c.type);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Error(), c.want);
  }
  // A stored number that cannot be read has to fail. Returning null would make a damaged record
  // look like an absent one, which is the case checked next.
  StoredCursorValue bad{"int", "x", ""};
  EXPECT_FALSE(DecodeCursorValue(&bad, "").has_value());
  auto none = DecodeCursorValue(nullptr, "int");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsNull());
}

// The forms name one instant: 23:13:20+01:00 less its one-hour offset is 22:13:20Z. The date alone
// means midnight UTC, 80000 seconds (22 h 13 min 20 s) earlier, hence 1699920000.
TEST(CursorTimes, TextForms) {
  struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {" 2023-11-14T22:13:20.000Z ", 1700000000},
      {"2023-11-14 22:13:20 +0000 UTC", 1700000000},
      {"Tue, 14 Nov 2023 22:13:20 +0000", 1700000000},
      {"Tue, 14 Nov 2023 22:13:20 UTC", 1700000000},
      {"2023-11-14 22:13:20", 1700000000},
      {"2023-11-14", 1699920000},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeString(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Error();
    EXPECT_EQ(*t, At(c.seconds)) << c.text;
  }
  // Surrounding blanks are ignored when parsing, yet the error quotes the text as it was given,
  // blanks included.
  auto bad = ParseTimeString(" soon ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), R"(unable to parse time value " soon ")");
}

// Both sides are converted to the type before they are compared, so 2.9 and 2 are equal under
// "int", and any unsigned value other than zero counts as true under "bool". Unsigned values need
// care: casting 18446744073709551615 to a signed integer gives -1, which would sort below
// INT64_MAX. Text that is no time counts as the zero time, which lies before even At(-100).
TEST(CursorOrder, ValuesCompareByType) {
  // Built-in comparisons with NaN are false, so it needs a fixed place: below every number and
  // equal to itself. Otherwise the order would not be consistent.
  const lang::Value nan = lang::Value(std::nan(""));
  struct {
    const char* name;
    lang::Value left, right;
    const char* type;
    int want;
  } cases[] = {
      {"ints", lang::Value::Int64(1), lang::Value::Int64(2), "int", -1},
      {"unsigned above 2^63", lang::Value::Uint64(18446744073709551615ull), lang::Value::Int64(INT64_MAX), "int", 1},
      {"unsigned equal", lang::Value::Uint64(1ull << 63), lang::Value::Uint64(1ull << 63), "int", 0},
      {"float truncated as int", lang::Value(2.9), lang::Value::Int64(2), "int", 0},
      {"text as int", lang::Value("10"), lang::Value::Int64(9), "int", 1},
      {"bools", lang::Value(true), lang::Value(false), "bool", 1},
      {"unsigned as bool", lang::Value::Uint64(1ull << 63), lang::Value(true), "bool", 0},
      {"floats", lang::Value(1.5), lang::Value(1.25), "float", 1},
      {"nan is smallest", nan, lang::Value(-1e300), "float", -1},
      {"nan equals nan", nan, nan, "float", 0},
      {"unsigned as float", lang::Value::Uint64(1ull << 63), lang::Value(1.0), "float", 1},
      {"times", lang::Value(At(1)), lang::Value(At(2)), "datetime", -1},
      {"no time is the zero time", lang::Value("x"), lang::Value(At(-100)), "datetime", -1},
      {"strings by bytes", lang::Value("b"), lang::Value("a"), "string", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareValues(c.left, c.right, c.type), c.want) << c.name;
}

TEST(CursorOrder, WatermarksUseTiesOnEqualProperties) {
  // The type applies to the property alone. Ties are normalised by their own kind, which is why
  // the text ties "a" and "b" work with an "int" serializer.
  CursorSerializer s = NewCursorSerializer("int");
  auto mark = [&](lang::Value p, lang::Value tie) {
    auto w = s.FromValue(p, tie);
    EXPECT_TRUE(w.has_value());
    return *w;
  };
  CursorWatermark five = mark(lang::Value::Int64(10), lang::Value::Int64(5));
  CursorWatermark seven = mark(lang::Value::Int64(10), lang::Value::Int64(7));
  // Its tie, 1, is smaller than the others on purpose: property 11 against 10 must decide before
  // ties are looked at.
  CursorWatermark later = mark(lang::Value::Int64(11), lang::Value::Int64(1));
  CursorWatermark bare = mark(lang::Value::Int64(10), lang::Value());
  CursorWatermark bare2 = mark(lang::Value::Int64(10), lang::Value());
  CursorWatermark named = mark(lang::Value::Int64(10), lang::Value("b"));
  CursorWatermark named2 = mark(lang::Value::Int64(10), lang::Value("a"));
  struct {
    const char* name;
    const CursorWatermark* left;
    const CursorWatermark* right;
    int want;
  } cases[] = {
      {"ties 5 and 7", &five, &seven, -1}, {"ties 7 and 5", &seven, &five, 1}, {"property decides", &five, &later, -1},
      {"no ties", &bare, &bare2, 0},       {"text ties", &named, &named2, 1},  {"missing right", &five, nullptr, 1},
      {"missing left", nullptr, &five, -1}, {"both missing", nullptr, nullptr, 0},
  };
  // With the empty type the order follows the left watermark's stored type, "int" here; where a
  // side is missing, presence alone decides.
  for (const auto& c : cases) EXPECT_EQ(CompareCursors(c.left, c.right, ""), c.want) << c.name;
}

// The result has two layers: the outer one tells whether the text could be read, the inner one
// whether there was a start value at all. Blank text is therefore a success without a watermark,
// while "abc" for "int" is an error.
TEST(CursorResume, TextRoundTrips) {
  auto none = NewCursorSerializer("datetime").FromResume("   ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto t = NewCursorSerializer("datetime").FromResume("2024-01-02T03:04:05Z");
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ((*t)->Stored->Property.Value, "2024-01-02T03:04:05Z");
  EXPECT_EQ((*t)->Stored->Property.Type, "datetime");
  // A start text carries only the property, so a resumed watermark has no tie until records supply
  // one.
  EXPECT_FALSE((*t)->Stored->Tie.has_value());
  auto big = NewCursorSerializer("int").FromResume(" 18446744073709551615 ");
  ASSERT_TRUE(big.has_value() && big->has_value());
  EXPECT_EQ((*big)->Stored->Property.Value, "18446744073709551615");
  EXPECT_FALSE(NewCursorSerializer("int").FromResume("abc").has_value());
}

// A disabled config passes with nothing filled in; the mode, property and tie-breaker are demanded
// only once it is enabled, and blanks count as missing.
TEST(IncrementalSettings, Validate) {
  IncrementalConfig off;
  EXPECT_FALSE(off.Validate());
  struct {
    IncrementalConfig cfg;
    const char* want;
  } cases[] = {
      {{true, "", "updated", " Timestamp ", "id", ""}, ""},
      {{true, "snapshot", "updated", "", "id", ""},
       R"(unsupported incremental mode "snapshot", only "property_watermark" is supported)"},
      {{true, "", "  ", "", "id", ""}, "incremental.property is required when incremental sync is enabled"},
      {{true, "", "updated", "", " ", ""}, "incremental.tie_breaker is required when incremental sync is enabled"},
  };
  // Taken by non-const reference because Validate also writes defaults and normalised names into
  // the config; the checks after the loop read them from the first case.
  for (auto& c : cases) {
    lang::error err = c.cfg.Validate();
    EXPECT_EQ(err ? err.Error() : "", c.want);
  }
  EXPECT_EQ(cases[0].cfg.Mode, "property_watermark");
  EXPECT_EQ(cases[0].cfg.PropertyType, "datetime");
  EXPECT_EQ(IncrementalConfig{}.GetPropertyType(), "string");
}

class CursorStateTest : public ::testing::Test {
 protected:
  // The registries are global to the process, so they are emptied before this test's backend goes
  // in and again in the destructor; a backend left behind could serve the next test.
  CursorStateTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
  }
  ~CursorStateTest() override { orm::internal::ResetRegistriesForTest(); }

  // The two ids form the record key "conn:ds1" that the tests use to read the raw record or make
  // its read fail.
  CursorStateManager Manager(std::string_view type) {
    return CursorStateManager{"conn", "ds1", NewCursorSerializer(type), NewSyncStateStore()};
  }

  // Shared with the registry, so the test can inspect and disturb the same storage that the
  // manager uses.
  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(CursorStateTest, SavedWatermarkLoadsBackForItsPropertyOnly) {
  CursorStateManager m = Manager("datetime");
  auto none = m.Load(lang::Background(), "updated");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto mark = m.Serializer.FromValue(lang::Value(At(1700000000, 250)), lang::Value::Int64(7));
  ASSERT_TRUE(mark.has_value());
  ASSERT_FALSE(m.Save(lang::Background(), "updated", &*mark));
  // Reads the record around the manager, so a mistake made alike in saving and loading cannot
  // hide.
  const std::string stored = backend_->Stored("syncstate", "conn:ds1");
  auto json = lang::json::Parse(stored);
  ASSERT_TRUE(json.has_value()) << stored;
  EXPECT_EQ(json->Find("mode")->AsString(), "property_watermark");
  EXPECT_EQ(json->Find("connector_id")->AsString(), "conn");
  EXPECT_EQ(json->Find("cursor")->Find("property")->Find("value")->AsString(), "2023-11-14T22:13:20.25Z");

  // The blanks around the name are deliberate: they must not make it count as another property.
  auto back = m.Load(lang::Background(), " updated ");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(CompareCursors(&**back, &*mark, ""), 0);
  EXPECT_EQ((*back)->Tie.AsInt(), 7);

  auto other = m.Load(lang::Background(), "created");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  // Nothing is stored for "created", so the start text is used; with that text cleared, the same
  // call yields no watermark, which means a full sync.
  IncrementalConfig cfg{true, "", "created", "datetime", "id", "2024-01-02T03:04:05Z"};
  auto resumed = m.LoadWithFallback(lang::Background(), cfg);
  ASSERT_TRUE(resumed.has_value() && resumed->has_value());
  EXPECT_EQ((*resumed)->Stored->Property.Value, "2024-01-02T03:04:05Z");
  cfg.ResumeFrom = "";
  auto full = m.LoadWithFallback(lang::Background(), cfg);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->has_value());
  // The start text is still empty here, so this watermark can only have come from the store.
  cfg.Property = "updated";
  auto stored_wins = m.LoadWithFallback(lang::Background(), cfg);
  ASSERT_TRUE(stored_wins.has_value() && stored_wins->has_value());
  EXPECT_EQ(CompareCursors(&**stored_wins, &*mark, ""), 0);

  // Nothing is written for a missing watermark.
  ASSERT_FALSE(m.Save(lang::Background(), "updated", nullptr));
}

TEST_F(CursorStateTest, StorageErrorsReachTheCaller) {
  // Makes the backend report an absent record as an error, which must still load as "no state".
  backend_->missing_as_error = true;
  auto none = Manager("int").Load(lang::Background(), "id");
  ASSERT_TRUE(none.has_value()) << "a missing record is no state";
  EXPECT_FALSE(none->has_value());
  // A real read failure must stay an error: taken for "no state", it would start a full sync
  // whenever storage is down.
  backend_->FailNext("get:conn:ds1", lang::NewError("engine down"));
  auto failed = Manager("int").Load(lang::Background(), "id");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Error(), "engine down");
}

}  // namespace
}  // namespace plugins::connectors::common

namespace plugins::connectors::common {
namespace {

// Registering twice must leave a single entry, so callers need not track whether it was already
// done.
TEST_F(CursorStateTest, TheSchemaIsRegisteredUnderItsIndexName) {
  RegisterSyncStateSchema();
  RegisterSyncStateSchema();
  ASSERT_FALSE(orm::InitSchema());
  auto schemas = backend_->Schemas();
  EXPECT_EQ(std::count(schemas.begin(), schemas.end(), "connector_sync_state-v2=SyncState"), 1) << ::testing::PrintToString(schemas);
}

}  // namespace
}  // namespace plugins::connectors::common
