#include "framework/core/util/testing/require_peer.h"
#include "plugins/connectors/common/sql/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/core/lang/duration.h"
#include "plugins/connectors/common/sql/pg_test_server.h"
#include "plugins/connectors/common/sql/driver_test_support.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {
namespace {

namespace lang = framework::core::lang;
using testing::PgTestServer;

class PostgresDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterPostgresDriver();
    server_ = new PgTestServer();
    why_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) {
      RUVO_REQUIRE_PEER(!server_->Missing()) << why_;
      FAIL() << why_;
    }
  }

  std::unique_ptr<DB> Connect() {
    auto db = Open("postgres", server_->DSN());
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  std::vector<lang::List> All(DB& db, std::string_view query, const lang::List& args = {}) {
    return testing::AllRows(db, query, args);
  }

  static PgTestServer* server_;
  static std::string why_;
};

PgTestServer* PostgresDriverTest::server_ = nullptr;
std::string PostgresDriverTest::why_;

TEST_F(PostgresDriverTest, ColumnsDecodeWithTheirKinds) {
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Ping(lang::Background()));
  struct Case {
    const char* expr;
    lang::Kind kind;
    const char* type;
  } cases[] = {
      {"1::int2", lang::Kind::Int16, "int2"},
      {"1::int4", lang::Kind::Int32, "int4"},
      {"9223372036854775807::int8", lang::Kind::Int64, "int8"},
      {"4294967295::oid", lang::Kind::Uint32, "oid"},
      {"1.5::float4", lang::Kind::Float32, "float4"},
      {"'NaN'::float8", lang::Kind::Float64, "float8"},
      {"true", lang::Kind::Bool, "bool"},
      {"'\\x00ff'::bytea", lang::Kind::Bytes, "bytea"},
      {"'héllo'::text", lang::Kind::String, "text"},
      {"12.50::numeric", lang::Kind::String, "numeric"},
      {"'2024-02-29'::date", lang::Kind::Time, "date"},
      {"'2024-02-29 10:11:12.5'::timestamp", lang::Kind::Time, "timestamp"},
      {"'2024-02-29 10:11:12.5+02:30'::timestamptz", lang::Kind::Time, "timestamptz"},
  };
  for (const Case& c : cases) {
    auto rows = db->Query(lang::Background(), std::string("SELECT ") + c.expr + " AS v", {});
    ASSERT_TRUE(rows.has_value()) << c.expr;
    ASSERT_EQ((*rows)->Columns().size(), 1u) << c.expr;
    EXPECT_EQ((*rows)->Columns()[0].Name, "v") << c.expr;
    EXPECT_EQ((*rows)->Columns()[0].DatabaseTypeName, c.type) << c.expr;
    ASSERT_TRUE((*rows)->Next()) << c.expr;
    auto row = (*rows)->Scan();
    ASSERT_TRUE(row.has_value()) << c.expr;
    EXPECT_EQ((*row)[0].kind(), c.kind) << c.expr;
    EXPECT_FALSE((*rows)->Next()) << c.expr;
    EXPECT_FALSE((*rows)->Err()) << c.expr;
  }
  auto values = All(*db,
                    "SELECT '\\x00ff'::bytea, '2024-02-29 10:11:12.5+02:30'::timestamptz, "
                    "'2024-02-29'::date, NULL::text, 'héllo'::text");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0][0].AsString(), std::string("\x00\xff", 2));
  EXPECT_EQ(lang::FormatTime(values[0][1].AsTime(), lang::kRFC3339Nano), "2024-02-29T07:41:12.5Z");
  EXPECT_EQ(lang::FormatTime(values[0][2].AsTime(), lang::kRFC3339Nano), "2024-02-29T00:00:00Z");
  EXPECT_TRUE(values[0][3].IsNull());
  EXPECT_EQ(values[0][4].AsString(), "héllo");
}

TEST_F(PostgresDriverTest, ArgumentsAreBoundNotSpliced) {
  auto db = Connect();
  ASSERT_TRUE(db);
  const std::string hostile = "x'; DROP TABLE bound_args; --";
  auto rows = All(*db, "CREATE TABLE bound_args (name text, at timestamptz)");
  rows = All(*db, "INSERT INTO bound_args VALUES ($1, $2)",
             {lang::Value(hostile), lang::Value(lang::Time(std::chrono::seconds(1700000000)))});
  rows = All(*db, "SELECT name, at FROM bound_args WHERE name = $1 AND at >= $2",
             {lang::Value(hostile), lang::Value(lang::Time(std::chrono::seconds(1700000000)))});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsString(), hostile);
  EXPECT_EQ(rows[0][1].AsTime(), lang::Time(std::chrono::seconds(1700000000)));
}

TEST_F(PostgresDriverTest, ManyRowsStreamAndAnEarlyCloseLeavesTheHandleUsable) {
  auto db = Connect();
  ASSERT_TRUE(db);
  auto rows = db->Query(lang::Background(), "SELECT g FROM generate_series(1, 100000) g", {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Next());
  (*rows)->Close();
  auto again = All(*db, "SELECT count(*) FROM generate_series(1, 10)");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][0].AsInt(), 10);
}

TEST_F(PostgresDriverTest, FailuresAreReported) {
  auto db = Connect();
  ASSERT_TRUE(db);
  auto bad = db->Query(lang::Background(), "SELEC 1", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Error().find("syntax error"), std::string::npos) << bad.error().Error();
  // The handle is still usable after a failed statement.
  EXPECT_EQ(All(*db, "SELECT 2").size(), 1u);

  auto wrong = Open("postgres", server_->DSN("wrong"));
  ASSERT_TRUE(wrong.has_value());
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(5));
  lang::error err = (*wrong)->Ping(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("password authentication failed"), std::string::npos) << err.Error();

  EXPECT_FALSE(Open("postgres", "host='unterminated").has_value());
  EXPECT_FALSE(Open("nosuch", "x").has_value());
}

TEST_F(PostgresDriverTest, CancellingTheContextStopsAQuery) {
  auto db = Connect();
  ASSERT_TRUE(db);
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rows = db->Query(ctx, "SELECT pg_sleep(60)", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(lang::Is(rows.error(), lang::Canceled())) << rows.error().Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(All(*db, "SELECT 3").size(), 1u);
}

TEST_F(PostgresDriverTest, PingGivesUpAtTheDeadlineOfASilentServer) {
  testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  auto db = Open("postgres", "postgres://u:p@127.0.0.1:" + std::to_string(listener.port()) + "/d?sslmode=disable");
  ASSERT_TRUE(db.has_value());
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(500));
  lang::error err = (*db)->Ping(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(lang::Is(err, lang::DeadlineExceeded())) << err.Error();
}

}  // namespace
}  // namespace plugins::connectors::common::sql
