#include "framework/core/util/testing/require_peer.h"
#include "plugins/connectors/common/sql/mysql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "plugins/connectors/common/sql/mariadb_test_server.h"
#include "plugins/connectors/common/sql/driver_test_support.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {
namespace {

namespace lang = framework::core::lang;
using testing::MariaDBTestServer;

class MySQLDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterMySQLDriver();
    server_ = new MariaDBTestServer();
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

  std::unique_ptr<DB> Connect(const std::string& dsn = "") {
    auto db = Open("mysql", dsn.empty() ? server_->DSN() : dsn);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Error());
    return db ? std::move(*db) : nullptr;
  }

  std::vector<lang::List> All(DB& db, std::string_view query, const lang::List& args = {}) {
    return testing::AllRows(db, query, args);
  }

  static MariaDBTestServer* server_;
  static std::string why_;
};

MariaDBTestServer* MySQLDriverTest::server_ = nullptr;
std::string MySQLDriverTest::why_;

TEST_F(MySQLDriverTest, ColumnsDecodeWithTheirKinds) {
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Ping(lang::Background()));
  All(*db,
      "CREATE TABLE kinds (ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, i INT, iu INT UNSIGNED, "
      "bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, dec_ DECIMAL(10,2), vc VARCHAR(10), "
      "long_ TEXT, bin VARBINARY(4), bl BLOB, dt DATE, dtm DATETIME(6), ts TIMESTAMP(3) NULL, tm TIME, n INT)");
  All(*db,
      "INSERT INTO kinds VALUES (-1, 255, -2, -3, 4294967295, -9223372036854775808, 18446744073709551615, 1.5, "
      "2.25, 12.50, 'héllo', REPEAT('x', 1000), X'00ff', X'0102', '2024-02-29', '2024-02-29 10:11:12.5', "
      "'2024-02-29 10:11:12.125', '01:02:03', NULL)");
  auto rows = db->Query(lang::Background(), "SELECT * FROM kinds", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Error();
  ASSERT_TRUE((*rows)->Next());
  auto row = (*rows)->Scan();
  ASSERT_TRUE(row.has_value()) << row.error().Error();
  struct {
    const char* column;
    lang::Kind kind;
    std::string text;  // the value's print form
  } cases[] = {
      {"ti", lang::Kind::Int8, "-1"},
      {"tu", lang::Kind::Uint8, "255"},
      {"si", lang::Kind::Int16, "-2"},
      {"i", lang::Kind::Int32, "-3"},
      {"iu", lang::Kind::Uint32, "4294967295"},
      {"bi", lang::Kind::Int64, "-9223372036854775808"},
      {"bu", lang::Kind::Uint64, "18446744073709551615"},
      {"f", lang::Kind::Float32, "1.5"},
      {"d", lang::Kind::Float64, "2.25"},
      {"dec_", lang::Kind::String, "12.50"},
      {"vc", lang::Kind::String, "héllo"},
      {"long_", lang::Kind::String, std::string(1000, 'x')},
      {"bin", lang::Kind::Bytes, ""},
      {"bl", lang::Kind::Bytes, ""},
      {"dt", lang::Kind::Time, "2024-02-29T00:00:00Z"},
      {"dtm", lang::Kind::Time, "2024-02-29T10:11:12.5Z"},
      {"ts", lang::Kind::Time, "2024-02-29T10:11:12.125Z"},
      {"tm", lang::Kind::String, "01:02:03"},
      {"n", lang::Kind::Null, ""},
  };
  const auto& columns = (*rows)->Columns();
  ASSERT_EQ(columns.size(), std::size(cases));
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = cases[i];
    const lang::Value& v = (*row)[i];
    EXPECT_EQ(columns[i].Name, c.column);
    EXPECT_EQ(v.kind(), c.kind) << c.column;
    if (c.kind == lang::Kind::Time) {
      EXPECT_EQ(lang::FormatTime(v.AsTime(), lang::kRFC3339Nano), c.text) << c.column;
    } else if (c.kind != lang::Kind::Bytes && c.kind != lang::Kind::Null) {
      EXPECT_EQ(lang::Sprint(v), c.text) << c.column;
    }
  }
  EXPECT_EQ((*row)[12].AsString(), std::string("\x00\xff", 2));
  EXPECT_EQ((*row)[13].AsString(), "\x01\x02");
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
}

TEST_F(MySQLDriverTest, ArgumentsAreBoundNotSpliced) {
  auto db = Connect();
  ASSERT_TRUE(db);
  const std::string hostile = "x'; DROP TABLE bound_args; --";
  const lang::Time at = lang::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  All(*db, "CREATE TABLE bound_args (name TEXT, at DATETIME(3))");
  All(*db, "INSERT INTO bound_args VALUES (?, ?)", {lang::Value(hostile), lang::Value(at)});
  auto rows = All(*db, "SELECT name, at FROM bound_args WHERE name = ? AND at > ?",
                  {lang::Value(hostile), lang::Value(at - std::chrono::seconds(1))});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsString(), hostile);
  EXPECT_EQ(rows[0][1].AsTime(), at);
  EXPECT_TRUE(All(*db, "SELECT name FROM bound_args WHERE at > ?", {lang::Value(at)}).empty());
}

TEST_F(MySQLDriverTest, LongStreamsAndAnEarlyCloseLeavesTheHandleUsable) {
  auto db = Connect();
  ASSERT_TRUE(db);
  All(*db, "CREATE TABLE many (id INT, body TEXT)");
  All(*db, "INSERT INTO many SELECT seq, REPEAT('y', seq % 700) FROM seq_1_to_3000");
  auto rows = db->Query(lang::Background(), "SELECT id, body FROM many ORDER BY id", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Error();
  size_t n = 0;
  while ((*rows)->Next()) {
    auto row = (*rows)->Scan();
    ASSERT_TRUE(row.has_value());
    ++n;
    ASSERT_EQ((*row)[1].AsString().size(), n % 700) << "row " << n;  // buffers grow and stay right
  }
  EXPECT_EQ(n, 3000u);
  rows = db->Query(lang::Background(), "SELECT id FROM many", {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE((*rows)->Next());
  (*rows)->Close();
  auto again = All(*db, "SELECT COUNT(*) FROM many");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][0].AsInt(), 3000);
}

TEST_F(MySQLDriverTest, FailuresAreReported) {
  auto db = Connect();
  ASSERT_TRUE(db);
  auto bad = db->Query(lang::Background(), "SELEC 1", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Error().find("SQL syntax"), std::string::npos) << bad.error().Error();
  EXPECT_EQ(All(*db, "SELECT 2").size(), 1u) << "the handle is still usable";

  auto wrong = Connect(server_->DSN("wrong"));
  ASSERT_TRUE(wrong);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(5));
  lang::error err = wrong->Ping(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Access denied"), std::string::npos) << err.Error();
}

TEST_F(MySQLDriverTest, DataSourceNames) {
  // Both forms reach the server; user and password are percent-decoded in a URI.
  for (const std::string& dsn : {"mysql://%72uvo:%72%75%76%6F@127.0.0.1:" + server_->Port() + "/ruvo",
                                 "ruvo:ruvo@tcp(127.0.0.1:" + server_->Port() + ")/ruvo",
                                 "mysql://ruvo:ruvo@localhost/ruvo?socket=" + server_->Socket()}) {
    auto db = Connect(dsn);
    ASSERT_TRUE(db) << dsn;
    EXPECT_FALSE(db->Ping(lang::Background())) << dsn;
  }
  struct {
    const char* dsn;
    const char* want;
  } bad[] = {
      {"mysql://u:p@h:99999/d", "invalid port \"99999\" in the data source name"},
      {"mysql://u:p%zz@h/d", "invalid percent escape in the data source name"},
      {"u:p@h/d", "invalid data source name: unknown address \"h\""},
      {"nothing", "invalid data source name: expected user:password@tcp(host:port)/database"},
  };
  for (const auto& c : bad) {
    auto db = Open("mysql", c.dsn);
    ASSERT_FALSE(db.has_value()) << c.dsn;
    EXPECT_EQ(db.error().Error(), c.want) << c.dsn;
  }
}

TEST_F(MySQLDriverTest, CancellingTheContextClosesTheConnection) {
  auto db = Connect();
  ASSERT_TRUE(db);
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  lang::error err;
  auto rows = db->Query(ctx, "SELECT SLEEP(60)", {});
  if (!rows) {
    err = rows.error();
  } else {
    EXPECT_FALSE((*rows)->Next());
    err = (*rows)->Err();
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(lang::Is(err, lang::Canceled())) << err.Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(All(*db, "SELECT 3").size(), 1u) << "a new connection serves the next query";
}

TEST_F(MySQLDriverTest, PingGivesUpAtTheDeadlineOfASilentServer) {
  testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  auto db = Open("mysql", "mysql://u:p@127.0.0.1:" + std::to_string(listener.port()) + "/d");
  ASSERT_TRUE(db.has_value());
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(500));
  lang::error err = (*db)->Ping(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(lang::Is(err, lang::DeadlineExceeded())) << err.Error();
}

}  // namespace
}  // namespace plugins::connectors::common::sql
