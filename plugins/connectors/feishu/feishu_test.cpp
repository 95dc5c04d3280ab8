/*
 * Checks the connectors' helpers against fixed values: time parsing, icon names, endpoint sets,
 * listing URLs, the two document builders and the signed OAuth state. Calls that depend on the
 * time get a literal moment as an argument, so results don't shift with the clock. Table rows
 * carry a name that is printed on failure. Expected document IDs are recomputed with MD5digest
 * from the plain key, so a changed key format fails here.
 */
#include "plugins/connectors/feishu/feishu.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/feishu/oauth_state.h"

namespace plugins::connectors::feishu {
namespace {

namespace cert = framework::core::util::cert;

// Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
lang::Time At(std::string_view rfc3339) { return *lang::ParseTime(lang::kRFC3339, rfc3339); }

TEST(FeishuTime, Forms) {
  // 1709288430 is this instant in seconds; each finer unit adds three zeros, giving 10, 13, 16 and
  // 19 digits. The 21-digit row exceeds a 64-bit integer and must give the zero time.
  const lang::Time instant = At("2024-03-01T10:20:30Z");
  struct {
    const char* name;
    std::string text;
    lang::Time want;
  } cases[] = {
      {"rfc3339", "2024-03-01T10:20:30Z", instant},
      {"rfc3339 with zone", "2024-03-01T18:20:30+08:00", instant},
      {"blank-separated, utc", " 2024-03-01 10:20:30 ", instant},
      {"seconds", "1709288430", instant},
      {"milliseconds", "1709288430000", instant},
      {"microseconds", "1709288430000000", instant},
      {"nanoseconds", "1709288430000000000", instant},
      {"empty", "", lang::Time{}},
      {"words", "yesterday", lang::Time{}},
      {"signed", "-1709288430", lang::Time{}},
      {"too many digits", "170928843000000000000", lang::Time{}},
  };
  for (const auto& c : cases) EXPECT_EQ(getTime(c.text), c.want) << c.name;
}

TEST(FeishuIcon, OwnNamesElseDefault) {
  for (const char* own : {"doc", "docx", "file", "sheet", "slides", "bitable", "mindnote"}) {
    EXPECT_EQ(getIcon(own), own);
  }
  for (const char* other : {"shortcut", "folder", "", "wiki"}) EXPECT_EQ(getIcon(other), "default") << other;
}

TEST(FeishuAPI, VariantsAndHosts) {
  auto lark = getAPIConfig("lark");
  ASSERT_TRUE(lark);
  EXPECT_EQ(lark->DriveURL, "https://open.larksuite.com/open-apis/drive/v1/files");
  EXPECT_EQ(lark->AuthURL, "https://accounts.larksuite.com/open-apis/authen/v1/authorize");
  // An unknown type succeeds with the feishu hosts instead of failing.
  auto other = getAPIConfig("dingtalk");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TokenURL, "https://open.feishu.cn/open-apis/authen/v2/oauth/token");
  // The trailing slash of the setting must not turn into a double slash before the path.
  auto local = getAPIConfig("feishu", {{"api_endpoint", lang::Value("http://127.0.0.1:9/")}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->UserInfoURL, "http://127.0.0.1:9/open-apis/authen/v1/user_info");
  EXPECT_FALSE(getAPIConfig("feishu", {{"api_endpoint", lang::Value("http://evil.example")}}));
}

TEST(FeishuList, URL) {
  APIConfig api;
  api.DriveURL = "https://h/files";
  // Page size 0 selects the default of 100, and empty tokens leave their parameters out entirely.
  EXPECT_EQ(ListURL(api, "", "", 0), "https://h/files?page_size=100&order_by=EditedTime&direction=DESC");
  // Tokens are escaped so that their own characters can't split the query: the blank becomes +, &
  // becomes %26, / becomes %2F and = becomes %3D.
  EXPECT_EQ(ListURL(api, "fld a&b", "p/1=", 20),
            "https://h/files?page_size=20&folder_token=fld+a%26b&page_token=p%2F1%3D&order_by=EditedTime&direction=DESC");
}

TEST(FeishuDocument, FileEntry) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Drive";
  ds.Connector.ConnectorID = "feishu";
  const lang::Time now = At("2025-01-01T00:00:00Z");
  // The rows step down the key's fallbacks: the URL wins over the token, and the token over the
  // position. Times fall back too, modified to created and created to now. In the first row
  // 1709288490 is 60 s after 1709288430, hence 10:21:30.
  struct {
    const char* name;
    const char* entry;
    std::string wantKey;
    lang::Time wantCreated, wantUpdated;
  } cases[] = {
      {"url keys", R"({"name":"Plan","type":"docx","url":"https://x/u","token":"t1","created_time":"1709288430",
                       "modified_time":"1709288490"})",
       "https://x/u", At("2024-03-01T10:20:30Z"), At("2024-03-01T10:21:30Z")},
      {"token keys, updated from created", R"({"title":"T","type":"sheet","token":"t2","created_time":"1709288430"})",
       "t2", At("2024-03-01T10:20:30Z"), At("2024-03-01T10:20:30Z")},
      {"position keys, now stands in", R"({"name":"N","type":"file"})", "3", now, now},
  };
  for (const auto& c : cases) {
    auto entry = lang::json::Parse(c.entry);
    ASSERT_TRUE(entry) << c.name;
    // Position 3 becomes the key only in the last row, which has neither URL nor token.
    core::Document doc = MakeFileDocument(ds, *entry, 3, {"A", "B"}, now);
    EXPECT_EQ(doc.ID, cert::MD5digest("feishu-ds1-" + c.wantKey)) << c.name;
    EXPECT_EQ(doc.Created, c.wantCreated) << c.name;
    EXPECT_EQ(doc.Updated, c.wantUpdated) << c.name;
    EXPECT_EQ(doc.Category, "/A/B/") << c.name;
    EXPECT_EQ(doc.Source.ID, "ds1") << c.name;
    // The second row has `title` but no `name`, so either field must fill the title.
    EXPECT_FALSE(doc.Title.empty()) << c.name;
    EXPECT_EQ(doc.Payload.size(), entry->AsMap().size()) << c.name;
  }
}

TEST(FeishuDocument, FolderEntry) {
  core::DataSource ds;
  ds.ID = "ds1";
  auto entry = lang::json::Parse(R"({"name":"Q1","type":"folder","token":"fq","url":"https://x/f","created_time":"1"})");
  ASSERT_TRUE(entry);
  core::Document doc = MakeFolderDocument(ds, *entry, "fq", "Q1", {"Top"}, "lark");
  // A folder is keyed by datasource and token even when it has a URL, unlike a file.
  EXPECT_EQ(doc.ID, cert::MD5digest("ds1_fq"));
  EXPECT_EQ(doc.Type, "folder");
  EXPECT_EQ(doc.URL, "https://x/f");
  // The platform comes from the type argument; the datasource's connector is left unset here.
  EXPECT_EQ(doc.Metadata.at("platform").AsString(), "lark");
  EXPECT_EQ(doc.Metadata.at("created_time").AsString(), "1");
  // A time missing from the entry leaves no key, not an empty value.
  EXPECT_FALSE(doc.Metadata.contains("modified_time"));
}

TEST(FeishuState, Verify) {
  const lang::Time now = At("2025-01-01T00:00:00Z");
  const std::string state = NewOAuthState("secret", "ann\nc1\nfeishu", now);
  // All rows but two reuse the one state made at `now`, changing a single input each. The forged
  // row is well formed with a distant expiry, so only its MAC can refuse it. The last row puts a 9
  // before the expiry digits, which the old MAC no longer matches.
  struct {
    const char* name;
    std::string secret, subject, state;
    lang::Time at;
    bool want;
  } cases[] = {
      {"fresh", "secret", "ann\nc1\nfeishu", state, now + std::chrono::minutes(9), true},
      {"expired", "secret", "ann\nc1\nfeishu", state, now + std::chrono::minutes(11), false},
      {"other user", "secret", "bob\nc1\nfeishu", state, now, false},
      {"other secret", "other", "ann\nc1\nfeishu", state, now, false},
      {"empty secret", "", "ann\nc1\nfeishu", state, now, false},
      {"missing", "secret", "ann\nc1\nfeishu", "", now, false},
      {"forged", "secret", "ann\nc1\nfeishu", "00.99999999999.00", now, false},
      {"longer expiry", "secret", "ann\nc1\nfeishu",
       state.substr(0, state.find('.') + 1) + "9" + state.substr(state.find('.') + 1), now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyOAuthState(c.secret, c.subject, c.state, c.at), c.want) << c.name;
}

}  // namespace
}  // namespace plugins::connectors::feishu
