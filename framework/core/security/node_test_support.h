// A test fixture base: node "tok" with a fresh key store, an in-memory
// key-value store, new sessions, no held signing secret, an empty
// login-method list and `web.security.enabled` as given.
#pragma once

#include <gtest/gtest.h>

#include "framework/core/api/session.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/security/access_token.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::security::testing {

// Gives each test a clean node by resetting process-wide state both before and after it runs. The
// constructor saves the current system config, clears the key store and the key-value
// registrations, installs an in-memory store and applies the security setting. SetSecurity may be
// called again during a test. The destructor puts the saved config back and clears the rest.
class NodeTest : public ::testing::Test {
 protected:
  explicit NodeTest(bool securityEnabled = true)
      : dir_("security"), env_("KEYSTORE_PATH", dir_.path().c_str()),
        kv_(std::make_shared<locker::testing::MemoryStore>()), saved_(global::Env()->GetSystemConfig()) {
    keystore::internal::ResetForTest();
    kv::internal::ResetForTest();
    kv::Register("memory", kv_);
    SetSecurity(securityEnabled);
    internal::ResetSecretForTest();
    internal::ResetLoginMethodsForTest();
  }
  ~NodeTest() override {
    internal::ResetLoginMethodsForTest();
    internal::ResetSecretForTest();
    api::internal::ResetSessionsForTest();
    global::Env()->SetSystemConfig(saved_);
    kv::internal::ResetForTest();
    keystore::internal::ResetForTest();
  }

  void SetSecurity(bool enabled) {
    // Works on a copy, so the config restored at the end keeps its old values; with none saved it
    // starts from defaults.
    auto cfg = std::make_shared<config::SystemConfig>(saved_ ? *saved_ : config::SystemConfig{});
    cfg->NodeConfig.ID = "tok";
    cfg->WebAppConfig.Security.Enabled = enabled;
    global::Env()->SetSystemConfig(cfg);
    // Sessions opened before this call are gone after it.
    api::internal::ResetSessionsForTest();
  }

  // Must stay declared before env_, whose initializer reads this directory's path.
  util::testing::TempDir dir_;
  util::testing::ScopedEnv env_;
  std::shared_ptr<locker::testing::MemoryStore> kv_;
  std::shared_ptr<config::SystemConfig> saved_;
};

}  // namespace framework::core::security::testing
