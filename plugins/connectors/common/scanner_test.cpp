/*
 * Runs the scanner against a PostgreSQL test server that the whole suite shares. A test fills its
 * own table, stores settings as JSON in the datasource record and calls Scan, whose collect hook
 * gathers the documents in docs_. The server's statement log then shows which pages were really
 * asked for. Two plain tests at the end check the ORDER BY detection and the dialect's clauses on
 * text alone, without a server.
 */
#include "framework/core/util/testing/require_peer.h"
#include "plugins/connectors/common/scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/testing/log_capture.h"
#include "plugins/connectors/common/sql/pg_test_server.h"
#include "plugins/connectors/common/sql/postgres.h"
#include "plugins/connectors/common/sql/postgres_dialect.h"

namespace plugins::connectors::common {
namespace {

namespace orm = framework::core::orm;
using sql::testing::PgTestServer;

// Each test works on its own table so that the statement log can be read per test.
class ScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql::RegisterPostgresDriver();
    server_ = new PgTestServer();
    // Holds the reason when the start failed and is empty on success; SetUp reads it before each
    // test.
    why_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) {
      RUVO_REQUIRE_PEER(!server_->Missing()) << why_;
      // A fatal failure in SetUp keeps the test body from running, so no test goes on to query a
      // server that did not start.
      FAIL() << why_;
    }
    connector_.ID = "postgresql";
    connector_.Name = "PostgreSQL";
    datasource_.ID = "ds1";
    datasource_.Name = "orders";
  }
  // The storage registry is global. Without the reset, the backend registered by the incremental
  // test would still be there for the tests after it.
  void TearDown() override { orm::internal::ResetRegistriesForTest(); }

  // The ASSERT macros return from this helper only, so the calling test is marked as failed but
  // carries on.
  void Exec(const std::string& statement) {
    auto db = sql::Open("postgres", server_->DSN());
    ASSERT_TRUE(db.has_value());
    auto rows = (*db)->Query(lang::Background(), statement, {});
    ASSERT_TRUE(rows.has_value()) << statement << ": " << rows.error().Error();
    (*rows)->Close();
  }

  // A table of `n` rows: id, name, size (text), extra, updated (one day apart).
  void MakeTable(const std::string& table, int n) {
    Exec("CREATE TABLE " + table + " (id int8, name text, size text, extra text, updated timestamptz)");
    for (int i = 1; i <= n; ++i) {
      // Row i has the size i * 10 as text, except row 3, whose "12a" cannot become an integer. The
      // date literal has room for one digit, so n must not exceed 9.
      Exec(lang::Sprintf("INSERT INTO %s VALUES (%d, 'row %d', '%s', 'x%d', '2024-01-0%d 00:00:00+00')", table, i, i,
                         i == 3 ? "12a" : std::to_string(i * 10), i, i));
    }
  }

  void Configure(const std::string& json) {
    auto cfg = lang::json::Parse(json);
    ASSERT_TRUE(cfg.has_value()) << json;
    datasource_.Connector.Config = *cfg;
  }

  // `extra` is pasted between page_size and field_mapping, so it must bring its own trailing
  // comma, as in "last_modified_field": "updated",.
  std::string Settings(const std::string& sql, bool pagination, int page_size, bool mapping = true,
                       bool hashed = false, const std::string& extra = "") {
    return lang::Sprintf(
        R"({"connection_uri": %q, "sql": %q, "pagination": %v, "page_size": %d, %s)"
        R"("field_mapping": {"enabled": %v, "mapping": {"id": "id", "title": "name", "size": "size",)"
        R"( "updated": "updated", "hashed": %v}}})",
        server_->DSN(), sql, pagination, page_size, extra, mapping, hashed);
  }

  // Uses a new Scanner for each call but the same docs_, so a test that scans twice clears docs_
  // in between.
  lang::error Scan(const lang::Context& ctx = lang::Background()) {
    Scanner s;
    s.ConnectorName = "postgresql";
    s.DriverName = "postgres";
    s.ConnectorRecord = &connector_;
    s.DatasourceRecord = &datasource_;
    s.CollectFunc = [this](core::Document doc) {
      // The document is stored before the error is returned, so docs_ also shows documents whose
      // delivery was reported as failed.
      docs_.push_back(std::move(doc));
      return collect_error_;
    };
    s.IncrementalQueryBuilder = sql::PostgresIncrementalQuery;
    s.PaginationQueryBuilder = sql::PostgresPaginationQuery;
    return s.Scan(ctx);
  }

  // The OFFSET values of the logged statements that read the table.
  std::vector<int> Offsets(const std::string& table) {
    std::vector<int> out;
    const std::string log = server_->Log();
    // Excluding line breaks keeps a match within one logged statement. The log spans the whole
    // suite, which is why the table name is part of the pattern.
    std::regex re("FROM " + table + "[^\\n]* OFFSET ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back(std::stoi((*it)[1]));
    }
    return out;
  }

  static PgTestServer* server_;
  static std::string why_;
  core::Connector connector_;
  core::DataSource datasource_;
  std::vector<core::Document> docs_;
  lang::error collect_error_;
};

PgTestServer* ScannerTest::server_ = nullptr;
std::string ScannerTest::why_;

// Five rows with a page size of 2 arrive as 2, 2 and 1, so the short page at offset 4 ends the
// scan.
TEST_F(ScannerTest, PagesUntilAShortPageAndMapsEveryRow) {
  MakeTable("five", 5);
  Configure(Settings("SELECT * FROM five ORDER BY id", true, 2));
  ASSERT_FALSE(Scan());
  EXPECT_EQ(Offsets("five"), (std::vector<int>{0, 2, 4}));
  ASSERT_EQ(docs_.size(), 5u);
  const core::Document& third = docs_[2];
  EXPECT_EQ(third.ID, "ds1-3");
  EXPECT_EQ(third.Title, "row 3");
  EXPECT_EQ(third.Source.Type, "connector");
  EXPECT_EQ(third.Source.ID, "ds1");
  EXPECT_EQ(third.Source.Name, "orders");
  // The mapped column cannot be converted, so Size stays 0 and the raw text remains in the
  // payload. `name` was mapped successfully and is therefore missing there.
  EXPECT_EQ(third.Size, 0) << "12a is no integer";
  EXPECT_EQ(third.Payload.at("size").AsString(), "12a");
  EXPECT_EQ(third.Payload.at("extra").AsString(), "x3") << "unmapped";
  EXPECT_FALSE(third.Payload.contains("name"));
  EXPECT_EQ(docs_[1].Size, 20);
  ASSERT_TRUE(third.Updated.has_value());
  EXPECT_EQ(lang::FormatTime(*third.Updated, lang::kRFC3339), "2024-01-03T00:00:00Z");
}

// Four rows fill two pages exactly; only the empty page at offset 4 shows that there are no more.
TEST_F(ScannerTest, FullPagesCostOneMoreQuery) {
  MakeTable("four", 4);
  Configure(Settings("SELECT * FROM four ORDER BY id", true, 2));
  ASSERT_FALSE(Scan());
  EXPECT_EQ(Offsets("four"), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(docs_.size(), 4u);
}

// Row 2 is dropped, so the first page reads two rows and hands on one. Paging by rows handed on
// would stop there; paging by rows read goes on to offsets 2 and 4.
TEST_F(ScannerTest, ARowThatFailsToDecodeDoesNotEndThePaging) {
  MakeTable("badrow", 5);
  // 'infinity' is no time the documents can hold.
  Exec("UPDATE badrow SET updated = 'infinity' WHERE id = 2");
  Configure(Settings("SELECT * FROM badrow ORDER BY id", true, 2));
  // Makes each delivery fail as well. The warning below still says 1, so only rows that failed to
  // decode or transform count as skipped.
  collect_error_ = lang::NewError("queue full");
  auto logs = framework::core::util::testing::LogCapture::Install();
  ASSERT_FALSE(Scan()) << "collect errors are logged, not returned";
  EXPECT_EQ(Offsets("badrow"), (std::vector<int>{0, 2, 4}));
  ASSERT_EQ(docs_.size(), 4u);
  EXPECT_EQ(docs_[1].ID, "ds1-3");
  EXPECT_TRUE(logs->Contains(lang::log::Level::Warn,
                             "[postgresql connector] skipped 1 rows that failed to scan or transform for datasource "
                             "[orders]"));
  // The log sink is global, so the console sink is put back for the tests that follow.
  lang::log::SetSink(lang::log::ConsoleSink());
}

// The page size of 1 has no effect while pagination is off, and the query needs no ORDER BY. The
// expected digest pins the exact text hashed: keys in sorted order, the int8 without quotes, the
// time in RFC 3339 form.
TEST_F(ScannerTest, WithoutPaginationOneQueryReadsEverything) {
  MakeTable("nopage", 3);
  Configure(Settings("SELECT * FROM nopage", false, 1, /*mapping=*/false));
  ASSERT_FALSE(Scan());
  EXPECT_TRUE(Offsets("nopage").empty());
  ASSERT_EQ(docs_.size(), 3u);
  // Without a mapped id the row names its document.
  EXPECT_EQ(docs_[0].ID, framework::core::util::cert::MD5digest(
                             R"(ds1-{"extra":"x1","id":1,"name":"row 1","size":"10","updated":"2024-01-01T00:00:00Z"})"));
  EXPECT_NE(docs_[0].ID, docs_[1].ID);
  EXPECT_TRUE(docs_[0].Payload.empty()) << "no mapping, no payload";
  const std::string first = docs_[0].ID;
  docs_.clear();
  ASSERT_FALSE(Scan());
  ASSERT_EQ(docs_.size(), 3u);
  EXPECT_EQ(docs_[0].ID, first) << "a second run names the row alike";
}

// The digest is taken over "ds1-1", the datasource ID and the mapped id, which is the plain
// identifier used when hashing is off.
TEST_F(ScannerTest, HashedIdentifiersAreDigests) {
  MakeTable("hashed", 1);
  Configure(Settings("SELECT * FROM hashed", false, 0, true, /*hashed=*/true));
  ASSERT_FALSE(Scan());
  ASSERT_EQ(docs_.size(), 1u);
  EXPECT_EQ(docs_[0].ID, framework::core::util::cert::MD5digest("ds1-1"));
}

// The newest indexed update is 2024-01-02 00:00:00, so the bound is one second earlier, 2024-01-01
// 23:59:59. Row 6, half a second after the bound, is read; row 7 lies exactly on it and is not,
// because the comparison is strict. Row 1 is older still.
TEST_F(ScannerTest, TheNewestIndexedUpdateBoundsTheQuery) {
  MakeTable("incr", 5);
  auto backend = std::make_shared<orm::testing::MemoryORM>();
  orm::internal::ResetRegistriesForTest();
  orm::Register("memory", backend);
  Configure(Settings("SELECT * FROM incr", false, 0, true, false, R"("last_modified_field": "updated",)"));
  // The backend is registered but holds nothing, so there is no bound yet and the configured query
  // runs unchanged.
  ASSERT_FALSE(Scan());
  EXPECT_EQ(docs_.size(), 5u) << "nothing indexed yet: a full sync";

  core::Document indexed;
  indexed.ID = "x";
  indexed.Source.ID = "ds1";
  indexed.Updated = lang::Time(std::chrono::seconds(1704153600));  // 2024-01-02
  backend->Put("document", "x", *lang::json::Encode(indexed));
  // Within the second before the bound, and just outside it.
  Exec("INSERT INTO incr VALUES (6, 'row 6', '60', 'x6', '2024-01-01 23:59:59.5+00')");
  Exec("INSERT INTO incr VALUES (7, 'row 7', '70', 'x7', '2024-01-01 23:59:59+00')");
  docs_.clear();
  ASSERT_FALSE(Scan());
  std::vector<std::string> titles;
  for (const auto& d : docs_) titles.push_back(d.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"row 2", "row 3", "row 4", "row 5", "row 6"}))
      << "rows at the bound and later in its second are read again";
  // The bound travels as a parameter, so the statement text holds $1 and not the time itself.
  EXPECT_NE(server_->Log().find(R"(WHERE "updated" > $1)"), std::string::npos);
}

// The cases follow the order of the checks in Scan: the first four stop before a connection is
// made, the wrong password stops at the ping, and the bad statement fails only when it runs.
TEST_F(ScannerTest, SettingsAndConnectionFailures) {
  MakeTable("fails", 1);
  struct {
    const char* name;
    std::string settings;
    const char* want_prefix;
  } cases[] = {
      {"no uri", R"({"sql": "SELECT 1"})", "connection_uri is required"},
      {"no sql", lang::Sprintf(R"({"connection_uri": %q})", server_->DSN()), "sql query is required"},
      {"paging without order", Settings("SELECT * FROM fails", true, 2), "pagination requires an ORDER BY clause"},
      {"bad settings", R"({"page_size": "many"})", "failed to parse configuration: "},
      {"wrong password",
       lang::Sprintf(R"({"connection_uri": %q, "sql": "SELECT 1"})", server_->DSN("wrong")),
       "failed to connect to database: "},
      {"bad statement", lang::Sprintf(R"({"connection_uri": %q, "sql": "SELEC 1"})", server_->DSN()),
       "failed to process query: failed to execute query: "},
  };
  for (const auto& c : cases) {
    Configure(c.settings);
    const auto start = std::chrono::steady_clock::now();
    lang::error err = Scan();
    ASSERT_TRUE(err) << c.name;
    // A search from the end limited to position 0 matches only at the start, so this is a prefix
    // test; what follows the prefix varies with the server or parser.
    EXPECT_EQ(err.Error().rfind(c.want_prefix, 0), 0u) << c.name << ": " << err.Error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
  }
}

// The context is cancelled before the scan begins. Whichever step notices it first, the cause must
// still be found through the wrapping, and no document may be delivered.
TEST_F(ScannerTest, ACancelledRunStopsWithTheContextsError) {
  MakeTable("cancelled", 2);
  Configure(Settings("SELECT * FROM cancelled", false, 0));
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  lang::error err = Scan(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(lang::Is(err, lang::Canceled())) << err.Error();
  EXPECT_TRUE(docs_.empty());
}

// "reorder BY" fails because a letter comes before "order", and "ORDERBY" and "order_by" fail
// because a word character follows it. Line breaks and tabs between the words are accepted.
TEST(OrderByClause, WholeWordsAnyCase) {
  struct {
    const char* query;
    bool want;
  } cases[] = {
      {"SELECT * FROM t ORDER BY id", true},  {"select * from t order\n\tby id", true},
      {"SELECT * FROM t", false},             {"SELECT reorder BY FROM t", false},
      {"SELECT * FROM t ORDERBY id", false},  {"SELECT order_by FROM t", false},
      {"SELECT * FROM t Order  By x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasOrderByClause(c.query), c.want) << c.query;
}

// The double quote in the column name is doubled, so the name stays a single quoted identifier.
// The configured query becomes a subquery, so the condition applies to its result whatever clauses
// it has; paging is simply appended to the text.
TEST(PostgresDialect, ClausesQuoteTheColumn) {
  EXPECT_EQ(sql::PostgresIncrementalQuery("SELECT 1", "up\"dated"),
            R"(SELECT * FROM (SELECT 1) AS ruvo_subquery WHERE "up""dated" > $1)");
  EXPECT_EQ(sql::PostgresPaginationQuery("Q", 2, 4), "Q LIMIT 2 OFFSET 4");
}

}  // namespace
}  // namespace plugins::connectors::common
