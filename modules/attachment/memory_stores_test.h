// What the package's tests run on: an in-memory key-value store and ORM
// backend, registered for the fixture's lifetime, and a read hook that lets
// only a record's owner read it (as the security hooks do for a session user).
#pragma once

#include <memory>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/session_user.h"

namespace modules::attachment::testing {

namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace security = framework::core::security;

class MemoryStores : public ::testing::Test {
 protected:
  MemoryStores()
      : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()),
        backend_(std::make_shared<orm::testing::MemoryORM>()) {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
  }
  ~MemoryStores() override {
    orm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
  }

  static void RegisterOwnerOnlyReads() {
    orm::RegisterDataOperationPostHook(
        10,
        [](const orm::ContextRef& ctx, std::string_view, const orm::RecordRef& record) {
          auto user = security::GetUserFromContext(&ctx->RequestContext());
          const bool mine = user && *user && orm::GetOwnerID(record) == (*user)->UserID;
          return orm::HookResult{ctx, record, mine ? nullptr : lang::NewError("refused")};
        },
        {orm::kOpGet});
  }

  static security::UserPtr User(const std::string& id) {
    auto user = std::make_shared<security::UserSessionInfo>();
    user->UserID = id;
    user->Login = id;
    user->Provider = "test";
    return user;
  }

  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

}  // namespace modules::attachment::testing
