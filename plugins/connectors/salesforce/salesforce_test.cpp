/*
 * Checks the statement builder, the time parser, the record conversion and the client's token
 * renewal. The first three are pure functions fed with literals and small JSON records. The
 * renewal test runs the real client against a local HTTP server, with a host rewrite in place of
 * the login domain and a fake clock in place of waiting. It counts token requests to see when a
 * renewal took place.
 */
#include "plugins/connectors/salesforce/salesforce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/json.h"
#include "framework/lib/httpserver/test_support.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::salesforce {
namespace {

// Dereferences the parse result unchecked, so it is meant only for literals that are valid JSON
// objects.
Record Parse(const char* json) { return lang::json::Parse(json)->AsMap(); }

TEST(SalesforceTest, BuilderAndLiterals) {
  // A WHERE condition is not a field, so the statement stays empty.
  EXPECT_EQ(NewSalesforceSoqlBuilder("Account").WithWhere("x = 1").Build(), "");
  // One chain covers several rules: the repeated Id appears once, the join is placed in
  // parentheses as the last field, and an empty condition and a limit of 0 leave no trace. The
  // clauses come out in SOQL order.
  EXPECT_EQ(NewSalesforceSoqlBuilder("Account")
                .WithId()
                .WithFields({"Name", "Id"})
                .WithJoin("SELECT Id\nFROM Opportunities")
                .WithWhere("")
                .WithWhere("Name != null")
                .WithOrderBy("CreatedDate DESC")
                .WithLimit(0)
                .WithLimit(5)
                .Build(),
            "SELECT Id, Name, (\nSELECT Id\nFROM Opportunities)\n\nFROM Account\nWHERE Name != null\n"
            "ORDER BY CreatedDate DESC\nLIMIT 5");
  // In the third pair the input is a, backslash, quote. Each of the last two gets its own
  // backslash, giving a, three backslashes and a quote between the outer quotes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"500A", "'500A'"}, {"a'b", R"('a\'b')"}, {R"(a\')", R"('a\\\'')"}, {"", "''"}};
  for (const Case& c : cases) EXPECT_EQ(SoqlLiteral(c.in), c.want) << c.in;
}

TEST(SalesforceTest, TimeForms) {
  auto at = [](const char* t) { return *lang::ParseTime(lang::kRFC3339Nano, t); };
  struct Case {
    const char* text;
    // nullptr means that getTime must return no value.
    const char* want;
  } cases[] = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {" 2024-03-01 10:00:00 ", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.000+0200", "2024-03-01T08:00:00Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000123", "2023-11-14T22:13:20.123Z"},
      {"1700000000123456", "2023-11-14T22:13:20.123456Z"},
      {"1700000000123456789", "2023-11-14T22:13:20.123456789Z"},
      {"", nullptr},
      {"12ab", nullptr},
      {"99999999999999999999", nullptr},
  };
  // The rows cover surrounding spaces, an offset converted to UTC (10:00 at +0200 is 08:00Z), each
  // of the four digit-count units, and three texts that must be refused: empty, mixed and 20
  // digits long.
  for (const Case& c : cases) {
    std::optional<lang::Time> got = getTime(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, at(c.want)) << c.text;
    }
  }
}

TEST(SalesforceTest, RecordDocuments) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "crm";
  EXPECT_FALSE(convertToDocumentWithHierarchy(nullptr, "Account", ds, "https://i").has_value());

  // One byte over kSummaryBytes, the shortest description that gets cut.
  const std::string longText(201, 'x');
  // Two values are deliberately unusable: the address is an object, so it must add no content
  // line, and "bogus" is no date, so Updated must fall back to Created.
  Record account = Parse(R"({"Id":"001A","Name":"Acme","Website":"https://acme.example","Type":"Partner",
      "Rating":"Hot","BillingAddress":{"city":"Paris"},"Owner":{"Id":"005A","Name":"Ann"},
      "CreatedDate":"2024-01-01T00:00:00.000+0000","LastModifiedDate":"bogus"})");
  account["Description"] = lang::Value(longText);
  core::Document a = *convertToDocumentWithHierarchy(&account, "Account", ds, "https://i");
  EXPECT_EQ(a.Summary, std::string(200, 'x') + "...");
  EXPECT_EQ(a.Content, longText + "\nWebsite: https://acme.example\nType: Partner");
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"Account", "Partner", "rating:Hot"}));
  EXPECT_EQ(a.URL, "https://i/001A");
  EXPECT_EQ(a.Category, "/Standard Objects/Account/");
  EXPECT_EQ(a.Owner->UserName, "Ann");
  EXPECT_EQ(a.Updated, a.Created);
  EXPECT_EQ(a.Icon, "account");

  // A cut inside a multi-byte character backs off to its start.
  Record utf = Parse(R"({"Id":"001B","Name":"n"})");
  // The two-byte character occupies bytes 199 and 200, so a cut at 200 would fall in its middle;
  // 199 bytes must remain.
  utf["Description"] = lang::Value(std::string(199, 'y') + "\xC3\xA9" + "z");
  EXPECT_EQ(convertToDocumentWithHierarchy(&utf, "Account", ds, "https://i")->Summary, std::string(199, 'y') + "...");

  // No Subject, Id, Description or Owner, so this exercises the fallbacks: the number serves as
  // title and summary, the URL stays empty, and Owner is still engaged.
  Record caseRecord = Parse(R"({"CaseNumber":"0001","Status":"New","IsClosed":false})");
  core::Document c = *convertToDocumentWithHierarchy(&caseRecord, "Case", ds, "https://i");
  EXPECT_EQ(c.Title, "0001");
  EXPECT_EQ(c.Summary, "0001");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"Case", "status:New", "open"}));
  EXPECT_EQ(c.Content, "Case Number: 0001\nStatus: New\nStatus: Open");
  EXPECT_EQ(c.URL, "");
  EXPECT_TRUE(c.Owner.has_value());

  // Two datasources over one organisation keep apart.
  core::DataSource other = ds;
  other.ID = "ds2";
  EXPECT_NE(convertToDocumentWithHierarchy(&account, "Account", other, "https://i")->ID, a.ID);

  // A type outside the standard six lands in the custom group, with the default icon and its own
  // name as the only tag.
  Record custom = Parse(R"({"Id":"a01","Name":"W","Description":"d"})");
  core::Document w = *convertToDocumentWithHierarchy(&custom, "Widget__c", ds, "https://i");
  EXPECT_EQ(w.Category, "/Custom Objects/Widget__c/");
  EXPECT_EQ(w.Icon, "default");
  EXPECT_EQ(w.Tags, (std::vector<std::string>{"Widget__c"}));
}

// The token is reused until kRefreshMargin before it expires, by the process
// clock: a token granted for an hour is renewed after 55 minutes, not before;
// one granted for no time (or a negative time) is renewed on every request.
TEST(SalesforceClientTest, TokenIsRenewedByTheProcessClock) {
  namespace httpserver = framework::lib::httpserver;
  namespace rest = plugins::connectors::common::rest;
  // Atomic because the test changes it between cases while the server's handler reads it.
  std::atomic<int> expiresIn{3600};
  int port = 0;
  httpserver::testing::TestServer srv([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.URL.Path == "/services/oauth2/token") {
      w.Write(lang::Sprintf(R"({"access_token":"tok","instance_url":"http://127.0.0.1:%d/","expires_in":%d})", port,
                            expiresIn.load()));
      return;
    }
    w.Write(R"({"records":[{"Id":"001"}]})");
  });
  // The port is known only once the server is up. The handler captured the variable by reference,
  // so the instance_url it returns carries the real port as long as this precedes the first
  // request.
  port = srv.port;
  framework::core::api::httpclient::RegisterDefaultClient();
  framework::core::global::GetInitCallback().back()();
  // The client builds its address from the configured domain; the rewrite sends those requests to
  // the local server instead.
  rest::SetHostRewriteForTest("login.example", lang::Sprintf("http://127.0.0.1:%d", port));
  struct Step {
    const char* name;
    lang::Duration advance;  // before the query
    int wantTokenRequests;   // after it
  };
  // Authenticate makes the first token request, so the expected counts start from 1. For 3600 s, a
  // clock at 3300 s still uses the old token and 3301 s renews it. With a lifetime of 0 each query
  // adds one: 2, then 3.
  struct Case {
    int expiresIn;
    std::vector<Step> steps;
  } cases[] = {
      {3600,
       {{"fresh token", lang::Duration(0), 1},
        {"at the refresh margin", lang::Duration::Seconds(3600 - 300), 1},
        {"past the margin", lang::Duration::Seconds(1), 2},
        {"renewed token is fresh", lang::Duration::Seconds(60), 2}}},
      {0, {{"no lifetime", lang::Duration(0), 2}, {"still none", lang::Duration(0), 3}}},
      {-50, {{"negative lifetime", lang::Duration(0), 2}}},
  };
  for (const Case& c : cases) {
    // A new clock and a new client per case keep elapsed time and token counts from carrying over.
    // The steps within a case share both, so their advances add up.
    lang::FakeClock clock(lang::Time(std::chrono::hours(480000)));
    expiresIn = c.expiresIn;
    Config cfg;
    cfg.OAuth.Domain = "login.example";
    SalesforceClient client(cfg);
    ASSERT_EQ(client.Authenticate(lang::Background()), nullptr) << c.expiresIn;
    for (const Step& s : c.steps) {
      clock.Advance(s.advance);
      lang::Result<std::vector<Record>> got = client.QueryWithSOQL(lang::Background(), "SELECT Id FROM Account");
      ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().Error();
      EXPECT_EQ(got->size(), 1u) << s.name;
      EXPECT_EQ(client.TokenRequests(), s.wantTokenRequests) << s.name;
    }
  }
  // Removes the rewrite so that it does not reach tests that run later in this process.
  rest::ClearHostRewritesForTest();
}

}  // namespace
}  // namespace plugins::connectors::salesforce
