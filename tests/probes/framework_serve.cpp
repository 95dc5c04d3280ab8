// framework_serve: the framework's modules started as the program starts
// them, for checks that drive them over HTTP.
//
//   framework_serve --config FILE [--data DIR] [--grant ROLE=KEY,KEY...]... [--allow-origin ORIGIN]...
//                   [--record-queue] [--oauth-api-base URL]
//
// Sets up the process environment from FILE (with DIR as `path.data`),
// starts as the program does (the App's Init and Setup with the program's
// module registration, the task module starting the scheduled tasks), binds
// the API and web servers to 127.0.0.1:0 unless FILE sets their bindings,
// and prints "node id ID", "api listening on PORT" and, with `web.enabled`,
// "web listening on PORT". A failing Setup or Start prints its text and
// exits 1. SIGTERM, SIGINT or SIGQUIT stops the modules in reverse order and
// exits 0. Everything else the program prints (greeting, log) goes to
// stderr.
//
// The security filters are registered with fixtures that exist only here:
// an authorization backend "test" giving each --grant role its keys, an
// allowed-origin function for the --allow-origin origins, and the
// "/_test/..." routes of security_fixture.h; the sharing, entity and
// ownership hooks of the security core come with the "/_test/records"
// routes and the "fixture" entity provider of sharing_fixture.h. The
// functions registered to run after set-up run once the modules started.
//
// --record-queue makes a recording queue backend the default handler and
// adds test routes: GET "/_test/queue/:name" answers the payloads pushed to
// that queue as a JSON array; POST "/_test/elastic/refresh-nodes",
// "/_test/elastic/refresh-aliases" and "/_test/elastic/refresh-settings/:id"
// run the cluster module's node, alias and settings refreshes at once
// instead of at their fixed intervals.
//
// --oauth-api-base URL registers the "github" and "google" profile
// providers against a stand-in identity provider at URL (its "/user" and
// "/oauth2/v3/userinfo") in place of the public services.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/core/api/api_server.h"
#include "framework/core/api/app_settings.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/web_server.h"
#include "framework/core/api/writers.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/module/module.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/security/oauth_providers.h"
#include "main/modules.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/security_fixture.h"
#include "tests/probes/sharing_fixture.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: framework_serve --config FILE [--data DIR] [--grant ROLE=KEY,KEY...] [--allow-origin ORIGIN]"
    " [--record-queue] [--oauth-api-base URL]\n";

namespace api = framework::core::api;
namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace lang = framework::core::lang;
namespace module = framework::core::module;
namespace queue = framework::core::queue;
namespace router = framework::core::api::router;
namespace httpserver = framework::lib::httpserver;
namespace elastic = framework::modules::elastic;

namespace {

int usage(const std::string& why) {
  std::cerr << "framework_serve: " << why << "\n" << kProbeUsage;
  return 2;
}

// Keeps every pushed message per queue identifier, for the test routes.
class RecordingQueue final : public queue::QueueAPI {
 public:
  std::string Name() override { return "record"; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    pushed_[id].emplace_back(data);
    return nullptr;
  }
  std::vector<std::string> GetQueues() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, messages] : pushed_) ids.push_back(id);
    return ids;
  }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string& id) override {
    std::lock_guard lock(mu_);
    pushed_.erase(id);
    return nullptr;
  }
  lang::error Close() override { return nullptr; }
  std::vector<std::string> Pushed(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = pushed_.find(id);
    return it == pushed_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> pushed_;
};

std::shared_ptr<elastic::ElasticModule> ClusterModule() {
  for (const auto& item : module::internal::SystemModules()) {
    if (auto m = std::dynamic_pointer_cast<elastic::ElasticModule>(item.Value)) return m;
  }
  return nullptr;
}

void RegisterTestRoutes(std::shared_ptr<RecordingQueue> recorder) {
  queue::RegisterDefaultHandler(recorder);
  api::HandleAPIMethod(api::GET, "/_test/queue/:name",
                       [recorder](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
                         const std::string id = queue::GetOrInitConfig(std::string(ps.ByName("name")))->ID;
                         lang::List out;
                         for (const std::string& payload : recorder->Pushed(id)) {
                           lang::Result<lang::Value> v = lang::json::Parse(payload);
                           out.push_back(v ? *v : lang::Value(payload));
                         }
                         api::WriteJSON(w, lang::Value(std::move(out)), 200);
                       });
  api::HandleAPIMethod(api::POST, "/_test/elastic/refresh-nodes",
                       [](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
                         if (auto m = ClusterModule()) m->refreshAllClusterMetadata();
                         api::WriteJSON(w, lang::Value(lang::Map{{"acknowledged", lang::Value(true)}}), 200);
                       });
  api::HandleAPIMethod(api::POST, "/_test/elastic/refresh-settings/:id",
                       [](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
                         if (auto m = ClusterModule()) m->updateClusterSettings(std::string(ps.ByName("id")));
                         api::WriteJSON(w, lang::Value(lang::Map{{"acknowledged", lang::Value(true)}}), 200);
                       });
  api::HandleAPIMethod(api::POST, "/_test/elastic/refresh-aliases",
                       [](httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
                         if (auto m = ClusterModule()) m->refreshAllClusterAlias(false);
                         api::WriteJSON(w, lang::Value(lang::Map{{"acknowledged", lang::Value(true)}}), 200);
                       });
}

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The main file the App loads: FILE, with DIR as `path.data` when given. It
// lives in a directory of its own, removed at shutdown.
std::string DerivedConfig(const std::string& file, const std::string& data, bool recordQueue, std::string* dir) {
  std::ifstream in(file);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  char tmpl[] = "/tmp/framework_serve-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  *dir = tmpl;
  const std::string path = *dir + "/ruvo.yml";
  std::ofstream out(path);
  out << text.str() << "\n";
  if (!data.empty()) out << "path:\n  data: \"" << data << "\"\n";
  // The recording queue stays the default handler.
  if (recordQueue) out << "disk_queue:\n  default: false\n";
  return out ? path : "";
}

// A binding left at the built-in default becomes a free loopback port.
void BindToFreePorts() {
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  const config::SystemConfig defaults = env::GetDefaultSystemConfig();
  if (cfg->APIConfig.NetworkConfig.Binding == defaults.APIConfig.NetworkConfig.Binding) {
    cfg->APIConfig.NetworkConfig.Binding = "127.0.0.1:0";
  }
  if (cfg->WebAppConfig.NetworkConfig.Binding == defaults.WebAppConfig.NetworkConfig.Binding) {
    cfg->WebAppConfig.NetworkConfig.Binding = "127.0.0.1:0";
  }
  global::Env()->SetSystemConfig(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // The probe's own lines keep standard output; everything else the program
  // prints (greeting, console log) goes to standard error.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto say = [out](const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
  };

  std::string configFile, data;
  auto grants = std::make_shared<probes::GrantBackend>();
  std::vector<std::string> origins;
  bool recordQueue = false;
  std::string oauthAPIBase;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--record-queue") {
      recordQueue = true;
      continue;
    }
    if (i + 1 >= argc) return usage(a + " needs a value");
    if (a == "--config") {
      configFile = argv[++i];
    } else if (a == "--data") {
      data = argv[++i];
    } else if (a == "--grant") {
      if (!probes::AddGrant(*grants, argv[++i])) return usage("--grant needs ROLE=KEY,KEY...");
    } else if (a == "--allow-origin") {
      origins.push_back(argv[++i]);
    } else if (a == "--oauth-api-base") {
      oauthAPIBase = argv[++i];
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (configFile.empty()) return usage("--config is required");
  std::string derivedDir;
  const std::string derived = DerivedConfig(configFile, data, recordQueue, &derivedDir);
  if (derived.empty()) return usage("cannot read " + configFile);

  auto application = framework::app::NewApp("ruvo", "search and chat over your own documents", "0.11.0", "2258",
                                             {"5c22709a1b2c3d4e5f60718293a4b5c6d7e8f901", "2024-06-01T10:20:30Z", "", ""});
  application->SetArgs({"framework_serve", "-config", derived});
  api::httpclient::RegisterDefaultClient();
  application->Init(BindToFreePorts);
  global::RegisterShutdownCallback([derivedDir] {
    std::error_code ec;
    std::filesystem::remove_all(derivedDir, ec);
  });

  try {
    application->Setup(
        [&] {
          api::RegisterRoutes();
          probes::RegisterSecurityFixtures(grants, origins);
          probes::RegisterSharingSchemas();
          probes::RegisterSharingFixtures();
          ruvo::RegisterModules();
          if (!oauthAPIBase.empty()) {
            namespace modsec = framework::modules::security;
            while (!oauthAPIBase.empty() && oauthAPIBase.back() == '/') oauthAPIBase.pop_back();
            modsec::RegisterOAuthProvider("github", std::make_shared<modsec::GitHubProfileAPI>(oauthAPIBase + "/"));
            modsec::RegisterOAuthProvider(
                "google", std::make_shared<modsec::GoogleProfileAPI>(oauthAPIBase + "/oauth2/v3/userinfo"));
          }
          if (recordQueue) RegisterTestRoutes(std::make_shared<RecordingQueue>());
          module::Start();
        },
        nullptr, nullptr);
    const auto cfg = global::Env()->GetSystemConfig();
    say("node id " + global::Env()->GetInstanceID());
    if (cfg->APIConfig.Enabled) say("api listening on " + std::to_string(Port(api::internal::APIListenAddress())));
    if (cfg->WebAppConfig.Enabled) say("web listening on " + std::to_string(Port(api::internal::WebListenAddress())));
    application->Run();
  } catch (...) {
    say(lang::CurrentPanic().Text());
    application->Shutdown(std::current_exception());
  }
  application->Shutdown();
}
