/*
 * Reads stored integrations, decides whether their guests may act as the configured user, and
 * turns a request's integration header into the claims of such a guest. The login filter loads the
 * record, checks its switches, asks GuestMayActAsRunAs, then builds claims limited to the widget
 * role's keys. It also puts the integration's id into those claims, where GuestIntegrationOf finds
 * it later in the request's context. The tables at the end give each record its JSON and
 * configuration names and its index mapping.
 */
#include "core/integration.h"

#include <algorithm>

#include "core/users.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/access_token.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/present_user.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/user_permission.h"

namespace core {

namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;

lang::Result<Integration> InternalGetIntegration(const std::string& id) {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  Integration obj;
  // The id set on the object is the key of the lookup; the same object then receives the stored
  // fields.
  obj.ID = id;
  auto found = orm::GetV2(ctx, &obj);
  // A failed read and an absent record are separate outcomes, and a caller can tell them apart by
  // the error.
  if (!found) return lang::Fail(found.error());
  if (!*found) return lang::Fail(errors::New("integration not found"));
  return obj;
}

namespace {

// A missing environment or configuration counts as not managed, so the user and owner checks still
// run.
bool ManagedMode() {
  auto e = framework::core::global::Env();
  auto cfg = e ? e->GetSystemConfig() : nullptr;
  return cfg && cfg->WebAppConfig.Security.Managed;
}

}  // namespace

bool GuestMayActAsRunAs(const Integration& integration) {
  // Managed users live in the managing service, which this node cannot ask.
  if (ManagedMode()) return true;
  const std::string& runAs = integration.Guest.RunAs;
  // Existence is tested first because equal names alone would pass below: with run_as and owner
  // both "ghost", a user that is gone, the answer must be no.
  if (!UserExists(runAs)) return false;
  const std::string owner = integration.GetOwnerID();
  // An owner may lend out their own identity, and an administrator that of any existing user. With
  // owner "mallory" and run_as "u42" the names differ, so the guest is admitted only if mallory is
  // an administrator.
  return owner == runAs || IsAdministrator(owner);
}

// The answer is sorted by id, not in configured order. Chat assistants {b, a}, start page {a},
// deep-think "c" and no deep-research assistant give b, a, a, c, "" and, after the clean-up, a, b,
// c.
std::vector<std::string> IntegrationAssistants(const Integration& integration) {
  const AIChatModuleConfig& chat = integration.EnabledModule.AIChat;
  std::vector<std::string> all = chat.Assistants;
  all.insert(all.end(), chat.StartPageConfig.DisplayAssistants.begin(), chat.StartPageConfig.DisplayAssistants.end());
  all.push_back(integration.DeepThinkAssistant);
  all.push_back(integration.DeepResearchAssistant);
  // An unset deep-think or deep-research assistant was added above as an empty text.
  std::erase(all, std::string());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

security::AuthFilterResult ValidateLoginByIntegrationHeader(httpserver::ResponseWriter& /*w*/,
                                                            const httpserver::Request& r) {
  const std::string id(r.Header.Get(kIntegrationHeader));
  if (id.empty()) return lang::Fail(errors::New("api integration not found"));
  // A read error and a missing integration both end in "invalid claims".
  auto integration = InternalGetIntegration(id);
  // The order matters: the later tests dereference the integration, and the empty run_as must be
  // refused before GuestMayActAsRunAs, which in managed mode says yes without looking at it. The
  // user lookups come last, so a disabled integration costs none.
  if (!integration || !integration->Enabled || !integration->Guest.Enabled || integration->Guest.RunAs.empty() ||
      !GuestMayActAsRunAs(*integration)) {
    return lang::Fail(errors::New("invalid claims"));
  }
  std::shared_ptr<security::UserClaims> claims = security::NewUserClaims();
  claims->UserID = integration->Guest.RunAs;
  claims->Login = integration->Guest.RunAs;
  claims->Provider = "default_native_auth_backend";
  // The header is public in every widget page: a guest holds the widget
  // role's keys, not whatever the run_as user may do.
  claims->Roles = {std::string(kWidgetRole)};
  claims->Set(security::kNarrowedRolesKey, lang::Value(true));
  // GuestIntegrationOf reads this claim back under the same name, so the two must change together.
  claims->Set("integration", id);
  // The role's keys are copied into the claims at login; a key granted to the role afterwards
  // reaches a guest with the next login.
  const auto granted = security::GlobalRoleRegistry().GetOrInitRole(kWidgetRole);
  std::vector<security::PermissionKey> keys(granted.begin(), granted.end());
  // Gives the keys a fixed order, whatever order the role's collection has.
  std::sort(keys.begin(), keys.end());
  claims->UserAssignedPermission = security::NewUserAssignedPermission(keys, {});
  return claims;
}

// A claim that was not set gives the empty text too, so callers cannot tell "no user" from "a user
// who is no guest".
std::string GuestIntegrationOf(const lang::Context& ctx) {
  auto user = security::GetUserFromContext(&ctx);
  if (!user || !*user) return {};
  auto integration = (*user)->GetString("integration");
  return integration.found ? integration.value : std::string();
}

void RegisterIntegrationLogin() {
  security::RegisterHTTPAuthFilterProviderWithPriority("app_integration_id", ValidateLoginByIntegrationHeader, 50);
}

// In these tables a field tagged omitempty is left out of the JSON when empty, while one without
// it is written even when false or "". Renaming a json or mapping key cuts off the values already
// stored under the old one.
DESCRIBE_RECORD(SearchModuleConfig, NO_BASES,
  (Enabled,     R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Datasource,  R"(json:"datasource,omitempty" config:"datasource" elastic_mapping:"datasource: { type: keyword }")"),
  (Placeholder, R"(json:"placeholder,omitempty" config:"placeholder" elastic_mapping:"placeholder: { type: keyword }")"));

// Needs no index mapping of its own: it sits inside start_page_config, which AIChatModuleConfig
// maps with enabled: false.
DESCRIBE_RECORD(ChatStartPageLogo, NO_BASES,
  (Light, R"(json:"light" config:"light")"),
  (Dark,  R"(json:"dark" config:"dark")"));

// Configuration spells the last key displayassistants, JSON display_assistants.
DESCRIBE_RECORD(ChatStartPageConfig, NO_BASES,
  (Enabled,           R"(json:"enabled" config:"enabled")"),
  (Logo,              R"(json:"logo" config:"logo")"),
  (Introduction,      R"(json:"introduction" config:"introduction")"),
  (DisplayAssistants, R"(json:"display_assistants" config:"displayassistants")"));

// With enabled: false the index keeps the start page in the stored source but does not index its
// fields, so no query can find an integration by its display assistants.
DESCRIBE_RECORD(AIChatModuleConfig, NO_BASES,
  (Enabled,         R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Placeholder,     R"(json:"placeholder,omitempty" config:"placeholder" elastic_mapping:"placeholder: { type: keyword }")"),
  (Assistants,      R"(json:"assistants,omitempty" config:"assistants" elastic_mapping:"assistants: { type: keyword }")"),
  (StartPageConfig, R"(json:"start_page_config" config:"start_page_config" elastic_mapping:"start_page_config: { type: object, enabled: false }")"));

DESCRIBE_RECORD(ModuleConfig, NO_BASES,
  (Search,   R"(json:"search" config:"search" elastic_mapping:"search: { type: object }")"),
  (AIChat,   R"(json:"ai_chat" config:"ai_chat" elastic_mapping:"ai_chat: { type: object }")"),
  (Features, R"(json:"features,omitempty" config:"features" elastic_mapping:"features: { type: keyword }")"));

DESCRIBE_RECORD(AccessControlConfig, NO_BASES,
  (Authentication, R"(json:"authentication" config:"authentication" elastic_mapping:"authentication: { type: boolean }")"),
  (ChatHistory,    R"(json:"chat_history" config:"chat_history" elastic_mapping:"chat_history: { type: boolean }")"));

DESCRIBE_RECORD(AppearanceConfig, NO_BASES,
  (Theme,    R"(json:"theme,omitempty" config:"theme" elastic_mapping:"theme: { type: keyword }")"),
  (Language, R"(json:"language,omitempty" config:"language" elastic_mapping:"language: { type: keyword }")"));

DESCRIBE_RECORD(CorsConfig, NO_BASES,
  (Enabled,        R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (AllowedOrigins, R"(json:"allowed_origins,omitempty" config:"allowed_origins" elastic_mapping:"allowed_origins: { type: keyword }")"));

// A record stored without run_as decodes to an empty RunAs, which the login refuses.
DESCRIBE_RECORD(GuestAccessConfig, NO_BASES,
  (Enabled, R"(json:"enabled" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (RunAs,   R"(json:"run_as,omitempty" config:"run_as" elastic_mapping:"run_as: { type: keyword }")"));

// Type, name and description copy into combined_fulltext, the field inherited from the base, so a
// search there covers all three. Name is also indexed as plain text and through pinyin_analyzer,
// which the index settings must define or the mapping is rejected. Options is free-form and
// therefore kept unindexed, so its differing shapes cannot clash in the mapping.
DESCRIBE_RECORD(Integration, BASES(CombinedFullText),
  (Type,                  R"(json:"type,omitempty" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Options,               R"(json:"options,omitempty" elastic_mapping:"options: { type: object, enabled: false }")"),
  (Hotkey,                R"(json:"hotkey,omitempty" elastic_mapping:"hotkey: { type: keyword }")"),
  (Name,                  R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (EnabledModule,         R"(json:"enabled_module" elastic_mapping:"enabled_module: { type: object }")"),
  (DeepThinkAssistant,    R"(json:"deep_think_assistant" elastic_mapping:"deep_think_assistant: { type: keyword }")"),
  (DeepResearchAssistant, R"(json:"deep_research_assistant" elastic_mapping:"deep_research_assistant: { type: keyword }")"),
  (AccessControl,         R"(json:"access_control" elastic_mapping:"access_control: { type: object }")"),
  (Appearance,            R"(json:"appearance" elastic_mapping:"appearance: { type: object }")"),
  (Cors,                  R"(json:"cors" elastic_mapping:"cors: { type: object }")"),
  (Guest,                 R"(json:"guest" elastic_mapping:"guest: { type: object }")"),
  (Description,           R"(json:"description,omitempty" elastic_mapping:"description: { type: keyword, copy_to: combined_fulltext }")"),
  (Enabled,               R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"));

}  // namespace core
