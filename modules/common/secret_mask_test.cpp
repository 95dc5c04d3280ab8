#include "modules/common/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"

namespace modules::common {
namespace {

lang::Value JSONOf(const char* text) { return *lang::json::Parse(text); }

std::string TextOf(const lang::Value& v) {
  std::string out;
  (void)lang::json::Write(out, v);
  return out;
}

TEST(SecretMask, SecretKeysAtAnyDepthAndCase) {
  struct {
    const char* name;
    const char* in;
    const char* want;
  } rows[] = {
      {"plain keys stay", R"({"host":"h","port":5432})", R"({"host":"h","port":5432})"},
      {"each key part",
       R"({"client_secret":"a","Password":"b","db_passwd":"c","AccessToken":"d","private_key":"e","API_KEY":"f","credentials":"g"})",
       R"({"API_KEY":"***","AccessToken":"***","Password":"***","client_secret":"***","credentials":"***","db_passwd":"***","private_key":"***"})"},
      {"nested and in lists", R"({"auth":{"inner":[{"token":"t","user":"u"}]}})",
       R"({"auth":{"inner":[{"token":"***","user":"u"}]}})"},
      {"a secret object is hidden whole", R"({"credential":{"user":"u","pw":"p"}})", R"({"credential":"***"})"},
      {"unset secrets stay unset", R"({"password":"","token":null})", R"({"password":"","token":null})"},
      {"a URL's password", R"({"connection_uri":"postgresql://app:pw@db:5432/x","urls":["https://u:p@h/","https://h/"]})",
       R"({"connection_uri":"postgresql://app:***@db:5432/x","urls":["https://u:***@h/","https://h/"]})"},
      {"a URL without a password stays", R"({"uri":"mysql://app@db/x","at":"https://h/a@b"})",
       R"({"at":"https://h/a@b","uri":"mysql://app@db/x"})"},
      {"a sealed text reads masked", R"({"headers":{"Authorization":"aes256gcm:AAAA"}})",
       R"({"headers":{"Authorization":"***"}})"},
  };
  for (const auto& r : rows) {
    lang::Value v = JSONOf(r.in);
    MaskSecretKeys(v);
    EXPECT_EQ(TextOf(v), r.want) << r.name;
  }
}

TEST(SecretMask, AllValuesOfAMap) {
  lang::Value env = JSONOf(R"({"A":"1","B":"","C":"3"})");
  MaskAllValues(env);
  EXPECT_EQ(TextOf(env), R"({"A":"***","B":"","C":"***"})");
}

TEST(SecretMask, RestoreTakesTheStoredValueWhereTheClientSentTheMask) {
  struct {
    const char* name;
    const char* incoming;
    const char* stored;
    const char* want;
  } rows[] = {
      {"masked text restored", R"({"password":"***","host":"new"})", R"({"password":"pw","host":"old"})",
       R"({"host":"new","password":"pw"})"},
      {"a changed secret is kept", R"({"password":"fresh"})", R"({"password":"pw"})", R"({"password":"fresh"})"},
      {"nested and whole objects", R"({"c":{"credential":"***","l":["***","x"]}})",
       R"({"c":{"credential":{"u":"a"},"l":["one","two"]}})", R"({"c":{"credential":{"u":"a"},"l":["one","x"]}})"},
      {"no stored counterpart", R"({"token":"***"})", R"({})", R"({"token":"***"})"},
      {"a URL sent back as it was shown", R"({"uri":"postgresql://app:***@db/x"})",
       R"({"uri":"postgresql://app:pw@db/x"})", R"({"uri":"postgresql://app:pw@db/x"})"},
      {"a URL with a new host keeps what was sent", R"({"uri":"postgresql://app:***@other/x"})",
       R"({"uri":"postgresql://app:pw@db/x"})", R"({"uri":"postgresql://app:***@other/x"})"},
  };
  for (const auto& r : rows) {
    lang::Value in = JSONOf(r.incoming);
    RestoreMasked(in, JSONOf(r.stored));
    EXPECT_EQ(TextOf(in), r.want) << r.name;
  }
}

}  // namespace
}  // namespace modules::common
