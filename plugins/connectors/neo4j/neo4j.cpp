#include "plugins/connectors/neo4j/neo4j.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/strings.h"
#include "plugins/connectors/common/sync_state.h"
#include "plugins/connectors/errors.h"

namespace plugins::connectors::neo4j {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES, (ConnectionURI, R"(config:"connection_uri" json:"connection_uri")"),
                (Username, R"(config:"username" json:"username,omitempty")"),
                (Password, R"(config:"password" json:"password,omitempty")"),
                (AuthToken, R"(config:"auth_token" json:"auth_token,omitempty")"),
                (Database, R"(config:"database" json:"database,omitempty")"),
                (Cypher, R"(config:"cypher" json:"cypher")"),
                (Parameters, R"(config:"parameters" json:"parameters,omitempty")"),
                (Pagination, R"(config:"pagination" json:"pagination,omitempty")"),
                (PageSize, R"(config:"page_size" json:"page_size,omitempty")"),
                (Incremental, R"(config:"incremental" json:"incremental,omitempty")"),
                (FieldMapping, R"(config:"field_mapping" json:"field_mapping,omitempty")"));

lang::error Config::validate() {
  if (ConnectionURI.empty()) return errors::New("connection_uri is required");
  if (util::TrimSpaces(Cypher).empty()) return errors::New("cypher is required");
  if (PageSize == 0) PageSize = kDefaultPageSize;
  return Incremental.Validate();
}

const common::Mapping* Config::mapping() const {
  if (FieldMapping.Enabled && FieldMapping.Mapping) return &*FieldMapping.Mapping;
  return nullptr;
}

lang::error loadSettings(const lang::Context& ctx, const core::Connector* connector,
                         const core::DataSource* datasource, Config* settings) {
  const std::string& name = datasource != nullptr ? datasource->Name : "";
  if (ctx.Done()) {
    LOG_WARNF("[%s connector] context cancelled before scan for datasource [%s]: %v", kName, name, ctx.Err());
    return lang::Errorf("context cancelled: %w", ctx.Err());
  }
  if (lang::error err = connectors::ParseConnectorConfigure(connector, datasource, settings)) {
    LOG_ERRORF("[%s connector] parsing connector configuration failed for datasource [%s]: %v", kName, name, err);
    return lang::Errorf("failed to parse configuration: %w", err);
  }
  if (lang::error err = settings->validate()) {
    LOG_ERRORF("[%s connector] invalid configuration for datasource [%s]: %v", kName, name, err);
    return lang::Errorf("invalid configuration: %w", err);
  }
  return nullptr;
}

lang::Result<std::vector<std::string>> Plugin::DirectHosts(const core::Connector& connector,
                                                           const core::DataSource& datasource) {
  Config cfg;
  if (lang::error err = connectors::ParseConnectorConfigure(&connector, &datasource, &cfg)) return lang::Fail(err);
  if (cfg.ConnectionURI.empty()) return std::vector<std::string>{};
  return common::URIHosts(cfg.ConnectionURI);
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  const lang::Context run = ctx->CancelContext();
  Config settings;
  if (lang::error err = loadSettings(run, &connector, &datasource, &settings)) return err;
  scanner s;
  s.ConnectorRecord = &connector;
  s.DatasourceRecord = &datasource;
  s.Serializer = common::NewCursorSerializer(settings.Incremental.GetPropertyType());
  if (settings.Incremental.IsEnabled()) {
    s.StateManager = common::CursorStateManager{connector.ID, datasource.ID, s.Serializer, common::NewSyncStateStore()};
  }
  s.CollectFunc = [&](core::Document doc) -> lang::error {
    Collect(ctx, connector, datasource, std::move(doc));
    return nullptr;
  };
  s.NewDriverFunc = NewDriverFunc;
  if (lang::error err = s.Scan(run)) return lang::Errorf("failed to scan datasource: %w", err);
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::neo4j
