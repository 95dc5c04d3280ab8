/*
 * Checks which parts of an assistant's JSON the masking changes, by parsing each row's text,
 * masking the value in place and comparing the text written back.
 */
#include "modules/assistant/api/assistant_api.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"

namespace modules::assistant::api {
namespace {

namespace lang = framework::core::lang;

// The rows fix the limits of the rule: an object under `password` is replaced whole, a number or
// flag under a token-like key stays, and nothing outside `config` is touched.
TEST(MaskAssistantSecrets, MasksSecretTextsUnderConfigOnly) {
  struct {
    const char* name;
    const char* in;
    const char* want;
  } rows[] = {
      {"search key", R"({"config":{"external_search":{"api_key":"tvly-1","engine":"tavily"}}})",
       R"({"config":{"external_search":{"api_key":"***","engine":"tavily"}}})"},
      {"nested and listed", R"({"config":{"x":[{"client_secret":"s","password":{"a":1}}]}})",
       R"({"config":{"x":[{"client_secret":"***","password":"***"}]}})"},
      {"settings stay", R"({"config":{"m":{"settings":{"max_tokens":2048,"token_flag":true}}}})",
       R"({"config":{"m":{"settings":{"max_tokens":2048,"token_flag":true}}}})"},
      {"unset stays unset", R"({"config":{"api_key":"","token":null}})", R"({"config":{"api_key":"","token":null}})"},
      {"outside config", R"({"name":"token","role_prompt":"api_key"})", R"({"name":"token","role_prompt":"api_key"})"},
  };
  for (const auto& r : rows) {
    lang::Value source = *lang::json::Parse(r.in);
    MaskAssistantSecrets(source);
    std::string got;
    ASSERT_FALSE(lang::json::Write(got, source));
    // The comparison is on exact text, so the expected members must stand in the order the writer
    // gives them.
    EXPECT_EQ(got, r.want) << r.name;
  }
}

}  // namespace
}  // namespace modules::assistant::api
