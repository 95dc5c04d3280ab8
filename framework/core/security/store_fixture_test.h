// The fixture of the tests that store records through the facade over the
// stand-in engine: one engine per test binary, the search-engine backend
// registered with the note, sharing and audit schemas, and the security
// hooks in place. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/testing/child_process.h"

namespace framework::core::security::testing {

struct Note : orm::ORMObjectBase {
  std::string Name;
};
DECLARE_RECORD(Note);

inline constexpr const char* kIndexPrefix = "sectest_";

class StoreTest : public ::testing::Test {
 public:
  static UserPtr User(const std::string& id, std::vector<std::string> roles = {},
                      std::vector<std::string> teams = {});
  // HTTP to the engine: (status, body).
  static std::pair<int64_t, std::string> Engine(const std::string& method, const std::string& path,
                                                const std::string& body = "");

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A name unique to this test: "<prefix>-<test name>".
  static std::string Unique(const std::string& prefix);
  // A context of the user's request; writes wait for the refresh.
  static orm::ContextRef As(const UserPtr& user);
  static orm::ContextRef Direct();
  // A note stored by its owner (or with direct access and no owner).
  static void Put(const std::string& id, const UserPtr& owner, const std::string& parentPath = "");
  static util::testing::ChildProcess* engine_;
};

}  // namespace framework::core::security::testing
