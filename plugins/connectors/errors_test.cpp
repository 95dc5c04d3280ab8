/*
 * Checks that a code survives wrapping and that unpacking settings leaves unnamed fields alone.
 * The first test cancels a context, wraps the resulting error in several ways and resolves each
 * one. The second unpacks a connector's and a datasource's settings into the same kind of record,
 * then goes through the null arguments and a value of the wrong kind.
 */
#include "plugins/connectors/errors.h"

#include <gtest/gtest.h>

#include "framework/core/lang/format.h"

namespace plugins::connectors {

struct ErrorsTestSettings {
  // The defaults differ from an empty text and 0, so a field that unpacking cleared by mistake
  // would show up.
  std::string Token = "default-token";
  int Limit = 7;
  std::vector<std::string> Paths;
};
DECLARE_RECORD(ErrorsTestSettings);
DESCRIBE_RECORD(ErrorsTestSettings, NO_BASES, (Token, R"(config:"token")"), (Limit, R"(config:"limit")"),
                (Paths, R"(config:"paths")"));

namespace {

namespace errors = framework::core::errors;

TEST(ConnectorErrorsTest, CancellationIsCodeThreeThroughWrapping) {
  lang::Context live = lang::Background();
  EXPECT_EQ(CheckContextDone(live), nullptr);

  // The context is cancelled before the check, as CheckContextDone looks once and does not wait.
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  lang::error done = CheckContextDone(ctx);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done.Error(), "context canceled: " + ctx.Err().Error());
  struct Case {
    const char* name;
    lang::error err;
    ErrorCode want;
  } cases[] = {
      {"direct", done, kCodeCanceled},
      {"wrapped by %w", lang::Errorf("fetch page 3: %w", done), kCodeCanceled},
      {"wrapped as a cause", errors::Wrapf(done, "crawl of [%s] failed", "x"), kCodeCanceled},
      {"own code", NewError(lang::NewError("x"), 42, "other"), 42},
      {"plain", lang::NewError("boom"), kCodeDefault},
      {"none", nullptr, kCodeDefault},
  };
  for (const Case& tc : cases) EXPECT_EQ(ResolveCode(tc.err), tc.want) << tc.name;
}

TEST(ConnectorErrorsTest, SettingsUnpackKeepsUnnamedFields) {
  core::Connector connector;
  connector.Name = "c";
  connector.Config = {{"token", lang::Value("t1")}};
  core::DataSource ds;
  ds.Name = "d";
  ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value("/a")})}});

  ErrorsTestSettings fromConnector;
  ASSERT_EQ(ParseConnectorBaseConfigure(&connector, &fromConnector), nullptr);
  EXPECT_EQ(fromConnector.Token, "t1");
  EXPECT_EQ(fromConnector.Limit, 7);

  // The connector holds the token "t1", yet the default is expected here: the datasource reader
  // takes nothing from the connector's settings.
  ErrorsTestSettings fromDatasource;
  ASSERT_EQ(ParseConnectorConfigure(&connector, &ds, &fromDatasource), nullptr);
  EXPECT_EQ(fromDatasource.Paths, std::vector<std::string>{"/a"});
  EXPECT_EQ(fromDatasource.Token, "default-token");
  EXPECT_EQ(fromDatasource.Limit, 7);

  struct Case {
    const char* name;
    lang::error err;
    std::string want;
  } failures[] = {
      {"no connector", ParseConnectorBaseConfigure<ErrorsTestSettings>(nullptr, &fromConnector),
       "invalid connector or datasource config"},
      {"no datasource", ParseConnectorConfigure<ErrorsTestSettings>(&connector, nullptr, &fromDatasource),
       "invalid connector or datasource config"},
      {"no connector for datasource", ParseConnectorConfigure<ErrorsTestSettings>(nullptr, &ds, &fromDatasource),
       "invalid connector or datasource config"},
  };
  // The message is the same in the three cases, so it does not tell which argument was null.
  for (const Case& tc : failures) {
    ASSERT_NE(tc.err, nullptr) << tc.name;
    EXPECT_EQ(tc.err.Error(), tc.want) << tc.name;
  }

  // A tree can be built from this map; the failure comes from reading "many" into the integer
  // Limit. Only the start of the message is compared, because the rest is the configuration
  // library's own text.
  ds.Connector.Config = lang::Value(lang::Map{{"limit", lang::Value("many")}});
  lang::error bad = ParseConnectorConfigure(&connector, &ds, &fromDatasource);
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(bad.Error().starts_with("Unpack config for datasource [d] failed: ")) << bad.Error();
}

}  // namespace
}  // namespace plugins::connectors
