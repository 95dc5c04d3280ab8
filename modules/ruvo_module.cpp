/*
 * Ties the server's parts into the framework's start-up and shutdown. RegisterRuvo comes first: it
 * fixes the default index prefix, adds the module, and registers the routes and login hooks once
 * per process. The framework then drives the module: Setup registers the record schemas and sees
 * to the analysis template, Start loads the integration origins from storage, and Stop cancels
 * replies still running.
 */
#include "modules/ruvo_module.h"

#include <memory>
#include <mutex>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/files.h"
#include "framework/modules/elastic/elastic_module.h"
#include "modules/common/common.h"
#include "modules/connector/api.h"
#include "modules/datasource/api.h"
#include "modules/integration/origins.h"
#include "modules/llm/api.h"
#include "modules/system/settings_api.h"
#include "modules/system/setup.h"

namespace modules {

namespace {

namespace orm = framework::core::orm;
namespace global = framework::core::global;
namespace util = framework::core::util;
namespace core_elastic = framework::core::elastic;

}  // namespace

std::string SetupIndexPrefix() { return system::setupIndexPrefix(); }

// Asks the engine first and writes only when the name is absent, so a template already there keeps
// its content, whatever that is. With the prefix "ruvo_" the name is "ruvo_analysis".
void EnsureAnalysisTemplate() {
  lang::Value id = global::Lookup(framework::modules::elastic::kSystemClusterIDKey);
  if (!id.IsString() || id.AsString().empty()) return;  // no engine configured
  const std::string prefix = SetupIndexPrefix();
  const std::string name = prefix + "analysis";
  // Failures arrive in two ways, as returned errors and as panics. Both end as a log line here, so
  // that Setup carries on; exceptions of other types pass through.
  try {
    std::shared_ptr<core_elastic::API> client = core_elastic::GetClient(id.AsString());
    auto exists = client->TemplateExists(name);
    // After an error it is unknown whether the template exists, so nothing is written: taking it
    // for absent could replace one that is there.
    if (exists.err) {
      LOG_ERRORF("failed to check the analysis template %v: %v", name, exists.err);
      return;
    }
    if (exists.value) return;
    const std::string path = util::JoinPath(global::Env()->GetConfigDir(), "setup", "en-US", "00-analysis.tpl");
    if (lang::error err = system::initializeTemplate("", path, prefix, "_doc", "")) {
      LOG_ERRORF("failed to install the analysis template %v: %v", name, err);
      return;
    }
    LOG_INFOF("analysis template %v installed", name);
  } catch (const lang::Panic& p) {
    LOG_ERRORF("failed to install the analysis template %v: %v", name, p.Text());
  }
}

void Ruvo::Setup() {
  // Comes before the first registration, so a refused prefix ends the start-up before this method
  // has registered a schema.
  if (lang::error err = system::CheckIndexPrefix()) throw lang::Panic(err);
  const std::string suffix = common::GetSchemaSuffix();
  // The names carry no prefix yet: "session" with the suffix "-v2" becomes the index
  // "ruvo_session-v2" on the engine. The order of these calls is also the order in which their
  // templates reach the engine, which the engine test compares name by name.
  orm::MustRegisterSchemaWithIndexName(core::Session{}, "session" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::Document{}, "document" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::ChatMessage{}, "message" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::Attachment{}, "attachment" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::Connector{}, "connector" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::DataSource{}, "datasource" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::Integration{}, "integration" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::ModelProvider{}, "model-provider" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::Assistant{}, "assistant" + suffix);
  orm::MustRegisterSchemaWithIndexName(core::MCPServer{}, "mcp-server" + suffix);
  // The mappings name analyzers that only first-run setup would define; the
  // engine module creates the schemas at its start, after every set-up.
  EnsureAnalysisTemplate();
}

lang::error Ruvo::Start() {
  if (!orm::HasHandler()) {
    // No storage engine configured: there is nothing to read the origins from.
    LOG_WARN("no storage backend is registered, integration origins are not loaded");
    return nullptr;
  }
  integration::InitIntegrationOrigins();
  return nullptr;
}

lang::error Ruvo::Stop() {
  // Gives 0 when no assistant service is registered, so such a stop logs nothing.
  const int cancelled = common::StopAllMessageReplyTasks();
  if (cancelled > 0) LOG_INFOF("cancelled %d inflight assistant tasks during shutdown", cancelled);
  return nullptr;
}

void RegisterRuvo() {
  // Before the engine module reads its settings: one default prefix for the
  // ORM and the setup templates.
  framework::modules::elastic::SetDefaultIndexPrefix(system::kDefaultIndexPrefix);
  framework::core::module::RegisterUserPlugin(std::make_shared<Ruvo>());
  // Process-wide registries that refuse a second entry of a name.
  static std::once_flag once;
  // The flag is shared by all calls in the process, so a second RegisterRuvo skips this whole
  // list.
  std::call_once(once, [] {
    core::RegisterIntegrationLogin();
    integration::RegisterIntegrationOriginCheck();
    system::RegisterSetupRoutes();
    system::RegisterSystemRoutes();
    connector::RegisterRoutes();
    datasource::RegisterRoutes();
    llm::RegisterRoutes();
  });
}

}  // namespace modules
