// servers_probe: the API and web servers as the process runs them, to be
// driven with curl and a websocket client.
//
//   servers_probe --config FILE [--setting KEY=JSON]... [--setting-counter KEY]...
//                 [--modules [--system-cluster-health COLOR]]
//
// Loads FILE as the system configuration, runs the Register…() functions of
// the api and websocket packages, registers the fixtures below, starts the
// API server and, with `web.enabled`, the web server, and prints "api
// listening on PORT" and "web listening on PORT" once each accepts
// connections. A failed start prints its text and exits 1. Logs go to
// stderr. SIGTERM (or SIGINT) runs StopWeb and the shutdown callbacks and
// exits 0.
//
// With --modules the process environment is the program's ("ruvo" 0.11.0,
// build 2258) loaded from FILE, and the modules badger, api and web are
// registered and started through the module registry instead (the module
// "api" answers "/_info" in place of the fixtures); SIGTERM stops them in
// reverse order. --system-cluster-health registers the system cluster
// identifier "system" under "global_system_elasticsearch_id" with metadata
// holding a cluster health of that COLOR. Logging set up through
// "/setting/logger" writes its console lines to stdout. More fixtures:
//   API GET /_probe/kv/add?bucket=B&key=K&value=V   kv::AddValue(B, K, V)
//   web GET /_probe/session/set?key=K&value=V[&fresh=1]  ForceSetSession
//   web GET /_probe/session/get?key=K                    GetSession
//   web GET /_probe/session/destroy                      DestroySession
//   each answering {"ok":B,"found":B,"value":V}
//
// Fixtures:
//   API GET /_info                     {"server":"api"}
//   API GET /_probe/panic              panics with an error of status 404 "gone"
//   API GET /_probe/broadcast?text=T   BroadcastMessage(T)
//   web GET /_info                     {"server":"web"}, RequireLogin, behind a web
//                                      filter (priority 200) answering 401 to
//                                      RequireLogin routes without "X-Probe-User"
//   web GET /_probe/big?bytes=N        N bytes "a"
//   web GET /_probe/stream?chunks=N&delay_ms=D  N flushed chunks of 100 bytes
//   web GET /_probe/slow?ms=D          answers "slow done" after D ms
//   --setting KEY=JSON                 RegisterAppSetting(KEY, the JSON value)
//   --setting-counter KEY              a function setting answering how often it ran
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/api/api_server.h"
#include "framework/core/api/app_settings.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/session.h"
#include "framework/core/api/web_server.h"
#include "framework/core/api/websocket/websocket.h"
#include "framework/core/config/loader.h"
#include "framework/core/config/system_config.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/module/module.h"
#include "framework/modules/api/api_module.h"
#include "framework/modules/web/web_module.h"
#include "framework/plugins/badger/badger.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"
#include "tests/probes/stop_signals.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: servers_probe --config FILE [--setting KEY=JSON]... [--setting-counter KEY]...\n"
    "                     [--modules [--system-cluster-health COLOR]]\n";

namespace api = framework::core::api;
namespace badger = framework::plugins::badger;
namespace config = framework::core::config;
namespace elastic = framework::core::elastic;
namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace module = framework::core::module;
namespace router = framework::core::api::router;
namespace util = framework::core::util;
namespace websocket = framework::core::api::websocket;

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

int usage(const std::string& why) {
  std::cerr << "servers_probe: " << why << "\n" << kProbeUsage;
  return 2;
}

// Answers 401 to routes that require login when "X-Probe-User" is absent.
class LoginFilter final : public api::UIFilters {
 public:
  router::Handle ApplyFilter(std::string_view, std::string_view, const api::HandlerOptions* options,
                             router::Handle next) override {
    if (options == nullptr || !options->RequireLogin) return next;
    return [next](ResponseWriter& w, Request& r, const router::Params& ps) {
      if (r.Header.Get("X-Probe-User").empty()) return api::WriteError(w, "login required", 401);
      next(w, r, ps);
    };
  }
  int GetPriority() const override { return 200; }
};

// The "/_info" fixtures unless the module "api" answers that route.
void RegisterFixtures(bool withInfo) {
  if (withInfo) {
    api::HandleAPIMethod(api::GET, "/_info", [](ResponseWriter& w, Request&, const router::Params&) {
      api::WriteOKJSON(w, util::MapStr{{"server", "api"}});
    });
    api::HandleUIMethod(
        api::GET, "/_info",
        [](ResponseWriter& w, Request&, const router::Params&) { api::WriteOKJSON(w, util::MapStr{{"server", "web"}}); },
        api::RequireLogin());
  }
  api::HandleAPIMethod(api::GET, "/_probe/panic", [](ResponseWriter&, Request&, const router::Params&) {
    throw lang::Panic(errors::NewWithHTTPCode(404, "gone"));
  });
  api::HandleAPIMethod(api::GET, "/_probe/broadcast", [](ResponseWriter& w, Request& r, const router::Params&) {
    websocket::BroadcastMessage(api::GetParameter(r, "text"));
    api::WriteAckOKJSON(w);
  });
  api::RegisterUIFilter(std::make_shared<LoginFilter>());
  api::HandleUIMethod(api::GET, "/_probe/big", [](ResponseWriter& w, Request& r, const router::Params&) {
    api::Write(w, std::string(static_cast<size_t>(std::max(0, api::GetIntOrDefault(r, "bytes", 0))), 'a'));
  });
  api::HandleUIMethod(api::GET, "/_probe/stream", [](ResponseWriter& w, Request& r, const router::Params&) {
    const int chunks = api::GetIntOrDefault(r, "chunks", 3);
    const int delay = api::GetIntOrDefault(r, "delay_ms", 0);
    for (int i = 0; i < chunks; i++) {
      if (i > 0 && r.Context().WaitFor(lang::Duration::Milliseconds(delay))) return;
      std::string chunk = "chunk " + std::to_string(i) + " ";
      chunk.resize(99, '.');
      api::Write(w, chunk + "\n");
      api::Flush(w);
    }
  });
  api::HandleUIMethod(api::GET, "/_probe/slow", [](ResponseWriter& w, Request& r, const router::Params&) {
    r.Context().WaitFor(lang::Duration::Milliseconds(api::GetIntOrDefault(r, "ms", 0)));
    api::Write(w, "slow done");
  });
}

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The program's environment loaded from the file, as the application makes it.
std::shared_ptr<config::SystemConfig> LoadProgramEnv(const std::string& file) {
  env::EnvPtr e = env::NewEnv("ruvo", "search and chat over your own documents", "0.11.0", "2258",
                              "5c22709a1b2c3d4e5f60718293a4b5c6d7e8f901", "2024-06-01T10:20:30Z", "", "");
  e->SetConfigFile(file);
  if (lang::error err = e->InitPaths(file)) throw lang::Panic(err);
  global::RegisterEnv(e);
  e->Init();
  return e->GetSystemConfig();
}

// Session fixtures: {"ok":B,"found":B,"value":V}.
void RegisterSessionFixtures() {
  auto answer = [](ResponseWriter& w, bool ok, bool found, lang::Value value) {
    api::WriteOKJSON(w, util::MapStr{{"ok", ok}, {"found", found}, {"value", std::move(value)}});
  };
  api::HandleUIMethod(api::GET, "/_probe/session/set", [answer](ResponseWriter& w, Request& r, const router::Params&) {
    const bool ok = api::ForceSetSession(w, r, api::GetParameter(r, "key"), lang::Value(api::GetParameter(r, "value")),
                                         api::GetParameter(r, "fresh") == "1");
    answer(w, ok, false, lang::Value());
  });
  api::HandleUIMethod(api::GET, "/_probe/session/get", [answer](ResponseWriter& w, Request& r, const router::Params&) {
    auto [found, value] = api::GetSession(w, r, api::GetParameter(r, "key"));
    answer(w, true, found, std::move(value));
  });
  api::HandleUIMethod(api::GET, "/_probe/session/destroy", [answer](ResponseWriter& w, Request& r, const router::Params&) {
    answer(w, api::DestroySession(w, r), false, lang::Value());
  });
}

// "system" as the system cluster, its metadata holding a health of `color`.
void RegisterSystemCluster(const std::string& color) {
  auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
  cfg->ID = "system";
  cfg->Name = "system";
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::InitMetadata(cfg, true);
  auto health = std::make_shared<elastic::ClusterHealth>();
  health->Status = color;
  meta->Health.store(health);
  global::Register(framework::modules::api::kSystemClusterIDKey, lang::Value(std::string("system")));
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  const sigset_t stopSignals = probes::BlockStopSignals();
  lang::log::SetSink(std::make_shared<probes::StderrSink>());

  std::string configFile;
  std::vector<std::pair<std::string, lang::Value>> settings;
  std::vector<std::string> counters;
  bool modules = false;
  std::string clusterHealth;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--modules") {
      modules = true;
      continue;
    }
    if (i + 1 >= argc) return usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--config") {
      configFile = v;
    } else if (a == "--setting") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("--setting needs KEY=JSON");
      lang::Result<lang::Value> value = lang::json::Parse(v.substr(eq + 1));
      if (!value) return usage("--setting " + v + ": " + value.error().Error());
      settings.emplace_back(v.substr(0, eq), *value);
    } else if (a == "--setting-counter") {
      counters.push_back(v);
    } else if (a == "--system-cluster-health") {
      clusterHealth = v;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (configFile.empty()) return usage("--config is required");
  if (!clusterHealth.empty() && !modules) return usage("--system-cluster-health needs --modules");

  std::shared_ptr<config::SystemConfig> cfg;
  if (modules) {
    try {
      cfg = LoadProgramEnv(configFile);
    } catch (...) {
      std::cout << lang::CurrentPanic().Text() << std::endl;
      return 1;
    }
  } else {
    config::LoadResult loaded = config::LoadFile(configFile);
    if (loaded.err) {
      std::cout << loaded.err.Error() << std::endl;
      return 1;
    }
    cfg = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    if (lang::error err = loaded.cfg.Unpack(cfg.get())) {
      std::cout << err.Error() << std::endl;
      return 1;
    }
    global::Env()->SetSystemConfig(cfg);
  }

  api::RegisterRoutes();
  websocket::RegisterShutdownCallbacks();
  RegisterFixtures(!modules);
  if (modules) {
    api::HandleAPIMethod(api::GET, "/_probe/kv/add", [](ResponseWriter& w, Request& r, const router::Params&) {
      lang::error err = kv::AddValue(api::GetParameter(r, "bucket"), api::GetParameter(r, "key"),
                                     api::GetParameter(r, "value"));
      if (err) return api::Error(w, err);
      api::WriteAckOKJSON(w);
    });
    RegisterSessionFixtures();
    badger::Register();
    framework::modules::api::Register();
    framework::modules::web::Register();
    if (!clusterHealth.empty()) RegisterSystemCluster(clusterHealth);
  }
  for (const auto& [key, value] : settings) api::RegisterAppSetting(key, value);
  for (const std::string& key : counters) {
    auto runs = std::make_shared<std::atomic<int64_t>>(0);
    api::RegisterAppSetting(key, [runs] { return lang::Value(++*runs); });
  }

  auto shutdown = [] {
    for (const auto& f : global::GetShutdownCallback()) f();
    lang::log::Flush();
  };
  try {
    if (modules) {
      module::Start();
    } else {
      api::StartAPI();
    }
    if (cfg->APIConfig.Enabled) std::cout << "api listening on " << Port(api::internal::APIListenAddress()) << std::endl;
    if (cfg->WebAppConfig.Enabled) {
      if (!modules) api::StartWeb(cfg->WebAppConfig);
      std::cout << "web listening on " << Port(api::internal::WebListenAddress()) << std::endl;
    }
  } catch (...) {
    std::cout << lang::CurrentPanic().Text() << std::endl;
    // The modules started so far (the local store) close here, not in the
    // static destructors after their libraries' own.
    if (modules) {
      try {
        module::Stop();
      } catch (...) {
        std::cout << lang::CurrentPanic().Text() << std::endl;
      }
    }
    shutdown();
    return 1;
  }

  probes::WaitForStopSignal(stopSignals);
  int code = 0;
  try {
    if (modules) {
      module::Stop();
    } else {
      api::StopWeb(cfg->WebAppConfig);
    }
  } catch (...) {
    std::cout << lang::CurrentPanic().Text() << std::endl;
    code = 1;
  }
  shutdown();
  return code;
}
