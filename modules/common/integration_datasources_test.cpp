/*
 * Runs the integration lookup against an in-memory ORM backend holding a plain list, a list with
 * "*" and a disabled integration. The disabled and the missing identifier must both succeed with
 * an empty result and not an error.
 */
#include "modules/common/integration_datasources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/integration.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"

namespace modules::common {
namespace {

namespace orm = framework::core::orm;

TEST(GetDatasourceByIntegration, ListAllOrNothing) {
  auto backend = std::make_shared<orm::testing::MemoryORM>();
  // The ORM registry is process-wide, so it is reset before the backend is registered and again at
  // the end, to keep other tests from meeting this one.
  orm::internal::ResetRegistriesForTest();
  orm::Register("memory", backend);
  auto put = [&](const std::string& id, bool enabled, std::vector<std::string> datasources) {
    core::Integration in;
    in.ID = id;
    in.Enabled = enabled;
    in.EnabledModule.Search.Datasource = std::move(datasources);
    backend->Put("integration", id, *lang::json::Encode(in));
  };
  put("listed", true, {"d1", "d2"});
  put("every", true, {"d1", "*"});
  put("off", false, {"d1"});
  struct {
    const char* id;
    std::vector<std::string> want;
    bool all;
  } rows[] = {
      {"listed", {"d1", "d2"}, false},
      {"every", {}, true},
      {"off", {}, false},
      {"missing", {}, false},
  };
  for (const auto& r : rows) {
    auto got = GetDatasourceByIntegration(r.id);
    // The assertion stops the test here on an error, before the result is dereferenced below.
    ASSERT_TRUE(got) << r.id;
    EXPECT_EQ(got->IDs, r.want) << r.id;
    EXPECT_EQ(got->All, r.all) << r.id;
  }
  orm::internal::ResetRegistriesForTest();
}

}  // namespace
}  // namespace modules::common
