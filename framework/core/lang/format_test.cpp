/*
 * Pins the formatter's output to exact expected strings and checks the wrap chains that Errorf
 * builds. Tables of ready-made Values go straight to SprintfValues through one helper, while
 * records, errors and String() types are passed to the templates so that ToFormatArg converts them
 * first. The described structs at the top supply records with a base, an optional member and a
 * list. Float text and quoting are also tested by direct calls, without a format string. The tests
 * share constants and helpers but no mutable state, so their order does not matter.
 */
#include "framework/core/lang/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"

namespace framework::core::lang {

// The plain record: two fields, no base. It also serves as the optional member of Employee.
struct Person {
  std::string Name;
  int Age = 0;
};
DESCRIBE_RECORD(Person, NO_BASES, (Name, R"(json:"name")"), (Age, R"(json:"age")"));

struct Base {
  int ID = 0;
};
DESCRIBE_RECORD(Base, NO_BASES, (ID, R"(json:"id")"));

// Combines the cases that print differently from plain fields: a base, which shows as a nested
// record, an optional, which shows as a pointer, and a vector, which shows as a typed slice.
struct Employee : Base {
  std::string Name;
  std::optional<Person> Boss;
  std::vector<std::string> Tags;
};
DESCRIBE_RECORD(Employee, BASES(Base), (Name, R"(json:"name")"), (Boss, R"(json:"boss")"),
                (Tags, R"(json:"tags")"));

namespace {

// One table case. The arguments are already Values, so a literal such as 42 takes its kind from
// Value's constructors and not from ToFormatArg.
struct Row {
  const char* name;
  std::string format;
  std::vector<Value> args;
  std::string want;
};

// Uses a non-fatal expectation, so one failing row does not hide the rows after it; the row name
// in the message tells which one failed.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(SprintfValues(row.format, row.args.data(), row.args.size()), row.want) << row.name;
  }
}

// Tags the list with its element kind, which is why %T gives []string where a plain List is shown
// as []interface {}.
Value Strings(std::vector<std::string> items) {
  List list;
  for (auto& s : items) list.emplace_back(std::move(s));
  return Value::TypedList(std::move(list), Kind::String);
}

// Builds either map kind from the same entries. Both hold the same data, but %T and %#v name them
// differently: map[string]interface {} and util.MapStr. A repeated key would keep its last value.
Value MapOf(std::initializer_list<std::pair<const char*, Value>> entries, bool mapstr = false) {
  Value m = mapstr ? Value::NewMapStr() : Value::NewMap();
  for (const auto& [k, v] : entries) m.MutableMap()[k] = v;
  return m;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Covers flags, bases and kind limits. Zero padding goes after the sign (-0042) and yields to the
// minus flag. Precision sets a minimum digit count, and precision 0 prints nothing for the value
// 0. For a wrong verb the width applies to the value inside the report, as in "%!s(int=    5)".
TEST(FormatTest, Integers) {
  RunTable({
      {"d", "%d", {42}, "42"},
      {"negative", "%d", {-42}, "-42"},
      {"width", "%5d", {42}, "   42"},
      {"left", "%-5d|", {42}, "42   |"},
      {"zero pad", "%05d", {42}, "00042"},
      {"zero pad negative", "%05d", {-42}, "-0042"},
      {"minus beats zero", "%-05d|", {42}, "42   |"},
      {"plus", "%+d", {42}, "+42"},
      {"space", "% d", {42}, " 42"},
      {"precision", "%.3d", {7}, "007"},
      {"precision and width", "%8.3d", {7}, "     007"},
      {"precision zero of zero", "%.0d|", {0}, "|"},
      {"hex", "%x", {255}, "ff"},
      {"HEX", "%X", {255}, "FF"},
      {"hex sharp", "%#x", {255}, "0xff"},
      {"hex negative", "%x", {-255}, "-ff"},
      {"octal", "%o", {8}, "10"},
      {"octal sharp", "%#o", {8}, "010"},
      {"octal O", "%O", {8}, "0o10"},
      {"binary", "%b", {5}, "101"},
      {"char", "%c", {65}, "A"},
      {"char rune", "%c", {Value::Int32(0x65E5)}, "\xE6\x97\xA5"},
      {"quoted char", "%q", {65}, "'A'"},
      {"quoted newline", "%q", {10}, "'\\n'"},
      {"unicode", "%U", {0x1F600}, "U+1F600"},
      {"unicode sharp", "%#U", {65}, "U+0041 'A'"},
      {"int8 v", "%v", {Value::Int8(-8)}, "-8"},
      {"uint64 max", "%d", {Value::Uint64(18446744073709551615ull)}, "18446744073709551615"},
      {"int64 min", "%d", {Value::Int64(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
      {"sharp v int", "%#v", {5}, "5"},
      {"sharp v uint", "%#v", {Value::Uint(31)}, "0x1f"},
      {"bad verb", "%s", {5}, "%!s(int=5)"},
      {"bad verb width kept", "%5s", {5}, "%!s(int=    5)"},
      {"bad verb float", "%f", {Value::Uint8(1)}, "%!f(uint8=1)"},
  });
}

// The %v rows sit on both sides of the exponent limits: 100000 has decimal exponent 5 and stays
// plain, 1e6 has 6 and becomes 1e+06. A float32 keeps its own shortest digits, but once widened to
// double it shows 0.10000000149011612. Ties round to even, so 2.5 gives 2 and 3.5 gives 4.
// Infinity is padded with blanks even under the zero flag. AppendFloat writes NaN without a sign,
// so the "+NaN" of %+f has to come from the formatter above it.
TEST(FormatTest, Floats) {
  RunTable({
      {"v one", "%v", {1.0}, "1"},
      {"v pi", "%v", {3.14}, "3.14"},
      {"v 1e6", "%v", {1e6}, "1e+06"},
      {"v 100000", "%v", {100000.0}, "100000"},
      {"v 1e-5", "%v", {1e-5}, "1e-05"},
      {"v 0.0001", "%v", {0.0001}, "0.0001"},
      {"v big", "%v", {123456789.0}, "1.23456789e+08"},
      {"v 1e21", "%v", {1e21}, "1e+21"},
      {"v zero", "%v", {0.0}, "0"},
      {"v negative zero", "%v", {-0.0}, "-0"},
      {"v float32", "%v", {0.1f}, "0.1"},
      {"v float32 as float64", "%v", {static_cast<double>(0.1f)}, "0.10000000149011612"},
      {"v number", "%v", {Value::Number("12.50")}, "12.5"},
      {"v number exponent", "%v", {Value::Number("1e6")}, "1e+06"},
      {"f", "%f", {3.14159}, "3.141590"},
      {"f precision", "%.2f", {3.14159}, "3.14"},
      {"f width", "%8.3f", {3.14159}, "   3.142"},
      {"f zero pad negative", "%08.3f", {-3.14159}, "-003.142"},
      {"f plus", "%+.1f", {2.0}, "+2.0"},
      {"f round half even", "%.0f", {2.5}, "2"},
      {"f round up", "%.0f", {3.5}, "4"},
      {"F", "%F", {1.5}, "1.500000"},
      {"e", "%e", {1234.5678}, "1.234568e+03"},
      {"E", "%E", {1234.5678}, "1.234568E+03"},
      {"e precision", "%.2e", {0.000123}, "1.23e-04"},
      {"g", "%g", {1234.5678}, "1234.5678"},
      {"g precision", "%.3g", {1234.5678}, "1.23e+03"},
      {"g precision trims", "%.3g", {1.0}, "1"},
      {"G", "%G", {1e-7}, "1E-07"},
      {"g sharp", "%#g", {1.0}, "1.00000"},
      {"b", "%b", {1.0}, "4503599627370496p-52"},
      {"x", "%x", {1.0}, "0x1p+00"},
      {"x fraction", "%x", {3.0}, "0x1.8p+01"},
      {"inf", "%v", {kInf}, "+Inf"},
      {"minus inf width", "%5.1f", {-kInf}, " -Inf"},
      {"inf no zero pad", "%06f", {kInf}, "  +Inf"},
      {"nan", "%f", {kNaN}, "NaN"},
      {"nan plus", "%+f", {kNaN}, "+NaN"},
      {"bad verb", "%d", {1.5}, "%!d(float64=1.5)"},
      {"bad verb number", "%d", {Value::Number("7")}, "%!d(float64=7)"},
  });
}

// Calls the float functions without a format string, to reach arguments such as bits. The rows
// include the smallest denormal and the largest double. 1e21 has one digit and dp 22, so 'f' fills
// in 21 zeros while 'g' chooses the exponent form.
TEST(FormatTest, FormatFloatAndFloatText) {
  struct {
    double f;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } rows[] = {
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1234.5678, 'e', 3, 64, "1.235e+03"},
      {100, 'e', -1, 64, "1e+02"},
      {0.000001, 'g', -1, 64, "1e-06"},
      {0.1, 'g', -1, 32, "0.1"},
      {16777216.0, 'g', -1, 32, "1.6777216e+07"},
      {-2.5, 'f', 1, 64, "-2.5"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatFloat(row.f, row.fmt, row.prec, row.bits), row.want) << row.f << " " << row.fmt;
  }
  EXPECT_EQ(FloatText(1e6), "1e+06");
  // Decimal exponent 5 is the last one printed plain.
  EXPECT_EQ(FloatText(123456.0), "123456");
  EXPECT_EQ(FloatText(0.5f, 32), "0.5");
}

// Width and precision of %s count runes: the two-byte é under %4s gets three blanks. Under %x
// precision counts input bytes, so %.1x of "hi" is 68. %q keeps printable Unicode unless the plus
// flag asks for ASCII, and shows an invalid byte as \xff. The NUL row needs an explicit length,
// because a plain literal would end at the NUL.
TEST(FormatTest, Strings) {
  RunTable({
      {"s", "%s", {"hi"}, "hi"},
      {"v", "%v", {"hi"}, "hi"},
      {"sharp v", "%#v", {"hi"}, "\"hi\""},
      {"q escapes", "%q", {"hi\n\"x\"\\"}, R"("hi\n\"x\"\\")"},
      {"q unicode kept", "%q", {"\xE6\x97\xA5\xE6\x9C\xAC"}, "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"q plus ascii", "%+q", {"\xE6\x97\xA5\xE6\x9C\xAC"}, R"("\u65e5\u672c")"},
      {"q sharp backquote", "%#q", {"ab"}, "`ab`"},
      {"q nul", "%q", {std::string("\0", 1)}, R"("\x00")"},
      {"q invalid utf8", "%q", {"\xff"}, R"("\xff")"},
      {"q line separator", "%q", {"\xE2\x80\xA8"}, R"("\u2028")"},
      {"q emoji", "%q", {"\xF0\x9F\x98\x80"}, "\"\xF0\x9F\x98\x80\""},
      {"x", "%x", {"hi"}, "6869"},
      {"X", "%X", {"hi"}, "6869"},
      {"x space", "% x", {"hi"}, "68 69"},
      {"x sharp", "%#x", {"hi"}, "0x6869"},
      {"x sharp space", "%# x", {"hi"}, "0x68 0x69"},
      {"x precision", "%.1x", {"hi"}, "68"},
      {"width", "%5s", {"ab"}, "   ab"},
      {"width counts runes", "%4s|", {"\xC3\xA9"}, "   \xC3\xA9|"},
      {"left", "%-5s|", {"ab"}, "ab   |"},
      {"zero pad", "%05s|%06q|%06x", {"ab", "ab", "ab"}, "000ab|00\"ab\"|006162"},
      {"precision runes", "%.2s", {"h\xC3\xA9llo"}, "h\xC3\xA9"},
      {"bad verb", "%d", {"x"}, "%!d(string=x)"},
      {"bool", "%t", {true}, "true"},
      {"bool v", "%v", {false}, "false"},
      {"bool bad verb", "%d", {true}, "%!d(bool=true)"},
  });
}

// Format mistakes are reported inside the text and formatting goes on. A bad star operand is still
// consumed, so the next one reaches the verb: "%!(BADWIDTH)1". A negative star width means left
// alignment. After "%[2]d %[1]d" the second operand is still ahead, yet no EXTRA is expected,
// since explicit indexes turn that report off. A null extra operand prints as <nil> without a
// type.
TEST(FormatTest, NilMissingExtraAndIndexes) {
  RunTable({
      {"nil v", "%v", {Value()}, "<nil>"},
      {"nil width", "%7v", {Value()}, "  <nil>"},
      {"nil d", "%d", {Value()}, "%!d(<nil>)"},
      {"nil s", "%s", {Value()}, "%!s(<nil>)"},
      {"nil T", "%T", {Value()}, "<nil>"},
      {"missing", "%d %d", {1}, "1 %!d(MISSING)"},
      {"missing v", "%v", {}, "%!v(MISSING)"},
      {"extra", "%d", {1, 2}, "1%!(EXTRA int=2)"},
      {"extra several", "%d", {1, "a", Value()}, "1%!(EXTRA string=a, <nil>)"},
      {"extra no verb", "hi", {1}, "hi%!(EXTRA int=1)"},
      {"percent", "100%%", {}, "100%"},
      {"no verb", "%", {}, "%!(NOVERB)"},
      {"unknown verb", "%z", {1}, "%!z(int=1)"},
      {"index", "%[2]d %[1]d", {1, 2}, "2 1"},
      {"index repeat", "%d %[1]d", {7}, "7 7"},
      {"bad index", "%[3]d", {1}, "%!d(BADINDEX)"},
      {"star width", "%*d", {5, 42}, "   42"},
      {"star negative width", "%*d|", {-5, 42}, "42   |"},
      {"star precision", "%.*f", {2, 3.14159}, "3.14"},
      {"bad width", "%*d", {"x", 1}, "%!(BADWIDTH)1"},
      {"bad precision", "%.*d", {"x", 1}, "%!(BADPREC)1"},
  });
}

// Verb, flags and width apply to each element, not to the whole list: %3v of [1 2] gives "[  1
// 2]". On maps the verb reaches the keys too. Bytes are the exception: %s, %q and %x treat them as
// one text, while %v, %d, %o and %c go element by element. A list tagged Uint8 behaves the same
// way under %s.
TEST(FormatTest, Collections) {
  Value list = Value(List{1, "a", Value()});
  // The keys are given out of order on purpose, as the output has to be sorted at each level.
  Value nested = MapOf({{"y", MapOf({{"z", true}})}, {"x", Value(List{1, 2})}});
  RunTable({
      {"list", "%v", {Value(List{1, 2, 3})}, "[1 2 3]"},
      {"list mixed", "%v", {list}, "[1 a <nil>]"},
      {"list sharp", "%#v", {list}, R"([]interface {}{1, "a", interface {}(nil)})"},
      {"list d", "%d", {Value(List{1, 2})}, "[1 2]"},
      {"list x", "%x", {Value(List{255, 16})}, "[ff 10]"},
      {"list width per element", "%3v", {Value(List{1, 2})}, "[  1   2]"},
      {"strings q", "%q", {Strings({"a", "b"})}, R"(["a" "b"])"},
      {"strings sharp", "%#v", {Strings({"a", "b"})}, R"([]string{"a", "b"})"},
      {"strings T", "%T", {Strings({"a"})}, "[]string"},
      {"empty list", "%v", {Value(List{})}, "[]"},
      {"map sorted", "%v", {MapOf({{"b", 2}, {"a", 1}})}, "map[a:1 b:2]"},
      {"map nested", "%v", {nested}, "map[x:[1 2] y:map[z:true]]"},
      {"map sharp", "%#v", {MapOf({{"b", "x"}, {"a", 1}})}, R"(map[string]interface {}{"a":1, "b":"x"})"},
      {"map verb on keys", "%d", {MapOf({{"a", "x"}})}, "map[%!d(string=a):%!d(string=x)]"},
      {"mapstr sharp", "%#v", {MapOf({{"a", 1}}, true)}, R"(util.MapStr{"a":1})"},
      {"mapstr T", "%T", {MapOf({}, true)}, "util.MapStr"},
      {"map T", "%T", {MapOf({})}, "map[string]interface {}"},
      {"bytes v", "%v", {Value::Bytes("hi")}, "[104 105]"},
      {"bytes d", "%d", {Value::Bytes("hi")}, "[104 105]"},
      {"bytes s", "%s", {Value::Bytes("hi")}, "hi"},
      {"bytes x", "%x", {Value::Bytes("hi")}, "6869"},
      {"bytes q", "%q", {Value::Bytes("hi")}, R"("hi")"},
      {"bytes sharp", "%#v", {Value::Bytes("hi")}, "[]byte{0x68, 0x69}"},
      {"bytes o", "%o", {Value::Bytes("hi")}, "[150 151]"},
      {"bytes c", "%c", {Value::Bytes("hi")}, "[h i]"},
      {"bytes T", "%T", {Value::Bytes("hi")}, "[]uint8"},
      {"uint8 list s", "%s", {Value::TypedList({Value::Uint8(104), Value::Uint8(105)}, Kind::Uint8)}, "hi"},
      {"uint8 list v", "%v", {Value::TypedList({Value::Uint8(104), Value::Uint8(105)}, Kind::Uint8)}, "[104 105]"},
  });
}

// Passes structs directly, so ToFormatArg borrows them as records. A verb that does not suit a
// field is reported in that field's place, and the other fields still print.
TEST(FormatTest, Records) {
  Person p{"a", 1};
  Employee e;
  e.ID = 7;
  e.Name = "bob";
  e.Tags = {"x"};
  // Copied before Boss is set, so e keeps the empty optional and both forms can be compared.
  Employee with_boss = e;
  with_boss.Boss = Person{"al", 50};
  EXPECT_EQ(Sprintf("%v", p), "{a 1}");
  EXPECT_EQ(Sprintf("%+v", p), "{Name:a Age:1}");
  EXPECT_EQ(Sprintf("%#v", p), R"(lang.Person{Name:"a", Age:1})");
  EXPECT_EQ(Sprintf("%T", p), "lang.Person");
  EXPECT_EQ(Sprintf("%d", p), "{%!d(string=a) 1}");
  // Embedded records print as a nested record, as Go prints embedding.
  EXPECT_EQ(Sprintf("%v", e), "{{7} bob <nil> [x]}");
  EXPECT_EQ(Sprintf("%+v", e), "{Base:{ID:7} Name:bob Boss:<nil> Tags:[x]}");
  // An empty optional prints as a typed nil pointer under %#v, but as plain <nil> under %v and
  // %+v.
  EXPECT_EQ(Sprintf("%#v", e), R"(lang.Employee{Base:lang.Base{ID:7}, Name:"bob", Boss:(*lang.Person)(nil), Tags:[]string{"x"}})");
  EXPECT_EQ(Sprintf("%+v", with_boss), "{Base:{ID:7} Name:bob Boss:&{Name:al Age:50} Tags:[x]}");
  // FromRecord already yields a Value, which ToFormatArg passes through unchanged.
  EXPECT_EQ(Sprint(FromRecord(p)), "{a 1}");
}

// A duration prints as text under %v, %s and %q but as its nanosecond count under %d and %#v: 90
// seconds gives 90000000000. TimeIn takes the offset in seconds; 3600 moves 23:00 UTC past
// midnight to the next date. That zone has no name, so the offset is printed twice.
TEST(FormatTest, DurationsAndTimes) {
  const Duration d = Duration::Seconds(90);
  const Time t = Time(std::chrono::seconds(1257894000));  // 2009-11-10 23:00:00 UTC
  RunTable({
      {"duration v", "%v", {d}, "1m30s"},
      {"duration s", "%s", {d}, "1m30s"},
      {"duration q", "%q", {d}, "\"1m30s\""},
      {"duration width", "%8v|", {d}, "   1m30s|"},
      {"duration d", "%d", {d}, "90000000000"},
      {"duration sharp", "%#v", {d}, "90000000000"},
      {"duration T", "%T", {d}, "time.Duration"},
      {"time v", "%v", {t}, "2009-11-10 23:00:00 +0000 UTC"},
      {"time nanos", "%v", {t + std::chrono::nanoseconds(5)}, "2009-11-10 23:00:00.000000005 +0000 UTC"},
      {"time zone", "%v", {Value::TimeIn(t, 3600)}, "2009-11-11 00:00:00 +0100 +0100"},
      {"time sharp", "%#v", {t}, "time.Date(2009, time.November, 10, 23, 0, 0, 0, time.UTC)"},
      {"time T", "%T", {t}, "time.Time"},
      {"time in list", "%v", {Value(List{Value(d), Value(t)})}, "[1m30s 2009-11-10 23:00:00 +0000 UTC]"},
  });
}

// Text verbs use the error's message, with width and quoting applied to it. %d instead falls back
// to the struct form and reports the string inside it.
TEST(FormatTest, Errors) {
  const error boom = NewError("boom");
  const error none;
  EXPECT_EQ(Sprintf("%v", boom), "boom");
  EXPECT_EQ(Sprintf("%s|%10v|%-6v|", boom, boom, boom), "boom|      boom|boom  |");
  EXPECT_EQ(Sprintf("%q", boom), "\"boom\"");
  EXPECT_EQ(Sprintf("%x", boom), "626f6f6d");
  EXPECT_EQ(Sprintf("%d", boom), "&{%!d(string=boom)}");
  EXPECT_EQ(Sprintf("%T", boom), "*errors.errorString");
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  EXPECT_EQ(Sprintf("%T", none), "<nil>");
  // %w has a meaning in Errorf alone; Sprintf reports it as a bad verb.
  EXPECT_EQ(Sprintf("%w", boom), "%!w(*errors.errorString=&{boom})");
  EXPECT_EQ(Sprintf("%d", 1, boom), "1%!(EXTRA *errors.errorString=boom)");
  EXPECT_EQ(Sprint("err: ", boom), "err: boom");
  // Neither operand is a string, so Sprint puts a blank between them; in the line before, the
  // string operand prevents it.
  EXPECT_EQ(Sprint(List{Value(1)}, boom), "[1] boom");
  // The round trip must return the same error, not a copy of its text, because Errorf's wrap chain
  // relies on identity for Is and Unwrap.
  EXPECT_EQ(internal::ErrorFromValue(internal::ErrorArg(boom)), boom);
  EXPECT_FALSE(internal::ErrorFromValue(Value("boom")));
}

// The number of %w verbs decides the resulting type: none gives a plain error, one a wrapError,
// several a wrapErrors. The checks cover the text, the type name and the chain separately, since
// the text can be right while the chain is broken.
TEST(FormatTest, Errorf) {
  const error a = NewError("a");
  const error b = NewError("b");

  error one = Errorf("open %s: %w", "x", a);
  EXPECT_EQ(one.Error(), "open x: a");
  EXPECT_EQ(Sprintf("%T", one), "*fmt.wrapError");
  EXPECT_EQ(Unwrap(one), a);
  EXPECT_TRUE(Is(one, a));
  EXPECT_FALSE(Is(one, b));

  error two = Errorf("%w and %w", a, b);
  EXPECT_EQ(two.Error(), "a and b");
  EXPECT_EQ(Sprintf("%T", two), "*fmt.wrapErrors");
  // The free Unwrap returns a single wrapped error and gives null when there are several; the
  // member Unwrap lists them.
  EXPECT_EQ(Unwrap(two), nullptr);
  ASSERT_EQ(two->Unwrap().size(), 2u);
  EXPECT_TRUE(Is(two, a));
  EXPECT_TRUE(Is(two, b));

  // The same operand under two %w verbs appears twice in the text but is kept once in the chain.
  error twice = Errorf("%w %[1]w", a);
  EXPECT_EQ(twice.Error(), "a a");
  EXPECT_EQ(twice->Unwrap().size(), 1u);

  error plain = Errorf("no wrap %d", 1);
  EXPECT_EQ(plain.Error(), "no wrap 1");
  EXPECT_EQ(Sprintf("%T", plain), "*errors.errorString");

  // A %w operand that is not an error is reported in the text. The result still has the wrapping
  // type, but nothing to unwrap.
  error not_error = Errorf("x %w", 1);
  EXPECT_EQ(not_error.Error(), "x %!w(int=1)");
  EXPECT_EQ(Sprintf("%T", not_error), "*fmt.wrapError");
  EXPECT_EQ(Unwrap(not_error), nullptr);

  // ErrorArg turns a null error into a null Value, hence <nil> without a type in the report.
  error nil_error = Errorf("x %w", error());
  EXPECT_EQ(nil_error.Error(), "x %!w(<nil>)");
  EXPECT_EQ(Unwrap(nil_error), nullptr);

  // The inner error is a temporary that is gone after this statement, so deep must share ownership
  // of it. Is then has to descend two levels to find a.
  error deep = Errorf("outer: %w", Errorf("middle: %w", a));
  EXPECT_EQ(deep.Error(), "outer: middle: a");
  EXPECT_TRUE(Is(deep, a));
}

// Sprint sets a blank just between two non-strings: in "a", 1, 2, "b" that is between 1 and 2,
// giving "a1 2b". Sprintln separates its operands regardless of type.
TEST(FormatTest, SprintAndSprintln) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, "a", 2), "1a2");
  EXPECT_EQ(Sprint(Value(), Value()), "<nil> <nil>");
  EXPECT_EQ(Sprint(1.5, true), "1.5 true");
  // With no operands the count is 0; the extra Value() at the end of the template's array keeps
  // that array from having zero length.
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprintln(), "\n");
  // Appendf must keep what the string already holds.
  std::string out = "x=";
  Appendf(out, "%d", 5);
  EXPECT_EQ(out, "x=5");
  EXPECT_EQ(ToText(Value(List{1, "a"})), "[1 a]");
}

// Has a String() method and no record description, so ToFormatArg picks the Stringer path.
struct Celsius {
  double v;
  // Formats the number v and not *this, which would call String() again without end.
  std::string String() const { return Sprintf("%.1fC", v); }
};

// The formatter calls String() first and then applies the verb and width to the resulting text, so
// %q quotes it and %6v pads it. The Values only borrow the temporaries, which is enough because
// those live until the full expression ends.
TEST(FormatTest, StringerAndCharArguments) {
  EXPECT_EQ(Sprintf("%v|%s|%q|%6v", Celsius{21.5}, Celsius{1}, Celsius{2}, Celsius{3}),
            "21.5C|1.0C|\"2.0C\"|  3.0C");
  EXPECT_EQ(Sprintf("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Sprintf("%v", 'x'), "120");  // a Go rune prints as its number
  EXPECT_EQ(Sprintf("%T %T %T", 1, 1L, 1u), "int int64 uint32");
}

// Non-printing runes are escaped even when they are valid UTF-8, such as the no-break space
// U+00A0. Code points above U+FFFF take the eight-digit \U form. The last row encodes a surrogate
// half, which is not valid UTF-8, so its three bytes are escaped one by one.
TEST(FormatTest, Quote) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"a\tb", R"("a\tb")"},
      {"\x7f", R"("\x7f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\x07\x08\x0c\x0b\r", R"("\a\b\f\v\r")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& row : rows) EXPECT_EQ(Quote(row.in), row.want) << row.want;
}

}  // namespace
}  // namespace framework::core::lang
