// A fixture base for the module's tests: node "tok", in-memory key-value
// store and ORM backend, empty backend registries, and handlers called
// directly with a session user in the request context.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/node_test_support.h"
#include "framework/core/security/session_user.h"
#include "framework/lib/httpserver/recorder.h"
#include "framework/modules/security/native_routes.h"

namespace framework::modules::security::testing {

namespace core_security = framework::core::security;
namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;

// Base for tests that touch the process-wide registries. Both constructor and destructor clear
// them, so a test neither inherits registrations nor leaves its own behind.
class ModuleTest : public core_security::testing::NodeTest {
 protected:
  ModuleTest() : orm_(std::make_shared<orm::testing::MemoryORM>()) {
    // Must precede Register, or the reset would remove the memory backend again.
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", orm_);
    core_security::internal::ResetBackendsForTest();
  }
  ~ModuleTest() override {
    core_security::internal::ResetBackendsForTest();
    orm::internal::ResetRegistriesForTest();
  }

  // Builds a session user whose id also serves as login, so look-ups that skip a login equal to
  // the id handle one subject only.
  static core_security::UserPtr User(std::string id, std::vector<std::string> roles = {},
                                     std::string provider = "default_native_auth_backend") {
    auto user = std::make_shared<core_security::UserSessionInfo>();
    user->UserID = id;
    user->Login = id;
    user->Provider = std::move(provider);
    user->Roles = std::move(roles);
    return user;
  }

  // A handler's reply; a raised failure becomes `panic`.
  struct Reply {
    // Stays 0 when the handler panics, since code and body are copied only after it returns.
    int code = 0;
    std::string body;
    std::string panic;
  };
  // Runs the handler without a router, so path parameters must be passed in ps. A null user leaves
  // the request context without a session.
  static Reply Call(const std::function<void(httpserver::ResponseWriter&, httpserver::Request&, const Params&)>& fn,
                    std::string_view method, std::string_view target, std::string_view body,
                    const core_security::UserPtr& user, Params ps = {}) {
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    if (user) r = r.WithContext(core_security::AddUserToContext(r.Context(), user));
    httpserver::ResponseRecorder w;
    Reply out;
    // Only lang::Panic becomes part of the reply; another exception type passes through to the
    // test framework.
    try {
      fn(w, r, ps);
      out.code = w.Code;
      out.body = w.Body;
    } catch (const framework::core::lang::Panic& p) {
      out.panic = p.Text();
    }
    return out;
  }

  // Kept by the fixture so that tests can inspect the same store the code under test writes to.
  std::shared_ptr<orm::testing::MemoryORM> orm_;
};

}  // namespace framework::modules::security::testing
