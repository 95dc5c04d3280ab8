/*
 * Exercises the random strings, the password check and the name picks, and also the console
 * functions PromptYesNo and ReadInput. Random results are checked by properties such as length,
 * character set and membership, not by fixed values. The console functions run on string streams,
 * so the printed prompts can be compared too.
 */
#include "framework/core/util/random.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "framework/core/lang/panic.h"
#include "framework/core/util/console.h"
#include "framework/core/util/random_names.h"

namespace framework::core::util {
namespace {

TEST(RandomTest, RandomStrings) {
  EXPECT_EQ(GenerateRandomString(0), "");
  EXPECT_EQ(GenerateRandomString(-3), "");
  std::string s = GenerateRandomString(200);
  ASSERT_EQ(s.size(), 200u);
  for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
  // With 36 possible characters in 32 places, two equal draws are too unlikely to disturb the
  // test.
  EXPECT_NE(GenerateRandomString(32), GenerateRandomString(32));
}

TEST(RandomTest, SecureStringsMeetTheRules) {
  for (int n : {0, 4, 8, 30}) {
    for (int round = 0; round < 20; ++round) {
      std::string p = GenerateSecureString(n);
      EXPECT_EQ(p.size(), static_cast<size_t>(n < 8 ? 8 : n));
      EXPECT_TRUE(ValidateSecure(p)) << p;
    }
  }
}

TEST(RandomTest, ValidateSecure) {
  struct Row {
    const char* pw;
    bool strict, want;
  } rows[] = {
      {"Abcdefgh12#x", true, true},
      {"Abcdefgh12xx", true, false},
      {"Abcdefgh12xx", false, true},
      {"Ab1#xyz", true, false},   // seven bytes
      {"abcdefgh", false, false},  // no digit
      {"ÄBCdef12#", true, true},   // non-ASCII upper case counts
      {"abcdefg1 ", false, true},  // other characters are allowed
  };
  for (const auto& row : rows) EXPECT_EQ(ValidateSecure(row.pw, row.strict), row.want) << row.pw;
}

TEST(RandomTest, Names) {
  EXPECT_EQ(PickRandomNameByDict("solo"), "solo");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(PickRandomNameByDict("a b c"));
  // The chance that 200 uniform picks miss one of three names is about 3 * (2/3)^200, which is
  // negligible.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));

  std::string all = internal::kDefaultNames;
  size_t count = 1;
  for (char c : all) count += c == ' ';
  EXPECT_EQ(count, 234u);
  std::string name = PickRandomName();
  EXPECT_FALSE(name.empty());
  // The added blanks force a whole-word match, so a mere part of a listed name would fail.
  EXPECT_NE((" " + all + " ").find(" " + name + " "), std::string::npos) << name;
  for (int i = 0; i < 100; ++i) {
    int64_t n = PickRandomNumber(3);
    EXPECT_TRUE(n >= 0 && n < 3) << n;
  }
}

// An empty line takes the default, and an unclear answer prints a message, after which the next
// line is read without a second prompt.
TEST(ConsoleTest, PromptYesNo) {
  struct Row {
    const char* input;
    bool def, want;
    std::string printed;
  } rows[] = {
      {"YES \n", false, true, "q [y/N]: "},
      {"\n", true, true, "q [Y/n]: "},
      {"\n", false, false, "q [y/N]: "},
      {"maybe\nn\n", true, false, "q [Y/n]: Did not understand the answer 'maybe'\n"},
      {"x\r\nNo\n", true, false, "q [Y/n]: Did not understand the answer 'x\r'\n"},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.input);
    std::ostringstream out;
    EXPECT_EQ(PromptYesNo("q", row.def, in, out), row.want) << row.input;
    EXPECT_EQ(out.str(), row.printed) << row.input;
  }
  // The input ends with neither a line break nor a usable answer, which must end in a panic and
  // not in the default.
  std::istringstream eof("maybe");
  std::ostringstream out;
  try {
    PromptYesNo("q", true, eof, out);
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "could not read from input");
  }
}

TEST(ConsoleTest, ReadInputKeepsCarriageReturn) {
  std::istringstream in("line\r\nnext");
  EXPECT_EQ(*ReadInput(in), "line\r");
  // "next" has no closing line break, so it does not count as a line.
  EXPECT_FALSE(ReadInput(in));
}

}  // namespace
}  // namespace framework::core::util
