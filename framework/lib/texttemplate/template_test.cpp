/*
 * Drives the template engine from source text to output and compares the exact result, so the
 * error wording and the printed form of values are pinned as well as the behaviour. Most tests are
 * tables of cases that go through one helper, which configures a template, parses it, decodes JSON
 * data, executes, and folds output and failures into a single string. The remaining tests use the
 * template class directly, because they look at partial output, error identity, record data or an
 * unparsed template, which that string can't show.
 */
#include "framework/lib/texttemplate/template.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"
#include "framework/lib/texttemplate/library.h"

namespace framework::lib::texttemplate {
namespace {

namespace json = framework::core::lang::json;

// One table row. The expected string is either the output or an error text prefixed with the stage
// that failed, so success and failure tables share this type.
struct Case {
  const char* name;
  const char* text;
  // An empty string means no JSON is decoded and the template runs on a default-constructed value;
  // otherwise this must be valid JSON, as the decoded result is used directly.
  const char* data;  // JSON
  const char* want;
};

// The output, or "parse: <error>" / "exec: <error>".
std::string Render(std::string_view text, std::string_view data_json, MissingKey missing = MissingKey::Error) {
  // The name "t" shows up in the expected error texts, as in "template: t:1:".
  Template t("t");
  // Functions must be in place before Parse, which refuses unknown names; rows that call upper
  // depend on the library being added here.
  t.Option(missing).Funcs(Library());
  if (lang::error e = t.Parse(text)) return "parse: " + e.Error();
  lang::Value data;
  if (!data_json.empty()) data = *json::Parse(data_json);
  std::string out;
  // Output written before the failure is dropped here, so "ab {{.who}}" yields just the error text
  // without "ab ".
  if (lang::error e = t.Execute(out, data)) return "exec: " + e.Error();
  return out;
}

TEST(TemplateTest, Actions) {
  // Some results are easy to misread. JSON numbers are floats, so 1000000 prints as 1e+06, while
  // the literal 1_000 prints as 1000. A dash trims only when white space follows it, so {{-3}} is
  // a number. The character literal 'a' prints its code, 97. "and" gives its first false operand,
  // so "and 1 0 2" is 0, and "or" gives its first true one, or the last if none is true.
  const Case cases[] = {
      {"field", "Hello {{.name}}!", R"({"name":"Ana"})", "Hello Ana!"},
      {"dotted path", "{{.user.email}}", R"({"user":{"email":"a@b"}})", "a@b"},
      {"dot", "{{.}}", R"({"b":2,"a":1})", "map[a:1 b:2]"},
      {"json numbers print as float64", "{{.n}} {{.f}} {{.big}}", R"({"n":7,"f":2.5,"big":1000000})", "7 2.5 1e+06"},
      {"null value", "[{{.x}}]", R"({"x":null})", "[<no value>]"},
      {"list", "{{.l}}", R"({"l":[1,"a",true]})", "[1 a true]"},
      {"trim both sides", "a  {{- .x -}}  \n b", R"({"x":"X"})", "aXb"},
      {"dash without space is a number", "{{-3}}", "", "-3"},
      {"comment", "a{{/* note */}}b{{- /* trimmed */ -}} c", "", "abc"},
      {"literals", "{{\"q\\n\"}}{{`r\\n`}}{{'a'}} {{0x1F}} {{1.5e3}} {{1_000}} {{true}}", "", "q\nr\\n97 31 1500 1000 true"},
      {"if else if else", "{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({"a":0,"b":"x"})", "B"},
      {"if on empty values", "{{if .l}}L{{end}}{{if .m}}M{{end}}{{if .s}}S{{end}}{{if .z}}Z{{end}}-",
       R"({"l":[],"m":{},"s":"","z":null})", "-"},
      {"range list with index", "{{range $i, $v := .l}}{{$i}}={{$v}};{{end}}", R"({"l":["a","b"]})", "0=a;1=b;"},
      {"range map in key order", "{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", R"({"m":{"b":2,"a":1}})", "a1b2"},
      {"range dot is the element", "{{range .l}}<{{.}}>{{end}}", R"({"l":[1,2]})", "<1><2>"},
      {"range else", "{{range .l}}x{{else}}none{{end}}", R"({"l":[]})", "none"},
      {"range over null", "{{range .l}}x{{else}}none{{end}}", R"({"l":null})", "none"},
      {"range one variable is the element", "{{range $v := .l}}{{$v}}{{end}}", R"({"l":["p","q"]})", "pq"},
      {"with", "{{with .u}}{{.name}}{{else}}anon{{end}}", R"({"u":{"name":"Bo"}})", "Bo"},
      {"with else", "{{with .u}}{{.name}}{{else}}anon{{end}}", R"({"u":null})", "anon"},
      {"else with", "{{with .a}}A{{else with .b}}{{.}}{{end}}", R"({"a":"","b":"B"})", "B"},
      {"variables and assignment", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "", "2"},
      {"variable scope ends with the block", "{{with $y := .a}}{{$y}}{{end}}", R"({"a":"in"})", "in"},
      {"dollar is the data", "{{range .l}}{{$.p}}{{.}}{{end}}", R"({"p":"-","l":[1,2]})", "-1-2"},
      {"pipeline value goes last", "{{.n | printf \"%s|%s\" \"a\"}}", R"({"n":"b"})", "a|b"},
      {"parenthesised call with field", "{{(index .l 1).name}}", R"({"l":[{},{"name":"x"}]})", "x"},
      {"variable path", "{{$u := .u}}{{$u.a.b}}", R"({"u":{"a":{"b":"deep"}}})", "deep"},
      {"and or return operands", "{{and 1 0 2}}|{{or 0 \"\" \"z\"}}|{{or 0 \"\"}}", "", "0|z|"},
      {"and short-circuits", "{{and false (index .l 5)}}", R"({"l":[]})", "false"},
      {"not", "{{not .a}}{{not 0}}", R"({"a":"x"})", "falsetrue"},
      {"multi-line action", "{{ if\n .a }}yes{{ end }}", R"({"a":true})", "yes"},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports every failing row, identified by its name.
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.data), c.want) << c.name;
}

TEST(TemplateTest, Builtins) {
  // len counts bytes: "héllo" gives 6 because é takes two in UTF-8. index on an absent key prints
  // <no value> even though the helper defaults to MissingKey::Error, so that option doesn't cover
  // index. eq with several arguments compares the first with each of the others, so "eq 1 2 1" is
  // true. print puts a space only between neighbours that are both non-strings, giving "1 2ab3".
  const Case cases[] = {
      {"len", "{{len .s}} {{len .l}} {{len .m}}", R"({"s":"héllo","l":[1,2],"m":{"a":1}})", "6 2 1"},
      {"index list map nested", "{{index .l 1}} {{index .m \"k\"}} {{index .n 0 1}}",
       R"({"l":["a","b"],"m":{"k":"v"},"n":[[1,2]]})", "b v 2"},
      {"index missing map key", "{{index .m \"zz\"}}", R"({"m":{}})", "<no value>"},
      {"slice", "{{slice .s 1 3}} {{slice .l 1}}", R"({"s":"abcd","l":[1,2,3]})", "bc [2 3]"},
      {"eq of texts and ints", "{{eq .a \"x\"}} {{eq 1 2 1}} {{ne 1 2}}", R"({"a":"x"})", "true true true"},
      {"eq with null", "{{eq .z 1}} {{eq .z nil}}", R"({"z":null})", "false true"},
      {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}", "", "true true true false"},
      {"print family", "{{print 1 2 \"a\" \"b\" 3}}|{{println \"x\" 1}}|{{printf \"%05.1f\" 3.14159}}", "",
       "1 2ab3|x 1\n|003.1"},
      {"html", "{{html \"<a href='x'>&\\\"\"}}", "", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"html of several values", "{{html 1 \"<\"}}", "", "1&lt;"},
      {"js", "{{js \"a'b\\\"c<>&=\\n\"}}", "", "a\\'b\\\"c\\u003C\\u003E\\u0026\\u003D\\u000A"},
      {"urlquery", "{{urlquery \"a b&c/é\"}}", "", "a+b%26c%2F%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.data), c.want) << c.name;
}

TEST(TemplateTest, ParseErrors) {
  // Parse errors carry a line but no column. An action without its closing braces is an "unclosed
  // action", whereas a finished {{if .x}} with no {{end}} is an "unexpected EOF". Only range may
  // declare two variables, so the same form in with is refused.
  const Case cases[] = {
      {"unclosed action", "Hi {{.name", "", "parse: template: t:1: unclosed action"},
      {"unclosed on a later line", "a\nb {{if .x}}", "", "parse: template: t:2: unexpected EOF"},
      {"unknown function", "{{nope 1}}", "", "parse: template: t:1: function \"nope\" not defined"},
      {"undefined variable", "{{$x}}", "", "parse: template: t:1: undefined variable \"$x\""},
      {"stray end", "{{end}}", "", "parse: template: t:1: unexpected {{end}}"},
      {"stray else", "{{else}}", "", "parse: template: t:1: unexpected {{else}}"},
      {"empty action", "{{}}", "", "parse: template: t:1: missing value for command"},
      {"empty if", "{{if}}x{{end}}", "", "parse: template: t:1: missing value for if"},
      {"unclosed comment", "{{/* x", "", "parse: template: t:1: unclosed comment"},
      {"comment before closing", "{{/* x */ .y}}", "", "parse: template: t:1: comment ends before closing delimiter"},
      {"unterminated string", "{{\"abc}}", "", "parse: template: t:1: unterminated quoted string"},
      {"unclosed paren", "{{(print 1}}", "", "parse: template: t:1: unclosed left paren"},
      {"bad number", "{{3x}}", "", "parse: template: t:1: bad number syntax: \"3x\""},
      {"literal after pipe", "{{.a | 3}}", "", "parse: template: t:1: non executable command in pipeline stage 2"},
      {"else if in range", "{{range .l}}{{else if .x}}{{end}}", "", "parse: template: t:1: unexpected {{else if}}"},
      {"two declarations outside range", "{{with $a, $b := .x}}{{end}}", "",
       "parse: template: t:1: too many declarations in with"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.data), c.want) << c.name;
}

TEST(TemplateTest, ExecErrors) {
  // The column is a zero-based offset within the line: in "ab {{.who}}" the dot sits at 5, and in
  // the second line of "x\n  {{.y}}" at 4. The text in angle brackets is the failing piece, either
  // a single operand such as .n or a whole call such as eq .n 1. That call fails because n comes
  // from JSON as a float while the literal 1 is an int.
  const Case cases[] = {
      {"missing key", "ab {{.who}}", R"({})",
       "exec: template: t:1:5: executing \"t\" at <.who>: map has no entry for key \"who\""},
      {"missing nested key", "{{.a.b}}", R"({"a":{}})",
       "exec: template: t:1:2: executing \"t\" at <.a.b>: map has no entry for key \"b\""},
      {"field of null", "{{.a.b}}", R"({"a":null})",
       "exec: template: t:1:2: executing \"t\" at <.a.b>: nil data; no entry for key \"b\""},
      {"field of a text", "{{.a.b}}", R"({"a":"x"})",
       "exec: template: t:1:2: executing \"t\" at <.a.b>: can't evaluate field b in type string"},
      {"line and column", "x\n  {{.y}}", R"({})",
       "exec: template: t:2:4: executing \"t\" at <.y>: map has no entry for key \"y\""},
      {"float against int", "{{eq .n 1}}", R"({"n":1})",
       "exec: template: t:1:2: executing \"t\" at <eq .n 1>: error calling eq: incompatible types for comparison"},
      {"index out of range", "{{index .l 2}}", R"({"l":[1]})",
       "exec: template: t:1:2: executing \"t\" at <index .l 2>: error calling index: index out of range: 2"},
      {"range over a number", "{{range .n}}{{end}}", R"({"n":3})",
       "exec: template: t:1:8: executing \"t\" at <.n>: range can't iterate over 3"},
      {"argument to a non-function", "{{.a 1}}", R"({"a":"x"})",
       "exec: template: t:1:2: executing \"t\" at <.a>: a is not a method but has arguments"},
      {"wrong arity", "{{upper}}", "",
       "exec: template: t:1:2: executing \"t\" at <upper>: error calling upper: wrong number of args for upper: want 1 got 0"},
      {"wrong type", "{{upper 3}}", "",
       "exec: template: t:1:2: executing \"t\" at <upper 3>: error calling upper: wrong type for value; expected string; got int"},
      {"nil command", "{{nil}}", "", "exec: template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.data), c.want) << c.name;
}

TEST(TemplateTest, DefaultMissingKeyPrintsNoValue) {
  // The default mode covers both an absent key and a field looked up on null, two cases that are
  // separate errors under MissingKey::Error.
  EXPECT_EQ(Render("[{{.who}}][{{.a.b}}]", R"({"a":null})", MissingKey::Default), "[<no value>][<no value>]");
}

TEST(TemplateTest, FailedExecutionKeepsWhatWasWritten) {
  Template t("t");
  // Without this the absent key would print <no value> and execution would succeed.
  t.Option(MissingKey::Error);
  // An error converts to true when it holds a failure, so ASSERT_FALSE demands a successful parse
  // and the EXPECT_TRUE below demands a failed execution.
  ASSERT_FALSE(t.Parse("before {{.x}} after"));
  std::string out;
  EXPECT_TRUE(t.Execute(out, lang::Value::NewMap()));
  EXPECT_EQ(out, "before ");
}

TEST(TemplateTest, UnparsedTemplateFails) {
  Template t("t");
  std::string out;
  // Parse was deliberately not called, so execution has to report an error.
  lang::error e = t.Execute(out, lang::Value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "template: t: \"t\" is an incomplete or empty template");
}

TEST(TemplateTest, FunctionErrorStaysTheCause) {
  // Static storage lets the captureless lambda below name this error, and the same object is then
  // what lang::Is looks for.
  static const lang::error kBoom = lang::NewError("boom");
  Template t("t");
  t.Funcs({{"fail", [](std::span<const lang::Value>) -> lang::Result<lang::Value> { return lang::Fail(kBoom); }}});
  ASSERT_FALSE(t.Parse("{{fail}}"));
  std::string out;
  lang::error e = t.Execute(out, lang::Value());
  // The engine adds position and function name around the error but must keep the original
  // reachable, so callers can test for a specific cause as well as read the text.
  EXPECT_TRUE(lang::Is(e, kBoom));
  EXPECT_EQ(e.Error(), "template: t:1:2: executing \"t\" at <fail>: error calling fail: boom");
}

TEST(TemplateTest, DeepNestingIsRefused) {
  // The parentheses balance, 5000 on each side of the 1, so nesting depth is the only thing left
  // for the parser to refuse.
  std::string text(5000, '(');
  text = "{{" + text + "1" + std::string(5000, ')') + "}}";
  EXPECT_EQ(Render(text, ""), "parse: template: t:1: template nesting too deep");
}

struct Person {
  std::string Name;
  int Age = 0;
};
// Describes the fields by name, which is what lets .p.Name and .p.Age resolve once FromRecord has
// turned a Person into a value.
DESCRIBE_RECORD(Person, NO_BASES, (Name, ""), (Age, ""));

TEST(TemplateTest, RecordFields) {
  Template t("t");
  t.Option(MissingKey::Error);
  // The unknown field parses without complaint because names are resolved during execution. It
  // sits last, inside an if, so the two valid fields are written first.
  ASSERT_FALSE(t.Parse("{{.p.Name}} is {{.p.Age}}{{if .p.Missing}}{{end}}"));
  lang::Value data = lang::Value::NewMap();
  data.MutableMap()["p"] = lang::FromRecord(Person{"Ana", 30});
  std::string out;
  lang::error e = t.Execute(out, data);
  // Checked although execution fails: both fields were already written when the if condition was
  // evaluated.
  EXPECT_EQ(out, "Ana is 30");
  ASSERT_TRUE(e);
  // Matches only up to the type name, leaving the way a record type is spelled unpinned. An
  // unknown record field has its own message, unlike a key missing from a map.
  EXPECT_NE(e.Error().find("can't evaluate field Missing in type "), std::string::npos) << e.Error();
}

}  // namespace
}  // namespace framework::lib::texttemplate
