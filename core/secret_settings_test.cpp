#include "core/secret_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/datasource.h"
#include "core/encrypted_string.h"
#include "framework/core/lang/json.h"

namespace core {
namespace {

class SecretSettingsTest : public ::testing::Test {
 protected:
  SecretSettingsTest() {
    internal::SetRecordSecretProviderForTest([] { return lang::Result<std::string>(std::string(32, 'k')); });
  }
  ~SecretSettingsTest() override { internal::SetRecordSecretProviderForTest(nullptr); }
};

// Every text under a secret key is stored sealed, at any depth and inside
// lists and objects under it; other members stay readable in the index;
// reading gives the plain settings back.
TEST_F(SecretSettingsTest, DatasourceSettingsAreSealedAtRestAndReadBackPlain) {
  DataSource ds;
  ds.Connector.ConnectorID = "s3";
  ASSERT_EQ(lang::json::Decode(R"({"connector":{"id":"s3","config":{
      "endpoint":"h:9000","secret_access_key":"s3cret","access_key_id":"AK",
      "oauth":{"refresh_token":"refresh-token-1","scopes":["a"]},"credentials":{"user":"user-name-1","pass":["pass-word-1"]},"password":"",
      "connection_uri":"postgres://app:url-pass-1@db:5432/x"}}})",
                                ds),
            nullptr);
  const std::string json = lang::json::Encode(ds).value();
  // The plain texts are long enough not to turn up by chance in the random base64 of a sealed value.
  for (const char* clear : {"s3cret", "refresh-token-1", "user-name-1", "pass-word-1", "url-pass-1"}) EXPECT_EQ(json.find(clear), std::string::npos) << json;
  for (const char* kept : {"h:9000", "\"AK\"", "\"a\"", "\"password\":\"\""}) EXPECT_NE(json.find(kept), std::string::npos) << json;

  DataSource back;
  ASSERT_EQ(lang::json::Decode(json, back), nullptr);
  EXPECT_EQ(back.Connector.Config.Find("secret_access_key")->AsString(), "s3cret");
  EXPECT_EQ(back.Connector.Config.Find("oauth")->Find("refresh_token")->AsString(), "refresh-token-1");
  EXPECT_EQ(back.Connector.Config.Find("credentials")->Find("pass")->AsList()[0].AsString(), "pass-word-1");
  // A URL sealed for its password shows none once sealed, and still opens.
  EXPECT_EQ(back.Connector.Config.Find("connection_uri")->AsString(), "postgres://app:url-pass-1@db:5432/x");
  // Sealing builds new maps: the record in memory still holds plain text.
  EXPECT_EQ(ds.Connector.Config.Find("secret_access_key")->AsString(), "s3cret");
}

TEST_F(SecretSettingsTest, ClearStoredValuesAreStillReadAndBrokenOnesFail) {
  DataSource ds;
  ASSERT_EQ(lang::json::Decode(R"({"connector":{"config":{"secret_access_key":"old-clear"}}})", ds), nullptr);
  EXPECT_EQ(ds.Connector.Config.Find("secret_access_key")->AsString(), "old-clear");
  EXPECT_NE(lang::json::Decode(R"({"connector":{"config":{"api_key":"aes256gcm:AAAA"}}})", ds), nullptr);
  // A prefix outside a secret key is just text.
  ASSERT_EQ(lang::json::Decode(R"({"connector":{"config":{"note":"aes256gcm:AAAA"}}})", ds), nullptr);
  EXPECT_EQ(ds.Connector.Config.Find("note")->AsString(), "aes256gcm:AAAA");
  EXPECT_EQ(lang::json::Encode(DataSource{}).value().find("\"config\""), std::string::npos);
}

}  // namespace
}  // namespace core
