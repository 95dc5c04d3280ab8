/*
 * Checks tag parsing, record descriptions and type traits against small records described in this
 * same .cpp. The fixtures sit in a named namespace beside their descriptions, and the tests reach
 * them through RecordOf, TypeOf and BorrowRecord. The descriptions are static, so a list that Flat
 * builds in one test is the one later tests in the same process read. Expected type names begin
 * with "lang." because the package comes from the file's folder, not from the C++ namespace.
 */
#include "framework/core/lang/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/panic.h"

namespace lang = framework::core::lang;

namespace recordtest {

struct Base {
  int64_t ID = 0;
  std::string Kind;
};
// Stands in the record's own namespace because ruvo_record_info is found by argument-dependent
// lookup on a pointer to the record.
DESCRIBE_RECORD(Base, NO_BASES, (ID, R"(json:"id")"), (Kind, R"(json:"kind,omitempty")"));

struct Inner {
  int A = 0;
};
DESCRIBE_RECORD(Inner, NO_BASES, (A, R"(json:"a")"));

// Combines a base with members of different shapes: string, list, owned and shared pointer, map,
// interface, duration and bytes.
struct Settings : Base {
  std::string Name;
  std::vector<std::string> Hosts;
  std::optional<Inner> TLS;
  std::shared_ptr<Inner> Shared;
  std::map<std::string, int> Counts;
  lang::Value Extra;
  lang::Duration Timeout;
  std::vector<uint8_t> Raw;
};
// The order here, not that of the struct, fixes the order Flat returns, so adding or moving a
// member means changing the list in FlatPutsBasesFirst too. An empty tag text parses to no
// entries.
DESCRIBE_RECORD(Settings, BASES(Base), (Name, R"(json:"name" config:"name")"), (Hosts, R"(json:"hosts")"),
                (TLS, R"(json:"tls,omitempty")"), (Shared, ""), (Counts, ""), (Extra, ""), (Timeout, ""),
                (Raw, ""));

// The unique_ptr makes the record non-copyable. P is left out of the description, so readers of
// the description see X alone.
struct NoCopy {
  std::unique_ptr<int> P;
  int X = 0;
};
DESCRIBE_RECORD(NoCopy, NO_BASES, (X, ""));

// Has no description of its own; GoTypeNames expects it to appear as a plain int.
enum class Color { Red, Blue };

}  // namespace recordtest

namespace {

using recordtest::Settings;

TEST(TagsTest, GoStructTagSyntax) {
  // In the last row the key scan reads bad and stops at a space instead of a colon, so parsing
  // ends there and config is absent, although json was already stored. When present is false, name
  // and options are not compared.
  struct {
    const char* tags;
    const char* key;
    bool present;
    const char* name;
    std::vector<std::string> options;
  } rows[] = {
      {R"(json:"name,omitempty" config:"name")", "json", true, "name", {"omitempty"}},
      {R"(json:"name,omitempty" config:"name")", "config", true, "name", {}},
      {R"(json:"name,omitempty" config:"name")", "yaml", false, "", {}},
      {R"(json:",string,omitempty")", "json", true, "", {"string", "omitempty"}},
      {R"(json:"-")", "json", true, "-", {}},
      {R"(inline:"")", "inline", true, "", {}},
      {R"(  json:"a"   validate:"required")", "validate", true, "required", {}},
      {R"(json:"a" json:"b")", "json", true, "a", {}},  // the first entry wins
      {R"(elastic_mapping:"name:{type:keyword}")", "elastic_mapping", true, "name:{type:keyword}", {}},
      {R"(json:"q\"x")", "json", true, "q\"x", {}},
      {R"(json:name)", "json", false, "", {}},              // unquoted value: syntax error
      {R"(json:"a" bad config:"c")", "config", false, "", {}},  // scanning stops at the error
  };
  for (const auto& row : rows) {
    lang::Tags tags(row.tags);
    const lang::TagValue* v = tags.Lookup(row.key);
    ASSERT_EQ(v != nullptr, row.present) << row.tags << " " << row.key;
    if (!v) {
      EXPECT_EQ(tags.Get(row.key), "") << row.tags;
      continue;
    }
    EXPECT_EQ(v->name, row.name) << row.tags;
    EXPECT_EQ(v->options, row.options) << row.tags;
  }
  lang::Tags t(R"(json:"name,omitempty")");
  // Get gives the whole text between the quotes, options included, where name stops at the comma.
  EXPECT_EQ(t.Get("json"), "name,omitempty");
  EXPECT_TRUE(t.Lookup("json")->HasOption("omitempty"));
  EXPECT_FALSE(t.Lookup("json")->HasOption("string"));
}

TEST(RecordInfoTest, NamesAndPackage) {
  const lang::RecordInfo& info = lang::RecordOf<Settings>();
  EXPECT_EQ(info.name, "Settings");
  // Taken from the path that __FILE__ gives for this file, so moving the file changes both
  // expected texts.
  EXPECT_EQ(info.go_package, "framework/core/lang");
  EXPECT_EQ(info.go_type, "lang.Settings");
  ASSERT_EQ(info.bases.size(), 1u);
  // Compared by address, which works because each description is one static object.
  EXPECT_EQ(info.bases[0].info, &lang::RecordOf<recordtest::Base>());
}

TEST(RecordInfoTest, FlatPutsBasesFirst) {
  std::vector<std::string> names;
  for (const lang::FlatField& f : lang::RecordOf<Settings>().Flat()) names.push_back(f.field->go_name);
  std::vector<std::string> want = {"ID", "Kind", "Name", "Hosts", "TLS", "Shared", "Counts", "Extra", "Timeout", "Raw"};
  EXPECT_EQ(names, want);

  Settings s;
  s.ID = 7;
  s.Name = "n";
  const auto& flat = lang::RecordOf<Settings>().Flat();
  // ID is declared in Base, so its address needs one base cast before the field accessor. Name, at
  // index 2 after ID and Kind, is a member of Settings itself and has an empty path.
  EXPECT_EQ(flat[0].Address(&s), &s.ID);
  EXPECT_EQ(flat[2].Address(&s), &s.Name);
  EXPECT_EQ(flat[0].field->Type().to_value(flat[0].Address(&s)), lang::Value::Int64(7));
}

TEST(RecordInfoTest, FlatIsBuiltOnceAcrossThreads) {
  std::vector<std::jthread> threads;
  // Sized before the threads start, so each one writes its own slot and nothing moves the storage
  // meanwhile.
  std::vector<const void*> seen(8);
  const lang::RecordInfo& info = lang::RecordOf<recordtest::Base>();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = &info.Flat(); });
  }
  // The threads must be joined before seen is read, or the reads below would race with their
  // writes.
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(info.Flat().size(), 2u);
}

TEST(TypeTraitsTest, GoTypeNames) {
  // A pointer row expects a star in the name but the element's kind; a list or map row expects its
  // own kind. A vector of uint8_t is Bytes, not List.
  struct {
    const lang::TypeInfo& t;
    const char* want;
    lang::Kind kind;
  } rows[] = {
      {lang::TypeOf<bool>(), "bool", lang::Kind::Bool},
      {lang::TypeOf<int>(), "int", lang::Kind::Int},
      {lang::TypeOf<int8_t>(), "int8", lang::Kind::Int8},
      {lang::TypeOf<int16_t>(), "int16", lang::Kind::Int16},
      {lang::TypeOf<int64_t>(), "int64", lang::Kind::Int64},
      {lang::TypeOf<uint8_t>(), "uint8", lang::Kind::Uint8},
      {lang::TypeOf<uint16_t>(), "uint16", lang::Kind::Uint16},
      {lang::TypeOf<uint32_t>(), "uint32", lang::Kind::Uint32},
      {lang::TypeOf<uint64_t>(), "uint64", lang::Kind::Uint64},
      {lang::TypeOf<float>(), "float32", lang::Kind::Float32},
      {lang::TypeOf<double>(), "float64", lang::Kind::Float64},
      {lang::TypeOf<std::string>(), "string", lang::Kind::String},
      {lang::TypeOf<std::vector<uint8_t>>(), "[]uint8", lang::Kind::Bytes},
      {lang::TypeOf<lang::Duration>(), "time.Duration", lang::Kind::Duration},
      {lang::TypeOf<lang::Time>(), "time.Time", lang::Kind::Time},
      {lang::TypeOf<lang::Value>(), "interface {}", lang::Kind::Null},
      {lang::TypeOf<std::vector<std::string>>(), "[]string", lang::Kind::List},
      {lang::TypeOf<std::map<std::string, lang::Value>>(), "map[string]interface {}", lang::Kind::Map},
      {lang::TypeOf<std::map<std::string, std::vector<int>>>(), "map[string][]int", lang::Kind::Map},
      {lang::TypeOf<std::optional<recordtest::Inner>>(), "*lang.Inner", lang::Kind::Record},
      {lang::TypeOf<std::shared_ptr<recordtest::Inner>>(), "*lang.Inner", lang::Kind::Record},
      {lang::TypeOf<std::vector<recordtest::Inner>>(), "[]lang.Inner", lang::Kind::List},
      {lang::TypeOf<recordtest::Color>(), "int", lang::Kind::Int},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.t.go_type, row.want);
    EXPECT_EQ(row.t.kind, row.kind) << row.want;
  }
  EXPECT_TRUE(lang::TypeOf<std::optional<int>>().pointer);
  EXPECT_FALSE(lang::TypeOf<std::vector<int>>().pointer);
}

TEST(TypeTraitsTest, ToValueKeepsGoKinds) {
  std::vector<std::string> hosts{"a", "b"};
  lang::Value v = lang::TypeOf<std::vector<std::string>>().to_value(&hosts);
  // The element type survives the conversion: the list reports []string, not []interface {}.
  EXPECT_EQ(v.GoType(), "[]string");
  EXPECT_EQ(v.AsList()[1], lang::Value("b"));

  std::map<std::string, int> counts{{"x", 1}};
  lang::Value m = lang::TypeOf<std::map<std::string, int>>().to_value(&counts);
  EXPECT_EQ(m.GoType(), "map[string]int");
  EXPECT_FALSE(m.IsMapLike());

  std::optional<int> absent;
  EXPECT_TRUE(lang::TypeOf<std::optional<int>>().to_value(&absent).IsNull());
  std::vector<uint8_t> raw{1, 2};
  EXPECT_EQ(lang::TypeOf<std::vector<uint8_t>>().to_value(&raw), lang::Value::Bytes(std::string("\x01\x02", 2)));
}

TEST(TypeTraitsTest, RecordToValueOwnsACopy) {
  Settings s;
  s.Name = "before";
  lang::Value v = lang::TypeOf<Settings>().to_value(&s);
  // Changed after the conversion, so a value that merely borrowed s would read "after" below.
  s.Name = "after";
  ASSERT_TRUE(v.IsRecord());
  EXPECT_EQ(v.record_info(), &lang::RecordOf<Settings>());
  EXPECT_EQ(static_cast<Settings*>(v.record_object())->Name, "before");
  EXPECT_EQ(v.GoType(), "lang.Settings");
}

TEST(TypeTraitsTest, NonCopyableRecordPanicsInToValue) {
  recordtest::NoCopy n;
  // Caught by hand so that the panic's text can be compared too; ADD_FAILURE covers the case where
  // nothing is thrown.
  try {
    (void)lang::TypeOf<recordtest::NoCopy>().to_value(&n);
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "record lang.NoCopy cannot be copied into a Value");
  }
  // Borrowing works for any record.
  EXPECT_TRUE(lang::BorrowRecord(n).IsRecord());
}

TEST(TypeTraitsTest, ZeroAndEmptyTests) {
  Settings s;
  const lang::TypeInfo& t = lang::TypeOf<Settings>();
  EXPECT_TRUE(t.is_zero(&s));
  EXPECT_FALSE(t.is_empty(&s)) << "records are never empty for omitempty";
  // One non-zero member is enough to make the whole record non-zero.
  s.Hosts.push_back("h");
  EXPECT_FALSE(t.is_zero(&s));

  lang::Time zero_time;
  EXPECT_TRUE(lang::TypeOf<lang::Time>().is_zero(&zero_time));
  EXPECT_FALSE(lang::TypeOf<lang::Time>().is_empty(&zero_time));
  // Holds the number 0, so as an interface it is not nil; the default Value below holds nothing
  // and counts as empty.
  lang::Value number_zero = lang::Value(0);
  EXPECT_FALSE(lang::TypeOf<lang::Value>().is_empty(&number_zero)) << "a non-nil interface is not empty";
  lang::Value null;
  EXPECT_TRUE(lang::TypeOf<lang::Value>().is_empty(&null));
  double zero = 0;
  EXPECT_TRUE(lang::TypeOf<double>().is_empty(&zero));
}

}  // namespace
