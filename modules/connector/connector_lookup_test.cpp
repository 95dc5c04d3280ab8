#include "modules/connector/connector_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"

namespace modules::connector {
namespace {

namespace orm = framework::core::orm;

class ConnectorLookupTest : public ::testing::Test {
 protected:
  ConnectorLookupTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    internal::ClearConnectorCacheForTest();
  }
  ~ConnectorLookupTest() override {
    internal::ClearConnectorCacheForTest();
    orm::internal::ResetRegistriesForTest();
  }
  void Put(const std::string& id, const std::string& name) {
    core::Connector c;
    c.ID = id;
    c.Name = name;
    backend_->Put("connector", id, *lang::json::Encode(c));
  }
  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(ConnectorLookupTest, ByIDReadsDirectlyAndNamesTheMissingOne) {
  Put("c1", "local");
  auto found = GetConnectorByID("c1");
  ASSERT_TRUE(found) << found.error()->Error();
  EXPECT_EQ(found->Name, "local");
  auto missing = GetConnectorByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "fail to get connector: nope");
}

TEST_F(ConnectorLookupTest, ConfigIsCachedAndAFailureIsNot) {
  auto missing = GetConnectorConfig("c1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "not found");
  Put("c1", "first");
  auto first = GetConnectorConfig("c1");
  ASSERT_TRUE(first) << "the failure was not cached";
  EXPECT_EQ((*first)->Name, "first");
  core::Connector stored;
  stored.ID = "c1";
  ASSERT_FALSE(backend_->Delete(nullptr, &stored));
  auto cached = GetConnectorConfig("c1");
  ASSERT_TRUE(cached) << "a deleted connector stays visible while cached";
  EXPECT_EQ((*cached)->Name, "first");
}

}  // namespace
}  // namespace modules::connector
