/*
 * Feeds expression texts to EvalExpr with the math names predeclared and compares what comes back
 * as one plain string. A small helper folds success and failure into that string, so value rows
 * and error rows fit the same kind of table. One table fixes printed values, another fixes error
 * messages with their line and column, and the last group gives oversized input that has to stop
 * at a limit.
 */
#include "quillmesh/tools/internal/starlark/starlark.h"

#include <gtest/gtest.h>

namespace quillmesh::tools::internal::starlark {
namespace {

std::string Eval(std::string_view src, const Limits& limits = {}) {
  auto r = EvalExpr("input", src, Globals::kMath, limits);
  // A string value prints inside quotes, so a result that starts with the bare letters ERR can't
  // be a string the expression produced.
  return r ? *r : "ERR " + r.error().Error();
}

// Several rows pin down precedence or rounding. In `~5 & 0xff | 1 ^ 3`, ~5 is -6, -6 & 255 is 250,
// 1 ^ 3 is 2 and 250 | 2 is 250; if ^ bound more loosely than |, the answer would be 248. `-7 //
// 2` gives -4 because floored division rounds down, and `-7 % 3` gives 2 because the remainder
// takes the divisor's sign.
TEST(EvalExprTest, ValuesAndTheirPrintedForm) {
  struct {
    const char* src;
    // The printed form, so a string result carries its quotes and `2 * 3.0` must read 6.0, not 6.
    const char* want;
  } cases[] = {
      {"2 + 2", "4"},
      {"sqrt(16) * 3", "12.0"},
      {"1 / 2", "0.5"},
      {"7 // 2", "3"},
      {"-7 // 2", "-4"},
      {"-7 % 3", "2"},
      {"7 % -3", "-2"},
      {"-7.5 % 2", "0.5"},
      {"2 * 3.0", "6.0"},
      {"1e20", "1e+20"},
      {"1234567.0", "1.234567e+06"},
      {"100000.0", "100000.0"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"12345678901234567890 * 98765432109876543210", "1219326311370217952237463801111263526900"},
      {"0x10 + 0o10 + 0b10", "26"},
      {"1 << 70", "1180591620717411303424"},
      {"~5 & 0xff | 1 ^ 3", "250"},
      {"'a' + \"b\"", "\"ab\""},
      {"'ab' * 3", "\"ababab\""},
      {"'tab\\there'", "\"tab\\there\""},
      {"r'a\\nb'", "\"a\\\\nb\""},
      {"[1, 'x', None, True]", "[1, \"x\", None, True]"},
      {"(1,)", "(1,)"},
      {"()", "()"},
      {"1, 2", "(1, 2)"},
      {"{'b': 1, 'a': [2]}", "{\"b\": 1, \"a\": [2]}"},
      {"{1: 'a', 1.0: 'b'}[1]", "ERR input:1:10: duplicate key: 1.0"},
      {"[x * x for x in range(5) if x % 2 == 0]", "[0, 4, 16]"},
      {"[(a, b) for a, b in [(1, 2), (3, 4)]]", "[(1, 2), (3, 4)]"},
      {"[x + y for x in range(2) for y in [10, 20]]", "[10, 20, 11, 21]"},
      {"{k: v for k, v in zip('abc'.elems(), range(3))}", "{\"a\": 0, \"b\": 1, \"c\": 2}"},
      {"'yes' if 1 < 2 else 'no'", "\"yes\""},
      {"1 < 2 and 3 or 4", "3"},
      {"not 0", "True"},
      {"0 or ''", "\"\""},
      {"'ell' in 'hello'", "True"},
      {"3 not in [1, 2]", "True"},
      {"5 in range(0, 10, 5)", "True"},
      {"1 == 1.0", "True"},
      {"[1, 2] < [1, 3]", "True"},
      {"'hello'[1:4]", "\"ell\""},
      {"[1, 2, 3, 4][::-1]", "[4, 3, 2, 1]"},
      {"'abc'[-1]", "\"c\""},
      {"range(10)[2:8:3]", "range(2, 8, 3)"},
      {"range(3)", "range(3)"},
      {"len('abc') + len([1]) + len({})", "4"},
      {"abs(-3) + abs(-2.5)", "5.5"},
      {"min(3, 1, 2), max([4, 9, 2])", "(1, 9)"},
      {"max(['aa', 'b'], key=len)", "\"aa\""},
      {"int('ff', 16) + int(3.9) + int('-12')", "246"},
      {"float('1.5') + float(2)", "3.5"},
      {"str(1.0) + str([1])", "\"1.0[1]\""},
      {"bool([]), bool(0.1)", "(False, True)"},
      {"sorted([3, 1, 2], reverse=True)", "[3, 2, 1]"},
      {"sorted(['b', 'a'])", "[\"a\", \"b\"]"},
      {"list(reversed(range(3)))", "[2, 1, 0]"},
      {"enumerate(['a'])", "[(0, \"a\")]"},
      {"any([0, 1]) and not all([0, 1])", "True"},
      {"type(1.0) + type(None)", "\"floatNoneType\""},
      {"repr('x')", "\"\\\"x\\\"\""},
      {"'-'.join(['a', 'b']).upper()", "\"A-B\""},
      {"' a b '.strip().split(' ')", "[\"a\", \"b\"]"},
      {"'a,b,,c'.split(',')", "[\"a\", \"b\", \"\", \"c\"]"},
      {"'ab'.replace('', '-')", "\"-a-b-\""},
      {"{'a': 1}.get('b', 0)", "0"},
      {"dict(a=1).items()", "[(\"a\", 1)]"},
      {"floor(2.5) + ceil(2.1)", "5"},
      {"round(2.5), round(-0.5)", "(3.0, -1.0)"},
      {"pow(2, 10)", "1024.0"},
      {"log(8, 2)", "3.0"},
      {"hypot(3, 4)", "5.0"},
      {"degrees(pi)", "180.0"},
      {"e > 2.71 and e < 2.72", "True"},
      {"sqrt(-1)", "nan"},
      {"1e308 * 10", "+inf"},
      {"sqrt", "<built-in function sqrt>"},
      {"'a'.upper", "<built-in method upper of string value>"},
      {"2 +\n 2", "ERR input:1:4: got newline, want primary expression"},
      {"(2 +\n 2)", "4"},
      {"2 + 2\n", "4"},
      {"# a comment\n3", "3"},
  };
  // The source text is streamed into the failure message because the rows share one assertion,
  // whose line number wouldn't tell them apart.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.src), c.want) << c.src;
}

// The column belongs to the token at fault: the operator in `1 / 0` (column 3), the opening
// bracket in `len(1)` (column 4), the name after the dot in `'a'.nope()` (column 5). Moving the
// position a syntax node records changes these strings.
TEST(EvalExprTest, ErrorsCarryTheirPlace) {
  struct {
    const char* src;
    const char* want;
  } cases[] = {
      {"math.sqrt(16)", "input:1:1: undefined: math"},
      {"1 + foo", "input:1:5: undefined: foo"},
      {"[x for x in range(3)] + [x]", "input:1:26: undefined: x"},
      {"2 ** 3", "input:1:3: got '**', want EOF"},
      {"1 +", "input:1:4: got EOF, want primary expression"},
      {"1 / 0", "input:1:3: floating-point division by zero"},
      {"1 // 0", "input:1:3: floored division by zero"},
      {"1 % 0", "input:1:3: integer modulo by zero"},
      {"'a' + 1", "input:1:5: unknown binary op: string + int"},
      {"True + 1", "input:1:6: unknown binary op: bool + int"},
      {"-'a'", "input:1:1: unknown unary op: - string"},
      {"[1][5]", "input:1:4: index 5 out of range [-1:0]"},
      {"{}['k']", "input:1:3: key \"k\" not in dict"},
      {"{[1]: 2}", "input:1:2: unhashable type: list"},
      {"1 < 'a'", "input:1:3: int < string not implemented"},
      {"1 < 2 < 3", "input:1:7: < does not associate with < (use parens)"},
      {"len(1)", "input:1:4: len: value of type int has no len"},
      {"len()", "input:1:4: len: got 0 arguments, want 1"},
      {"sqrt('x')", "input:1:5: sqrt: got string, want float or int"},
      {"int('zz')", "input:1:4: int: invalid literal with base 10: zz"},
      {"1()", "input:1:2: invalid call of non-function (int)"},
      {"'a'.nope()", "input:1:5: string has no .nope field or method"},
      {"1 << 600", "input:1:3: shift count too large: 600"},
      {"'abc", "input:1:1: unexpected EOF in string"},
      {"min([])", "input:1:4: min: argument is an empty sequence"},
      {"[a for a, b in [1]]", "input:1:4: int value is not iterable"},
      {"012", "input:1:1: obsolete form of octal literal; use 0o12"},
      {"floor(float('inf'))", "input:1:6: floor: cannot convert float infinity to integer"},
  };
  // The prefix is added here, so the rows show the message exactly as EvalExpr reports it.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.src), "ERR " + std::string(c.want)) << c.src;
}

TEST(EvalExprTest, HostileInputMeetsTheLimits) {
  // 1048576 is the default max_bytes, 1 << 20; column 5 is the `*`, after the three characters of
  // 'x' and a blank.
  const std::string bytes = "ERR input:1:5: exceeded the limit of 1048576 bytes of strings and lists";
  EXPECT_EQ(Eval("'x' * 1000000000"), bytes);
  EXPECT_EQ(Eval("'x' * 100000000000000000000000"), bytes);
  EXPECT_EQ(Eval("[0] * 1000000000").substr(0, 15), "ERR input:1:5: ");
  EXPECT_EQ(Eval("len(range(1000000000000))"), "1000000000000");  // a range is not materialised
  EXPECT_EQ(Eval("[x for x in range(100000000)]").rfind("ERR input:1:", 0), 0u);
  EXPECT_TRUE(Eval("[x for x in range(10)]", {.max_steps = 30, .max_bytes = 1 << 20})
                  .ends_with(": exceeded the limit of 30 steps"));
  // Deep nesting fails cleanly instead of exhausting the stack.
  EXPECT_EQ(Eval(std::string(5000, '(') + "1" + std::string(5000, ')')),
            "ERR input:1:101: expression nested too deeply");
  // Each `+1` wraps the tree built so far, so 5,000 of them give a deep left-leaning tree without
  // any brackets. The reported place is the root, the last `+`: the n-th plus is at column 2n,
  // hence 10000.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_EQ(Eval(chain), "ERR input:1:10000: expression nested too deeply");
  // Big integers count against the byte budget.
  EXPECT_EQ(Eval("len(str((1 << 500) * (1 << 500)))"), "302");
}

}  // namespace
}  // namespace quillmesh::tools::internal::starlark
