#include "modules/ruvo_module.h"

#include <memory>
#include <mutex>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/placeholder/template.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/plugins/replay/replay.h"
#include "modules/common/common.h"
#include "modules/integration/origins.h"

namespace modules {

namespace {

namespace orm = framework::core::orm;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace util = framework::core::util;
namespace core_elastic = framework::core::elastic;
namespace brisk = framework::lib::briskhttp;

struct IndexPrefixConfig {
  std::optional<std::string> IndexPrefix;
};
DESCRIBE_RECORD(IndexPrefixConfig, NO_BASES, (IndexPrefix, R"(config:"index_prefix")"));

}  // namespace

std::string SetupIndexPrefix() {
  IndexPrefixConfig cfg;
  auto present = env::ParseConfig("elastic.orm", &cfg);
  if (present && *present && cfg.IndexPrefix) return *cfg.IndexPrefix;
  return "ruvo_";
}

void EnsureAnalysisTemplate() {
  lang::Value id = global::Lookup(framework::modules::elastic::kSystemClusterIDKey);
  if (!id.IsString() || id.AsString().empty()) return;  // no engine configured
  const std::string prefix = SetupIndexPrefix();
  const std::string name = prefix + "analysis";
  try {
    std::shared_ptr<core_elastic::API> client = core_elastic::GetClient(id.AsString());
    std::shared_ptr<core_elastic::ElasticsearchConfig> cfg = core_elastic::GetConfig(id.AsString());
    auto exists = client->TemplateExists(name);
    if (exists.err) {
      LOG_ERRORF("failed to check the analysis template %v: %v", name, exists.err);
      return;
    }
    if (exists.value) return;
    const std::string path = util::JoinPath(global::Env()->GetConfigDir(), "setup", "en-US", "00-analysis.tpl");
    auto text = util::FileGetContent(path);
    if (!text) {
      LOG_ERRORF("failed to read %v: %v", path, text.error());
      return;
    }
    auto tpl = framework::lib::placeholder::NewTemplate(*text, "$[[", "]]");
    if (!tpl) {
      LOG_ERRORF("failed to parse %v: %v", path, tpl.error());
      return;
    }
    const std::string rendered = tpl->ExecuteStringStd(lang::Map{{"SETUP_INDEX_PREFIX", lang::Value(prefix)}});
    auto url = util::ParseURL(cfg->GetAnyEndpoint());
    if (!url) {
      LOG_ERRORF("failed to parse the engine's endpoint: %v", url.error());
      return;
    }
    std::string user, password;
    if (cfg->BasicAuth) {
      user = cfg->BasicAuth->Username;
      password = cfg->BasicAuth->Password.Get();
    }
    auto ctx = framework::core::pipeline::AcquireContext(framework::core::pipeline::PipelineConfigV2{});
    brisk::Request req;
    brisk::Response resp;
    framework::plugins::replay::ReplayLines(&req, &resp, ctx.get(), util::Split(rendered, '\n'), url->Scheme,
                                            url->Host, user, password);
    LOG_INFOF("analysis template %v installed", name);
  } catch (const lang::Panic& p) {
    LOG_ERRORF("failed to install the analysis template %v: %v", name, p.Text());
  }
}

void Ruvo::Setup() {
  const std::string suffix = common::GetSchemaSuffix();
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
  const int cancelled = common::StopAllMessageReplyTasks();
  if (cancelled > 0) LOG_INFOF("cancelled %d inflight assistant tasks during shutdown", cancelled);
  return nullptr;
}

void RegisterRuvo() {
  framework::core::module::RegisterUserPlugin(std::make_shared<Ruvo>());
  // Process-wide registries that refuse a second entry of a name.
  static std::once_flag once;
  std::call_once(once, [] {
    core::RegisterIntegrationLogin();
    integration::RegisterIntegrationOriginCheck();
  });
}

}  // namespace modules
