#include "modules/ruvo_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/integration.h"
#include "core/users_test_support.h"
#include "framework/core/config/config.h"
#include "framework/core/elastic/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/permission.h"
#include "framework/core/task/task.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/httpserver/recorder.h"
#include "framework/modules/elastic/elastic_module.h"
#include "modules/common/common.h"
#include "modules/integration/origins.h"
#include "modules/system/setup.h"

namespace modules {
namespace {

namespace brisk = framework::lib::briskhttp;
namespace elastic = framework::modules::elastic;
namespace core_elastic = framework::core::elastic;
namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;

// One stand-in engine for the file; each test uses its own index prefix-free
// names through a fresh engine state (indexes and templates are deleted).
class RuvoEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free port, so that parallel runs do not collide. SetUp takes
    // the real number from port() and treats 0 as an engine that did not start.
    engine_ = new framework::core::util::testing::ChildProcess(
        {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py", "--port", "0", "--flavour", "es8"});
  }
  static void TearDownTestSuite() {
    // Deleted here and set to null, so that the child object's life ends with the suite and not at
    // process exit.
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(engine_->port() != 0) << "the stand-in engine did not start";
    endpoint_ = "http://127.0.0.1:" + std::to_string(engine_->port());
    // State left by an earlier test of the same process goes first; otherwise its schemas would
    // still be registered when Ruvo's set-up adds the same ten again.
    framework::core::task::internal::ResetForTesting();
    orm::internal::ResetRegistriesForTest();
    elastic::internal::ResetOnceFlagsForTest();
    integration::internal::ResetOriginsForTest();
    // As RegisterRuvo does before the engine module reads its settings.
    elastic::SetDefaultIndexPrefix(system::kDefaultIndexPrefix);
    // Every index by name: the engine refuses wildcard deletes.
    for (const std::string& index : framework::core::util::Split(Control("GET", "/_cat/indices?h=index", "").second, '\n')) {
      // An engine without indexes gives an empty body, and a closing newline gives an empty last
      // piece; neither names an index to delete.
      if (index.empty()) continue;
      ASSERT_EQ(Control("DELETE", "/" + index, "").first, 200) << index;
    }
    Control("DELETE", "/_template/*", "");
    // Cleared last, so that the log does not keep the deletes above and starts empty for the test.
    Control("DELETE", "/_standin/requests", "");
    // The settings are shared by the process, so a copy is changed and the original is kept in
    // saved_ for TearDown. The copy points at the source tree's config directory, where
    // EnsureAnalysisTemplate looks for the template file.
    auto system = std::make_shared<framework::core::config::SystemConfig>(*global::Env()->GetSystemConfig());
    saved_ = global::Env()->GetSystemConfig();
    system->PathConfig.Config = std::string(RUVO_SOURCE_DIR) + "/config";
    global::Env()->SetSystemConfig(system);
  }
  void TearDown() override {
    // Null when the test never built the module or dropped it itself. The stop comes before the
    // resets, so that the module ends while the registries it works with still stand.
    if (module_) (void)module_->Stop();
    framework::core::task::internal::ResetForTesting();
    orm::internal::ResetRegistriesForTest();
    integration::internal::ResetOriginsForTest();
    framework::core::security::internal::ResetBackendsForTest();
    // Still null when SetUp ended before it had replaced the settings, in which case there is
    // nothing to put back.
    if (saved_) global::Env()->SetSystemConfig(saved_);
  }

  std::pair<int64_t, std::string> Control(const std::string& method, const std::string& path, const std::string& body) {
    brisk::Request req;
    brisk::Response resp;
    req.Header.SetMethod(method);
    req.SetRequestURI(endpoint_ + path);
    if (!body.empty()) {
      req.Header.SetContentType("application/json");
      req.SetBody(body);
    }
    lang::error err = client_.DoTimeout(req, resp, lang::Duration::Seconds(30));
    // A failed transfer is reported as status 0 with the error text in place of the body, so a
    // check for 200 fails and can print the cause.
    if (err) return {0, err->Error()};
    return {resp.StatusCode(), std::string(resp.Body())};
  }

  // The engine module's and Ruvo's set-up, then both starts, in the registry's order.
  void StartServer() {
    SetUpServer();
    ASSERT_EQ(module_->Start(), nullptr);
    ASSERT_EQ(ruvo_.Start(), nullptr);
  }
  void SetUpServer() {
    // The cluster is named after the running test, so each test registers an identifier of its
    // own.
    const std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    core_elastic::ElasticsearchConfig cluster;
    cluster.ID = cluster.Name = id;
    cluster.Enabled = true;
    cluster.Endpoint = endpoint_;
    // Must be registered before Ruvo's set-up: EnsureAnalysisTemplate looks the cluster up under
    // this key and returns without doing anything when it finds none.
    global::Register(elastic::kSystemClusterIDKey, lang::Value(id));
    elastic::ModuleConfig cfg;
    cfg.Elasticsearch = id;
    cfg.ORMConfig.Enabled = true;
    cfg.ORMConfig.IndexPrefix = "ruvo_";
    cfg.ORMConfig.PanicOnInitSchemaError = true;  // an index the engine refuses stops the start
    cfg.SkipInitMetadataOnStart = true;
    cfg.HealthCheck.Enabled = false;
    cfg.NodeAvailabilityCheck.Enabled = false;
    cfg.MetadataRefresh.Enabled = false;
    module_ = std::make_unique<elastic::ElasticModule>();
    module_->SetupWith(cfg, {cluster});
    // Comes after the engine module's set-up, because EnsureAnalysisTemplate fetches the cluster's
    // client, and before that module's Start, which creates the schemas registered here.
    ruvo_.Setup();
  }

  // "METHOD path" of every request the engine saw.
  std::vector<std::string> Requests() {
    auto v = lang::json::Parse(Control("GET", "/_standin/requests", "").second);
    std::vector<std::string> out;
    // A reply that is not a JSON list counts as no requests.
    if (!v || !v->IsList()) return out;
    for (const auto& e : v->AsList()) out.push_back(e.Find("method")->AsString() + " " + e.Find("path")->AsString());
    return out;
  }

  static framework::core::util::testing::ChildProcess* engine_;
  std::string endpoint_;
  brisk::Client client_;
  std::shared_ptr<framework::core::config::SystemConfig> saved_;
  std::unique_ptr<elastic::ElasticModule> module_;
  Ruvo ruvo_;
};
framework::core::util::testing::ChildProcess* RuvoEngineTest::engine_ = nullptr;

// Reduces the log to the template writes under the server's prefix and compares the first eleven
// in order: the analysis template, then the ten schemas as Ruvo::Setup registers them. A schema's
// entry is prefix, record name, suffix and "_template", so "session" appears as
// "ruvo_session-v2_template".
TEST_F(RuvoEngineTest, AnalysisTemplateBeforeTheTenSchemas) {
  StartServer();
  std::vector<std::string> puts;
  for (const std::string& r : Requests()) {
    if (r.starts_with("PUT /_template/ruvo_")) puts.push_back(r.substr(std::string("PUT /_template/").size()));
  }
  const std::vector<std::string> want = {
      "ruvo_analysis",
      "ruvo_session-v2_template",
      "ruvo_document-v2_template",
      "ruvo_message-v2_template",
      "ruvo_attachment-v2_template",
      "ruvo_connector-v2_template",
      "ruvo_datasource-v2_template",
      "ruvo_integration-v2_template",
      "ruvo_model-provider-v2_template",
      "ruvo_assistant-v2_template",
      "ruvo_mcp-server-v2_template",
  };
  // The engine module's own schemas follow.
  ASSERT_GE(puts.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(puts.begin(), puts.begin() + want.size()), want);
  auto index = Control("GET", "/ruvo_document-v2/_mapping", "");
  // The status shows that the index itself was created and not just its template; the text
  // searched for next shows that the document schema's mapping arrived with it.
  EXPECT_EQ(index.first, 200) << index.second;
  EXPECT_NE(index.second.find("knn_dense_float_vector"), std::string::npos);
}

// With an empty config directory EnsureAnalysisTemplate finds no file and only logs, so Ruvo's
// set-up still succeeds. The failure has to come from the engine module's start, where the engine
// refuses a mapping that names an analyzer it does not know and PanicOnInitSchemaError turns the
// refusal into a panic.
TEST_F(RuvoEngineTest, WithoutTheAnalysisTemplateTheSchemasFail) {
  framework::core::util::testing::TempDir empty("ruvo_config");
  auto system = std::make_shared<framework::core::config::SystemConfig>(*global::Env()->GetSystemConfig());
  system->PathConfig.Config = empty.path();
  // saved_ still holds the settings from before SetUp, so TearDown undoes this second change as
  // well.
  global::Env()->SetSystemConfig(system);
  SetUpServer();  // logs that the template file is missing
  try {
    (void)module_->Start();
    ADD_FAILURE() << "the schemas were created";
  } catch (const lang::Panic& p) {
    EXPECT_NE(p.Text().find("has not been configured"), std::string::npos) << p.Text();
  }
  // Dropped here so that TearDown does not call Stop on a module whose start failed.
  module_.reset();
}

TEST_F(RuvoEngineTest, AnalysisTemplateKeptWhenPresent) {
  // Takes the name before the server starts. It defines both analyzers, if only as "standard"
  // ones, so that the schemas can still be created without Ruvo's own template.
  ASSERT_EQ(Control("PUT", "/_template/ruvo_analysis", R"({"index_patterns":["ruvo_*"],"settings":{"analysis":)"
                                                       R"({"analyzer":{"combined_text_analyzer":{"type":"standard"},)"
                                                       R"("pinyin_analyzer":{"type":"standard"}}}}})")
                .first,
            200);
  // Without this the test's own PUT above would be in the log and be taken for one of Ruvo's.
  Control("DELETE", "/_standin/requests", "");
  StartServer();
  for (const std::string& r : Requests()) EXPECT_NE(r, "PUT /_template/ruvo_analysis");
}

TEST_F(RuvoEngineTest, OriginsOfEveryPageAndGuestLogin) {
  StartServer();
  std::string bulk;
  for (int i = 0; i < 150; i++) {
    bulk += lang::Sprintf(R"({"index":{"_index":"ruvo_integration-v2","_id":"i%03d"}})", i) + "\n";
    bulk += lang::Sprintf(R"({"id":"i%03d","enabled":true,"cors":{"enabled":true,"allowed_origins":["https://s%03d.test"]}})",
                          i, i) +
            "\n";
  }
  // Makes "u1" an existing account, since the guest integration below logs its visitors in as that
  // user.
  framework::core::security::RegisterAuthenticationProvider(
      "fixed", std::make_shared<core::testing::FixedUsers>(core::testing::FixedUsers::Accounts{{"u1", {}}}));
  // One usable record and two that each miss a single condition: "off" allows guests but is
  // disabled as a whole, and "norunas" is enabled but names no user to run as.
  for (const char* doc : {R"({"id":"guest","enabled":true,"guest":{"enabled":true,"run_as":"u1"},"_system":{"owner_id":"u1"}})",
                          R"({"id":"off","enabled":false,"guest":{"enabled":true,"run_as":"u1"}})",
                          R"({"id":"norunas","enabled":true,"guest":{"enabled":true,"run_as":""}})"}) {
    auto parsed = lang::json::Parse(doc);
    bulk += lang::Sprintf(R"({"index":{"_index":"ruvo_integration-v2","_id":%q}})", parsed->Find("id")->AsString()) +
            "\n" + doc + "\n";
  }
  // The refresh makes the records searchable before the call returns; without it the origin load
  // below could miss them.
  auto r = Control("POST", "/_bulk?refresh=true", bulk);
  ASSERT_EQ(r.first, 200) << r.second;
  // StartServer has already loaded the origins once, but the index was empty then, so they are
  // loaded again.
  integration::InitIntegrationOrigins();
  for (int i = 0; i < 150; i++) {
    httpserver::Request req;
    req.Header.Set(core::kIntegrationHeader, lang::Sprintf("i%03d", i));
    EXPECT_TRUE(integration::IntegrationAllowOrigin(lang::Sprintf("https://s%03d.test", i), req)) << i;
  }
  httpserver::Request one;
  one.Header.Set(core::kIntegrationHeader, "i007");
  // The match is exact and per integration: a trailing slash is enough for a refusal, and so is an
  // origin that belongs to "i008" when the header names "i007".
  EXPECT_FALSE(integration::IntegrationAllowOrigin("https://s007.test/", one));
  EXPECT_FALSE(integration::IntegrationAllowOrigin("https://s008.test", one));

  httpserver::Request login;
  // The header is all the request carries. The user comes from the record's `run_as`, and the
  // login is expected to hold the role "widget" and no other.
  login.Header.Set(core::kIntegrationHeader, "guest");
  httpserver::ResponseRecorder w;
  auto got = core::ValidateLoginByIntegrationHeader(w, login);
  // There are two ways to fail here, an error or a success with null claims, and the message tells
  // them apart.
  ASSERT_TRUE(got && *got) << (got ? "no claims" : got.error().Error());
  EXPECT_EQ((*got)->UserID, "u1");
  EXPECT_EQ((*got)->Roles, std::vector<std::string>{"widget"});
  // Both records are stored, so the refusal comes from their content and not from an unknown
  // identifier.
  for (const char* refused : {"off", "norunas"}) {
    httpserver::Request r;
    r.Header.Set(core::kIntegrationHeader, refused);
    auto no = core::ValidateLoginByIntegrationHeader(w, r);
    ASSERT_FALSE(no) << refused;
    EXPECT_EQ(no.error().Error(), "invalid claims") << refused;
  }
}

TEST(RuvoModule, StartWithoutStorageLoadsNothing) {
  // Removes the storage handler that an engine test may have left, so that Start takes its early
  // return.
  orm::internal::ResetRegistriesForTest();
  Ruvo ruvo;
  EXPECT_EQ(ruvo.Start(), nullptr);
}

TEST(RuvoModule, StopCancelsRunningReplies) {
  Ruvo ruvo;
  EXPECT_EQ(ruvo.Name(), "ruvo");
  EXPECT_EQ(ruvo.Stop(), nullptr);  // no assistant service: nothing to cancel
  int calls = 0;
  // The comma expression counts the call and then reports 2 cancelled replies. The other two
  // services stay null because Stop does not use them.
  common::RegisterAssistantServices({[&calls] { return ++calls, 2; }, nullptr, nullptr});
  EXPECT_EQ(ruvo.Stop(), nullptr);
  EXPECT_EQ(calls, 1);
  // Takes the service out again, because its lambda refers to the local `calls`, which ends with
  // this test.
  common::RegisterAssistantServices({});
  EXPECT_EQ(common::StopAllMessageReplyTasks(), 0);
  // Without a service the engine counts, and here there is no engine.
  EXPECT_EQ(common::CountAssistants().error()->Error(), "ORM handler is not registered");
  EXPECT_EQ(common::InternalGetAssistant("a").error()->Error(), "assistant service is not registered");
}

}  // namespace
}  // namespace modules

namespace modules {
namespace {

TEST(RuvoModule, SetupIndexPrefixFromTheORMSettings) {
  namespace config = framework::core::config;
  namespace env = framework::core::env;
  // The loaded configuration belongs to the whole process, so a copy is kept here and put back
  // after the loop.
  const config::Config saved = env::GetLoadedConfig();
  // The three cases are the key set, its section present without the key, and no `elastic` section
  // at all; the last two must both give the default.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"elastic:\n  orm:\n    index_prefix: acme_\n", "acme_"},
      {"elastic:\n  orm:\n    enabled: true\n", "ruvo_"},
      {"web:\n  enabled: true\n", "ruvo_"},
  };
  for (const Case& c : cases) {
    auto tree = config::NewConfigWithYAML(c.yaml, "ruvo.yml");
    ASSERT_TRUE(tree.has_value()) << c.yaml;
    env::internal::SetLoadedConfig(*tree, config::SystemConfig{});
    EXPECT_EQ(SetupIndexPrefix(), c.want) << c.yaml;
  }
  env::internal::SetLoadedConfig(saved, config::SystemConfig{});
}

}  // namespace
}  // namespace modules
