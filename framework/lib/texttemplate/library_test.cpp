/*
 * Renders small templates through the function library and compares the complete output, so
 * parsing, execution and the functions are exercised together. Each table row is a template source
 * with the text expected from Render, which installs the library, runs the template over the map
 * built by Data and returns either the output or the error message. Errors come back with a
 * "parse: " or "exec: " prefix, so a table expects a failure in the same way as a result. Data is
 * built anew for each execution, so a row that changes a map leaves the others unaffected. The
 * last test inspects the function map itself instead of rendering.
 */
#include "framework/lib/texttemplate/library.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"

namespace framework::lib::texttemplate {
namespace {

namespace json = framework::core::lang::json;

// One table row: `name` just labels a failed expectation, while `want` is the whole string
// returned by Render, including the prefix when an error is expected.
struct LibraryCase {
  const char* name;
  const char* text;
  const char* want;
};

// Data for every case: texts, numbers as Go ints and as decoded JSON, lists, maps.
lang::Value Data() {
  // The literal is fixed, so the parse result is dereferenced unchecked. Decoded numbers are
  // float64 values: `.j` holds 7 and passes where an int is needed, while `.f` holds 2.5 and is
  // refused.
  lang::Value d = *json::Parse(R"({"s":"  Hello World  ","l":["a","b","a"],"m":{"b":2,"a":1},"f":2.5,
                                   "j":7,"e":"","z":null,"nested":"a\nb"})");
  // Added by hand because JSON has neither a distinct integer type nor a time.
  d.MutableMap()["i"] = lang::Value(3);
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC. Tokyo, nine hours ahead, therefore shows 07:13
  // on the 15th, and the year is 2023 in every local zone.
  d.MutableMap()["t"] = lang::Value(lang::Time(std::chrono::seconds(1700000000)));
  return d;
}

// The template is named "t", which is why the expected messages start with "template: t:". The
// functions go in before Parse because the parser rejects names it cannot find.
std::string Render(std::string_view text) {
  Template t("t");
  t.Option(MissingKey::Error).Funcs(Library());
  if (lang::error e = t.Parse(text)) return "parse: " + e.Error();
  std::string out;
  // Output written before a failure is dropped; the caller sees just the message.
  if (lang::error e = t.Execute(out, Data())) return "exec: " + e.Error();
  return out;
}

TEST(LibraryTest, Texts) {
  const LibraryCase cases[] = {
      {"upper lower", "{{upper \"héllo\"}} {{lower \"ÀB\"}}", "HÉLLO àb"},
      {"title keeps the rest", "{{title \"hello wORLD o'neil\"}}", "Hello WORLD O'Neil"},
      {"trim", "[{{trim .s}}]", "[Hello World]"},
      {"trimPrefix trimSuffix in pipelines", "{{\"Mr. Bo.\" | trimPrefix \"Mr. \" | trimSuffix \".\"}}", "Bo"},
      {"replace", "{{replace \"a\" \"o\" \"banana\"}}", "bonono"},
      {"contains hasPrefix hasSuffix", "{{contains \"an\" \"banana\"}} {{hasPrefix \"ba\" \"banana\"}} "
                                       "{{hasSuffix \"x\" \"banana\"}}",
       "true true false"},
      {"repeat", "{{repeat 3 \"ab\"}}", "ababab"},
      {"repeat negative", "{{repeat -1 \"ab\"}}",
       "exec: template: t:1:2: executing \"t\" at <repeat -1 \"ab\">: error calling repeat: strings: negative Repeat count"},
      {"repeat is bounded", "{{repeat 40000000 \"ab\"}}",
       "exec: template: t:1:2: executing \"t\" at <repeat 40000000 \"ab\">: error calling repeat: repeat: result "
       "longer than 64 MiB"},
      {"substr", "{{substr 1 3 \"hello\"}} {{substr -1 2 \"hello\"}} {{substr 2 99 \"hello\"}}", "el he llo"},
      {"substr out of range is an error", "{{substr 9 10 \"hello\"}}",
       "exec: template: t:1:2: executing \"t\" at <substr 9 10 \"hello\">: error calling substr: runtime error: slice "
       "bounds out of range [9:10]"},
      {"trunc", "{{trunc 3 \"hello\"}} {{trunc -2 \"hello\"}} {{trunc 9 \"hi\"}}", "hel lo hi"},
      {"quote squote", "{{quote \"a\\\"b\" 1 .z}} {{squote \"x\" 2}}", "\"a\\\"b\" \"1\" 'x' '2'"},
      {"indent nindent", "{{indent 2 .nested}}|{{nindent 1 \"x\"}}", "  a\n  b|\n x"},
      {"int argument from a JSON number", "{{repeat .j \"-\"}}", "-------"},
      {"float argument with a fraction refused", "{{repeat .f \"-\"}}",
       "exec: template: t:1:2: executing \"t\" at <repeat .f \"-\">: error calling repeat: wrong type for value; "
       "expected int; got float64"},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch.
  for (const LibraryCase& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.name;
}

TEST(LibraryTest, ListsAndMaps) {
  // `set` changes its map in place, so `$d.c` prints 3 afterwards, whereas `append` leaves `$a` as
  // it was. Assigning to `$_` keeps the result of `set` out of the output.
  const LibraryCase cases[] = {
      {"list first last rest initial", "{{$l := list 1 2 3}}{{first $l}}{{last $l}}{{rest $l}}{{initial $l}}",
       "13[2 3][1 2]"},
      {"first of empty list", "[{{first (list)}}]", "[<no value>]"},
      {"first of a text", "{{first \"ab\"}}",
       "exec: template: t:1:2: executing \"t\" at <first \"ab\">: error calling first: Cannot find first on type string"},
      {"append leaves the original", "{{$a := list 1}}{{$b := append $a 2}}{{$a}}{{$b}}", "[1][1 2]"},
      {"join", "{{join \", \" .l}}|{{join \"-\" (list 1 nil 2)}}|{{join \",\" \"x\"}}", "a, b, a|1-2|x"},
      {"split splitList", "{{(split \",\" \"a,b\")._1}} {{splitList \",\" \"a,,b\"}}", "b [a  b]"},
      {"uniq has", "{{uniq .l}} {{has \"b\" .l}} {{has 9 .l}} {{has 1 nil}}", "[a b] true false false"},
      {"dict get set hasKey", "{{$d := dict \"a\" 1 \"b\"}}{{get $d \"a\"}}[{{get $d \"b\"}}][{{get $d \"c\"}}]"
                              "{{$_ := set $d \"c\" 3}}{{$d.c}} {{hasKey $d \"c\"}}",
       "1[][]3 true"},
      {"keys values in key order", "{{keys .m}} {{values .m}} {{keys .m (dict \"c\" 1)}}", "[a b] [1 2] [a b c]"},
      {"pick omit", "{{pick .m \"a\" \"x\"}} {{omit .m \"a\"}}", "map[a:1] map[b:2]"},
      {"set refuses a cycle", "{{$d := dict}}{{$_ := set $d \"l\" (list 1 (dict \"in\" $d))}}",
       "exec: template: t:1:22: executing \"t\" at <set $d \"l\" (list 1 (dict \"in\" $d))>: error calling set: set: "
       "the value holds the map itself"},
      {"get on a non-map", "{{get .l \"a\"}}",
       "exec: template: t:1:2: executing \"t\" at <get .l \"a\">: error calling get: wrong type for value; expected "
       "map[string]interface {}; got []interface {}"},
  };
  for (const LibraryCase& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.name;
}

TEST(LibraryTest, Numbers) {
  // Operands are converted one by one: "5", "0x10", true and "nope" count as 5, 16, 1 and 0,
  // giving 22. The third argument of `round` is the fraction from which it rounds up: 2.45 to one
  // place leaves a fraction of 0.5, below 0.6, hence 2.4.
  const LibraryCase cases[] = {
      {"add add1 sub mul", "{{add 1 2 .i}} {{add1 .j}} {{sub 10 .f}} {{mul 2 3 4}}", "6 8 8 24"},
      {"texts and bools convert", "{{add \"5\" \"0x10\" true \"nope\"}}", "22"},
      {"div mod truncate", "{{div 7 2}} {{div -7 2}} {{mod -7 3}}", "3 -3 -1"},
      {"div by zero", "{{div 1 0}}",
       "exec: template: t:1:2: executing \"t\" at <div 1 0>: error calling div: runtime error: integer divide by zero"},
      {"max min", "{{max 1 9 3}} {{min 4 -2 8}}", "9 -2"},
      {"floor ceil round", "{{floor 2.7}} {{ceil .f}} {{round 3.14159 2}} {{round 2.5 0}} {{round 2.45 1 0.6}}",
       "2 3 3.14 3 2.4"},
  };
  for (const LibraryCase& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.name;
}

TEST(LibraryTest, DatesEncodingsDefaults) {
  // Bad input to `b64dec` and `fromJson` does not stop the template: the first yields the error
  // text as its result, the second no value. The local-zone rows check just the year or the
  // length, as the zone of the machine is unknown.
  const LibraryCase cases[] = {
      {"dateInZone", "{{dateInZone \"2006-01-02 15:04 MST\" .t \"Asia/Tokyo\"}}", "2023-11-15 07:13 JST"},
      {"unix seconds", "{{dateInZone \"2006-01-02T15:04:05Z07:00\" 86400 \"UTC\"}}", "1970-01-02T00:00:00Z"},
      {"unknown zone is UTC", "{{dateInZone \"15:04 MST\" .t \"Nowhere/City\"}}", "22:13 UTC"},
      {"date in the local zone", "{{date \"2006\" .t}}", "2023"},
      {"now is a time", "{{date \"2006\" now | len}}", "4"},
      {"b64", "{{b64enc \"hi there\"}} {{b64dec \"aGkgdGhlcmU=\"}} {{b64dec \"!!\"}}",
       "aGkgdGhlcmU= hi there illegal base64 data at input byte 0"},
      {"toJson", "{{toJson .m}} {{toJson \"<&>\"}} {{toJson .f}}", "{\"a\":1,\"b\":2} \"\\u003c\\u0026\\u003e\" 2.5"},
      {"toPrettyJson", "{{toPrettyJson (list 1)}}", "[\n  1\n]"},
      {"fromJson", "{{(fromJson \"{\\\"a\\\":[1,2]}\").a}} [{{fromJson \"{\"}}]", "[1 2] [<no value>]"},
      {"default", "{{default \"d\" .e}} {{default \"d\" .s | trim}} {{.z | default 5}}", "d Hello World 5"},
      {"empty coalesce", "{{empty .e}} {{empty .l}} {{empty 0}} {{coalesce .z .e \"c\" \"d\"}}", "true false true c"},
      {"ternary", "{{ternary \"y\" \"n\" true}} {{true | ternary \"y\" \"n\"}} {{ternary 1 2 false}}", "y y 2"},
      {"ternary needs a bool", "{{ternary 1 2 .e}}",
       "exec: template: t:1:2: executing \"t\" at <ternary 1 2 .e>: error calling ternary: wrong type for value; "
       "expected bool; got string"},
  };
  for (const LibraryCase& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.name;
}

// Looks names up in the map directly, so a listed function is caught as soon as it is registered.
// The list is a sample and does not cover other names.
TEST(LibraryTest, NoEnvironmentOrFileFunctions) {
  for (const char* name : {"env", "expandenv", "readFile", "include", "randAlpha", "uuidv4", "getHostByName"}) {
    EXPECT_FALSE(Library().contains(name)) << name;
  }
}

}  // namespace
}  // namespace framework::lib::texttemplate
