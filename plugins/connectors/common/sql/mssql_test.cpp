#include "plugins/connectors/common/sql/mssql.h"

#include <gtest/gtest.h>

#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {
namespace {

TEST(MSSQLMarkers, OnlyMarkersOutsideQuotesAndCommentsAreNumbered) {
  struct {
    const char* query;
    const char* want;
    int count;
  } cases[] = {
      {"SELECT * FROM t WHERE [a] > ?", "SELECT * FROM t WHERE [a] > @p1", 1},
      {"SELECT ? , ?", "SELECT @p1 , @p2", 2},
      {"SELECT '?' , 'it''s ?', ?", "SELECT '?' , 'it''s ?', @p1", 1},
      {"SELECT [col?]]x], \"q?\" FROM t WHERE x = ?", "SELECT [col?]]x], \"q?\" FROM t WHERE x = @p1", 1},
      {"SELECT 1 -- why?\nWHERE x = ?", "SELECT 1 -- why?\nWHERE x = @p1", 1},
      {"SELECT /* ? */ ?", "SELECT /* ? */ @p1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
      {"SELECT 1", "SELECT 1", 0},
  };
  for (const auto& c : cases) {
    int count = -1;
    EXPECT_EQ(internal::NumberedMarkers(c.query, &count), c.want) << c.query;
    EXPECT_EQ(count, c.count) << c.query;
  }
}

TEST(MSSQLDriver, DataSourceNamesAreCheckedOnOpen) {
  RegisterMSSQLDriver();
  EXPECT_TRUE(Open("mssql", "sqlserver://sa:p%40ss@db.example:1433?database=shop").has_value());
  struct {
    const char* dsn;
    const char* want;
  } bad[] = {
      {"server=db;user id=sa", "invalid data source name: expected sqlserver://user:password@host:port"},
      {"sqlserver://sa:p@db:0", "invalid port \"0\" in the data source name"},
      {"sqlserver://sa:%zz@db", "invalid percent escape in the data source name"},
  };
  for (const auto& c : bad) {
    auto db = Open("mssql", c.dsn);
    ASSERT_FALSE(db.has_value()) << c.dsn;
    EXPECT_EQ(db.error().Error(), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace plugins::connectors::common::sql
