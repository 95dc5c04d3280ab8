/*
 * Checks the field functions on small described records, mainly Person, which combines a base, a
 * nested record, an optional record, an inline optional record and tags of several forms. Sample
 * supplies the filled starting state, and table-driven tests run their rows through
 * getFieldStringValue or mergeMapToStruct. The records are borrowed or referenced rather than
 * copied, so changes show up directly in the local objects. One test switches the global debug
 * mode on and has to switch it off again before it ends.
 */
#include "framework/core/orm/field_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::orm {
namespace {

struct Address {
  std::string City;
  std::string Street;
  int Zip = 0;
};
DESCRIBE_RECORD(Address, NO_BASES, (City, R"(json:"city")"), (Street, R"(json:"street")"), (Zip, R"(json:"zip")"));

struct Extra {
  std::string Note;
};
DESCRIBE_RECORD(Extra, NO_BASES, (Note, R"(json:"note")"));

// The members are chosen so that a merge takes different routes: direct assignment, number
// conversion, JSON, nested merge and allocation of an absent record.
struct Person : ORMObjectBase {
  std::string Name;
  int Age = 0;
  double Score = 0;
  std::vector<std::string> Tags;
  Address Home;
  std::optional<Address> Work;
  // Tagged inline, so its Note is addressed with the key "note" at the top level and not under
  // "more".
  std::optional<Extra> More;   // embedded by pointer
  std::string Secret;
  std::string Untagged;
  lang::Value Any;
  bool Active = false;
};
DESCRIBE_RECORD(Person, BASES(ORMObjectBase),
  (Name,     R"(json:"name,omitempty")"),
  (Age,      R"(json:"age")"),
  (Score,    R"(json:"score")"),
  (Tags,     R"(json:"tags")"),
  (Home,     R"(json:"home")"),
  (Work,     R"(json:"work,omitempty")"),
  (More,     R"(inline:"")"),
  (Secret,   R"(json:"-")"),
  (Untagged, ""),
  (Any,      R"(json:"any")"),
  (Active,   R"(json:"active")"));

// Has the looked-up name but an int type, which triggers the "not a string" fault and not the "not
// found" one.
struct Counter {
  int ID = 0;  // an ID that is no text
};
DESCRIBE_RECORD(Counter, NO_BASES, (ID, ""));

// Work and More stay absent, so merge rows can show them being created, and Secret has a value
// that a skipped field must keep.
Person Sample() {
  Person p;
  p.ID = "p1";
  p.Name = "Ann";
  p.Age = 30;
  p.Tags = {"a"};
  p.Home = {"Oslo", "Main 1", 150};
  p.Secret = "s";
  return p;
}

// The rows run with debug mode off, where a fault is logged and returns {false, ""}, the same
// result as for an empty text.
TEST(FieldAccessTest, StringFieldLookups) {
  struct Row {
    const char* name;
    lang::Value record;
    std::string field;
    FieldString want;
  };
  // BorrowRecord is given these objects by reference, so they are declared before the rows and
  // outlive them.
  Person p = Sample();
  Person empty;
  const Row rows[] = {
      {"base field", lang::BorrowRecord(p), "ID", {true, "p1"}},
      {"own field", lang::BorrowRecord(p), "Name", {true, "Ann"}},
      {"empty text", lang::BorrowRecord(empty), "ID", {false, ""}},
      {"missing field", lang::BorrowRecord(p), "Nope", {false, ""}},
      {"not a string", lang::BorrowRecord(p), "Age", {false, ""}},
      {"map entry", lang::Value(lang::Map{{"ID", "m1"}}), "ID", {true, "m1"}},
      {"map key is exact", lang::Value(lang::Map{{"id", "m1"}}), "ID", {false, ""}},
      {"map value not text", lang::Value(lang::Map{{"ID", 5}}), "ID", {false, ""}},
      {"other kind", lang::Value(5), "ID", {false, ""}},
      {"null", lang::Value(), "ID", {false, ""}},
  };
  for (const Row& row : rows) {
    FieldString got = getFieldStringValue(row.record, row.field);
    EXPECT_EQ(got.ok, row.want.ok) << row.name;
    EXPECT_EQ(got.value, row.want.value) << row.name;
  }
}

TEST(FieldAccessTest, LookupFaultsPanicInDebugMode) {
  Counter c;
  // The mode is process-wide state and affects lookups in other tests as well, hence the reset
  // further down.
  lang::SetDebugMode(true);
  try {
    getFieldStringValue(RecordRef(&c), "ID");
    // Reached only if the lookup returns normally; without it a missing panic would pass
    // unnoticed.
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "field ID is not a string in struct");
  }
  try {
    getFieldStringValue(lang::Value(lang::Map{}), "ID");
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "key ID not found in map");
  }
  // A null record only logs, also in debug mode.
  EXPECT_FALSE(getFieldStringValue(RecordRef(), "ID").ok);
  lang::SetDebugMode(false);
  // The same lookup that threw above now just returns a failed result, which shows that the mode
  // alone decides.
  EXPECT_FALSE(getFieldStringValue(RecordRef(&c), "ID").ok);
}

TEST(FieldAccessTest, SetAndExists) {
  Person p;
  RecordRef ref(&p);
  // Created is an absent optional and so counts as null, while ID is a plain string and exists
  // although it is empty.
  EXPECT_FALSE(existsNonNullField(ref, "Created"));
  EXPECT_TRUE(existsNonNullField(ref, "ID"));
  EXPECT_FALSE(existsNonNullField(ref, "Nope"));

  lang::Time t = lang::Time(std::chrono::seconds(100));
  setFieldValue(ref, "Created", t);
  // The explicit std::string selects the text overload; the time overload is chosen by the type of
  // t.
  setFieldValue(ref, "ID", std::string("x"));
  setFieldValue(ref, "Age", std::string("7"));  // not a string field: left alone
  setFieldValue(ref, "Name", t);                // not a time field: left alone
  setFieldValue(ref, "Nope", std::string("x"));
  EXPECT_EQ(p.Created, t);
  EXPECT_TRUE(existsNonNullField(ref, "Created"));
  EXPECT_EQ(p.ID, "x");
  EXPECT_EQ(p.Age, 0);
  EXPECT_EQ(p.Name, "");
}

TEST(FieldAccessTest, CopySystemFieldsOverwritesEvenWithEmptyValues) {
  Person stored;
  stored.ID = "p1";
  stored.Created = lang::Time(std::chrono::seconds(1));
  stored.SetOwnerID("owner");

  Person mine = Sample();
  // Updated is set here but not in the stored record, so the copy has to clear it instead of
  // keeping 99 seconds.
  mine.Created = lang::Time(std::chrono::seconds(99));
  mine.Updated = lang::Time(std::chrono::seconds(99));
  // Gives the target another owner, to prove that the System map is replaced by the stored one.
  mine.SetSystemValue("owner_id", "intruder");

  copySystemFields(RecordRef(&stored), RecordRef(&mine));
  EXPECT_EQ(mine.ID, "p1");
  EXPECT_EQ(mine.Created, stored.Created);
  EXPECT_FALSE(mine.Updated.has_value());  // the stored copy had none
  EXPECT_EQ(mine.GetOwnerID(), "owner");
  EXPECT_EQ(mine.Name, "Ann");  // other fields untouched
}

TEST(FieldAccessTest, MergeChangesOneNestedEntryOnly) {
  Person p = Sample();
  lang::Map changes{
      {"name", "Bob"},
      {"home", lang::Value(lang::Map{{"city", "Bergen"}})},
  };
  ASSERT_EQ(mergeMapToStruct(changes, RecordRef(&p)), nullptr);
  EXPECT_EQ(p.Name, "Bob");
  EXPECT_EQ(p.Home.City, "Bergen");
  EXPECT_EQ(p.Home.Street, "Main 1");
  // Street and Zip were not in the nested map and must survive, which tells a nested merge from a
  // replacement of the whole Address.
  EXPECT_EQ(p.Home.Zip, 150);
  EXPECT_EQ(p.Age, 30);
}

TEST(FieldAccessTest, MergeRules) {
  struct Row {
    const char* name;
    lang::Map changes;
    // A plain function pointer is enough because the lambdas capture nothing; each receives the
    // merged record.
    void (*check)(const Person&);
  };
  const Row rows[] = {
      {"null resets to zero", {{"age", lang::Value()}, {"tags", lang::Value()}, {"home", lang::Value()}},
       [](const Person& p) {
         // Three kinds of zeroing: a scalar is set to 0, a list is cleared and a nested record is
         // zeroed field by field.
         EXPECT_EQ(p.Age, 0);
         EXPECT_TRUE(p.Tags.empty());
         EXPECT_EQ(p.Home.City, "");
         EXPECT_EQ(p.Home.Zip, 0);
       }},
      {"numbers convert", {{"age", lang::Value::Number("41.9")}, {"score", 3}},
       [](const Person& p) {
         // 41.9 is cut toward zero to 41, not rounded to 42, and the integer 3 widens to 3.0.
         EXPECT_EQ(p.Age, 41);
         EXPECT_EQ(p.Score, 3.0);
       }},
      {"Go name when the json key is missing", {{"Name", "byGo"}},  // "name,omitempty" has the key "name"
       [](const Person& p) { EXPECT_EQ(p.Name, "byGo"); }},
      {"untagged by Go name", {{"Untagged", "u"}}, [](const Person& p) { EXPECT_EQ(p.Untagged, "u"); }},
      {"dash skipped", {{"-", "x"}, {"Secret", "x"}}, [](const Person& p) { EXPECT_EQ(p.Secret, "s"); }},
      {"list through JSON", {{"tags", lang::Value(lang::List{"x", "y"})}},
       [](const Person& p) { EXPECT_EQ(p.Tags, (std::vector<std::string>{"x", "y"})); }},
      {"absent pointer record allocated", {{"work", lang::Value(lang::Map{{"zip", 5}})}},
       [](const Person& p) {
         // ASSERT_TRUE leaves the lambda when the record is absent, so the dereference below is
         // not reached.
         ASSERT_TRUE(p.Work.has_value());
         EXPECT_EQ(p.Work->Zip, 5);
       }},
      {"embedded by pointer", {{"note", "n"}},
       [](const Person& p) {
         // The top-level key "note" has to reach a record that did not exist before the merge.
         ASSERT_TRUE(p.More.has_value());
         EXPECT_EQ(p.More->Note, "n");
       }},
      {"base fields", {{"id", "new-id"}}, [](const Person& p) { EXPECT_EQ(p.ID, "new-id"); }},
      {"interface takes anything", {{"any", lang::Value(lang::Map{{"k", 1}})}},
       [](const Person& p) { EXPECT_TRUE(p.Any.IsPlainMap()); }},
      {"system map shared", {{"_system", lang::Value(lang::Map{{"owner_id", "o"}})}},
       [](const Person& p) { EXPECT_EQ(p.GetOwnerID(), "o"); }},
      {"time from text", {{"updated", "2024-01-02T03:04:05Z"}},
       [](const Person& p) {
         // A text does not fit an optional time directly, so this row goes through JSON, and
         // formatting the result must give the same text back.
         ASSERT_TRUE(p.Updated.has_value());
         EXPECT_EQ(lang::FormatTime(*p.Updated, lang::kRFC3339), "2024-01-02T03:04:05Z");
       }},
      {"empty map changes nothing", {}, [](const Person& p) { EXPECT_EQ(p.Name, "Ann"); }},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh Sample, so no row sees the changes of an earlier one.
    Person p = Sample();
    ASSERT_EQ(mergeMapToStruct(row.changes, RecordRef(&p)), nullptr) << row.name;
    // Names the row in failures raised inside check, whose own expectations do not mention it.
    SCOPED_TRACE(row.name);
    row.check(p);
  }
}

TEST(FieldAccessTest, MergeErrors) {
  Person p = Sample();
  // "old" is no number, so it is written as JSON text and then fails to parse into the int. The
  // check compares just the prefix, since the rest of the message comes from the JSON reader.
  lang::error err = mergeMapToStruct({{"age", "old"}}, RecordRef(&p));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error().rfind("cannot unmarshal into field Age: ", 0), 0u) << err.Error();

  // Static storage keeps the address handed to NativeOf valid for as long as any value may use it.
  static const lang::NativeType kFunc{"func()"};
  lang::Value fn = lang::Value::NativeOf(std::make_shared<int>(1), &kFunc);
  // This value fails one step earlier than "old": it cannot be written as JSON at all.
  err = mergeMapToStruct({{"tags", fn}}, RecordRef(&p));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error().rfind("cannot marshal delta value for field Tags: ", 0), 0u) << err.Error();

  // A null Person* still carries its type, unlike the default RecordRef below, so the two give
  // different errors.
  Person* none = nullptr;
  EXPECT_EQ(mergeMapToStruct({}, RecordRef(none)).Error(), "nil pointer passed to MergeMapToStruct");
  EXPECT_EQ(mergeMapToStruct({}, RecordRef()).Error(), "invalid target value");
}

}  // namespace
}  // namespace framework::core::orm
