/*
 * Checks how a secret string splits into a display part, which printing and encoding show, and a
 * value part, which Get returns. The first test runs a table of texts through String, Get,
 * formatting and streaming; the next puts the type in a record and takes it through JSON both
 * ways. The last two feed it JSON and YAML input, good and bad, and look at what is kept. Errors
 * are tested as booleans, so EXPECT_TRUE on an unmarshal call expects a failure.
 */
#include "framework/lib/cfgtree/secret_string.h"

#include <gtest/gtest.h>

#include <sstream>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"

namespace framework::lib::cfgtree {

struct Creds {
  std::string Username;
  SecretString Password;
};
DESCRIBE_RECORD(Creds, NO_BASES, (Username, R"(json:"username" config:"username")"),
                (Password, R"(json:"password" config:"password")"));

namespace {

TEST(SecretString, DisplayAndValue) {
  // A text with no separator shows a fixed mask, even when it is empty; with one, the part before
  // it is shown. The text after a second separator is dropped: "a-->b-->c" gives "a" and "b".
  struct {
    const char* name;
    std::string text;
    std::string display, value;
  } rows[] = {
      {"literal", "hunter2", "******", "hunter2"},
      {"empty", "", "******", ""},
      {"reference", "$[[keystore.pw]]-->hunter2", "$[[keystore.pw]]", "hunter2"},
      {"leading separator", "-->rest", "", "rest"},
      {"two separators", "a-->b-->c", "a", "b"},
  };
  for (const auto& row : rows) {
    SecretString s(row.text);
    EXPECT_EQ(s.String(), row.display) << row.name;
    EXPECT_EQ(s.Get(), row.value) << row.name;
    EXPECT_EQ(lang::Sprintf("%v|%s", s, s), row.display + "|" + row.display) << row.name;
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), row.display) << row.name;
  }
  EXPECT_EQ(EncodeToSecretString("d", "v"), "d-->v");
  EXPECT_EQ(DecodeSecretString("d-->v"), std::make_pair(std::string("d"), std::string("v")));
}

TEST(SecretString, RecordsPrintAndWriteOnlyTheDisplayPart) {
  Creds c{"elastic", SecretString("hunter2")};
  EXPECT_EQ(lang::Sprintf("%v", c).find("hunter2"), std::string::npos) << lang::Sprintf("%v", c);
  EXPECT_EQ(lang::Sprintf("%+v", c).find("hunter2"), std::string::npos) << lang::Sprintf("%+v", c);
  auto json = lang::json::Encode(c);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"username":"elastic","password":"******"})");

  Creds ref{"elastic", SecretString(EncodeToSecretString("$[[keystore.pw]]", "hunter2"))};
  auto refJSON = lang::json::Encode(ref);
  ASSERT_TRUE(refJSON);
  EXPECT_EQ(*refJSON, R"({"username":"elastic","password":"$[[keystore.pw]]"})");
  // Reading it back gives the display part as the whole text.
  Creds back;
  // The JSON holds no separator, so the reference text becomes the value and the mask its display.
  ASSERT_FALSE(lang::json::Decode(*refJSON, back));
  EXPECT_EQ(back.Password.String(), "******");
  EXPECT_EQ(back.Password.Get(), "$[[keystore.pw]]");
}

TEST(SecretString, UnmarshalJSON) {
  SecretString s("keep");
  // A number is not a string, so the call fails and must leave the old value in place.
  EXPECT_TRUE(s.UnmarshalJSON("5"));
  EXPECT_EQ(s.Get(), "keep");
  EXPECT_FALSE(s.UnmarshalJSON(R"("a-->b")"));
  EXPECT_EQ(s.Get(), "b");
  EXPECT_EQ(s.MarshalJSON(), R"("a")");
  Creds c{"u", SecretString("keep")};
  EXPECT_TRUE(lang::json::Decode(R"({"password":5})", c));
  EXPECT_EQ(c.Password.Get(), "keep");
}

TEST(SecretString, UnmarshalYAML) {
  SecretString s("keep");
  EXPECT_TRUE(s.UnmarshalYAML([](std::string&) { return lang::NewError("bad node"); }));
  EXPECT_EQ(s.Get(), "keep");
  EXPECT_FALSE(s.UnmarshalYAML([](std::string& out) {
    out = "new";
    return lang::error();
  }));
  EXPECT_EQ(s.Get(), "new");
  EXPECT_EQ(s.MarshalYAML(), "******");
}

}  // namespace
}  // namespace framework::lib::cfgtree
