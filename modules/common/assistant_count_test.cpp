/*
 * Takes CountEnabledAssistants through a failure, a miss, a hit and a miss after clearing, against
 * an in-memory engine. The ORM registries and the shared cache are process-wide, so both are reset
 * before and after.
 */
#include "modules/common/assistant_count.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/assistant.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "modules/common/lookups.h"

namespace modules::common {
namespace {

TEST(CountEnabledAssistants, CountsOnceThenFromTheCacheAndNeverCachesAFailure) {
  auto backend = std::make_shared<orm::testing::MemoryORM>();
  orm::internal::ResetRegistriesForTest();
  orm::Register("memory", backend);
  SharedCache().Clear();
  auto put = [&](const std::string& id) {
    core::Assistant a;
    a.ID = id;
    a.Enabled = true;
    backend->Put("assistant", id, *lang::json::Encode(a));
  };
  backend->FailNext("count", lang::NewError("engine down"));
  auto failed = CountEnabledAssistants();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "engine down");
  put("a1");
  // Had the failure been cached, this call would not have reached the engine and found "a1". Its
  // result is what the next call returns although a second assistant has been stored by then.
  ASSERT_EQ(CountEnabledAssistants().value_or(-1), 1);
  put("a2");
  EXPECT_EQ(CountEnabledAssistants().value_or(-1), 1) << "cached";
  ClearMCPServerCache();  // drops every cached assistant entry
  EXPECT_EQ(CountEnabledAssistants().value_or(-1), 2);
  SharedCache().Clear();
  orm::internal::ResetRegistriesForTest();
}

}  // namespace
}  // namespace modules::common
