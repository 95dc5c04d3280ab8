#include "framework/app/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/util/testing/temp_dir.h"

namespace framework::app {
namespace {

namespace testing_util = framework::core::util::testing;

ServiceConfig Definition(const std::string& name) {
  ServiceConfig c;
  c.Name = name;
  c.DisplayName = "ruvo";
  c.Description = "search and chat";
  // The space makes the unit need quotes here, while the executable's path needs none; the install
  // test checks both forms.
  c.WorkingDirectory = "/srv/ruvo data";
  c.Executable = "/opt/ruvo/ruvo";
  c.Option = {{"Restart", "always"}, {"RestartSec", "120"}, {"SuccessExitStatus", "1 2 8 SIGKILL"},
              {"LimitNOFILE", "1024000"}};
  return c;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  // The runner captures the fixture and reads fail_ when a command runs, so a test may set it
  // before or after building the manager. Nothing here creates "units"; install has to.
  ServiceManager Manager(ServiceConfig c) {
    return ServiceManager(std::move(c), dir_.Path("units"), [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      return fail_ ? lang::NewError("systemctl failed") : lang::error();
    });
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_util::TempDir dir_{"ruvo_service"};
  std::vector<std::string> calls_;
  bool fail_ = false;
};

TEST_F(ServiceManagerTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ServiceConfig c = Definition("ruvo");
  c.UserName = "ruvo";
  ServiceManager svc = Manager(c);
  ASSERT_EQ(svc.Control("install"), nullptr);
  const std::string unit = Read(dir_.Path("units") + "/ruvo.service");
  // The lines are searched for one by one, so their order in the unit is left open.
  for (const char* line : {"ExecStart=/opt/ruvo/ruvo\n", "WorkingDirectory=\"/srv/ruvo data\"\n", "User=ruvo\n",
                           "Restart=always\n", "RestartSec=120\n", "SuccessExitStatus=1 2 8 SIGKILL\n",
                           "LimitNOFILE=1024000\n", "Description=search and chat\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_.Path("units") + "/ruvo.service").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ruvo.service"}));

  // A second install leaves the unit alone.
  EXPECT_NE(svc.Control("install"), nullptr);
  ASSERT_EQ(svc.Control("uninstall"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("units") + "/ruvo.service"));
  // Fails because the first uninstall removed the file whose presence marks the service as
  // installed.
  EXPECT_NE(svc.Control("uninstall"), nullptr);
}

// Each case expects either an error or one command, and a refused action must leave calls_ empty.
// The line break in the last name shows up escaped in the message.
TEST_F(ServiceManagerTest, ActionsAndRefusals) {
  struct Case {
    std::string name, action, error, call;
  } cases[] = {
      {"ruvo", "start", "", "systemctl start ruvo.service"},
      {"ruvo", "stop", "", "systemctl stop ruvo.service"},
      {"ruvo", "restart", "", "systemctl restart ruvo.service"},
      {"ruvo", "bogus", "Unknown action: \"bogus\", valid actions: start, stop, restart, install, uninstall", ""},
      {"", "install", "service name is empty", ""},
      {"../etc/passwd", "install", "invalid service name: \"../etc/passwd\"", ""},
      {"a\nb", "start", "invalid service name: \"a\\nb\"", ""},
  };
  for (const auto& c : cases) {
    calls_.clear();
    lang::error err = Manager(Definition(c.name)).Control(c.action);
    EXPECT_EQ(err ? err.Error() : "", c.error) << c.name << " " << c.action;
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.name << " " << c.action;
  }
}

TEST_F(ServiceManagerTest, SettingsThatWouldAddUnitLinesAreRefused) {
  ServiceConfig c = Definition("ruvo");
  // Written as it stands, this would put a second directive below "User=ruvo".
  c.UserName = "ruvo\nExecStartPre=/bin/sh -c evil";
  EXPECT_NE(Manager(c).Control("install"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("units") + "/ruvo.service"));
  // The refusal has to come before the first command as well as before the file.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceManagerTest, AFailingCommandIsReported) {
  fail_ = true;
  lang::error err = Manager(Definition("ruvo")).Control("install");
  ASSERT_NE(err, nullptr);
  // The runner's error comes back unchanged, without added context.
  EXPECT_EQ(err.Error(), "systemctl failed");
}

TEST(RunCommandTest, ExitStatusAndMissingProgram) {
  EXPECT_EQ(RunCommand({"true"}), nullptr);
  // "false" runs and exits with 1, whereas the path below can't be started at all; both must give
  // an error.
  lang::error err = RunCommand({"false"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "false: exit status 1");
  EXPECT_NE(RunCommand({"/nonexistent/ruvo-command"}), nullptr);
}

}  // namespace
}  // namespace framework::app
