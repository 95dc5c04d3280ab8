/*
 * Checks the configuration records in two ways: by unpacking YAML text over a default-constructed
 * SystemConfig, and by calling the address, seed, endpoint and proxy helpers on records built by
 * hand. The unpacking tests share one helper and look either at single members or at the JSON
 * encoding of the whole record. The address and proxy tests are driven by tables whose row name is
 * printed with each failure. Proxy decisions go through the internal entry point that takes the
 * local addresses as an argument, so the results don't depend on the machine running the tests.
 */
#include "framework/core/config/system_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/cfgtree/unpack.h"
#include "framework/lib/cfgtree/yaml/yaml.h"

namespace framework::core::config {
namespace {

namespace cfgtree = framework::lib::cfgtree;

// A file that can't be opened gives an empty string rather than an error, so a missing golden file
// shows up as a mismatch in the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Uses EXPECT because the ASSERT macros need a function returning void. After a parse error the
// caller gets the plain defaults, and its own checks still run.
SystemConfig UnpackYAML(const std::string& text) {
  auto tree = cfgtree::yaml::NewConfig(text, {cfgtree::PathSep(".")});
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().Error());
  SystemConfig cfg;
  if (!tree) return cfg;
  // Both calls get the same path separator, so dotted keys are split alike when the tree is built
  // and when it is read.
  lang::error err = cfgtree::Unpack(*tree, &cfg, {cfgtree::PathSep(".")});
  EXPECT_FALSE(err) << err.Error();
  return cfg;
}

TEST(SystemConfigTest, EmptyFileGivesTheDefaults) {
  SystemConfig cfg = UnpackYAML("");
  auto json = lang::json::Encode(cfg);
  ASSERT_TRUE(json.has_value()) << json.error().Error();
  // Trailing newlines of the golden file are dropped before the comparison, which is otherwise
  // exact: a new member or changed default that alters the JSON needs the golden file updated too.
  std::string golden = ReadFile(std::string(RUVO_PACKAGE_DIR) + "/testdata/system_config_defaults.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*json, golden);
}

TEST(SystemConfigTest, FileKeysOverDefaults) {
  // The log section sets both realtimepushenabled and realtime, with opposite values. Only the
  // first is the member's configuration key, so the expected result is true.
  SystemConfig cfg = UnpackYAML(R"(
api:
  network:
    binding: 0.0.0.0:3000
  security:
    enabled: true
    password: hunter2
log:
  realtimepushenabled: true
  realtime: false
http_client:
  default:
    timeout: 10s
resource_limit:
  cpu:
    max_num_of_cpus: 2
modules:
  - name: web
    enabled: false
)");
  EXPECT_EQ(cfg.APIConfig.NetworkConfig.Binding, "0.0.0.0:3000");
  EXPECT_TRUE(cfg.APIConfig.NetworkConfig.SkipOccupiedPort);  // default kept
  EXPECT_TRUE(cfg.APIConfig.WebsocketConfig.Enabled);
  EXPECT_EQ(cfg.APIConfig.Security.Password.Get(), "hunter2");
  // The mask is six asterisks although the password has seven characters, so the printed form
  // doesn't follow the real length.
  EXPECT_EQ(lang::Sprintf("%v", cfg.APIConfig.Security.Password), "******");
  EXPECT_TRUE(cfg.LoggingConfig.RealtimePushEnabled);
  // ASSERT stops the test here, since at() below would throw for an absent key. The optional and
  // the vector further down are guarded the same way.
  ASSERT_EQ(cfg.HTTPClientConfig.count("default"), 1u);
  const HTTPClientConfig& client = cfg.HTTPClientConfig.at("default");
  EXPECT_EQ(client.Timeout, "10s");
  EXPECT_EQ(client.ReadTimeout, "");  // an entry starts from zero values
  EXPECT_EQ(client.ReadBufferSize, 0);
  ASSERT_TRUE(cfg.ResourceLimit.has_value());
  EXPECT_EQ(cfg.ResourceLimit->CPU.MaxNumOfCPUs, 2);
  ASSERT_EQ(cfg.Modules.size(), 1u);
  EXPECT_EQ(cfg.Modules[0]->String("name", -1, {}).value_or(""), "web");
}

TEST(SystemConfigTest, SecretsAreMaskedInJSON) {
  SystemConfig cfg = UnpackYAML(R"(
api: {security: {password: p1}}
web: {cookie: {auth_secret: s1, encrypt_secret: s2}}
configs: {manager: {basic_auth: {username: u, password: p2}}}
)");
  auto json = lang::json::Encode(cfg);
  ASSERT_TRUE(json.has_value());
  for (const char* secret : {"p1", "s1", "s2", "p2"}) {
    // The quotes are part of the search, so only a complete JSON string equal to the secret
    // counts, not the same two letters inside a longer value.
    EXPECT_EQ(json->find(std::string("\"") + secret + "\""), std::string::npos) << secret;
  }
  // Shows that the basic_auth block really was unpacked and encoded; without it, the masking
  // checks would also pass on output lacking that block.
  EXPECT_NE(json->find("\"username\":\"u\""), std::string::npos);
}

NetworkConfig Net(std::string host, int port, std::string binding) {
  NetworkConfig n;
  n.Host = std::move(host);
  n.Port = port;
  n.Binding = std::move(binding);
  return n;
}

TEST(NetworkConfigTest, BindingAddressAndPort) {
  struct {
    const char* name;
    NetworkConfig net;
    std::string want_addr;  // empty: panics
    int want_port;          // -1: panics
  } rows[] = {
      {"binding", Net("", 0, "0.0.0.0:2900"), "0.0.0.0:2900", 2900},
      {"host and port", Net("127.0.0.1", 8080, ""), "127.0.0.1:8080", 8080},
      {"port wins for the port", Net("", 9000, "1.2.3.4:1"), "1.2.3.4:1", 9000},
      {"ipv6 any", Net("", 0, ":::2900"), ":::2900", -1},
      {"letters as port", Net("", 0, "host:abc"), "", -1},
      {"nothing", {}, "", -1},
  };
  for (const auto& row : rows) {
    if (row.want_addr.empty()) {
      EXPECT_THROW(row.net.GetBindingAddr(), lang::Panic) << row.name;
    } else {
      EXPECT_EQ(row.net.GetBindingAddr(), row.want_addr) << row.name;
    }
    if (row.want_port < 0) {
      EXPECT_THROW(row.net.GetBindingPort(), lang::Panic) << row.name;
    } else {
      EXPECT_EQ(row.net.GetBindingPort(), row.want_port) << row.name;
    }
  }
}

TEST(NetworkConfigTest, FailureTexts) {
  try {
    NetworkConfig{}.GetBindingAddr();
    FAIL();
  } catch (const lang::Panic& p) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the printed
    // record after the brace is left open.
    EXPECT_EQ(p.Text().rfind("invalid network config, {", 0), 0u) << p.Text();
  }
  try {
    NetworkConfig{}.GetBindingPort();
    FAIL();
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "error on get binding port");
  }
}

TEST(ClusterConfigTest, SeedsWithoutSelf) {
  ClusterConfig c;
  c.Seeds = {"10.0.0.1:10000", "0.0.0.0:10000"};
  EXPECT_EQ(c.GetSeeds(), (std::vector<std::string>{"10.0.0.1:10000"}));
  c.Seeds.clear();
  EXPECT_TRUE(c.GetSeeds().empty());
}

TEST(APIConfigTest, SchemaAndEndpoint) {
  APIConfig api;
  // An explicit publish address with a concrete host keeps the intranet address lookup out of the
  // result.
  api.NetworkConfig.Publish = "10.1.1.1:2900";
  EXPECT_EQ(api.GetEndpoint(), "http://10.1.1.1:2900");
  api.TLSConfig.TLSEnabled = true;
  EXPECT_EQ(api.GetEndpoint(), "https://10.1.1.1:2900");
  NodeConfig node;
  node.Name = "n1";
  node.IP = "10.0.0.2";
  EXPECT_EQ(node.ToString(), "10.0.0.2-n1");
}

TEST(HTTPClientConfigTest, ValidateProxy) {
  const std::vector<std::string> local = {"192.168.1.5", "10.9.9.9"};
  ProxyConfig def;
  def.HTTPProxy = "http://proxy:3128";
  ProxyConfig own;
  own.HTTPProxy = "http://own:3128";
  auto make = [&](bool enabled, std::vector<std::string> permitted, std::vector<std::string> denied) {
    HTTPClientConfig c;
    c.Proxy.Enabled = enabled;
    c.Proxy.DefaultProxyConfig = def;
    c.Proxy.Permitted = std::move(permitted);
    c.Proxy.Denied = std::move(denied);
    // The key holds host and port, and the host is also in the local list. Port 9200 therefore
    // picks this proxy, while port 80 or no port at all misses the key and goes direct.
    c.Proxy.Domains["192.168.1.5:9200"] = own;
    return c;
  };
  struct {
    const char* name;
    HTTPClientConfig cfg;
    std::string address;
    bool want_use;
    std::string want_proxy;
  } rows[] = {
      {"disabled", make(false, {}, {}), "example.com:80", false, ""},
      {"remote uses default", make(true, {}, {}), "example.com:80", true, "http://proxy:3128"},
      {"machine address goes direct", make(true, {}, {}), "192.168.1.5:80", false, ""},
      {"localhost goes direct", make(true, {}, {}), "localhost:9200", false, ""},
      {"loopback ip goes direct", make(true, {}, {}), "127.0.0.1:9200", false, ""},
      {"loopback range goes direct", make(true, {}, {}), "127.0.0.2:9200", false, ""},
      {"ipv6 loopback goes direct", make(true, {}, {}), "[::1]:9200", false, ""},
      {"domains entry even when local", make(true, {}, {}), "192.168.1.5:9200", true, "http://own:3128"},
      {"domains needs the port", make(true, {}, {}), "192.168.1.5", false, ""},
      {"permitted suffix", make(true, {"corp.com"}, {}), "a.corp.com:443", true, "http://proxy:3128"},
      {"not permitted", make(true, {"corp.com"}, {}), "example.com:443", false, ""},
      {"suffix needs a dot", make(true, {"corp.com"}, {}), "xcorp.com:443", false, ""},
      {"permitted even when local", make(true, {"localhost"}, {}), "localhost:9200", true, "http://proxy:3128"},
      {"denied", make(true, {}, {"example.com"}), "www.example.com:80", false, ""},
      {"denied beats permitted", make(true, {"corp.com"}, {"corp.com"}), "a.corp.com:80", false, ""},
  };
  for (const auto& row : rows) {
    ProxyChoice got = internal::ValidateProxyWith(row.cfg, row.address, local);
    EXPECT_EQ(got.use, row.want_use) << row.name;
    // A proxy must be present exactly when use is true, so callers may read it after checking use
    // alone.
    EXPECT_EQ(got.proxy.has_value(), row.want_use) << row.name;
    if (got.proxy) {
      EXPECT_EQ(got.proxy->HTTPProxy, row.want_proxy) << row.name;
    }
  }
}

}  // namespace
}  // namespace framework::core::config
