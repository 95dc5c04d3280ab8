#include "framework/modules/configs/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::modules::configs::client {

// What the stand-in manager recorded of one request.
struct RecordedRequest {
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string configs_md5;
};
DECLARE_RECORD(RecordedRequest);
// Requests decodes the server's log through these keys, so they must match the field names that
// the Python server writes.
DESCRIBE_RECORD(RecordedRequest, NO_BASES,
  (path, R"(json:"path")"),
  (headers, R"(json:"headers")"),
  (body, R"(json:"body")"),
  (configs_md5, R"(json:"configs_md5")"));

namespace {

namespace fs = std::filesystem;
namespace cfgns = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace http = framework::core::util::http;
namespace keystore = framework::core::keystore;
namespace kv = framework::core::kv;
namespace testing = framework::core::util::testing;

// Values live in one map under the joined text "bucket/key", guarded by a mutex. The compressed
// variants forward to the plain ones, so a value written through either kind can be read through
// the other.
class MemoryKV : public kv::KVStore {
 public:
  lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    data_[std::string(bucket) + "/" + std::string(key)] = std::string(value);
    return nullptr;
  }
  lang::error AddValueCompress(std::string_view b, std::string_view k, std::string_view v) override {
    return AddValue(b, k, v);
  }
  lang::error Close() override { return nullptr; }
  lang::error DeleteKey(std::string_view bucket, std::string_view key) override {
    std::lock_guard lock(mu_);
    data_.erase(std::string(bucket) + "/" + std::string(key));
    return nullptr;
  }
  lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key) override {
    std::lock_guard lock(mu_);
    return data_.count(std::string(bucket) + "/" + std::string(key)) > 0;
  }
  lang::Result<kv::OptionalBytes> GetCompressedValue(std::string_view b, std::string_view k) override {
    return GetValue(b, k);
  }
  lang::Result<kv::OptionalBytes> GetValue(std::string_view bucket, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = data_.find(std::string(bucket) + "/" + std::string(key));
    // A missing key is a success holding an empty optional, not an error. The registration tests
    // depend on that difference to tell "not recorded" from "store failed".
    if (it == data_.end()) return kv::OptionalBytes();
    return kv::OptionalBytes(it->second);
  }
  lang::error Open() override { return nullptr; }
  lang::Result<bool> CompareAndSwap(std::string_view, std::string_view, const kv::OptionalBytes&,
                                    std::string_view) override {
    return false;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

class ManagerClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process starts once for the suite because each start would cost a Python launch. Its
    // port is picked at run time, so URLs are built through PeerURL.
    peer_ = new testing::ChildProcess(
        {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/config_manager/server.py"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that is not there.
    ASSERT_GT(peer_->port(), 0) << "stand-in manager did not start";
    Post("/_reset", "{}");
    fs::create_directories(dir_.Path("config"));
    fs::create_directories(dir_.Path("ks"));
    // The main file sits beside the config directory, not in it, so it is listed as the main file
    // and never among the directory's files.
    testing::WriteFile(dir_.Path("ruvo.yml"), "node.id: node-t\n");
    env_ = env::NewEnv("ruvo", "tests", "0.11.0", "1", "", "", "", "");
    // The defaults are copied into an object of this test's own, which Config() later hands out
    // for changes in the middle of a test.
    auto cfg = std::make_shared<cfgns::SystemConfig>(env::GetDefaultSystemConfig());
    cfg->PathConfig.Config = dir_.Path("config");
    cfg->PathConfig.Data = dir_.Path("data");
    cfg->NodeConfig.ID = "node-t";
    cfg->Configs.Managed = true;
    // The first server refuses connections; the second answers.
    cfg->Configs.Servers = {"http://127.0.0.1:" + std::to_string(testing::FreePort()), PeerURL()};
    env_->SetSystemConfig(cfg);
    env_->SetConfigFile(dir_.Path("ruvo.yml"));
    global::RegisterEnv(env_);
    kv::internal::ResetForTest();
    // The store is registered after the reset, and it is new for each test, so no registration
    // recorded by an earlier test can suppress a request here.
    kv::Register("memory", std::make_shared<MemoryKV>());
    keystore::internal::ResetForTest();
    internal::ResetForTest();
  }

  void TearDown() override {
    // Members are destroyed after TearDown, so the client and key store let go of their state
    // while the temporary directory and KEYSTORE_PATH still exist.
    internal::ResetForTest();
    keystore::internal::ResetForTest();
  }

  // Gives a reference into the registered environment's configuration, so a test can change a
  // setting between two client calls.
  cfgns::SystemConfig& Config() { return *env_->GetSystemConfig(); }
  std::string InDir(const std::string& name) const { return dir_.Path("config") + "/" + name; }

  static std::string PeerURL() { return "http://127.0.0.1:" + std::to_string(peer_->port()); }
  // The ASSERT macros need a function returning void, and a failure leaves only this helper: the
  // calling test goes on with its next line.
  static void Post(const std::string& path, const std::string& body) {
    http::Response res = http::ExecuteRequest(http::NewPostRequest(PeerURL() + path, body));
    ASSERT_FALSE(res.err) << path;
  }
  // Sets the status and body the server gives for one path. The body is encoded as a JSON string
  // inside the message, so answers that are not JSON themselves, such as "<html>busy</html>", can
  // be scripted too.
  static void Script(const std::string& path, int status, const std::string& body) {
    lang::Result<std::string> text = lang::json::Encode(
        std::map<std::string, lang::Value>{{"path", lang::Value(path)}, {"status", lang::Value(int64_t(status))},
                                           {"body", lang::Value(body)}});
    ASSERT_TRUE(text);
    Post("/_script", *text);
  }
  // Fetches the whole log and keeps the entries whose path is equal to the given one, in log
  // order. A failed fetch or decode also gives an empty list, so tests assert the size before they
  // index into it.
  static std::vector<RecordedRequest> Requests(const std::string& path) {
    http::Response res = http::HttpGet(PeerURL() + "/_requests");
    std::vector<RecordedRequest> all, out;
    if (res.err || !res.result || lang::json::Decode(res.result->Body, all)) return out;
    for (RecordedRequest& r : all) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Walks subdirectories as well but returns bare file names, so "sub/a.yml.1001.bak" comes back
  // as "a.yml.1001.bak".
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path("config"))) {
      if (e.path().string().ends_with(".bak")) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static testing::ChildProcess* peer_;
  // This must be declared before keystorePath_, whose initialiser asks it for a path. Members are
  // destroyed in reverse order, so the directory also outlives the environment variable that
  // points into it.
  testing::TempDir dir_{"ruvo_configs_client"};
  testing::ScopedEnv keystorePath_{"KEYSTORE_PATH", dir_.Path("ks").c_str()};
  env::EnvPtr env_;
};

testing::ChildProcess* ManagerClientTest::peer_ = nullptr;

TEST_F(ManagerClientTest, RegistersOnceAndRecordsIt) {
  ASSERT_EQ(ConnectToManager(), nullptr);
  std::vector<RecordedRequest> sent = Requests("/instance/_register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  lang::Value instance;
  ASSERT_EQ(lang::json::Decode(sent[0].body, instance), nullptr) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("id":"node-t")"), std::string::npos) << sent[0].body;
  lang::Result<kv::OptionalBytes> recorded = kv::GetValue("instance_registered", "node-t");
  // The first operand checks that the read succeeded, the second that a value was there.
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_FALSE((*recorded)->empty());
  EXPECT_TRUE(global::Lookup("CONFIG_MANAGED_SUCCESS").AsBool());

  // A restart finds the record and sends nothing, unless told to register.
  ASSERT_EQ(ConnectToManager(), nullptr);
  EXPECT_EQ(Requests("/instance/_register").size(), 1u);
  // With this setting the stored record no longer holds the request back, so the count goes from 1
  // to 2.
  Config().Configs.AlwaysRegisterAfterRestart = true;
  ASSERT_EQ(ConnectToManager(), nullptr);
  EXPECT_EQ(Requests("/instance/_register").size(), 2u);
}

// An accepted registration is recorded, and so is a client error whose body says the instance
// exists. The same word in a 500 page does not count. Refused answers still give a null error, so
// the record is the only sign of the outcome.
TEST_F(ManagerClientTest, RegistrationAnswersThatCount) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool recorded;
  } cases[] = {
      {"ok", 200, "{}", true},
      {"a client error saying it exists", 409, R"({"error":"instance already exists"})", true},
      {"a server error page naming exists", 500, "<html>exists</html>", false},
      {"another client error", 400, R"({"error":"bad"})", false},
  };
  for (const Case& c : cases) {
    // Each case needs an empty store. Otherwise the record left by the "ok" case would stop the
    // later requests and make every case look recorded.
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<MemoryKV>());
    Script("/instance/_register", c.status, c.body);
    EXPECT_EQ(ConnectToManager(), nullptr) << c.name;
    lang::Result<kv::OptionalBytes> recorded = kv::GetValue("instance_registered", "node-t");
    ASSERT_TRUE(recorded) << c.name;
    EXPECT_EQ(recorded->has_value(), c.recorded) << c.name;
  }
}

TEST_F(ManagerClientTest, NothingWhenNotManagedOrNoServer) {
  // An unmanaged node is not an error: both entry points return null and the server sees no
  // request.
  Config().Configs.Managed = false;
  EXPECT_EQ(ConnectToManager(), nullptr);
  EXPECT_EQ(ListenConfigChanges(), nullptr);
  EXPECT_TRUE(Requests("/instance/_register").empty());
  EXPECT_TRUE(Requests("/configs/_sync").empty());

  Config().Configs.Managed = true;
  Config().Configs.Servers.clear();
  lang::error err = ConnectToManager();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "no config manager was found");

  // With a single server that refuses connections there is no other to fall back on, so the call
  // must report an error, unlike an answered refusal.
  Config().Configs.Servers = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
  EXPECT_TRUE(ConnectToManager());
}

// Covers one full pass: the request carries the file list with its hash, and the answer mixes
// managed and unmanaged files so that each rule shows up in a different file.
TEST_F(ManagerClientTest, SyncSendsTheListWithItsHashAndAppliesChanges) {
  testing::WriteFile(InDir("a.yml"), "a: 0\n");
  testing::WriteFile(InDir("c.yml"), "c: 0\n");
  testing::WriteFile(InDir("d.yml"), "d: 0\n");
  // The managed delete of c.yml must happen while the unmanaged delete of d.yml is ignored, and
  // only the "plaintext" key k1 may be stored.
  Script("/configs/_sync", 200, R"({"changed":true,
    "configs":{
      "created":{"b.yml":{"name":"b.yml","content":"b: 1","version":3,"managed":true}},
      "updated":{"a.yml":{"name":"a.yml","content":"a: 1\n","managed":false}},
      "deleted":{"c.yml":{"name":"c.yml","managed":true},"d.yml":{"name":"d.yml","managed":false}}},
    "secrets":{"keystore":{"k1":{"type":"plaintext","value":"v1"},"k2":{"type":"sealed","value":"v2"}}}})");
  ASSERT_EQ(ListenConfigChanges(), nullptr);

  std::vector<RecordedRequest> sent = Requests("/configs/_sync");
  ASSERT_EQ(sent.size(), 1u);
  lang::Value body;
  ASSERT_EQ(lang::json::Decode(sent[0].body, body), nullptr);
  // The hash the client put in the body must equal the one recorded by the server for the same
  // request, so both sides have to hash the same bytes.
  EXPECT_NE(sent[0].body.find(R"("hash":")" + sent[0].configs_md5 + "\""), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("force_sync":false)"), std::string::npos);
  // This text match relies on compact JSON and on the name being the first field of a file's
  // record.
  EXPECT_NE(sent[0].body.find(R"("a.yml":{"name":"a.yml")"), std::string::npos) << sent[0].body;
  EXPECT_EQ(sent[0].body.find("a: 0"), std::string::npos) << "contents are not sent";

  // A managed file gets its version line and then its managed line, each after a newline, so "b:
  // 1" with version 3 becomes three lines. The unmanaged a.yml is written exactly as received.
  EXPECT_EQ(testing::ReadFile(InDir("b.yml")), "b: 1\n#MANAGED_CONFIG_VERSION: 3\n#MANAGED: true");
  EXPECT_EQ(testing::ReadFile(InDir("a.yml")), "a: 1\n");
  EXPECT_FALSE(fs::exists(InDir("c.yml")));
  EXPECT_TRUE(fs::exists(InDir("d.yml")));
  std::vector<std::string> backups = Backups();
  // Backup names hold a time between the file name and ".bak", so they can only be matched by
  // prefix. The added dot keeps "a.yml" from matching a longer name such as "a.ymlx".
  auto backupOf = [&](const std::string& name) {
    return std::any_of(backups.begin(), backups.end(), [&](const std::string& b) { return b.starts_with(name + "."); });
  };
  EXPECT_TRUE(backupOf("c.yml"));
  // Overwriting a file leaves a backup just as deleting one does.
  EXPECT_TRUE(backupOf("a.yml"));

  lang::Result<std::shared_ptr<keystore::Keystore>> ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks) << lang::Sprint(ks.error());
  EXPECT_TRUE((*ks)->Has("k1"));
  EXPECT_FALSE((*ks)->Has("k2"));
  EXPECT_EQ(*(*ks)->Retrieve("k1"), "v1");

  // Only the first call starts the sync.
  ASSERT_EQ(ListenConfigChanges(), nullptr);
  EXPECT_EQ(Requests("/configs/_sync").size(), 1u);
}

// The answer carries a create, a managed delete and a key, yet "changed":false must keep the
// client from applying them.
TEST_F(ManagerClientTest, UnchangedAnswerAppliesNothing) {
  testing::WriteFile(InDir("c.yml"), "c: 0\n");
  Script("/configs/_sync", 200, R"({"changed":false,
    "configs":{"created":{"b.yml":{"name":"b.yml","content":"b: 1","managed":true}},
               "deleted":{"c.yml":{"name":"c.yml","managed":true}}},
    "secrets":{"keystore":{"k1":{"type":"plaintext","value":"v1"}}}})");
  ASSERT_EQ(ListenConfigChanges(), nullptr);
  EXPECT_EQ(Requests("/configs/_sync").size(), 1u);
  EXPECT_FALSE(fs::exists(InDir("b.yml")));
  EXPECT_TRUE(fs::exists(InDir("c.yml")));
  lang::Result<std::shared_ptr<keystore::Keystore>> ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks) << lang::Sprint(ks.error());
  EXPECT_FALSE((*ks)->Has("k1"));
}

// A pass that fails is not reported by ListenConfigChanges, which still returns null; only the
// files show where it stopped. In the first case b.yml stays absent because the failed delete
// comes before the create.
TEST_F(ManagerClientTest, AFailedPassStopsWhereItFailed) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"a managed delete of a missing file",
       R"({"changed":true,"configs":{"deleted":{"gone.yml":{"name":"gone.yml","managed":true}},
           "created":{"b.yml":{"name":"b.yml","content":"b: 1","managed":false}}}})"},
      {"an answer that is not JSON", "<html>busy</html>"},
      {"a refused name", R"({"changed":true,"configs":{"created":{"../b.yml":{"name":"../b.yml","content":"b"}}}})"},
  };
  for (const Case& c : cases) {
    // Only the first call to ListenConfigChanges starts a sync, so without this reset the later
    // cases would send nothing and pass without testing their answer.
    internal::ResetForTest();
    Script("/configs/_sync", 200, c.answer);
    EXPECT_EQ(ListenConfigChanges(), nullptr) << c.name;
    EXPECT_FALSE(fs::exists(InDir("b.yml"))) << c.name;
    // The name "../b.yml" would land here, one level above the config directory.
    EXPECT_FALSE(fs::exists(dir_.Path("b.yml"))) << c.name;
  }
  // The next pass tries again.
  Script("/configs/_sync", 200,
         R"({"changed":true,"configs":{"created":{"b.yml":{"name":"b.yml","content":"b: 1","managed":false}}}})");
  // The pass is run directly because another ListenConfigChanges call would not start one.
  internal::SyncPass();
  EXPECT_TRUE(fs::exists(InDir("b.yml")));
}

// Twelve backups alternate between the config directory and "sub", one minute apart. Keeping 10
// must drop numbers 1000 and 1001, one from each place, which shows that the limit counts the
// whole tree and not each directory.
TEST_F(ManagerClientTest, PruningKeepsTheNewestBackups) {
  const time_t base = 1700000000;
  for (int i = 0; i < 12; i++) {
    const std::string path = InDir(i % 2 ? "sub/a.yml." : "a.yml.") + std::to_string(1000 + i) + ".bak";
    fs::create_directories(fs::path(path).parent_path());
    testing::WriteFile(path, "x");
    // Files written in a quick loop could share a modification time, so distinct times are set by
    // hand. They rise with the number in the name, which leaves no doubt about which files are
    // oldest.
    struct utimbuf t{base + i * 60, base + i * 60};
    ASSERT_EQ(utime(path.c_str(), &t), 0);
  }
  ASSERT_EQ(internal::PruneBackups(dir_.Path("config"), 10), nullptr);
  std::vector<std::string> left = Backups();
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "a.yml.1000.bak"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "a.yml.1001.bak"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "a.yml.1011.bak"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "a.yml.1002.bak"), 1);
  // Pruning again at the limit must remove nothing.
  ASSERT_EQ(internal::PruneBackups(dir_.Path("config"), 10), nullptr);
  EXPECT_EQ(Backups().size(), 10u);
}

// A node may run without a main file. The pass must still work, with the "main" key left out of
// the request and the hash still agreeing with the server's.
TEST_F(ManagerClientTest, SyncWithoutMainFilePasses) {
  fs::remove(dir_.Path("ruvo.yml"));
  testing::WriteFile(InDir("a.yml"), "a: 0\n");
  Script("/configs/_sync", 200,
         R"({"changed":true,"configs":{"created":{"b.yml":{"name":"b.yml","content":"b: 1","managed":false}}}})");
  ASSERT_EQ(ListenConfigChanges(), nullptr);
  std::vector<RecordedRequest> sent = Requests("/configs/_sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find(R"("main")"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("hash":")" + sent[0].configs_md5 + "\""), std::string::npos);
  EXPECT_EQ(testing::ReadFile(InDir("b.yml")), "b: 1");
}

TEST_F(ManagerClientTest, AnIntervalThatIsNotADurationGivesThirtySeconds) {
  EXPECT_EQ(internal::SyncInterval("nonsense"), lang::Duration::Seconds(30));
  EXPECT_EQ(internal::SyncInterval("5m"), lang::Duration::Minutes(5));

  Config().Configs.Interval = "nonsense";
  ASSERT_EQ(ListenConfigChanges(), nullptr);
  ASSERT_EQ(Requests("/configs/_sync").size(), 1u);
  // The first sync ran inside ListenConfigChanges. With the fallback of 30 seconds, a background
  // pass at 29 seconds sends nothing and one at 31 seconds sends the second request.
  global::internal::RunBackgroundPass(env::GetStartTime() + std::chrono::seconds(29));
  EXPECT_EQ(Requests("/configs/_sync").size(), 1u);
  global::internal::RunBackgroundPass(env::GetStartTime() + std::chrono::seconds(31));
  EXPECT_EQ(Requests("/configs/_sync").size(), 2u);
}

TEST(ManagerURLTest, PlainHTTPBeyondLoopbackIsTold) {
  struct Case {
    const char* url;
    bool clear;
  } cases[] = {
      {"http://127.0.0.1:9000", false}, {"http://localhost:9000/base", false}, {"http://[::1]:9000", false},
      {"https://manager.example", false}, {"http://manager.example:9000", true}, {"HTTP://manager.example", true},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::TravelsInClear(c.url), c.clear) << c.url;
}

// A username without a password must send no authorization header at all.
TEST_F(ManagerClientTest, BasicAuthIsSentWithBothParts) {
  Config().Configs.ManagerConfig.BasicAuth.Username = "ops";
  ASSERT_EQ(ConnectToManager(), nullptr);
  // The first call already recorded the registration, so without this setting the second call
  // would send nothing to inspect.
  Config().Configs.AlwaysRegisterAfterRestart = true;
  Config().Configs.ManagerConfig.BasicAuth.Password = cfgns::SecretString("pw");
  ASSERT_EQ(ConnectToManager(), nullptr);
  std::vector<RecordedRequest> sent = Requests("/instance/_register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  // The value after "Basic" is the base64 form of username, colon and password, so it changes with
  // either part set above.
  EXPECT_EQ(sent[1].headers["authorization"], "Basic b3BzOnB3");
}

}  // namespace
}  // namespace framework::modules::configs::client
