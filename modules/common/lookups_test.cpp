/*
 * Runs the cached lookups over an in-memory ORM backend and checks what the cache hides, for how
 * long, and what a clear reveals. The tests write records straight into the backend and then read
 * through the lookups. Such writes bypass the cache, so an outdated answer proves that a cached
 * one was served, and a new answer after the matching clear call proves that the entry was
 * dropped.
 */
#include "modules/common/lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"

namespace modules::common {
namespace {

class LookupsTest : public ::testing::Test {
 protected:
  LookupsTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    // The cache belongs to the process, not to the fixture, so entries left by an earlier test
    // would otherwise answer this one's reads.
    SharedCache().Clear();
  }
  ~LookupsTest() override {
    SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }
  void PutDatasource(const std::string& id, bool enabled) {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = "name-" + id;
    ds.Enabled = enabled;
    backend_->Put("datasource", id, *lang::json::Encode(ds));
  }

  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(LookupsTest, EveryDisabledDatasourceIsListedAndTheListIsCached) {
  // Twelve is more than a ten-hit page, so a lookup that stopped at one such page would come back
  // short. Starting at 100 keeps text order equal to numeric order, d100 to d111.
  for (int i = 0; i < 12; ++i) PutDatasource("d" + std::to_string(100 + i), false);
  PutDatasource("on", true);
  auto ids = GetDisabledDatasourceIDs();
  ASSERT_TRUE(ids) << ids.error()->Error();
  EXPECT_EQ((*ids)->size(), 12u);
  EXPECT_EQ((*ids)->front(), "d100");
  // The cached list keeps its 12 identifiers until the clear; the next read then finds 12 + 1 =
  // 13.
  PutDatasource("d200", false);
  EXPECT_EQ((*GetDisabledDatasourceIDs())->size(), 12u) << "cached";
  ClearDatasourcesCache();
  EXPECT_EQ((*GetDisabledDatasourceIDs())->size(), 13u);
  auto enabled = GetAllEnabledDatasourceIDs();
  ASSERT_TRUE(enabled);
  EXPECT_EQ(**enabled, IDList{"on"});
}

TEST_F(LookupsTest, AnEmptyAnswerIsCachedButAFailureIsNot) {
  // The injected error hits the first search only, so the second call can succeed only if that
  // error was not stored.
  backend_->FailNext("mapper_search", lang::NewError("engine down"));
  auto failed = GetAllEnabledMCPServerIDs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "engine down");
  auto empty = GetAllEnabledMCPServerIDs();
  ASSERT_TRUE(empty) << "the failure was not cached";
  EXPECT_TRUE((*empty)->empty());
  core::MCPServer server;
  server.ID = "m1";
  server.Enabled = true;
  backend_->Put("mcpserver", "m1", *lang::json::Encode(server));
  EXPECT_TRUE((*GetAllEnabledMCPServerIDs())->empty()) << "the empty answer is cached";
  ClearMCPServerCache();
  EXPECT_EQ((*GetAllEnabledMCPServerIDs())->size(), 1u);
}

TEST_F(LookupsTest, DeletionMarkHidesACachedDatasourceForSixHours) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'700'000'000)));
  PutDatasource("ds1", true);
  auto ctx = orm::NewContext();
  ctx->DirectReadAccess();
  // Fills the cache entry first, so that the mark set next has a cached record to override.
  ASSERT_TRUE(GetDatasourceConfig(ctx, "ds1"));
  MarkDatasourceDeleted("ds1");
  struct {
    const char* name;
    std::chrono::seconds advance;
    bool deleted;
  } rows[] = {
      {"at once", std::chrono::seconds(0), true},
      {"after five hours", std::chrono::seconds(5 * 3600), true},
      {"after six hours and a second", std::chrono::seconds(3600 + 1), false},
  };
  // The advances add up: 0, then 18000 s, then 18000 + 3601 = 21601 s, one second past the mark's
  // six hours (21600 s). The record's own 30 minutes are long over by then too.
  for (const auto& row : rows) {
    clock.Advance(lang::Duration(row.advance));
    EXPECT_EQ(IsDatasourceDeleted("ds1"), row.deleted) << row.name;
    auto got = GetDatasourceConfig(ctx, "ds1");
    if (row.deleted) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error()->Error(), "datasource [ds1] has been deleted") << row.name;
    } else {
      ASSERT_TRUE(got) << row.name;
      EXPECT_EQ((*got)->Name, "name-ds1");
    }
  }
  // A mark can also be lifted early, without waiting for it to expire.
  MarkDatasourceDeleted("ds1");
  MarkDatasourceNotDeleted("ds1");
  EXPECT_TRUE(GetDatasourceConfig(ctx, "ds1"));
  auto missing = GetDatasourceConfig(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "not found");
}

TEST_F(LookupsTest, ProvidersAreReadDirectlyAndMissingOnesAreErrors) {
  core::ModelProvider provider;
  provider.ID = "p1";
  provider.Models = {core::Model{"deep", "language", true}, core::Model{"plain", "language", false}};
  backend_->Put("modelprovider", "p1", *lang::json::Encode(provider));
  EXPECT_TRUE(ModelSupportsReasoning("p1", "deep"));
  EXPECT_FALSE(ModelSupportsReasoning("p1", "plain"));
  EXPECT_FALSE(ModelSupportsReasoning("p1", "unknown"));
  // An unreadable provider counts as "no reasoning" here, while GetModelProvider reports the
  // failure itself.
  EXPECT_FALSE(ModelSupportsReasoning("nope", "deep"));
  EXPECT_FALSE(GetModelProvider("nope"));
  provider.Models.clear();
  backend_->Put("modelprovider", "p1", *lang::json::Encode(provider));
  EXPECT_TRUE(ModelSupportsReasoning("p1", "deep")) << "cached";
  ClearModelProviderCache("p1");
  EXPECT_FALSE(ModelSupportsReasoning("p1", "deep"));
}

}  // namespace
}  // namespace modules::common
