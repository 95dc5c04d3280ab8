/*
 * Checks flag parsing and help output against tables of argument lists. ParseArgs declares the
 * same three flags for each list and returns their values with the parse result, so every case
 * starts from fresh defaults. One table covers accepted forms, another the exact error texts, and
 * the help test compares the whole output string.
 */
#include "framework/app/flags.h"

#include <gtest/gtest.h>

namespace framework::app {
namespace {

// Its cpu starts at 0 while the flag's default is -1, so an expected -1 must have come from the
// flag set.
struct Parsed {
  bool v = false;
  std::string config;
  int64_t cpu = 0;
  FlagParse result;
};

// Copies the values out because the pointers die with the local FlagSet on return.
Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet flags("ruvo");
  bool* v = flags.Bool("v", false, "version");
  std::string* config = flags.String("config", "ruvo.yml", "the location of config file");
  int64_t* cpu = flags.Int("cpu", -1, "the number of CPUs to use");
  Parsed p;
  p.result = flags.Parse(args);
  p.v = *v;
  p.config = *config;
  p.cpu = *cpu;
  return p;
}

// The less obvious cases are where parsing stops: "--" is dropped from the remaining arguments but
// "-" is kept, and flags after "keystore" stay unparsed, so cpu remains -1.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool v;
    std::string config;
    int64_t cpu;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "ruvo.yml", -1, {}},
      {{"-v"}, true, "ruvo.yml", -1, {}},
      {{"--v"}, true, "ruvo.yml", -1, {}},
      {{"-v=false", "-cpu", "2"}, false, "ruvo.yml", 2, {}},
      {{"-v=1"}, true, "ruvo.yml", -1, {}},
      {{"--config=a.yml", "--cpu=-3"}, false, "a.yml", -3, {}},
      {{"-config", "-x.yml"}, false, "-x.yml", -1, {}},
      {{"-cpu", "0x10"}, false, "ruvo.yml", 16, {}},
      {{"-v", "keystore", "-cpu", "2"}, true, "ruvo.yml", -1, {"keystore", "-cpu", "2"}},
      {{"-v", "false"}, true, "ruvo.yml", -1, {"false"}},
      {{"--", "-v"}, false, "ruvo.yml", -1, {"-v"}},
      {{"-", "-v"}, false, "ruvo.yml", -1, {"-", "-v"}},
      {{"-config="}, false, "", -1, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    // Joins the arguments into a label that identifies the failing case.
    for (const auto& a : c.args) name += a + " ";
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.result.status, FlagParse::kOK) << name << p.result.error;
    EXPECT_EQ(p.v, c.v) << name;
    EXPECT_EQ(p.config, c.config) << name;
    EXPECT_EQ(p.cpu, c.cpu) << name;
    EXPECT_EQ(p.result.args, c.rest) << name;
  }
}

// Messages name the flag with one dash and without its value, however it was typed: "--nope=1" is
// reported as "-nope". The long number is 2^63, one more than the largest int64_t.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-cpu", "x"}, "invalid value \"x\" for flag -cpu: parse error"},
      {{"-cpu=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -cpu: parse error"},
      {{"-cpu"}, "flag needs an argument: -cpu"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.result.status, FlagParse::kError) << c.args[0];
    EXPECT_EQ(p.result.error, c.error) << c.args[0];
  }
  // The set declares neither name, so both fall through to the built-in help request.
  EXPECT_EQ(ParseArgs({"-h"}).result.status, FlagParse::kHelp);
  EXPECT_EQ(ParseArgs({"--help"}).result.status, FlagParse::kHelp);
  // The magnitude rejected above is accepted with a minus sign, as the lowest int64_t.
  EXPECT_EQ(ParseArgs({"-cpu=-9223372036854775808"}).cpu, INT64_MIN);
}

// Flags are declared out of order to show the sorting. The empty and false defaults print no
// "(default ...)" part, and only "-v" is short enough to share a line with its help.
TEST(FlagSetTest, UsageListsFlagsSortedAsGoPrintsThem) {
  FlagSet flags("ruvo");
  flags.Bool("v", false, "version");
  flags.String("log", "", "the log level");
  flags.String("config", "ruvo.yml", "the location of config file");
  flags.Bool("debug", false, "run in debug mode");
  flags.Int("cpu", -1, "the number of CPUs to use");
  EXPECT_EQ(flags.Usage(),
            "Usage of ruvo:\n"
            "  -config string\n"
            "    \tthe location of config file (default \"ruvo.yml\")\n"
            "  -cpu int\n"
            "    \tthe number of CPUs to use (default -1)\n"
            "  -debug\n"
            "    \trun in debug mode\n"
            "  -log string\n"
            "    \tthe log level\n"
            "  -v\tversion\n");
}

}  // namespace
}  // namespace framework::app
