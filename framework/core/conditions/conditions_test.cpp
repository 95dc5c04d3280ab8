/*
 * Drives the condition language from JSON text to its outcome: a tree is parsed, built with
 * NewConditionFromValue, and then checked against a JSON object that plays the event, printed, or
 * expected to fail with a given message. Most cases sit in tables that share a few helpers. Debug
 * mode changes what a check does on a bad value, so tests that need it switch it on for a scope,
 * and the others run without it. The lag, availability and network operators are built and printed
 * here but not checked, so no queue or cluster has to be set up.
 */
#include "framework/core/conditions/conditions.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::conditions {
namespace {

namespace util = framework::core::util;
using util::testing::PanicText;

// A text that does not parse marks the test as failed and yields null, which NewConditionFromValue
// then reports as a missing config. The text "null" parses and gives null as well, which the error
// table uses on purpose.
lang::Value ParseTree(const std::string& json) {
  auto v = lang::json::Parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : lang::Value();
}

// A JSON object as a value source with dotted paths.
class JsonValues : public ValuesMap {
 public:
  // Bad JSON is recorded as a failure without stopping, and the checks then run on whatever m_
  // holds.
  explicit JsonValues(const std::string& json) {
    lang::error err = util::FromJson(json, m_);
    EXPECT_FALSE(err) << json;
  }
  // The path lookup is left to MapStr, so "x.y" finds 1 in {"x":{"y":1}}, and a missing key comes
  // back as the error that conditions take for an absent field.
  lang::Result<lang::Value> GetValue(std::string_view key) override { return m_.GetValue(key); }

 private:
  util::MapStr m_;
};

// Returns null after recording the failure, because a gtest ASSERT cannot be used in a function
// that returns a value. The table loops skip a null; the tests that call Check directly on the
// result rely on the tree being valid.
ConditionPtr MustBuild(const std::string& tree) {
  auto c = NewConditionFromValue(ParseTree(tree));
  EXPECT_TRUE(c) << tree << ": " << (c ? "" : c.error().Error());
  return c ? *c : nullptr;
}

// Debug mode on for the scope, with a log capture installed.
class DebugScope {
 public:
  DebugScope() : log(util::testing::LogCapture::Install()) {
    // Debug mode and the log level are global, so the scope affects everything that runs while it
    // is alive. Trace keeps the level from filtering out the warnings the tests look for.
    lang::SetDebugMode(true);
    lang::log::SetLevel(lang::log::Level::Trace);
  }
  ~DebugScope() {
    // Sets fixed values, off and Info, and does not bring back what was there before. Scopes must
    // therefore not be nested: the end of an inner one would turn debug mode off for the rest of
    // the outer one.
    lang::SetDebugMode(false);
    lang::log::SetLevel(lang::log::Level::Info);
  }
  std::shared_ptr<util::testing::LogCapture> log;
};

// Runs without a DebugScope, so a value of the wrong type is expected to give false and not to
// raise, as in the row that asks for the length of a number. Some rows hang on details: "héa" has
// length 4, since "é" takes two bytes in UTF-8; 3.7 is found in [3], since its integer part is
// compared; an empty `contains` pattern matches an empty text and nothing else; and with n.gte 10
// and n.lt 20 the value 10 passes while 20 does not.
TEST(ConditionCheck, Table) {
  struct Case {
    // Shown when the row fails, so it should say which rule the row fixes.
    const char* name;
    const char* tree;
    // Must be a JSON object, since it is read into a MapStr.
    const char* values;
    bool want;
  } cases[] = {
      // equals: the expected value's type decides the comparison
      {"text 5 compares as float with int 5", R"({"equals":{"a":"5"}})", R"({"a":5})", true},
      {"text 5 compares as float with text 5.0", R"({"equals":{"a":"5"}})", R"({"a":"5.0"})", true},
      {"non-numeric text matches equal text", R"({"equals":{"a":"x"}})", R"({"a":"x"})", true},
      {"non-numeric text refuses other text", R"({"equals":{"a":"x"}})", R"({"a":"y"})", false},
      {"int 3 matches float 3.0", R"({"equals":{"a":3}})", R"({"a":3.0})", true},
      {"int 3 refuses text 3", R"({"equals":{"a":3}})", R"({"a":"3"})", false},
      {"int 3 refuses 3.5", R"({"equals":{"a":3}})", R"({"a":3.5})", false},
      {"float 2.5 matches text 2.5", R"({"equals":{"a":2.5}})", R"({"a":"2.5"})", true},
      {"bool matches bool", R"({"equals":{"a":true}})", R"({"a":true})", true},
      {"bool refuses text true", R"({"equals":{"a":true}})", R"({"a":"true"})", false},
      {"every field must hold", R"({"equals":{"a":1,"b":2}})", R"({"a":1,"b":3})", false},
      {"nested operand flattens to a dotted field", R"({"equals":{"x":{"y":1}}})", R"({"x":{"y":1}})", true},
      {"missing field is false", R"({"equals":{"a":1}})", R"({})", false},
      {"empty field set is true", R"({"equals":{}})", R"({})", true},
      // length
      {"length of a list", R"({"length":{"l":2}})", R"({"l":[1,2]})", true},
      {"length of a text in bytes", R"({"length":{"s":3}})", R"({"s":"héa"})", false},
      {"length of a text in bytes, equal", R"({"length":{"s":4}})", R"({"s":"héa"})", true},
      {"length of a map", R"({"length":{"m":1}})", R"({"m":{"k":1}})", true},
      {"length 0 never matches an empty list", R"({"length":{"l":0}})", R"({"l":[]})", false},
      {"a number has no length", R"({"length":{"n":1}})", R"({"n":1})", false},
      // in
      {"in: float 200.0 is in [200 201]", R"({"in":{"code":[200,201]}})", R"({"code":200.0})", true},
      {"in: text 200 is not in [200 201]", R"({"in":{"code":[200,201]}})", R"({"code":"200"})", false},
      {"in: text is found among texts", R"({"in":{"s":["a","b"]}})", R"({"s":"b"})", true},
      {"in: integer value of a fraction counts", R"({"in":{"n":[3]}})", R"({"n":3.7})", true},
      {"in: nested operand", R"({"in":{"a":{"b":["x"]}}})", R"({"a":{"b":"x"}})", true},
      // contains and regexp
      {"contains substring", R"({"contains":{"s":"ell"}})", R"({"s":"hello"})", true},
      {"contains miss", R"({"contains":{"s":"xyz"}})", R"({"s":"hello"})", false},
      {"contains empty pattern matches only empty", R"({"contains":{"s":""}})", R"({"s":"a"})", false},
      {"contains empty pattern and empty value", R"({"contains":{"s":""}})", R"({"s":""})", true},
      {"contains any text of a list", R"({"contains":{"s":"b"}})", R"({"s":[1,"abc"]})", true},
      {"contains no text of a list", R"({"contains":{"s":"z"}})", R"({"s":[1,"abc"]})", false},
      {"contains on a number is false", R"({"contains":{"s":"1"}})", R"({"s":1})", false},
      {"regexp matches anywhere", R"({"regexp":{"s":"l+o"}})", R"({"s":"hello world"})", true},
      {"regexp anchored miss", R"({"regexp":{"s":"^world"}})", R"({"s":"hello world"})", false},
      // prefix and suffix
      {"prefix", R"({"prefix":{"p":"/api"}})", R"({"p":"/api/x"})", true},
      {"prefix miss", R"({"prefix":{"p":"/api"}})", R"({"p":"/web"})", false},
      {"prefix on a number", R"({"prefix":{"p":"1"}})", R"({"p":12})", false},
      {"suffix", R"({"suffix":{"f":".pdf"}})", R"({"f":"a.pdf"})", true},
      {"suffix nested field", R"({"suffix":{"a":{"f":".pdf"}}})", R"({"a":{"f":"a.pdf"}})", true},
      // range
      {"range lower bound inclusive", R"({"range":{"n.gte":10,"n.lt":20}})", R"({"n":10})", true},
      {"range inside", R"({"range":{"n.gte":10,"n.lt":20}})", R"({"n":19.5})", true},
      {"range upper bound exclusive", R"({"range":{"n.gte":10,"n.lt":20}})", R"({"n":20})", false},
      {"range refuses a text value", R"({"range":{"n.gte":10,"n.lt":20}})", R"({"n":"15"})", false},
      {"range nested bounds", R"({"range":{"n":{"gt":1,"lte":2}}})", R"({"n":2})", true},
      {"range gt exclusive", R"({"range":{"n":{"gt":1,"lte":2}}})", R"({"n":1})", false},
      {"range bound given as text", R"({"range":{"n.lt":"5"}})", R"({"n":4})", true},
      {"range nested field path", R"({"range":{"a.b.gte":1}})", R"({"a":{"b":1}})", true},
      // exists
      {"exists", R"({"exists":["a","b.c"]})", R"({"a":1,"b":{"c":"x"}})", true},
      {"exists missing", R"({"exists":["a","z"]})", R"({"a":1})", false},
      {"exists empty text", R"({"exists":["a"]})", R"({"a":""})", false},
      {"exists null", R"({"exists":["a"]})", R"({"a":null})", false},
      {"exists false is not empty", R"({"exists":["a"]})", R"({"a":false})", true},
      // combinators
      {"or any", R"({"or":[{"equals":{"a":1}},{"equals":{"a":2}}]})", R"({"a":2})", true},
      {"or none", R"({"or":[{"equals":{"a":1}},{"equals":{"a":2}}]})", R"({"a":3})", false},
      {"and all", R"({"and":[{"exists":["a"]},{"equals":{"a":1}}]})", R"({"a":1})", true},
      {"and one false", R"({"and":[{"exists":["a"]},{"equals":{"a":1}}]})", R"({"a":2})", false},
      {"not", R"({"not":{"equals":{"a":1}}})", R"({"a":2})", true},
      {"not of true", R"({"not":{"equals":{"a":1}}})", R"({"a":1})", false},
      {"nested tree", R"({"and":[{"not":{"or":[{"exists":["x"]}]}},{"prefix":{"a":"h"}}]})", R"({"a":"hi"})", true},
  };
  for (const Case& c : cases) {
    ConditionPtr cond = MustBuild(c.tree);
    // MustBuild has already recorded the failure; skipping the row avoids a null dereference and
    // lets the remaining rows run.
    if (!cond) continue;
    // Made anew for each row, because Check takes the event by non-const reference.
    JsonValues values(c.values);
    EXPECT_EQ(cond->Check(values), c.want) << c.name;
  }
}

// A condition tree and the String() of what it builds.
struct TextCase {
  const char* tree;
  const char* want;
};

// Takes a span so that tables of different lengths can share the loop.
void ExpectTexts(std::span<const TextCase> cases) {
  for (const TextCase& c : cases) {
    ConditionPtr cond = MustBuild(c.tree);
    if (!cond) continue;
    // String() returns a std::string, so this compares characters and not pointers.
    EXPECT_EQ(cond->String(), c.want) << c.tree;
  }
}

// Each tree has several keys, and the printed text tells which one was built. The order within the
// JSON plays no part: the first row names `contains` first, yet `equals` is built. In the fourth
// row `network` and `or` are empty and passed over, and `and` has one entry and wins over `not`; a
// junction of one prints without a joining word, hence "exists: [b]". The last row shows the
// opposite for optional operands: an empty `exists` still beats `queue_has_lag`.
TEST(ConditionBuild, FirstKeyInOrderWins) {
  const TextCase cases[] = {
      {R"({"contains":{"a":"x"},"equals":{"a":1}})", "equals: map[a:1]"},
      {R"({"regexp":{"a":"x"},"suffix":{"a":"y"}})", "field: a suffix: y"},
      {R"({"not":{"exists":["a"]},"range":{"n.lt":1}})", "range: map[n:{lt:1}]"},
      // network, or and and count only with entries
      {R"({"network":{},"or":[],"and":[{"exists":["b"]}],"not":{"exists":["a"]}})", "exists: [b]"},
      {R"({"network":{},"or":[],"not":{"exists":["a"]}})", "!exists: [a]"},
      // the other keys count when given, even empty
      {R"({"exists":[],"queue_has_lag":["q"]})", "exists: []"},
  };
  ExpectTexts(cases);
}

// Messages are compared in full, so rewording one in a constructor means changing it here. An
// unknown key is not reported as such: it sets no member, and the tree then fails like "{}".
// {"a":null} gets as far as the `equals` constructor because flattening keeps a null that sits in
// a map. The rows with nested trees show that an inner error comes out unchanged, without a
// mention of the `not`, `or` or `and` around it.
TEST(ConditionBuild, Errors) {
  struct Case {
    const char* tree;
    const char* want;
  } cases[] = {
      {"null", "missing condition config"},
      {"{}", "missing or invalid condition"},
      {R"({"unknown":{"a":1}})", "missing or invalid condition"},
      {R"({"not":{}})", "missing or invalid condition"},
      {R"({"or":[{"equals":{"a":1}},{}]})", "missing or invalid condition"},
      {R"({"equals":{"a":null}})", "condition attempted to set 'a' -> '<nil>' and encountered unexpected type "
                                   "'<nil>', only strings, ints, and booleans are allowed"},
      {R"({"length":{"a":"2"}})",
       "condition attempted to set 'a' -> '2' and encountered unexpected type 'string', only ints are allowed"},
      {R"({"length":{"a":1.5}})",
       "condition attempted to set 'a' -> '1.5' and encountered unexpected type 'float64', only ints are allowed"},
      {R"({"in":{}})", "invalid in parameters"},
      {R"({"in":{"a":"x"}})", "invalid in parameters"},
      {R"({"contains":{"a":1}})", "unexpected type float64 of 1"},
      {R"({"regexp":{"a":true}})", "unexpected type bool of true"},
      {R"({"regexp":{"a":"(x"}})", "error parsing regexp: missing closing ): `(x`"},
      {R"({"prefix":{}})", "invalid in parameters"},
      {R"({"prefix":{"a":"x","b":"y"}})", "invalid in parameters"},
      {R"({"suffix":{"a":1}})", "invalid in parameters"},
      {R"({"range":{"n.between":1}})", "unexpected range operator between"},
      {R"({"range":{"n.gte":"ten"}})", R"(strconv.ParseFloat: parsing "ten": invalid syntax)"},
      {R"({"network":{"ip":1}})", "network condition attempted to set 'ip' -> '1' and encountered unexpected type "
                                  "'float64', only strings or []strings are allowed"},
      {R"({"network":{"ip":["private",2]}})", "network condition attempted to set 'ip' -> '2' and encountered "
                                              "unexpected type 'float64', only strings or []strings are allowed"},
      {R"({"network":{"ip":"10.0.0.0/33"}})",
       "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
       "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR address: 10.0.0.0/33"},
      {R"({"network":{"ip":"nowhere"}})",
       "failed to parse CIDR, values must be an IP address and prefix length, like '192.0.2.0/24' or "
       "'2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR address: nowhere"},
      {R"({"not":{"range":{"n.x":1}}})", "unexpected range operator x"},
      {R"({"and":[{"exists":["a"]},{"in":{"a":"x"}}]})", "invalid in parameters"},
  };
  for (const Case& c : cases) {
    auto cond = NewConditionFromValue(ParseTree(c.tree));
    // Ends the test at the first tree that builds after all, because the next line may read the
    // error only when there is one.
    ASSERT_FALSE(cond) << c.tree;
    EXPECT_EQ(cond.error().Error(), c.want) << c.tree;
  }
}

// Covers both ways to the same refusal. Through a tree, the configuration library calls
// Fields::Unpack and may add text of its own, so only the start of the message is compared; the
// direct call must give the exact text.
TEST(ConditionBuild, OperandThatIsNoMapIsRefusedByFields) {
  auto cond = NewConditionFromValue(ParseTree(R"({"equals":[1]})"));
  ASSERT_FALSE(cond);
  EXPECT_TRUE(cond.error().Error().starts_with("wrong type, expect map")) << cond.error().Error();

  Fields f;
  EXPECT_EQ(f.Unpack(lang::Value("x")).Error(), "wrong type, expect map");
}

// Calls the constructors without a tree. A null for NewNotCondition cannot come from a tree, since
// NewCondition hands it the address of an unpacked Config. A default Config has no key set, so the
// list fails at its first element and returns that error in place of a list.
TEST(ConditionBuild, DirectConstructorErrors) {
  EXPECT_EQ(NewCondition(nullptr).error().Error(), "missing condition config");
  EXPECT_EQ(NewNotCondition(nullptr).error().Error(), "empty not conditions are not allowed");
  auto list = NewConditionList({Config{}, Config{}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Error(), "missing or invalid condition");
}

// Follows one tree through the flattening. In "l" the null at index 1 is dropped but keeps its
// number, so the map after it lands under "l.2.q" and the inner list under "l.3.0". No entry
// remains for "a", "a.b" or "l" themselves, only for their leaves.
TEST(Fields, Flattening) {
  Fields f;
  ASSERT_FALSE(f.Unpack(ParseTree(R"({"a":{"b":{"c":1},"d":"x"},"l":["p",null,{"q":2},["r"]],"t":true})")));
  lang::Map want{{"a.b.c", lang::Value::Number("1")}, {"a.d", "x"},  {"l.0", "p"},
                 {"l.2.q", lang::Value::Number("2")}, {"l.3.0", "r"}, {"t", true}};
  // The maps are compared by their printed text, so a difference in value type that does not show
  // in print would go unnoticed.
  EXPECT_EQ(lang::Sprintf("%v", f.fields), lang::Sprintf("%v", want));
}

// Fixes the log texts. Map operands print with sorted keys: "b" is given before "a" but comes
// second. `range` collects the bounds per field, so n.gte and n.lt become n:{gte:10 lt:20}. For
// `network`, the names of one field are joined by OR and the fields by AND. A `consumer_has_lag`
// without group and name prints empty brackets in their place.
TEST(ConditionString, Table) {
  const TextCase cases[] = {
      {R"({"equals":{"b":"x","a":5}})", "equals: map[a:5 b:x]"},
      {R"({"length":{"l":2}})", "LengthEquals: map[l:2]"},
      {R"({"in":{"code":[200,201]}})", "in: code [200 201]"},
      {R"({"contains":{"s":"ell","t":"x"}})", "contains: map[s:ell t:x]"},
      {R"({"regexp":{"s":"^a.*"}})", "regexp: map[s:^a.*]"},
      {R"({"prefix":{"p":"/api"}})", "field: p prefix: /api"},
      {R"({"suffix":{"f":".pdf"}})", "field: f suffix: .pdf"},
      {R"({"range":{"n.gte":10,"n.lt":20,"m.gt":1.5}})", "range: map[m:{gt:1.5} n:{gte:10 lt:20}]"},
      {R"({"exists":["a","b"]})", "exists: [a b]"},
      {R"({"queue_has_lag":["q1","q2>10"]})", "queue_has_lag: [q1 q2>10]"},
      {R"({"consumer_has_lag":{"queue":"q","group":"g","name":"c"}})", "[g][c] on [q]"},
      {R"({"consumer_has_lag":{"queue":"q"}})", "[][] on [q]"},
      {R"({"cluster_available":["c1","c2"]})", "cluster_available: [c1 c2]"},
      {R"({"network":{"ip":"private","src":["loopback","10.0.0.0/8"]}})",
       "network:(ip:private AND src:loopback OR 10.0.0.0/8)"},
      {R"({"or":[{"exists":["a"]},{"exists":["b"]}]})", "exists: [a] or exists: [b]"},
      {R"({"and":[{"exists":["a"]},{"not":{"exists":["b"]}}]})", "exists: [a] and !exists: [b]"},
      {R"({"not":{"equals":{"a":true}}})", "!equals: map[a:true]"},
  };
  ExpectTexts(cases);
}

TEST(ConditionCheck, OrAndStopAtTheDecidingCondition) {
  // A second sub-condition that would raise in debug mode shows whether it ran.
  DebugScope debug;
  // "a" settles the first condition of each pair, and "n" is a number, which makes the `length`
  // check raise.
  JsonValues values(R"({"a":1,"n":5})");
  // The `equals` is true, so `or` returns before it reaches `length`. The built condition is a
  // temporary that lives to the end of the statement, long enough for the check.
  EXPECT_TRUE(MustBuild(R"({"or":[{"equals":{"a":1}},{"length":{"n":1}}]})")->Check(values));
  // The mirror case: `equals` is false, which decides an `and`.
  EXPECT_FALSE(MustBuild(R"({"and":[{"equals":{"a":2}},{"length":{"n":1}}]})")->Check(values));
  // The counter-check: here the `equals` is false and does not decide, so `or` goes on to
  // `length`, and the panic proves that the probe works.
  EXPECT_EQ(PanicText([&] { MustBuild(R"({"or":[{"equals":{"a":2}},{"length":{"n":1}}]})")->Check(values); }),
            "field [n] not supported to get length, value: 5");
}

// An empty list counts as having no length, so even an expected length of 0 gives false. The same
// condition object is checked in both modes, which shows that debug mode is looked up during Check
// and not stored when the condition is built.
TEST(ConditionCheck, LengthWithoutLengthRaisesOnlyInDebugMode) {
  JsonValues values(R"({"l":[]})");
  ConditionPtr cond = MustBuild(R"({"length":{"l":0}})");
  EXPECT_FALSE(cond->Check(values));
  // Opened after the first check on purpose, as that one must run with debug mode off.
  DebugScope debug;
  EXPECT_EQ(PanicText([&] { cond->Check(values); }), "field [l] not supported to get length, value: []");
}

// Uses a bare log capture without a DebugScope, because these warnings must appear with debug mode
// off. The type names in the messages describe the event's value: a JSON number reads float64 even
// when it is whole, as 1 is here, and a list reads []interface {}.
TEST(ConditionCheck, EqualsTypeWarningInEveryMode) {
  auto log = util::testing::LogCapture::Install();
  JsonValues values(R"({"a":"3","b":1})");
  // The expected 3 is an int and the event has the text "3": the text is not converted, so the
  // result is false and a warning names both types.
  EXPECT_FALSE(MustBuild(R"({"equals":{"a":3}})")->Check(values));
  EXPECT_TRUE(log->Contains(lang::log::Level::Warn, "expected int but got type string in equals condition."));
  EXPECT_FALSE(MustBuild(R"({"equals":{"b":"x"}})")->Check(values));
  EXPECT_TRUE(log->Contains(lang::log::Level::Warn, "expected string but got type float64 in equals condition."));
  EXPECT_FALSE(MustBuild(R"({"equals":{"b":true}})")->Check(values));
  EXPECT_TRUE(log->Contains(lang::log::Level::Warn, "expected bool but got type float64 in equals condition."));
  // A second event is needed because "a" is already a text in the first one.
  JsonValues list(R"({"a":[1]})");
  EXPECT_FALSE(MustBuild(R"({"equals":{"a":"x"}})")->Check(list));
  EXPECT_TRUE(log->Contains(lang::log::Level::Warn, "expected string but got type []interface {} in equals condition."));
}

// Each row makes its check false and names the warning that explains why. A missing field gives
// different texts: `equals` passes on the lookup error with the key, while `exists` just calls the
// field empty. The `range` rows separate a value of the wrong type ("y") from a number outside the
// bounds (3 against lt 1).
TEST(ConditionCheck, DebugWarnings) {
  struct Case {
    const char* tree;
    const char* values;
    const char* warning;
  } cases[] = {
      {R"({"equals":{"a":1}})", R"({})", "'a' does not exist: key=a: key not found"},
      {R"({"equals":{"a":1}})", R"({"a":2})", "'a' is not equal to expected value, actual: 2"},
      {R"({"in":{"a":[1]}})", R"({"a":2})", "'a' does not contain expected value: 2"},
      {R"({"contains":{"a":"x"}})", R"({"a":"y"})", "'a' does not match expected patterns: x"},
      {R"({"regexp":{"a":"x"}})", R"({"a":true})", "unexpected type bool in regexp condition as it accepts only strings."},
      {R"({"prefix":{"a":"x"}})", R"({"a":"y"})", "'a' does not has expected prefix: x"},
      {R"({"suffix":{"a":"x"}})", R"({"a":"y"})", "'a' does not has expected suffix: x"},
      {R"({"range":{"a.lt":1}})", R"({"a":"y"})", "unexpected type string in range condition."},
      {R"({"range":{"a.lt":1}})", R"({"a":3})", "a is not in expected range: 3"},
      {R"({"exists":["a"]})", R"({})", "'a' is empty"},
  };
  for (const Case& c : cases) {
    // Opened inside the loop, so every row installs its capture again and debug mode is off
    // between rows.
    DebugScope debug;
    JsonValues values(c.values);
    EXPECT_FALSE(MustBuild(c.tree)->Check(values)) << c.tree;
    // Pending log lines are flushed first, so that the search below does not depend on when they
    // are written.
    lang::log::Flush();
    EXPECT_TRUE(debug.log->Contains(lang::log::Level::Warn, c.warning)) << c.tree << " -> " << c.warning;
  }
}

}  // namespace
}  // namespace framework::core::conditions
