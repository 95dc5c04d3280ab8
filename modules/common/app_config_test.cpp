/*
 * Runs the settings store against an in-memory key-value store and a YAML text loaded as the main
 * configuration. The fixture's File and Put both drop the built tree, so the next AppConfig call
 * builds from what was just set. A test calls File first to choose the file's content, then lays
 * stored settings over it with Put or SetAppConfig. The cases cover the login-page rule,
 * precedence between file and store, undecodable input, a failing store, and readers running
 * beside saves.
 */
#include "modules/common/app_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"

namespace modules::common {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

// The environment, the key-value registry and the built tree are process-wide, so the constructor
// installs a new environment with version 0.11.0 and an empty store for each test. The destructor
// drops the tree, the registered store and the loaded configuration to keep them out of later
// tests.
class AppConfigTest : public ::testing::Test {
 protected:
  AppConfigTest() : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()) {
    auto e = env::NewEnv("ruvo", "", "0.11.0", "2258", "", "", "", "");
    e->SetSystemConfig(std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig()));
    global::RegisterEnv(e);
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    internal::ResetAppConfigForTest();
  }
  ~AppConfigTest() override {
    internal::ResetAppConfigForTest();
    kv::internal::ResetForTest();
    env::internal::SetLoadedConfig(config::Config(), config::SystemConfig{});
  }

  // The main file's text and the managed switch.
  void File(const std::string& yaml, bool managed = false) {
    auto sys = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    sys->WebAppConfig.Security.Managed = managed;
    // The managed switch is read from the environment's system configuration, while the section
    // "ruvo" comes from the loaded configuration set below, so both have to be replaced.
    global::Env()->SetSystemConfig(sys);
    auto tree = config::NewConfigWithYAML(yaml.empty() ? "{}" : yaml, "ruvo.yml");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tree.has_value()) << yaml;
    env::internal::SetLoadedConfig(*tree, *sys);
    internal::ResetAppConfigForTest();
  }
  void Put(std::string_view key, const std::string& json) {
    ASSERT_FALSE(kv::AddValue(kDefaultSettingBucket, key, json));
    internal::ResetAppConfigForTest();
  }

  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
};

// With no endpoint and no login URL the rule yields "/#/login". The other four parts stay absent
// because neither the file nor the store supplies them.
TEST_F(AppConfigTest, NothingConfiguredGivesTheVersionAndTheRelativeLoginPage) {
  File("");
  auto cfg = AppConfig();
  ASSERT_TRUE(cfg->ServerInfo);
  EXPECT_EQ(cfg->ServerInfo->Version.Number, "0.11.0");
  EXPECT_EQ(cfg->ServerInfo->AuthProvider.SSO.URL, "/#/login");
  EXPECT_NE(cfg->ServerInfo->Updated, lang::Time{});
  EXPECT_FALSE(cfg->AppSettings);
  EXPECT_FALSE(cfg->SearchSettings);
  EXPECT_FALSE(cfg->DefaultModel);
  EXPECT_FALSE(cfg->DocumentProcessing);
}

// The URLs go in through a stored server record, so the rule is checked where the tree is built
// rather than by calling LoginPageURL directly. In the last row the endpoint's own slash must be
// dropped, or the result would hold "//#/login".
TEST_F(AppConfigTest, LoginPageRule) {
  struct {
    const char* name;
    const char* endpoint;
    const char* stored_url;
    const char* want;
  } rows[] = {
      {"another host", "https://e.test", "https://sso.other/login", "https://e.test/#/login"},
      {"same host stays", "https://e.test", "https://e.test/sso/login", "https://e.test/sso/login"},
      {"relative replaced", "https://e.test", "/sso", "https://e.test/#/login"},
      {"empty replaced", "https://e.test", "", "https://e.test/#/login"},
      {"endpoint with slash", "https://e.test/", "", "https://e.test/#/login"},
  };
  // One store serves all rows, since each Put overwrites the server record of the row before.
  for (const auto& row : rows) {
    File(std::string("ruvo:\n  server:\n    endpoint: \"") + row.endpoint + "\"\n");
    core::ServerInfo server;
    server.Endpoint = row.endpoint;
    server.AuthProvider.SSO.URL = row.stored_url;
    Put(kDefaultServerConfigKey, *lang::json::Encode(server));
    auto cfg = AppConfig();
    ASSERT_TRUE(cfg->ServerInfo) << row.name;
    EXPECT_EQ(cfg->ServerInfo->AuthProvider.SSO.URL, row.want) << row.name;
  }
}

// The saved server record differs from the file in name, endpoint, icon switch and store endpoint,
// so each expectation shows which side won.
TEST_F(AppConfigTest, StoredSettingsAgainstTheFile) {
  const std::string file =
      "ruvo:\n  server:\n    name: file-name\n    endpoint: https://file.test\n"
      "    encode_icon_to_base64: false\n    store:\n      endpoint: https://store.file\n"
      "  app_settings:\n    chat:\n      start_page:\n        enabled: true\n";
  struct {
    const char* name;
    bool managed;
    bool store_server;
    const char* want_name;
    const char* want_endpoint;
    bool want_managed;
    bool want_app_settings_from_file;
  } rows[] = {
      {"stored endpoint wins", false, true, "saved", "https://saved.test", false, false},
      {"managed mode keeps the file's endpoint", true, true, "saved", "https://file.test", true, false},
      {"app settings ignored without server settings", false, false, "file-name", "https://file.test", false, true},
  };
  for (const auto& row : rows) {
    // A new store for each row: the third row needs the server record saved by the second to be
    // gone.
    store_ = std::make_shared<framework::core::locker::testing::MemoryStore>();
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    File(file, row.managed);
    if (row.store_server) {
      core::ServerInfo saved;
      saved.Name = "saved";
      saved.Endpoint = "https://saved.test";
      saved.EncodeIconToBase64 = true;
      saved.Store.Endpoint = "https://store.saved";
      Put(kDefaultServerConfigKey, *lang::json::Encode(saved));
    }
    // Stored in every row, but applied only beside a stored server record. Where it applies, the
    // empty object replaces the file's app settings and Chat is lost; in the third row it is
    // ignored and Chat from the file remains.
    Put(kDefaultAppSettingsKey, "{}");
    auto cfg = AppConfig();
    ASSERT_TRUE(cfg->ServerInfo) << row.name;
    EXPECT_EQ(cfg->ServerInfo->Name, row.want_name) << row.name;
    EXPECT_EQ(cfg->ServerInfo->Endpoint, row.want_endpoint) << row.name;
    EXPECT_EQ(cfg->ServerInfo->Managed, row.want_managed) << row.name;
    EXPECT_FALSE(cfg->ServerInfo->EncodeIconToBase64) << row.name << ": the file's icon switch wins";
    EXPECT_EQ(cfg->ServerInfo->Store.Endpoint, "https://store.file") << row.name;
    // The saved record sets no version. Unmanaged, the number is filled in from the application;
    // in the managed row it is copied from the file part, which was seeded with the same number.
    EXPECT_EQ(cfg->ServerInfo->Version.Number, "0.11.0") << row.name;
    ASSERT_TRUE(cfg->AppSettings) << row.name;
    EXPECT_EQ(cfg->AppSettings->Chat.has_value(), row.want_app_settings_from_file) << row.name;
  }
}

TEST_F(AppConfigTest, SavedAbsentPartComesBackEmptyAndUndecodablePartsAreIgnored) {
  File("ruvo:\n  document_processing:\n    llm_generation_language: fr\n");
  core::Config next = *AppConfig();
  next.ServerInfo->Name = "saved";
  next.DocumentProcessing.reset();
  next.SearchSettings = core::SearchSettings{true, "i1"};
  SetAppConfig(next);
  auto cfg = AppConfig();
  EXPECT_EQ(cfg->ServerInfo->Name, "saved");
  // The part was saved as "null", which decodes to a record with default fields. That record
  // replaces the file's, so the part is present but "fr" is gone.
  ASSERT_TRUE(cfg->DocumentProcessing);
  EXPECT_EQ(cfg->DocumentProcessing->LLMGenerationLanguage, "");
  ASSERT_TRUE(cfg->SearchSettings);
  EXPECT_EQ(cfg->SearchSettings->Integration, "i1");
  EXPECT_EQ(*store_->GetValue(kDefaultSettingBucket, kDefaultDocumentProcessingKey).value(), "null");

  Put(kDefaultSearchSettingsKey, "{\"enabled\":\"not a bool\"}");
  // Put has overwritten the good record, and the undecodable one leaves the part as the file has
  // it: absent, not the earlier "i1".
  cfg = AppConfig();
  EXPECT_FALSE(cfg->SearchSettings) << "the file gives no search settings";
}

// A mapping under `public` does not fit the field, so reading the file fails and the tree starts
// empty. The stored server record alone is then enough to give a server part.
TEST_F(AppConfigTest, InvalidSectionLeavesTheStoredSettingsAlone) {
  File("ruvo:\n  server:\n    public: {a: 1}\n");
  EXPECT_FALSE(AppConfigFromFile().has_value());
  EXPECT_FALSE(AppConfig()->ServerInfo);
  Put(kDefaultServerConfigKey, "{\"name\":\"stored\"}");
  auto cfg = AppConfig();
  ASSERT_TRUE(cfg->ServerInfo);
  EXPECT_EQ(cfg->ServerInfo->Name, "stored");
}

TEST_F(AppConfigTest, StoreErrorPanicsAndReleasesTheLock) {
  File("");
  auto before = AppConfig();
  store_->fail_writes = true;
  EXPECT_THROW(SetAppConfig(*before), lang::Panic);
  // Compares pointers, not contents: the same object shows that no rebuild took place. After the
  // successful save below, the pointer must differ.
  EXPECT_EQ(AppConfig(), before) << "the tree is not rebuilt";
  store_->fail_writes = false;
  SetAppConfig(*before);  // would deadlock if the lock were still held
  EXPECT_NE(AppConfig(), before);
}

TEST_F(AppConfigTest, ReadersSeeWholeTreesWhileSavesRebuildThem) {
  File("");
  // Each tree carries one letter in both the server name and the search integration, so a reader
  // that finds two different letters has seen a mixture of two saves.
  core::Config a = *AppConfig();
  a.ServerInfo->Name = "a";
  a.SearchSettings = core::SearchSettings{true, "a"};
  core::Config b = a;
  b.ServerInfo->Name = "b";
  b.SearchSettings = core::SearchSettings{true, "b"};
  // Saved before the readers start, because a tree without search settings would count as a
  // mismatch.
  SetAppConfig(a);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto cfg = AppConfig();
        if (!cfg->ServerInfo || !cfg->SearchSettings || cfg->ServerInfo->Name != cfg->SearchSettings->Integration) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) SetAppConfig(i % 2 ? a : b);
  stop = true;
  // Destroying the jthreads joins them, so the count is final when it is checked. `stop` must be
  // set first, or the join would wait forever.
  readers.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace modules::common
