/*
 * Pins the exact SQL of the four dialects, the ORDER BY detection, Oracle's paging warning and the
 * error texts of Fetch. The text tests fill a scanner through Hooks or call the dialect directly,
 * so they need neither a database nor registration. The last two tests register the real drivers
 * and processors first, through a helper that each of them can call. Warnings are captured by
 * swapping the process-wide log sink for the length of one test.
 */
#include "plugins/connectors/sql/sql.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/connectors/sql/dialects.h"

namespace plugins::connectors::sql {
namespace {

namespace log = framework::core::lang::log;

// Processors register once per process.
void RegisterOnce() {
  // The flag lives as long as the process, so the tests may run in any order or alone and still
  // register once.
  static std::once_flag once;
  std::call_once(once, Register);
}

// The texts each dialect sends for a query Q over column C, with and
// without the other hook wrapped around.
TEST(Dialects, IncrementalAndPagingTexts) {
  struct {
    const Dialect& dialect;
    // A column holding the dialect's closing quote character must come out with it doubled: a]b
    // becomes [a]]b].
    const char* column;
    const char* incremental;
    const char* page;        // Q, 500 rows from offset 1000
    const char* both;        // the paging hook over the incremental text
  } cases[] = {
      {MySQL(), "updated_at", "SELECT * FROM (Q) AS ruvo_subquery WHERE `updated_at` > ?", "Q LIMIT 1000, 500",
       "SELECT * FROM (Q) AS ruvo_subquery WHERE `updated_at` > ? LIMIT 1000, 500"},
      {MySQL(), "up`dated", "SELECT * FROM (Q) AS ruvo_subquery WHERE `up``dated` > ?", "Q LIMIT 1000, 500",
       "SELECT * FROM (Q) AS ruvo_subquery WHERE `up``dated` > ? LIMIT 1000, 500"},
      {PostgreSQL(), "updated_at", R"(SELECT * FROM (Q) AS ruvo_subquery WHERE "updated_at" > $1)",
       "Q LIMIT 500 OFFSET 1000", R"(SELECT * FROM (Q) AS ruvo_subquery WHERE "updated_at" > $1 LIMIT 500 OFFSET 1000)"},
      {PostgreSQL(), "a\"b", R"(SELECT * FROM (Q) AS ruvo_subquery WHERE "a""b" > $1)", "Q LIMIT 500 OFFSET 1000",
       R"(SELECT * FROM (Q) AS ruvo_subquery WHERE "a""b" > $1 LIMIT 500 OFFSET 1000)"},
      {Oracle(), "UPDATED", "SELECT * FROM (Q) WHERE UPDATED > :1", "Q OFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY",
       "SELECT * FROM (Q) WHERE UPDATED > :1 OFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY"},
      {MSSQL(), "updated_at", "SELECT * FROM (Q) AS ruvo_subquery WHERE [updated_at] > ?",
       "Q ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY",
       "SELECT * FROM (Q) AS ruvo_subquery WHERE [updated_at] > ? ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT "
       "500 ROWS ONLY"},
      {MSSQL(), "a]b", "SELECT * FROM (Q) AS ruvo_subquery WHERE [a]]b] > ?",
       "Q ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY",
       "SELECT * FROM (Q) AS ruvo_subquery WHERE [a]]b] > ? ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT 500 "
       "ROWS ONLY"},
  };
  for (const auto& c : cases) {
    common::Scanner s;
    // Going through Hooks tests the wiring of each dialect as well as the text functions. The name
    // "ds" matters only to Oracle, whose closure keeps it for the warning.
    c.dialect.Hooks(s, "ds");
    const std::string name = std::string(c.dialect.ProcessorName) + " " + c.column;
    EXPECT_EQ(s.IncrementalQueryBuilder("Q", c.column), c.incremental) << name;
    EXPECT_EQ(s.PaginationQueryBuilder("Q", 500, 1000), c.page) << name;
    // Paging goes outside the filter, so a page counts rows that passed it. For SQL Server the
    // added ORDER BY then lands after the outer WHERE.
    EXPECT_EQ(s.PaginationQueryBuilder(s.IncrementalQueryBuilder("Q", c.column), 500, 1000), c.both) << name;
  }
}

TEST(Dialects, SQLServerOrdersOnlyTextsWithoutAnyOrderBy) {
  struct {
    const char* query;
    // True where an ORDER BY should be found, so that no ordering is added. The last three rows
    // are near misses: a longer word ending in "order", no gap between the words, and an
    // underscore in place of the gap.
    bool ordered;
  } cases[] = {
      {"SELECT * FROM t", false},
      {"SELECT * FROM t ORDER BY id", true},
      {"select * from t order   by id", true},
      {"SELECT * FROM t Order\n\tBy id", true},
      {"SELECT * FROM (SELECT TOP 10 * FROM t ORDER BY id) x", true},  // inside the subquery
      {"SELECT * FROM t -- order by id", true},                         // in a comment
      {"SELECT 'order by' AS s FROM t", true},                          // in a literal
      {"SELECT reorder BY FROM t", false},
      {"SELECT * FROM t ORDERBY id", false},
      {"SELECT order_by FROM t", false},
  };
  SQLServerDialect d;
  for (const auto& c : cases) {
    EXPECT_EQ(d.hasOrderByClause(c.query), c.ordered) << c.query;
    const std::string want = std::string(c.query) + (c.ordered ? "" : " ORDER BY (SELECT NULL)") +
                             " OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY";
    EXPECT_EQ(d.BuildPaginationQuery(c.query, 10, 0), want) << c.query;
  }
}

// Keeps the warning texts logged while installed.
class WarningSink : public log::Sink {
 public:
  void Write(const log::Record& r) override {
    // Other levels are dropped before locking, so debug and info records cannot disturb the
    // comparison of warning texts.
    if (r.level != log::Level::Warn) return;
    std::lock_guard lock(mu_);
    texts_.push_back(r.message);
  }
  std::vector<std::string> Texts() {
    // Flushes before taking mu_, because Write needs the same mutex: a flush that waited for Write
    // while the mutex was held would not finish.
    log::Flush();
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST(Dialects, OraclePagesWithoutOrderByWithAWarningPerPage) {
  auto sink = std::make_shared<WarningSink>();
  // The sink is shared by the whole process, which is why the test puts the console sink back at
  // its end. The local shared_ptr keeps this one readable for Texts.
  log::SetSink(sink);
  common::Scanner s;
  Oracle().Hooks(s, "orders");
  for (uint64_t offset : {0, 100, 200}) {
    EXPECT_EQ(s.PaginationQueryBuilder("SELECT * FROM t", 100, offset),
              "SELECT * FROM t OFFSET " + std::to_string(offset) + " ROWS FETCH NEXT 100 ROWS ONLY");
  }
  // The lower-case clause is found because the search runs on an upper-cased copy; the expected
  // text shows that the query keeps its case.
  EXPECT_EQ(s.PaginationQueryBuilder("select * from t order by id", 100, 0),
            "select * from t order by id OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY");
  const std::string warning =
      "[oracle connector] pagination is enabled but no ORDER BY clause was found in the query for datasource "
      "[orders]. Stability is not guaranteed.";
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{warning, warning, warning}))
      << "one per unordered page, none for the ordered one";
  log::SetSink(log::ConsoleSink());
}

TEST(Connectors, RegisteredUnderTheirNames) {
  RegisterOnce();
  // These are processor names, not driver names; the two differ for PostgreSQL, whose driver is
  // "postgres".
  for (const char* name : {"mysql", "postgresql", "oracle", "mssql"}) {
    EXPECT_TRUE(framework::core::pipeline::GlobalNamespace().FindProcessor(name)) << name;
  }
}

TEST(Connectors, FetchWrapsTheScannersError) {
  RegisterOnce();
  struct {
    const Dialect& dialect;
    const char* settings;
    // Each text is the fixed prefix of Fetch followed by the message from below it, so new wording
    // in the scanner or a driver fails here too.
    const char* want;
  } cases[] = {
      {Oracle(), R"({"connection_uri": "oracle://u:p@db:1521/x", "sql": "SELECT 1 FROM dual"})",
       R"(failed to scan datasource: failed to open database connection: driver "oracle" is not available in this build)"},
      {MySQL(), R"({"connection_uri": "mysql://u:p@127.0.0.1:1/x"})", "failed to scan datasource: sql query is required"},
      {MSSQL(), R"({"sql": "SELECT 1"})", "failed to scan datasource: connection_uri is required"},
      {MySQL(), R"({"connection_uri": "u:p@pipe(x)/db", "sql": "SELECT 1"})",
       R"x(failed to scan datasource: failed to open database connection: invalid data source name: unknown address "pipe(x)")x"},
  };
  for (const auto& c : cases) {
    auto settings = framework::core::lang::json::Parse(c.settings);
    ASSERT_TRUE(settings.has_value()) << c.settings;
    core::Connector connector;
    connector.ID = std::string(c.dialect.ProcessorName);
    core::DataSource datasource;
    datasource.ID = "ds";
    datasource.Name = "orders";
    datasource.Connector.Config = *settings;
    // Built directly and not through New, so Init is not called; each case is expected to fail
    // before a document is collected.
    Plugin plugin(c.dialect);
    framework::core::pipeline::Context ctx;
    lang::error err = plugin.Fetch(&ctx, connector, datasource);
    ASSERT_TRUE(err) << c.settings;
    EXPECT_EQ(err.Error(), c.want) << c.settings;
  }
}

}  // namespace
}  // namespace plugins::connectors::sql
