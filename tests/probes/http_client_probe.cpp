// http_client_probe: the named HTTP clients as the process builds them.
//
//   http_client_probe --config FILE [--env] NAME URL...
//
// Loads FILE as the system configuration, runs the start-up callbacks (the
// "default" client among them), takes GetHttpClient(NAME) and GETs each URL
// in turn, printing "status CODE length BYTES" or "error TEXT" for each.
// With --env it then prints HTTP_PROXY, HTTPS_PROXY, SOCKS5_PROXY and
// NO_PROXY as "NAME=VALUE" lines ("NAME=" when unset). Logs go to stderr.
// Exits 1 when the configuration does not load or a start-up callback
// fails, 2 on a usage error.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/config/loader.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: http_client_probe --config FILE [--env] NAME URL...\n";

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace lang = framework::core::lang;

namespace {

int usage(const std::string& why) {
  std::cerr << "http_client_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string configFile;
  bool printEnv = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--config") {
      if (i + 1 >= argc) return usage("--config needs a value");
      configFile = argv[++i];
    } else if (a == "--env") {
      printEnv = true;
    } else {
      rest.push_back(a);
    }
  }
  if (configFile.empty()) return usage("--config is required");
  if (rest.empty()) return usage("NAME is required");

  config::LoadResult loaded = config::LoadFile(configFile);
  if (loaded.err) {
    std::cout << loaded.err.Error() << std::endl;
    return 1;
  }
  auto cfg = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
  if (lang::error err = loaded.cfg.Unpack(cfg.get())) {
    std::cout << err.Error() << std::endl;
    return 1;
  }
  global::Env()->SetSystemConfig(cfg);

  httpclient::RegisterDefaultClient();
  try {
    for (const auto& f : global::GetInitCallback()) f();
  } catch (...) {
    std::cout << lang::CurrentPanic().Text() << std::endl;
    return 1;
  }

  std::shared_ptr<httpclient::HTTPClient> client = httpclient::GetHttpClient(rest.front());
  for (size_t i = 1; i < rest.size(); i++) {
    httpclient::Request req;
    req.URL = rest[i];
    lang::Result<httpclient::Response> res = client->Do(lang::Background(), req);
    if (res) {
      std::cout << "status " << res->StatusCode << " length " << res->Body.size() << std::endl;
    } else {
      std::cout << "error " << res.error().Error() << std::endl;
    }
  }
  if (printEnv) {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "SOCKS5_PROXY", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      std::cout << name << "=" << (v ? v : "") << std::endl;
    }
  }
  lang::log::Flush();
  return 0;
}
