// File: setup.h
// First-run setup of a fresh installation: POST "/setup/_initialize" creates
// the administrator, replays the installation's index templates and seed
// records (".tpl" files under "<config dir>/setup/<language>") into the
// system cluster, stores the settings and writes the marker ".setup_done"
// that closes the step for good. POST "/setup/_initialize/default_model"
// records the default language, vision and embedding models, creating or
// completing their model-provider records; an administrator may use it at
// any time.
//
//   system::RegisterSetupRoutes();    // routes, "setup_required", permission keys
//
// Handlers run on the web server's threads. One process-wide lock is held
// through a whole setup request with the marker checked inside it, so two
// first requests cannot both create an administrator.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model_provider.h"
#include "core/settings.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"

namespace modules::system {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

inline constexpr std::string_view kSetupDoneKey = ".setup_done";

struct SetupConfig {
  std::string Name;
  std::string Email;
  std::string Password;
  std::string Language;
};
DECLARE_RECORD(SetupConfig);

struct SetupModelProvider {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string BaseURL;
  std::string APIType;
};
DECLARE_RECORD(SetupModelProvider);

struct SetupModelDef {
  std::string ID;
  bool SupportReasoning = false;
};
DECLARE_RECORD(SetupModelDef);

struct SetupModelConfig {
  SetupModelProvider ModelProvider;
  std::string ModelID;
  std::optional<SetupModelDef> Model;
  std::string APIToken;
};
DECLARE_RECORD(SetupModelConfig);

struct SetupDefaultModelConfig {
  std::optional<SetupModelConfig> LanguageModel;
  std::optional<SetupModelConfig> VisionModel;
  std::optional<SetupModelConfig> EmbeddingModel;
};
DECLARE_RECORD(SetupDefaultModelConfig);

// Whether setup is closed: the marker exists, or the store cannot tell.
// Tells the environment whether the setup step is allowed.
bool isSetupDone();

// The index prefix of the server's records where none is configured; the
// program gives it to the ORM as well (RegisterRuvo), so both agree.
inline constexpr const char* kDefaultIndexPrefix = "ruvo_";

// `elastic.orm.index_prefix`, else kDefaultIndexPrefix. A section that
// cannot be read throws lang::Panic with the read error when
// configs.panic_on_config_error.
std::string setupIndexPrefix();

// An error when the ORM would name the indexes with another prefix than
// the setup templates are rendered with: a configured empty prefix (the
// ORM would use none, the templates kDefaultIndexPrefix).
lang::error CheckIndexPrefix();

// Applies every template file of the language's directory in path order.
lang::error initializeSetupTemplates(const std::string& owner, const std::string& endpoint,
                                     const std::string& language);
// Renders one template file and replays it against the system cluster.
// Variable values are inserted JSON-escaped, since they land inside JSON
// strings and paths. A replay failure throws lang::Panic.
lang::error initializeTemplate(const std::string& owner, const std::string& path, const std::string& prefix,
                               const std::string& docType, const std::string& endpoint);

// The first failure of the three slots, with the texts clients see.
lang::error validateDefaultModelConfig(const SetupDefaultModelConfig& cfg);

// The default-model section after the given slots were applied to their
// providers (created or updated through `ctx`); the first error wrapped as
// "apply <slot>: %w". Slots that describe the same new provider (name,
// description, icon, address, API type and token) share the one record the
// first of them creates, which then lists each slot's model.
lang::Result<core::DefaultModel> applySetupDefaultModels(const orm::ContextRef& ctx, const SetupDefaultModelConfig& cfg,
                                                         const core::Config& settings);

core::Model newProviderModel(const std::string& name, const std::optional<SetupModelDef>& def, const std::string& kind);
void upsertProviderModel(core::ModelProvider& provider, const std::string& name, bool supportReasoning,
                         const std::string& kind);

// Whether a Host header is a host name or address with an optional port.
bool ValidHostHeader(std::string_view host);

// The system API handler's first-run setup routes (registered by
// RegisterSetupRoutes): POST "/setup/_initialize" (public; a second setup
// answers 409) and POST "/setup/_initialize/default_model" (login and the
// permission keys "ruvo#system/update" and "ruvo#model_provider/update").
class APIHandler : public framework::core::api::Handler {
 public:
  void setupInitialize(framework::lib::httpserver::ResponseWriter& w, framework::lib::httpserver::Request& r,
                       const framework::core::api::router::Params& ps);
  void setupInitializeDefaultModel(framework::lib::httpserver::ResponseWriter& w,
                                   framework::lib::httpserver::Request& r,
                                   const framework::core::api::router::Params& ps);
};

// Registers the two setup routes, the application setting "setup_required"
// and the permission keys they need. Later calls do nothing.
void RegisterSetupRoutes();

}  // namespace modules::system
