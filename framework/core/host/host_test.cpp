/*
 * Checks how host facts, instance descriptions and version queries behave, using scripted facts,
 * the real machine and a child HTTP server. FakeFacts is handed to GetCPUInfo, GetOSInfo and
 * GetInstanceInfo so that a row can make a chosen lookup fail or come back empty, while
 * LocalHostFacts calls the same functions without it and compares them with uname and
 * /proc/cpuinfo. The GetVersion table sends its requests to the process behind ThePeer. Table rows
 * build a fresh FakeFacts or Instance, so one row cannot affect the next, and they add the row
 * name to failure messages.
 */
#include "framework/core/host/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/util/json.h"
#include "framework/core/util/network.h"
#include "framework/core/util/testing/child_process.h"

namespace host = framework::core::host;
namespace env = framework::core::env;
namespace config = framework::core::config;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

// A scripted machine: each fact is a value or an error text.
struct FakeFacts final : host::HostFacts {
  // A non-empty text makes the matching lookup fail with that text. All five start empty, so a
  // fresh FakeFacts succeeds everywhere.
  std::string physical_err, logical_err, usage_err, models_err, host_err;
  int physical = 4, logical = 8;
  std::vector<double> usage{12.5};
  // Two different names show which one is picked: the GetCPUInfo rows expect "last cpu".
  std::vector<std::string> models{"first cpu", "last cpu"};
  // Procs must stay above zero for a good result, because GetOSInfo is expected to treat zero
  // processes as an error.
  host::HostStat stat{.Hostname = "box", .BootTime = 1700000000, .Procs = 3, .Platform = "debian",
                      .PlatformVersion = "12", .KernelVersion = "6.1.0", .KernelArch = "x86_64"};

  // The error text wins over the value: with physical_err = "p", PhysicalCores fails with "p"
  // although physical is still 4.
  template <class T>
  static lang::Result<T> Or(const std::string& err, T v) {
    if (!err.empty()) return lang::Fail(lang::NewError(err));
    return v;
  }
  lang::Result<int> PhysicalCores() const override { return Or(physical_err, physical); }
  lang::Result<int> LogicalCores() const override { return Or(logical_err, logical); }
  // The argument is ignored, so the fake gives the same figure whatever the caller passes.
  lang::Result<std::vector<double>> Usage(int) const override { return Or(usage_err, usage); }
  lang::Result<std::vector<std::string>> ModelNames() const override { return Or(models_err, models); }
  lang::Result<host::HostStat> Host() const override { return Or(host_err, stat); }
};

// A null error becomes "", which lets a row state success and failure in one string column.
std::string ErrText(const lang::error& e) { return e ? e.Error() : ""; }

// An error empties the whole result: in "usage fails" both core counts are available, yet 0 and 0
// are expected. Missing data is milder: an empty usage list gives 0, and an empty or failing model
// list gives "", both without an error.
TEST(GetCPUInfo, FollowsTheFactsInOrder) {
  struct {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so a row can alter the
    // FakeFacts it is given but carries no state of its own.
    void (*setup)(FakeFacts&);
    // The row that sets both "p" and "l" expects "p", which pins the physical count as the first
    // to be judged.
    int physical, logical;
    double usage;
    std::string model, err;
  } rows[] = {
      {"all facts", [](FakeFacts&) {}, 4, 8, 12.5, "last cpu", ""},
      {"physical fails first", [](FakeFacts& f) { f.physical_err = "p"; f.logical_err = "l"; }, 0, 0, 0, "", "p"},
      {"logical fails", [](FakeFacts& f) { f.logical_err = "l"; }, 0, 0, 0, "", "l"},
      {"usage fails", [](FakeFacts& f) { f.usage_err = "u"; }, 0, 0, 0, "", "u"},
      {"no usage figure", [](FakeFacts& f) { f.usage.clear(); }, 4, 8, 0, "last cpu", ""},
      {"no processor descriptions", [](FakeFacts& f) { f.models.clear(); }, 4, 8, 12.5, "", ""},
      {"description error ignored", [](FakeFacts& f) { f.models_err = "m"; }, 4, 8, 12.5, "", ""},
  };
  for (const auto& row : rows) {
    FakeFacts f;
    row.setup(f);
    host::CPUInfo got = host::GetCPUInfo(f);
    EXPECT_EQ(got.PhysicalCores, row.physical) << row.name;
    EXPECT_EQ(got.LogicalCores, row.logical) << row.name;
    EXPECT_DOUBLE_EQ(got.Usage, row.usage) << row.name;
    EXPECT_EQ(got.ModelName, row.model) << row.name;
    EXPECT_EQ(ErrText(got.err), row.err) << row.name;
  }
}

TEST(GetOSInfo, ZeroProcessesAndFacilityErrorsGiveEmptyValues) {
  struct {
    const char* name;
    void (*setup)(FakeFacts&);
    std::string hostname, err;
  } rows[] = {
      {"host facts", [](FakeFacts&) {}, "box", ""},
      {"zero processes", [](FakeFacts& f) { f.stat.Procs = 0; }, "", "Could not determine the number of host processes"},
      {"facility error", [](FakeFacts& f) { f.host_err = "no host"; }, "", "no host"},
  };
  for (const auto& row : rows) {
    FakeFacts f;
    row.setup(f);
    host::OSFacts got = host::GetOSInfo(f);
    EXPECT_EQ(got.Hostname, row.hostname) << row.name;
    EXPECT_EQ(ErrText(got.err), row.err) << row.name;
    // Success rows check the remaining facts; failure rows check that no fact slips out beside the
    // error.
    if (row.err.empty()) {
      EXPECT_EQ(got.BootTime, 1700000000u) << row.name;
      // The separator matters: without it a value that moved from one field to its neighbour could
      // still give the same joined text.
      EXPECT_EQ(got.Platform + "|" + got.PlatformVersion + "|" + got.KernelVersion + "|" + got.KernelArch,
                "debian|12|6.1.0|x86_64") << row.name;
    } else {
      EXPECT_EQ(got.BootTime, 0u) << row.name;
      EXPECT_EQ(got.Platform + got.PlatformVersion + got.KernelVersion + got.KernelArch, "") << row.name;
    }
  }
}

// Real values differ between machines, so these checks use an independent source or a range
// instead of fixed figures.
TEST(LocalHostFacts, DescribeThisMachine) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  host::OSFacts os = host::GetOSInfo();
  ASSERT_FALSE(os.err) << os.err.Error();
  EXPECT_EQ(os.Hostname, u.nodename);
  EXPECT_EQ(os.KernelVersion, u.release);
  EXPECT_EQ(os.KernelArch, u.machine);
  EXPECT_FALSE(os.Platform.empty());
  EXPECT_GT(os.BootTime, 946684800u);  // after 2000-01-01
  EXPECT_LE(os.BootTime, static_cast<uint64_t>(std::time(nullptr)));

  host::CPUInfo cpu = host::GetCPUInfo();
  ASSERT_FALSE(cpu.err) << cpu.err.Error();
  EXPECT_GE(cpu.PhysicalCores, 1);
  // Hardware threads can only add to the core count, so logical may equal physical but not fall
  // below it.
  EXPECT_GE(cpu.LogicalCores, cpu.PhysicalCores);
  EXPECT_GE(cpu.Usage, 0.0);
  EXPECT_LE(cpu.Usage, 100.0);
  std::ifstream in("/proc/cpuinfo");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Some architectures have no "model name" in /proc/cpuinfo, so a name is demanded only where the
  // kernel supplies one.
  if (text.find("model name") != std::string::npos) {
    EXPECT_FALSE(cpu.ModelName.empty());
  }
}

// Members without content are left out, except "application" and "network", and "os" within a
// host. The comparison is on the exact text, so key order is pinned too.
TEST(InstanceJSON, KeysAndAlwaysWrittenMembers) {
  struct {
    const char* name;
    host::Instance (*make)();
    std::string want;
  } rows[] = {
      {"empty", [] { return host::Instance{}; }, R"({"application":{},"network":{}})"},
      {"host without hardware", [] {
         host::Instance i;
         // An empty HostInfo still prints "os":{}, while its null Hardware leaves no key behind.
         i.Host = std::make_shared<host::HostInfo>();
         return i;
       }, R"({"application":{},"host":{"os":{}},"network":{}})"},
      {"every member", [] {
         host::Instance i;
         i.ID = "n1";
         i.Name = "node";
         i.Application.Name = "ruvo";
         // The empty password does not appear in the wanted text, which has just the username.
         i.BasicAuth = std::make_shared<host::BasicAuth>(host::BasicAuth{.Username = "u", .Password = {}});
         i.Labels = {{"zone", "a"}};
         i.Tags = {"t"};
         i.Description = "d";
         i.Endpoint = "http://h:1";
         i.Host = std::make_shared<host::HostInfo>(host::HostInfo{
             .Name = "box", .OS = {.Name = "debian", .Architecture = "x86_64", .Version = "6.1"},
             .Hardware = std::make_shared<host::HardwareInfo>(host::HardwareInfo{.Memory = {}, .Processor = lang::Value("p"), .Disk = {}})});
         i.Network = {.IP = {"10.0.0.1"}, .MajorIP = "10.0.0.1"};
         i.Services = {{.Name = "api", .Endpoint = "http://h:1"}};
         i.Status = "ok";
         return i;
       },
       R"({"id":"n1","name":"node","application":{"name":"ruvo"},"basic_auth":{"username":"u"},)"
       R"("labels":{"zone":"a"},"tags":["t"],"description":"d","endpoint":"http://h:1",)"
       R"("host":{"name":"box","os":{"name":"debian","architecture":"x86_64","version":"6.1"},)"
       R"("hardware":{"processor":"p"}},"network":{"ip":["10.0.0.1"],"major_ip":"10.0.0.1"},)"
       R"("services":[{"name":"api","endpoint":"http://h:1"}],"status":"ok"})"},
  };
  for (const auto& row : rows) {
    auto got = util::ToJSONBytes(row.make());
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(*got, row.want) << row.name;
  }
}

TEST(GetInstanceInfo, ReplacesTargetAndToleratesMissingHostFacts) {
  env::EnvPtr e = env::EmptyEnv();
  struct {
    const char* name;
    bool zero_procs;
    std::string host_name, os_name;
  } rows[] = {
      {"host facts", false, "box", "debian"},
      {"zero processes", true, "", ""},
  };
  for (const auto& row : rows) {
    FakeFacts f;
    // This makes GetOSInfo fail, so the row expects a Host with empty names rather than no Host.
    if (row.zero_procs) f.stat.Procs = 0;
    host::Instance target;
    // Status, Services and Hardware are seeded because GetInstanceInfo does not fill them:
    // anything left of them would show that the target was merged, not replaced.
    target.Status = "stale";
    target.Services = {{.Name = "old", .Endpoint = {}}};
    target.Host = std::make_shared<host::HostInfo>(host::HostInfo{.Name = {}, .OS = {}, .Hardware = std::make_shared<host::HardwareInfo>()});
    host::GetInstanceInfo(target, *e, f);
    EXPECT_EQ(target.Status, "") << row.name;
    EXPECT_TRUE(target.Services.empty()) << row.name;
    ASSERT_TRUE(target.Host) << row.name;
    EXPECT_EQ(target.Host->Name, row.host_name) << row.name;
    EXPECT_EQ(target.Host->OS.Name, row.os_name) << row.name;
    EXPECT_FALSE(target.Host->Hardware) << row.name;
    // The addresses depend on the machine, so the expected list is asked for again instead of
    // being written down.
    EXPECT_EQ(target.Network.IP, util::GetLocalIPs()) << row.name;
    std::string json = util::MustToJSON(target);
    EXPECT_NE(json.find(R"("application":)"), std::string::npos) << row.name << json;
    EXPECT_NE(json.find(R"("network":)"), std::string::npos) << row.name << json;
    EXPECT_NE(json.find(R"("os":)"), std::string::npos) << row.name << json;
    EXPECT_EQ(json.find("hardware"), std::string::npos) << row.name << json;
  }
}

TEST(GetInstanceInfo, NodeSectionAndEndpointFromConfiguration) {
  env::EnvPtr e = env::EmptyEnv();
  auto cfg = std::make_shared<config::SystemConfig>();
  cfg->NodeConfig.ID = "node-id";
  cfg->NodeConfig.Name = "node-name";
  cfg->NodeConfig.Labels = {{"zone", "a"}};
  cfg->NodeConfig.Tags = {"edge"};
  cfg->APIConfig.NetworkConfig.Publish = "10.1.2.3:2900";
  cfg->APIConfig.TLSConfig.TLSEnabled = true;
  e->SetSystemConfig(cfg);
  FakeFacts f;
  host::Instance got;
  host::GetInstanceInfo(got, *e, f);
  EXPECT_EQ(got.ID, "node-id");
  EXPECT_EQ(got.Name, "node-name");
  // The extra parentheses stop the preprocessor from splitting the macro's argument at the comma
  // in the map type.
  EXPECT_EQ(got.Labels, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(got.Tags, std::vector<std::string>{"edge"});
  EXPECT_EQ(got.Endpoint, "https://10.1.2.3:2900");
  EXPECT_EQ(got.GetEndpoint(), got.Endpoint);
  ASSERT_TRUE(got.Host);
  EXPECT_EQ(got.Host->OS.Architecture, "x86_64");
  EXPECT_EQ(got.Host->OS.Version, "6.1.0");
}

// The stand-in node, started once and stopped when the binary exits.
util::testing::ChildProcess& ThePeer() {
  // A function-local static starts the child at the first call, so a run that filters out the
  // tests using it starts no child.
  static util::testing::ChildProcess peer({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/host_info/server.py"});
  return peer;
}

TEST(GetVersion, AnswersOfTheNode) {
  int port = ThePeer().port();
  // Without a usable port the rows would all fail for the same reason, so the test stops here.
  ASSERT_GT(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct {
    const char* name;
    // GetVersion appends "/_info", so base + "/ok" is requested as base + "/ok/_info".
    std::string endpoint;
    std::string number;  // the version's "number" on success
    std::string err;     // exact text; "*" for any error
  } rows[] = {
      {"version object", base + "/ok", "1.2.3", ""},
      {"404", base + "/missing", "", "unknow agent version"},
      {"version is text", base + "/text", "", "unknow agent version"},
      {"body not JSON", base + "/broken", "", "*"},
      {"body not an object", base + "/array", "", "*"},
  };
  for (const auto& row : rows) {
    host::Instance i;
    i.Endpoint = row.endpoint;
    auto got = i.GetVersion();
    if (row.err.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().Error();
      const lang::Value* number = got->Find("number");
      ASSERT_NE(number, nullptr) << row.name;
      EXPECT_EQ(number->AsString(), row.number) << row.name;
      // A second key shows that the whole version object comes back, not just its number.
      const lang::Value* build = got->Find("build_number");
      ASSERT_NE(build, nullptr) << row.name;
      EXPECT_EQ(build->AsString(), "42") << row.name;
      continue;
    }
    ASSERT_FALSE(got) << row.name;
    if (row.err == "*") {
      EXPECT_FALSE(got.error().Error().empty()) << row.name;
      // A "*" row demands that the parser's own error comes through, not the fixed text used for a
      // missing or misshapen version.
      EXPECT_NE(got.error().Error(), "unknow agent version") << row.name;
    } else {
      EXPECT_EQ(got.error().Error(), row.err) << row.name;
    }
  }
}

TEST(GetVersion, TransportErrorIsReturned) {
  host::Instance i;
  i.Endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  auto got = i.GetVersion();
  // A failed connection leaves GetVersion before the reply is looked at, so its text must differ
  // from the fixed one.
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Error().empty());
  EXPECT_NE(got.error().Error(), "unknow agent version");
}

}  // namespace
