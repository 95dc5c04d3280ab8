#include "framework/plugins/enterprise/enterprise.h"

#include <memory>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/entity_provider.h"
#include "framework/core/security/orm_records.h"
#include "framework/plugins/enterprise/authorization.h"
#include "framework/plugins/enterprise/cloud_login.h"
#include "framework/plugins/enterprise/principal.h"
#include "framework/plugins/enterprise/tenant.h"
#include "framework/plugins/enterprise/user_entity.h"

namespace framework::plugins::enterprise {

namespace {

namespace api = framework::core::api;
namespace global = framework::core::global;

void registerRefreshJob() {
  lang::Result<ResolvedPrincipalConfig> cfg = getPrincipalConfig();
  if (!cfg) {
    LOG_WARN("principal cache refresh is off: ", cfg.error());
    return;
  }
  if (!cfg->Config.AutoRefresh) return;
  global::RegisterBackgroundCallback(global::BackgroundTask{
      .Tag = "refresh principal's cache",
      .Func =
          [] {
            try {
              RefreshResult result = refreshPrincipalCache(std::nullopt);
              if (result.Err) LOG_ERROR("refresh principal's cache: ", result.Err);
            } catch (const lang::Panic& p) {
              LOG_ERROR("refresh principal's cache: ", p.Text());
            }
          },
      .Interval = cfg->Interval,
      .InitialDelay = lang::Duration(0),
  });
}

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto system = global::Env()->GetSystemConfig();
    if (!system || !system->WebAppConfig.Security.Managed) return;
    initORMHooks();
    core_security::RegisterSecuritySchemas();
    modsec::RegisterOAuthProvider("cloud", std::make_shared<CloudProfileAPI>());
    core_security::RegisterAuthorizationProvider("cloud", std::make_shared<CloudSecurityBackend>());
    RegisterAuthorizationRoutes();
    registerRefreshJob();
    auto entities = std::make_shared<UserEntityProvider>();
    core_security::RegisterEntityProvider("user", entities);
    core_security::RegisterEntityProvider("team", entities);
    modsec::RegisterOAuthCallback("*", nullptr, ManagedOAuthCallback);
    api::HandleUIMethod(api::GET, "/account/profile", Profile, api::OptionLogin(), api::Override(),
                        api::AllowOPTIONSS(), api::Feature("feature_cors"));
  });
}

}  // namespace framework::plugins::enterprise
