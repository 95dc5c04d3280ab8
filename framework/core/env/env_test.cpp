/*
 * Exercises the process environment, above all how GetDataDir settles on a node directory. The
 * fixture builds a real tree under the system temp directory, with .lock files that name process
 * ids and .meta files that name nodes, and MakeEnv points a fresh Env at it. GetDataDir makes the
 * choice, so the tests read the log directory and NodeConfig after it. The remaining tests cover
 * health reports, environment variables, HTTP client defaults, secret masking and section parsing;
 * health and the loaded config are process-wide and outlive a test.
 */
#include "framework/core/env/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"
#include "framework/core/util/testing/child_process.h"

namespace framework::core::env {
namespace {

namespace fs = std::filesystem;

// A live process to hold lock files: `sleep`, ended and reaped at the end.
class Sleeper : public util::testing::ChildProcess {
 public:
  // The sleep bounds the life of the lock holder: checks that need a live lock must finish within
  // 60 seconds.
  Sleeper() : ChildProcess({"sleep", "60"}, false) {}
};

class NodeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("env_test_" + std::to_string(getpid()));
    // Ids are reused, so a tree left by an aborted run could carry the same name.
    fs::remove_all(root_);
    nodes_ = root_ / "app" / "nodes";
    fs::create_directories(nodes_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty lock means no .lock file at all, which differs from an empty .lock file;
  // BadAndStaleLocks writes the latter itself.
  void MakeNode(const std::string& id, const std::string& lock) {
    fs::create_directories(nodes_ / id);
    if (!lock.empty()) std::ofstream(nodes_ / id / ".lock") << lock;
  }
  // Each call stands for a new start of the application on the same disk state. The padded name "
  // app " must come out trimmed, or the paths would not match nodes_.
  EnvPtr MakeEnv(bool multi, int max) {
    EnvPtr e = NewEnv(" app ", "", "", "", "", "", "", "");
    auto cfg = std::make_shared<config::SystemConfig>();
    cfg->PathConfig.Data = root_.string();
    cfg->PathConfig.Log = (root_ / "logs").string();
    cfg->AllowMultiInstance = multi;
    cfg->MaxNumOfInstance = max;
    e->SetSystemConfig(cfg);
    return e;
  }
  // Returns "" when nothing panics, so comparing with an expected message also fails if the panic
  // is absent. Exceptions of other types pass through to the test framework.
  static std::string PanicText(EnvPtr e) {
    try {
      e->GetDataDir();
    } catch (const lang::Panic& p) {
      return p.Text();
    }
    return "";
  }

  fs::path root_, nodes_;
};

// With n1 locked by a live process and n2 free, single-instance mode still takes n1, while
// multi-instance mode skips it for n2.
TEST_F(NodeDirTest, LiveLockAndMultiInstance) {
  Sleeper live;
  MakeNode("n1", std::to_string(live.pid()));
  MakeNode("n2", "");
  struct {
    const char* name;
    bool multi;
    std::string want_id;
  } rows[] = {
      {"single instance takes the locked first", false, "n1"},
      {"multi instance takes the free second", true, "n2"},
  };
  for (const auto& row : rows) {
    EnvPtr e = MakeEnv(row.multi, 5);
    EXPECT_EQ(e->GetDataDir(), (nodes_ / row.want_id).string()) << row.name;
    // The log path repeats the data layout below its own root, as in logs/app/nodes/n1.
    EXPECT_EQ(e->GetLogDir(), (root_ / "logs" / "app" / "nodes" / row.want_id).string()) << row.name;
    EXPECT_EQ(e->GetSystemConfig()->NodeConfig.ID, row.want_id) << row.name;
    EXPECT_TRUE(fs::exists(nodes_ / "n1" / ".lock")) << row.name << ": a live lock is never deleted";
  }
}

// One live process id serves all five locks, so n0 to n4 count as in use and a limit of 5 leaves
// no room.
TEST_F(NodeDirTest, MaxInstances) {
  Sleeper live;
  for (int i = 0; i < 5; i++) MakeNode("n" + std::to_string(i), std::to_string(live.pid()));
  EXPECT_EQ(PanicText(MakeEnv(true, 5)), "reach max num of instances on this node, max_num_of_instances is: 5");
  // A refused start must leave the locks of the running instances in place.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(fs::exists(nodes_ / ("n" + std::to_string(i)) / ".lock"));
  fs::remove(nodes_ / "n4" / ".lock");  // four in use: the fifth instance starts
  EXPECT_EQ(MakeEnv(true, 5)->GetDataDir(), (nodes_ / "n4").string());
}

TEST_F(NodeDirTest, BadAndStaleLocks) {
  MakeNode("a", "");
  // Opening the stream creates the file, so this leaves a zero-length lock that holds no process
  // id.
  std::ofstream(nodes_ / "a" / ".lock") << "";
  const std::string lock = (nodes_ / "a" / ".lock").string();
  // The start that meets the bad lock fails but removes the file, so the failure does not repeat.
  EXPECT_EQ(PanicText(MakeEnv(false, 5)), "invalid lock file: " + lock + ", deleting now");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(MakeEnv(false, 5)->GetDataDir(), (nodes_ / "a").string()) << "the next start uses it";

  // A lock naming a process that is gone is removed.
  pid_t dead = fork();
  // _exit skips exit handlers and stdio flushing, which would otherwise run a second time on state
  // copied from the test process.
  if (dead == 0) _exit(0);
  // Until it is reaped, an ended child is a zombie whose id still exists, and the lock could pass
  // for a live one.
  waitpid(dead, nullptr, 0);
  std::ofstream(lock) << dead;
  EXPECT_EQ(MakeEnv(false, 5)->GetDataDir(), (nodes_ / "a").string());
  EXPECT_FALSE(fs::exists(lock));
}

// A usable .meta splits at its comma into two parts, id and name. "m1,a,b" gives three, so it is
// ignored: the configured name stands, or a random one is made when that is empty.
TEST_F(NodeDirTest, MetaFile) {
  struct {
    const char* name;
    const char* meta;  // nullptr: no file
    const char* configured;
    std::string want_name;  // empty: any non-empty random name
  } rows[] = {
      {"meta wins over configured", "m1,stored", "configured", "stored"},
      {"two commas ignored", "m1,a,b", "configured", "configured"},
      {"two commas, random name", "m1,a,b", "", ""},
  };
  for (const auto& row : rows) {
    fs::remove_all(nodes_);
    fs::create_directories(nodes_ / "m1");
    std::ofstream(nodes_ / "m1" / ".meta") << row.meta;
    EnvPtr e = MakeEnv(false, 5);
    // The change goes into a copy that is then set as a whole, so the config object already held
    // by the Env is not modified in place.
    auto cfg = std::make_shared<config::SystemConfig>(*e->GetSystemConfig());
    cfg->NodeConfig.Name = row.configured;
    e->SetSystemConfig(cfg);
    // Called for its effect: it resolves the node name that the next line reads from the system
    // config.
    e->GetDataDir();
    const std::string got = e->GetSystemConfig()->NodeConfig.Name;
    if (row.want_name.empty()) {
      EXPECT_FALSE(got.empty()) << row.name;
    } else {
      EXPECT_EQ(got, row.want_name) << row.name;
    }
    std::ifstream in(nodes_ / "m1" / ".meta");
    // The default-constructed second iterator marks the end of the stream, so the whole file is
    // compared, any trailing line feed included.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, row.meta) << row.name << ": never rewritten";
  }
  // A new node writes "id,name".
  fs::remove_all(nodes_);
  EnvPtr e = MakeEnv(false, 5);
  std::string dir = e->GetDataDir();
  auto cfg = e->GetSystemConfig();
  std::ifstream in(dir + "/.meta");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, cfg->NodeConfig.ID + "," + cfg->NodeConfig.Name);
}

TEST(EnvTest, HealthAndNames) {
  // Relies on no earlier test in this process having reported health.
  EXPECT_EQ(GetOverallHealth(), HealthGreen);
  ReportHealth("zero", HealthUnknown);
  EXPECT_EQ(GetOverallHealth(), HealthGreen);
  ReportHealth("a", HealthGreen);
  ReportHealth("b", HealthRed);
  ReportHealth("c", HealthYellow);
  // The worst report decides: red outweighs yellow and green, while the unknown one above left the
  // result green.
  EXPECT_EQ(GetOverallHealth(), HealthRed);
  EXPECT_EQ(GetServicesHealth()["b"], "red");
  // Health names are matched by exact case, so the capital letter makes this one unknown.
  EXPECT_EQ(GetHealthType("Green"), HealthUnknown);
  EXPECT_EQ(ToString(static_cast<HealthType>(9)), "unknown");

  EnvPtr e = NewEnv(" Ruvo ", " d ", " 1.0 ", "7", " abcdefgh ", "bad-date", "", "");
  EXPECT_EQ(e->GetAppCapitalName(), "RUVO");
  EXPECT_EQ(e->GetAppLowercaseName(), "ruvo");
  EXPECT_EQ(e->GetLastCommitHash(), "abcdefgh");
  EXPECT_EQ(e->GetLastFrameworkCommitHash().size(), 12u);
  // A build date that cannot be parsed shows up as the zero time instead of failing the
  // construction.
  EXPECT_NE(e->GetWelcomeMessage().find("0001-01-01 00:00:00"), std::string::npos) << e->GetWelcomeMessage();
}

TEST(EnvTest, GetConfigFromEnvironment) {
  setenv("ENV_TEST_A_B", "x", 1);
  EnvPtr e = NewEnv("", "", "", "", "", "", "", "");
  // The key is upper-cased and its dot becomes an underscore, giving ENV_TEST_A_B. The flag tells
  // a value that was found from the default.
  EXPECT_EQ(e->GetConfig("env_test_a.b", "d"), std::make_pair(std::string("x"), true));
  EXPECT_EQ(e->GetConfig("env_test_missing", "d"), std::make_pair(std::string("d"), false));
}

TEST(EnvTest, HTTPClientConfigDefaultsAreCopies) {
  EnvPtr e = EmptyEnv();
  config::HTTPClientConfig c = e->GetHTTPClientConfig("default");
  EXPECT_EQ(c.ReadTimeout, "60s");
  EXPECT_EQ(c.ReadBufferSize, 102400);
  EXPECT_EQ(c.MaxConnectionPerHost, 1000);
  // Changes the local value only, so the next lookup must still report 60s.
  c.ReadTimeout = "1s";
  EXPECT_EQ(e->GetHTTPClientConfig("default").ReadTimeout, "60s");
}

// Masking goes by the meaning of a key: key_file holds a path and stays readable, as does
// username, while even a keystore reference in a password field must not appear.
TEST(EnvTest, ConfigAsJSONMasksSecrets) {
  auto tree = config::NewConfigWithYAML(R"(
api: {security: {username: u, password: p1}}
web: {cookie: {auth_secret: s1}}
kafka: {sasl: {access_token: t1, api_key: k1, key_file: /etc/k.pem}}
es: {password: "$[[keystore.es_pw]]"}
)", "t.yml");
  ASSERT_TRUE(tree.has_value());
  config::SystemConfig cfg;
  internal::SetLoadedConfig(*tree, cfg);
  auto json = GetConfigAsJSON();
  ASSERT_TRUE(json.has_value()) << json.error().Error();
  for (const char* secret : {"p1", "s1", "t1", "k1", "keystore.es_pw"}) {
    EXPECT_EQ(json->find(secret), std::string::npos) << secret << " in " << *json;
  }
  EXPECT_NE(json->find("\"username\":\"u\""), std::string::npos) << *json;
  EXPECT_NE(json->find("/etc/k.pem"), std::string::npos) << *json;
  // Puts an empty config back, since the loaded tree would otherwise stay visible to later tests.
  internal::SetLoadedConfig(config::Config(), cfg);
}

// Three outcomes are kept apart: an error for an absent config, true for a section that was read,
// and false without an error for a missing section.
TEST(EnvTest, ParseConfigSection) {
  EXPECT_EQ(ParseConfigSection<config::NodeConfig>(config::Config(), "node", nullptr).error().Error(), "cfg is nil");
  auto tree = config::NewConfigWithYAML("node: {name: n1}\n", "t.yml");
  ASSERT_TRUE(tree.has_value());
  config::NodeConfig node;
  auto found = ParseConfigSection(*tree, "node", &node);
  ASSERT_TRUE(found.has_value()) << found.error().Error();
  EXPECT_TRUE(*found);
  EXPECT_EQ(node.Name, "n1");
  auto missing = ParseConfigSection(*tree, "absent", &node);
  ASSERT_TRUE(missing.has_value()) << missing.error().Error();
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace framework::core::env
