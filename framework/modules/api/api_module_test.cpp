/*
 * Drives the handlers and the module's Setup directly, with a recorder in place of the network, so
 * no server is started. The fixture gives each test a fresh environment and temporary directories
 * and clears the system cluster key. The route table, the API directory, the reported health and
 * the logging settings belong to the process and outlive a test. The tests therefore erase,
 * restore or knowingly build on that state, and the order of their steps matters.
 */
#include "framework/modules/api/api_module.h"

#include <gtest/gtest.h>

#include "framework/core/api/registration.h"
#include "framework/core/config/system_config.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::modules::api {
namespace {

namespace config = framework::core::config;
namespace elastic = framework::core::elastic;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace logger = framework::core::logging::logger;
namespace testing = framework::core::util::testing;
namespace util = framework::core::util;
using httpserver::ResponseRecorder;

// googletest builds a new fixture object for each test, so a change made through Config() ends
// with that test. What is reported or registered elsewhere in the process does not.
class APIModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version is padded with spaces so that the expected "0.11.0" also shows the trimming. The
    // text that is no date comes out as the zero time in the directory's heading.
    env_ = env::NewEnv("ruvo", "tests", " 0.11.0 ", "2258", "0123456789abcdef0123", "not a date", "", "");
    auto cfg = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    cfg->PathConfig.Data = dir_.Path("data");
    cfg->PathConfig.Log = dir_.Path("log");
    cfg->NodeConfig.ID = "node1";
    env_->SetSystemConfig(cfg);
    global::RegisterEnv(env_);
    // A null value is not a string, so Health treats the cluster as not registered. Without this a
    // cluster registered by an earlier test would still count.
    global::Register(kSystemClusterIDKey, lang::Value());
  }

  config::SystemConfig& Config() { return *env_->GetSystemConfig(); }

  // Calls the handler without a router, so the target selects nothing and the path parameters are
  // empty. The recorder is returned by value for the checks.
  static ResponseRecorder Get(const router::Handle& h, const std::string& target = "/") {
    auto r = httpserver::NewRequest("GET", target);
    ResponseRecorder w;
    h(w, r, router::Params());
    return w;
  }

  testing::TempDir dir_{"ruvo_api_module"};
  env::EnvPtr env_;
};

TEST_F(APIModuleTest, VersionAndPublishAddressAreLines) {
  EXPECT_EQ(Get(Version).Body, "0.11.0\n");
  struct Case {
    std::string binding, publish, want;
  } cases[] = {{"127.0.0.1:2900", "", "127.0.0.1:2900\n"}, {"127.0.0.1:2900", "10.0.0.7:80", "10.0.0.7:80\n"}};
  for (const Case& c : cases) {
    Config().APIConfig.NetworkConfig.Binding = c.binding;
    Config().APIConfig.NetworkConfig.Publish = c.publish;
    ResponseRecorder w = Get(WhoAmI);
    EXPECT_EQ((std::pair{w.Code, w.Body}), (std::pair{200, c.want})) << c.publish;
  }
}

// Health is process-wide and only grows, so the cases build on each other.
TEST_F(APIModuleTest, HealthTakesTheWorstOfServicesAndTheSystemCluster) {
  // Registers metadata under the identifier and stores a health record in it, which is where
  // Health looks the status up. A second call with "sys" makes the cluster report the new status.
  auto cluster = [](const std::string& id, const char* status) {
    auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
    cfg->ID = id;
    cfg->Name = id;
    auto meta = elastic::InitMetadata(cfg, true);
    auto health = std::make_shared<elastic::ClusterHealth>();
    health->Status = status;
    meta->Health.store(health);
  };
  // The rows run in order and each keeps what the earlier ones arranged, so moving or removing a
  // row changes what the later ones must expect.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"nothing reported, no system cluster", [] {}, R"({"status":"green"})"},
      {"an identifier without metadata", [] { global::Register(kSystemClusterIDKey, lang::Value("missing")); },
       R"({"status":"green"})"},
      {"a yellow system cluster",
       [&] {
         // The metadata is stored before the identifier is registered. No service has reported
         // yet, so the overall green is raised to the cluster's yellow.
         cluster("sys", "yellow");
         global::Register(kSystemClusterIDKey, lang::Value("sys"));
       },
       R"({"services":{"system_cluster":"yellow"},"status":"yellow"})"},
      {"a red service beside a green cluster",
       [&] {
         cluster("sys", "green");
         // Red from the queue outranks the green cluster, so the status stays red while both
         // appear under "services". The report remains for the next row, where the queue is still
         // listed.
         env::ReportHealth("queue", env::HealthRed);
       },
       R"({"services":{"queue":"red","system_cluster":"green"},"status":"red"})"},
      {"first-run setup leaves the cluster out", [this] { env_->EnableSetup(true); },
       R"({"services":{"queue":"red"},"setup_required":true,"status":"red"})"},
  };
  for (const Case& c : cases) {
    c.arrange();
    ResponseRecorder w = Get(Health);
    EXPECT_EQ(w.Code, 200) << c.name;
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(w.Body, c.want) << c.name;
  }
}

// Only the identifier and the version are compared by value, since the fixture sets them. The
// host's details differ between machines, so their presence is all that is checked.
TEST_F(APIModuleTest, InfoDescribesTheNodeAndItsProcessor) {
  ResponseRecorder w = Get(Info);
  ASSERT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json");
  util::MapStr v;
  ASSERT_EQ(lang::json::Decode(w.Body, v), nullptr);
  // A path that is not there becomes a null value and is printed as text, so the comparison fails
  // with a message instead of reading an empty optional.
  auto text = [&](const char* path) { return lang::Sprint(v.GetValue(path).value_or(lang::Value())); };
  EXPECT_EQ(text("id"), "node1");
  EXPECT_EQ(text("application.version.number"), "0.11.0");
  for (const char* key : {"host.hardware.processor.physical_core", "host.hardware.processor.logic_core",
                          "host.hardware.processor.model", "host.os.name"}) {
    EXPECT_TRUE(v.GetValue(key).has_value()) << key;
  }
}

TEST_F(APIModuleTest, DirectoryRouteFollowsTheSettings) {
  struct Case {
    const char* name;
    bool disabled;
    std::string path;
    const char* want;  // nullptr: no route
  } cases[] = {
      {"default", false, "", "/"},
      {"another path", false, "/_apis", "/_apis"},
      {"disabled", true, "", nullptr},
  };
  for (const Case& c : cases) {
    // The route table is shared by the process, so both paths are erased before each row.
    // Otherwise the route left by the first row would make the "disabled" row fail.
    coreapi::internal::WithAPITables([](coreapi::internal::APITables& t) {
      t.routes["GET"].erase("/");
      t.routes["GET"].erase("/_apis");
    });
    Config().APIConfig.DisableAPIDirectory = c.disabled;
    Config().APIConfig.APIDirectoryPath = c.path;
    // Setup alone registers the route, so a temporary module is enough and Start is not called.
    APIModule().Setup();
    std::vector<std::string> routed;
    coreapi::internal::WithAPITables([&](coreapi::internal::APITables& t) {
      // Both paths are looked up in every row, so "/_apis" must appear and "/" must not when the
      // path is changed.
      for (const char* p : {"/", "/_apis"}) {
        if (t.routes["GET"].contains(p)) routed.push_back(p);
      }
    });
    EXPECT_EQ(routed, c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(APIModuleTest, DirectoryListsWhatTheServerWired) {
  auto& directory = coreapi::internal::APIDirectory();
  // A copy, because `directory` refers to the process's own table. It is put back right after the
  // call, before the checks.
  const auto saved = directory;
  directory = {{"/setting/loggerGET", {"GET", "/setting/logger"}},
               {"/setting/logger*", {"*", "/setting/logger"}},
               {"/_infoGET", {"GET", "/_info"}}};
  ResponseRecorder w = Get(APIDirectory);
  directory = saved;
  EXPECT_EQ(w.Code, 200);
  // The entries come out by path, then by method: "/_info" precedes "/setting/logger", and "*"
  // sorts before "GET".
  EXPECT_EQ(w.Body,
            "RUVO, 0.11.0, 2258, 0001-01-01 00:00:00, 0123456789ab, 3b1f8c0d9e2a, N/A\n\n"
            "API Directory:\nGET\t/_info\n*\t/setting/logger\nGET\t/setting/logger\n");
}

TEST_F(APIModuleTest, LoggingSettingsAreReadAndReplaced) {
  auto call = [](const char* method, const std::string& body = "") {
    auto r = httpserver::NewRequest(method, "/setting/logger", body);
    ResponseRecorder w;
    LoggingSettingAction(w, r);
    return w;
  };
  // The settings belong to the process, so the 500 reply can be checked only while nothing has set
  // them yet.
  if (!logger::GetLoggingConfig()) {
    ResponseRecorder w = call("GET");
    EXPECT_EQ((std::pair{w.Code, w.Body}),
              (std::pair{500, std::string(R"({"error":{"reason":"config not available"},"status":500})")}));
  }

  // The "x" set here gives the next PUT something to reset: its body leaves the pattern out, and
  // the GET must then show "*".
  for (const char* method : {"PUT", "POST"}) {
    ResponseRecorder w = call(method, R"({"level":"debug","disable_file_output":true,"func_pattern":"x"})");
    EXPECT_EQ((std::pair{w.Code, w.Body}), (std::pair{200, std::string(R"({"success":true})")})) << method;
  }
  // The whole record is replaced: what the body leaves out is reset.
  ResponseRecorder put = call("PUT", R"({"level":"debug","disable_file_output":true})");
  ASSERT_EQ(put.Code, 200);
  ResponseRecorder got = call("GET");
  EXPECT_EQ(got.Code, 200);
  EXPECT_EQ(got.Body,
            R"({"disable_file_output":true,"level":"debug","format":"[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n",)"
            R"("realtime":false,"push_log_level":"info","func_pattern":"*","file_pattern":"*","message_pattern":"",)"
            R"("debug":false})");
  EXPECT_EQ(logger::GetLoggingConfig()->LogFormat, "") << "the record in force keeps its empty format";

  ResponseRecorder deleted = call("DELETE");
  EXPECT_EQ((std::pair{deleted.Code, deleted.Body}), (std::pair{200, std::string()}));
  // The recorder reports 200 even when nothing was written, so this check is what tells an
  // untouched reply from a real one.
  EXPECT_FALSE(deleted.WroteHeader());

  // The body is decoded before any setting is applied, so the panic leaves the earlier "debug"
  // level in force.
  EXPECT_THROW(call("PUT", "not json"), lang::Panic);
  EXPECT_EQ(logger::GetLoggingConfig()->LogLevel, "debug") << "a bad body changes nothing";
}

}  // namespace
}  // namespace framework::modules::api
