/*
 * Checks json::Validate in two ways: against a fixed table of texts with their expected results,
 * and against json::internal::SyntaxCheck on 20000 randomly edited documents. Both tests turn the
 * returned error into text through TextOf, so one string comparison covers acceptance as well as
 * the exact wording of a refusal.
 */
#include "framework/core/lang/json_valid.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "framework/core/lang/json_internal.h"

namespace json = framework::core::lang::json;

namespace {

std::string TextOf(const framework::core::lang::error& err) { return err ? err.Error() : "<valid>"; }

TEST(JsonValidateTest, AcceptsWhatGoAcceptsAndNamesTheSameSyntaxError) {
  struct {
    const char* name;
    std::string in;
    // In the byte order mark row the first byte, 0xEF, is reported as the code point U+00EF, hence
    // C3 AF in the expected text.
    std::string want;  // "<valid>" or the error text
  } rows[] = {
      {"object", R"( {"a":[1,-2.5e3,"x\"y",{"b":null}],"c":true} )", "<valid>"},
      {"array", "[[],{},0,-0.0]", "<valid>"},
      {"top-level scalar", "\"caf\xC3\xA9\"", "<valid>"},
      {"invalid UTF-8 inside a string", "[\"\xFF\"]", "<valid>"},
      {"number too large for a float is syntax", "[1e400]", "<valid>"},
      {"empty", "", "unexpected end of JSON input"},
      {"cut short", R"({"hits":{"hits":[)", "unexpected end of JSON input"},
      {"left over", R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"bad literal", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"bad escape", R"(["\x"])", "invalid character 'x' in string escape code"},
      {"html", "<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& row : rows) EXPECT_EQ(TextOf(json::Validate(row.in)), row.want) << row.name;
}

// Random mutations of valid texts: Validate answers what Go's scanner does.
TEST(JsonValidateTest, AgreesWithGosScanner) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2.5,-3e4,"x\"y",{"b":null}],"c":true,"d":false})",
      R"([{"id":9007199254740993,"s":"\u00e9\ud83d\ude00"},[],{},0,-0.0])",
      R"({"took":3,"hits":{"total":{"value":2,"relation":"eq"},"hits":[{"_id":"a","_score":1.5}]}})",
  };
  // Bytes are drawn one at a time, so C3 can land without its A9 and leave broken UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\xC3\xA9\xFFx\n";
  // The constant seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty the text; going on would then take a modulo by zero for pos.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    // Stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(TextOf(json::Validate(s)), TextOf(json::internal::SyntaxCheck(s))) << s;
  }
}

}  // namespace
