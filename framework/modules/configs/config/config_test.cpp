/*
 * Checks the configuration-file functions and their HTTP handlers against real files in a
 * temporary directory. The fixture builds an environment that points at that directory and
 * registers it globally, which is how functions that take no directory argument find the files.
 * Tests then write files directly, call the functions or handlers, and compare what is on disk
 * with what is returned. Some tests change the fixture's settings first, and the code under test
 * sees the change because both use the same system configuration.
 */
#include "framework/modules/configs/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::modules::configs::config {
namespace {

namespace fs = std::filesystem;
namespace cfgns = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace testing = framework::core::util::testing;

class ConfigFilesTest : public ::testing::Test {
 protected:
  // The environment is registered last, once its directories and main file are set. The main file
  // "ruvo.yml" lies beside the "config" directory, not in it, so the tests can tell it apart from
  // the ordinary configuration files.
  void SetUp() override {
    fs::create_directories(dir_.Path("config"));
    testing::WriteFile(dir_.Path("ruvo.yml"), "path.data: data\n");
    env_ = env::NewEnv("ruvo", "tests", "0.11.0", "1", "", "", "", "");
    auto cfg = std::make_shared<cfgns::SystemConfig>(env::GetDefaultSystemConfig());
    cfg->PathConfig.Config = ConfigDir();
    cfg->PathConfig.Data = dir_.Path("data");
    env_->SetSystemConfig(cfg);
    env_->SetConfigFile(dir_.Path("ruvo.yml"));
    global::RegisterEnv(env_);
  }

  // Gives a mutable reference into the registered environment's configuration, so a test can
  // change a setting between calls without registering again.
  cfgns::SystemConfig& Config() { return *env_->GetSystemConfig(); }
  std::string ConfigDir() const { return dir_.Path("config"); }
  std::string InDir(const std::string& name) const { return ConfigDir() + "/" + name; }

  // Finds the backups of one file by name: "a.yml.1700000000000.bak" counts for "a.yml". The dot
  // after the name keeps "a.yml" itself and names like "a.ymlx.1.bak" out. Subdirectories are not
  // searched.
  std::vector<std::string> Backups(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ConfigDir())) {
      const std::string base = e.path().filename().string();
      if (base.starts_with(name + ".") && base.ends_with(".bak")) out.push_back(base);
    }
    return out;
  }

  // Calls the handler directly, without the router, so a Panic it throws reaches the test. The
  // request path is "/config/" for every handler, which does no harm because the handlers in use
  // here don't read it.
  static httpserver::ResponseRecorder Call(const router::Handle& h, const char* method, const std::string& body = "") {
    auto r = httpserver::NewRequest(method, "/config/", body);
    httpserver::ResponseRecorder w;
    h(w, r, router::Params());
    return w;
  }

  testing::TempDir dir_{"ruvo_configs"};
  env::EnvPtr env_;
};

// A file must have an acceptable name, a supported extension and a place inside the configuration
// directory. The wanted text shows which of these checks answers.
TEST_F(ConfigFilesTest, FileCheckRefusesNamesAndPaths) {
  const std::string dir = ConfigDir();
  // "config2" begins with the same text as "config", so comparing plain string prefixes would take
  // it for a path inside the directory. The link lies inside but leads out, so it is refused only
  // if links are resolved; the message still shows the path as it was given.
  fs::create_directories(dir_.Path("config2"));
  fs::create_symlink(dir_.Path("config2"), InDir("link"));
  const std::string exts = "[.tpl .json .yml .yaml]";
  struct Case {
    std::string file, want;
  } cases[] = {
      {InDir(".x.yml"), "invalid config filename"},
      {InDir("main.cpp"), "invalid config filename"},
      {InDir("x.h"), "invalid config filename"},
      {InDir("x.txt"), "invalid config file: " + InDir("x.txt") + ", only support: " + exts},
      {InDir("a.yml.1700000000000.bak"),
       "invalid config file: " + InDir("a.yml.1700000000000.bak") + ", only support: " + exts},
      {InDir("../x.yml"), "invalid config file: " + dir_.Path("x.yml") + ", outside of path: " + dir},
      {dir_.Path("config2/x.yml"), "invalid config file: " + dir_.Path("config2/x.yml") + ", outside of path: " + dir},
      {InDir("link/x.yml"), "invalid config file: " + InDir("link/x.yml") + ", outside of path: " + dir},
      {InDir("x.json5"), ""},
      {InDir("sub/x.yaml"), ""},
  };
  for (const Case& c : cases) {
    lang::error err = validateFile(c.file, dir);
    // A null error is compared as empty text, so an empty want means the file is accepted.
    EXPECT_EQ(err ? err->Error() : "", c.want) << c.file;
  }
}

// Without headers the version is -1 and the managed flag comes from the setting. A version header
// turns managed on even when the default is off, but an explicit FALSE, in any case, overrides
// that. A number beyond 64 bits is held at the largest int64_t.
TEST_F(ConfigFilesTest, HeadersGiveVersionAndManagedFlag) {
  struct Case {
    const char* name;
    std::string content;
    bool managedByDefault;
    int64_t version;
    bool managed;
  } cases[] = {
      {"no headers", "a: 1\n", true, -1, true},
      {"no headers, not managed by default", "a: 1\n", false, -1, false},
      {"a version makes it managed", "#MANAGED_CONFIG_VERSION: 4\na: 1\n", false, 4, true},
      {"FALSE wins over a version", "#MANAGED_CONFIG_VERSION:7\n#MANAGED: FALSE\n", true, 7, false},
      {"another word keeps the default", "#MANAGED: maybe\n", false, -1, false},
      {"a version too large", "#MANAGED_CONFIG_VERSION: 99999999999999999999\n", true,
       std::numeric_limits<int64_t>::max(), true},
  };
  for (const Case& c : cases) {
    // Set before the file is read, since the default matters while the headers are being
    // evaluated.
    Config().Configs.ConfigFileManagedByDefault = c.managedByDefault;
    testing::WriteFile(InDir("h.yml"), c.content);
    lang::Result<common::ConfigFile> f = GetConfigFromFile(ConfigDir(), InDir("h.yml"));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->Version, c.version) << c.name;
    EXPECT_EQ(f->Managed, c.managed) << c.name;
    EXPECT_EQ(f->Name, "h.yml") << c.name;
    // The size is that of the whole file in bytes, header lines included.
    EXPECT_EQ(f->Size, int64_t(c.content.size())) << c.name;
  }
}

// A managed file gets the version from the ConfigFile passed in, here 3, not the one in its text.
// Existing headers are rewritten where they stand, so "a: 1" stays between them. Missing ones are
// appended after a line break, with none added at the end.
TEST_F(ConfigFilesTest, SaveConfigStampsManagedFiles) {
  struct Case {
    const char* name;
    std::string content;
    bool managed;
    std::string want;
  } cases[] = {
      {"headers appended", "a: 1", true, "a: 1\n#MANAGED_CONFIG_VERSION: 3\n#MANAGED: true"},
      {"headers replaced", "#MANAGED_CONFIG_VERSION: 1\na: 1\n#MANAGED: false\n", true,
       "#MANAGED_CONFIG_VERSION: 3\na: 1\n#MANAGED: true\n"},
      {"not managed: as given", "a: 1", false, "a: 1"},
  };
  for (const Case& c : cases) {
    common::ConfigFile f;
    f.Name = "b.yml";
    f.Content = c.content;
    f.Version = 3;
    f.Managed = c.managed;
    // Every case writes the same b.yml, so from the second case on this also covers replacing an
    // existing file.
    ASSERT_EQ(SaveConfig("b.yml", f), nullptr) << c.name;
    EXPECT_EQ(testing::ReadFile(InDir("b.yml")), c.want) << c.name;
  }
}

TEST_F(ConfigFilesTest, PutTwiceKeepsTwoBackupsAndListsWithoutThem) {
  testing::WriteFile(InDir("a.yml"), "a: 0\n");
  for (const char* content : {"a: 1\n", "a: 2\n"}) {
    // The first four characters are "a: 1" or "a: 2", without the real line break, which JSON does
    // not allow inside a string. The raw literal then supplies the two characters \n as an escape,
    // so the decoded content ends in a line break again.
    const std::string body = R"({"configs":{"a.yml":")" + std::string(content, 4) + R"(\n"}})";
    EXPECT_EQ(Call(saveConfigAction, "PUT", body).Code, 200);
    usleep(2000);  // backup names differ by their milliseconds
  }
  EXPECT_EQ(testing::ReadFile(InDir("a.yml")), "a: 2\n");
  // Two saves replaced existing content, first "a: 0" and then "a: 1", so there are two backups.
  // The current "a: 2" has none.
  EXPECT_EQ(Backups("a.yml").size(), 2u);

  httpserver::ResponseRecorder w = Call(listConfigAction, "GET");
  ASSERT_EQ(w.Code, 200);
  common::ConfigList list;
  ASSERT_EQ(lang::json::Decode(w.Body, list), nullptr) << w.Body;
  ASSERT_TRUE(list.Main);
  EXPECT_EQ(list.Main->Name, "ruvo.yml");
  EXPECT_TRUE(list.Main->Readonly);
  EXPECT_EQ(list.Main->Content, "path.data: data\n");
  // Three files beginning with "a.yml" are in the directory by now, but the two backups must not
  // be listed.
  ASSERT_EQ(list.Configs.size(), 1u) << w.Body;
  const common::ConfigFile& a = list.Configs.at("a.yml");
  EXPECT_TRUE(a.Managed);
  // The saved text has no headers and SaveConfigStr adds none here, so the version stays at -1 and
  // the managed flag above comes from the default.
  EXPECT_EQ(a.Version, -1);
  EXPECT_EQ(a.Content, "a: 2\n");
  EXPECT_EQ(a.Location, InDir("a.yml"));
}

// With soft delete off, neither replacing a file nor deleting it leaves a backup. Both steps are
// run before the check, so a backup from either one would fail it.
TEST_F(ConfigFilesTest, WithoutSoftDeleteNothingIsKept) {
  Config().Configs.SoftDelete = false;
  testing::WriteFile(InDir("a.yml"), "a: 0\n");
  ASSERT_EQ(SaveConfigStr("a.yml", "a: 1\n"), nullptr);
  ASSERT_EQ(DeleteConfig("a.yml"), nullptr);
  EXPECT_FALSE(fs::exists(InDir("a.yml")));
  EXPECT_TRUE(Backups("a.yml").empty());
}

// Deletion follows the order of the request. a.yml is gone and backed up before x.yml fails, and
// c.yml is never reached, so a failed request can leave part of its work done.
TEST_F(ConfigFilesTest, DeleteStopsAtTheFirstMissingFile) {
  testing::WriteFile(InDir("a.yml"), "a: 0\n");
  testing::WriteFile(InDir("c.yml"), "c: 0\n");
  // The handler reports the failure by throwing, so the test reads the text of the Panic and not a
  // response.
  const std::string text =
      testing::PanicText([&] { Call(deleteConfigAction, "DELETE", R"({"configs":["a.yml","x.yml","c.yml"]})"); });
  EXPECT_NE(text.find("file not exists: " + InDir("x.yml")), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(InDir("a.yml")));
  EXPECT_EQ(Backups("a.yml").size(), 1u);
  EXPECT_TRUE(fs::exists(InDir("c.yml")));
}

// Saving and deleting must apply the same name rules. The wanted text is a fragment, because the
// full message also holds the temporary path.
TEST_F(ConfigFilesTest, WritesAndDeletesRefuseBadNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {".x.yml", "invalid config filename"},
      {"x.txt", "only support"},
      {"../x.yml", "outside of path: " + ConfigDir()},
      {"a.yml.1.bak", "only support"},
  };
  for (const Case& c : cases) {
    lang::error save = SaveConfigStr(c.name, "x: 1\n");
    ASSERT_TRUE(save) << c.name;
    EXPECT_NE(save->Error().find(c.want), std::string::npos) << save->Error();
    lang::error del = DeleteConfig(c.name);
    ASSERT_TRUE(del) << c.name;
    EXPECT_NE(del->Error().find(c.want), std::string::npos) << del->Error();
  }
  // The refused "../x.yml" would have landed beside the configuration directory, so its absence
  // shows that nothing was written before the check.
  EXPECT_FALSE(fs::exists(dir_.Path("x.yml")));
}

// Saving "sub/a.yml" also creates the missing directory. The listing keys the file by its path
// relative to the configuration directory, skips notes.txt for its extension, and leaves Main
// empty when the main file is gone.
TEST_F(ConfigFilesTest, SubDirectoriesAreKeyedByRelativePathAndMissingMainIsLeftOut) {
  ASSERT_EQ(SaveConfigStr("sub/a.yml", "s: 1\n"), nullptr);
  testing::WriteFile(InDir("notes.txt"), "x");
  fs::remove(dir_.Path("ruvo.yml"));
  common::ConfigList list = GetConfigs(false, false);
  EXPECT_FALSE(list.Main);
  ASSERT_EQ(list.Configs.count("sub/a.yml"), 1u);
  EXPECT_EQ(list.Configs.size(), 1u);
  // Contents were not asked for, so the entry is listed with empty text although the file holds
  // "s: 1".
  EXPECT_EQ(list.Configs.at("sub/a.yml").Content, "");
  ASSERT_EQ(DeleteConfig("sub/a.yml"), nullptr);
  EXPECT_FALSE(fs::exists(InDir("sub/a.yml")));
}

// The second argument restricts the listing to managed files. Both files state the flag
// themselves, so the default setting plays no part.
TEST_F(ConfigFilesTest, ManagedOnlyLeavesOthersOut) {
  testing::WriteFile(InDir("m.yml"), "#MANAGED: true\n");
  testing::WriteFile(InDir("u.yml"), "#MANAGED: false\n");
  common::ConfigList list = GetConfigs(true, true);
  EXPECT_EQ(list.Configs.count("m.yml"), 1u);
  EXPECT_EQ(list.Configs.count("u.yml"), 0u);
}

// Covers an upper-case name, a lower-case name and one that must stay readable, so the test fails
// if masking is too narrow or hides everything.
TEST_F(ConfigFilesTest, EnvironmentMasksCredentialNames) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-very-secret");
  testing::ScopedEnv auth("my_auth_header", "Bearer x");
  testing::ScopedEnv plain("RUVO_PLAIN_SETTING", "visible");
  httpserver::ResponseRecorder w = Call(getEnvAction, "GET");
  ASSERT_EQ(w.Code, 200);
  std::vector<std::string> vars;
  ASSERT_EQ(lang::json::Decode(w.Body, vars), nullptr);
  auto has = [&](const std::string& v) { return std::find(vars.begin(), vars.end(), v) != vars.end(); };
  EXPECT_TRUE(has("OPENAI_API_KEY=******"));
  EXPECT_TRUE(has("my_auth_header=******"));
  EXPECT_TRUE(has("RUVO_PLAIN_SETTING=visible"));
  // Searches the raw body as well, so the value must not turn up anywhere else in the answer.
  EXPECT_EQ(w.Body.find("sk-very-secret"), std::string::npos);
}

}  // namespace
}  // namespace framework::modules::configs::config
