/*
 * Pins down the exact error texts of the built-in rules, the registry's treatment of repeated
 * names, and the recursive walk with its Validate hook. Most cases go through Check, which parses
 * a tag, runs the rules on one value and returns the outcome as text, "<nil>" standing for a pass.
 * The registry is shared by the whole process, so a name added by one test stays taken for those
 * that run later.
 */
#include "framework/lib/cfgtree/validators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/test_support.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::lib::cfgtree {
namespace {

using testing::ErrorText;

// Runs the rules of `tag` on one value of type T.
template <class T>
std::string Check(std::string_view tag, T value, bool emptyIsNil = false) {
  // A tag that does not parse gets the prefix "parse: ", which keeps it apart from a rule that ran
  // and failed.
  auto rules = parseValidatorTags(tag);
  if (!rules) return "parse: " + rules.error().Error();
  // value is a by-value parameter, so its address stays valid for the whole run of the rules.
  return ErrorText(runValidators(validatorValue{&value, &lang::TypeOf<T>(), emptyIsNil}, *rules));
}

// Rows often come in pairs that show where two rules part: a pointer to 0 passes "required" but
// fails "nonzero", and an unset pointer does the reverse. The same goes for a nil list against an
// empty one, chosen by the third argument of Check.
TEST(Validators, BuiltinsOnScalars) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string name;
    std::string got;
    std::string want;
  };
  // The got column is worked out while the array is built. For "max=3" on an unsigned 4, the bound
  // is parsed as unsigned, 4 > 3 holds, and the text is "requires value <= 3".
  const Row rows[] = {
      {"required empty text", Check("required", std::string()), "string value is not set"},
      {"required text", Check("required", std::string("x")), "<nil>"},
      {"required secret never fails", Check("required", SecretString()), "<nil>"},
      {"required bool never fails", Check("required", false), "<nil>"},
      {"required int 0", Check("required", 0), "missing required field"},
      {"nonzero int 0", Check("nonzero", 0), "zero value"},
      {"required pointer to 0", Check("required", std::optional<int>(0)), "<nil>"},
      {"nonzero pointer to 0", Check("nonzero", std::optional<int>(0)), "zero value"},
      {"required null pointer", Check("required", std::optional<int>()), "missing required field"},
      {"nonzero null pointer", Check("nonzero", std::optional<int>()), "<nil>"},
      {"required nil list", Check("required", std::vector<int>(), true), "missing required field"},
      {"required empty list", Check("required", std::vector<int>()), "empty array"},
      {"nonzero nil list", Check("nonzero", std::vector<int>(), true), "<nil>"},
      {"nonzero empty list", Check("nonzero", std::vector<int>()), "empty array"},
      {"required empty map", Check("required", std::map<std::string, int>()), "empty map"},
      {"required empty regex", Check("required", Regexp()), "regex value is not set"},
      {"required null dynamic", Check("required", lang::Value()), "missing required field"},
      {"required dynamic empty text", Check("required", lang::Value("")), "string value is not set"},
      {"min=1 on 0", Check("min=1", 0), "requires value >= 1"},
      {"min=0x10 on 15", Check("min=0x10", 15), "requires value >= 0x10"},
      {"min=0x10 on 16", Check("min=0x10", 16), "<nil>"},
      {"max=3 on uint 4", Check("max=3", uint16_t{4}), "requires value <= 3"},
      {"min on float NaN", Check("min=0", nan), "requires value >= 0"},
      {"max on dynamic", Check("max=2", lang::Value::Int64(3)), "requires value <= 2"},
      {"min=5s on 2s", Check("min=5s", lang::Duration::Seconds(2)), "requires duration >= 5s"},
      {"min=1.5 on 1s", Check("min=1.5", lang::Duration::Seconds(1)), "requires duration >= 1.5"},
      {"min=1.5 on 2s", Check("min=1.5", lang::Duration::Seconds(2)), "<nil>"},
      {"max=bad on duration", Check("max=x", lang::Duration::Seconds(2)), "time: invalid duration \"x\""},
      {"min=abc on int", Check("min=abc", 3), "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"min=abc on text", Check("min=abc", std::string("t")), "<nil>"},
      {"positive 0", Check("positive", 0), "<nil>"},
      {"positive -1", Check("positive", -1), "negative value"},
      {"positive NaN", Check("positive", nan), "negative value"},
      {"positive negative duration", Check("positive", lang::Duration::Seconds(-1)), "negative value"},
      {"first failure wins", Check("required,nonzero", 0), "missing required field"},
      {"trimmed name and parameter", Check(" min = 2 ", 1), "requires value >= 2"},
      {"unknown name", Check("nope", 1), "parse: unknown validator 'nope'"},
      {"trailing comma", Check("required,", 1), "parse: unknown validator ''"},
      {"null passes all but required", ErrorText(runValidators(validatorValue{}, *parseValidatorTags("nonzero,min=1"))),
       "<nil>"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run shows all the failing rows, each with its name.
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

// The callback counts its calls, which shows that a repeated rule is run again and not merged.
TEST(Validators, RegistryAndRepeats) {
  int calls = 0;
  ASSERT_FALSE(RegisterValidator("counting_test", [&](const validatorValue&, std::string_view) -> lang::error {
    calls++;
    return nullptr;
  }));
  // The null callbacks are never stored, because the name check comes first. The second case shows
  // that built-ins cannot be replaced.
  EXPECT_EQ(RegisterValidator("counting_test", nullptr), ReasonDuplicateValidator);
  EXPECT_EQ(RegisterValidator("required", nullptr), ReasonDuplicateValidator);
  EXPECT_EQ(Check("counting_test,counting_test", 1), "<nil>");
  EXPECT_EQ(calls, 2);
}

// The hook can fail and can also write to the object, so the test can observe both that it ran and
// on which element.
struct Hooked {
  int Value = 0;
  std::string Normalised;
  lang::error Validate() {
    if (Value < 0) return lang::NewError("negative");
    Normalised = "v" + std::to_string(Value);
    return nullptr;
  }
};
// The max=10 rule gives the walk a member rule to fail on, separate from the hook's own test for
// negative numbers.
DESCRIBE_RECORD(Hooked, NO_BASES, (Value, R"(config:"value" validate:"max=10")"), (Normalised, R"(config:"-,ignore")"));
CONFIG_TYPE(Hooked);

// Walks a list of records and changes one input at a time to show which stage reports the error.
TEST(Validators, RecursiveWalkAndValidateHook) {
  options opts = makeOptions({});
  // The first element keeps Value 0, which passes both the rule and the hook, so the walk goes on
  // to the second.
  std::vector<Hooked> list(2);
  list[1].Value = 3;
  const std::vector<validatorTag> none;
  EXPECT_EQ(ErrorText(tryRecursiveValidate(&list, lang::TypeOf<std::vector<Hooked>>(), opts, none, false)), "<nil>");
  EXPECT_EQ(list[1].Normalised, "v3");  // the hook may change the value it runs on

  // 11 > 10 breaks the member rule, and that error returns before the record's hook is reached.
  list[0].Value = 11;
  EXPECT_EQ(ErrorText(tryRecursiveValidate(&list, lang::TypeOf<std::vector<Hooked>>(), opts, none, false)),
            "requires value <= 10");
  // -1 satisfies max=10, so only the hook can reject it.
  list[0].Value = -1;
  EXPECT_EQ(ErrorText(tryRecursiveValidate(&list, lang::TypeOf<std::vector<Hooked>>(), opts, none, false)),
            "negative");

  // An unset optional holds no object to call the hook on, so validation reports nothing.
  std::optional<Hooked> absent;
  EXPECT_EQ(ErrorText(tryValidate(&absent, lang::TypeOf<std::optional<Hooked>>())), "<nil>");
}

}  // namespace
}  // namespace framework::lib::cfgtree
