/*
 * Loads assistants by identifier, completes their settings and keeps the result in a shared cache.
 * InternalGetAssistant returns a cached entry at once; otherwise it reads the record, lets Prepare
 * fill in identifier lists, defaults and the settings of the assistant's type, and stores the
 * result for later calls. CanReadAssistant does not use the cached assistant but reads the record
 * under the request's sharing context. After a record changes, its cache entry has to be cleared
 * before a lookup prepares it anew.
 */
#include "modules/assistant/service/assistant_lookup.h"

#include "modules/assistant/service/guest_assistants.h"

#include <any>
#include <optional>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/assistant/llmchain/query_intent.h"
#include "modules/common/assistant_count.h"
#include "modules/common/lookups.h"
#include "modules/common/record_routes.h"

namespace modules::assistant::service {

namespace {

namespace orm = framework::core::orm;
namespace shared = ::modules::common;
using shared::SharedCache;

constexpr std::string_view kDeepThink = "deep_think";
constexpr std::string_view kDeepResearch = "deep_research";

// A "*" or an empty identifier stands for every enabled record.
bool MeansAll(const std::vector<std::string>& ids) {
  // An empty list does not mean all: the loop finds nothing, and the assistant keeps no
  // identifiers.
  for (const std::string& id : ids) {
    if (id == "*" || id.empty()) return true;
  }
  return false;
}

// Gives a model without a template of its own the built-in one.
void DefaultTemplate(core::ModelConfig& model, std::string_view builtin) {
  // Only the template text is filled in, so a prompt that has input variables but an empty
  // template keeps those variables.
  if (model.Prompt && !model.Prompt->PromptTemplate.empty()) return;
  if (!model.Prompt) model.Prompt.emplace();
  model.Prompt->PromptTemplate = std::string(builtin);
}

// The assistant's `config` decoded into T through its JSON.
template <class T>
lang::error DecodeConfig(const lang::Value& config, T& out) {
  // Without a configuration, out keeps the values it was constructed with.
  if (config.IsNull()) return nullptr;
  std::string text;
  if (lang::error err = lang::json::Write(text, config)) return err;
  return lang::json::Decode(text, out);
}

std::shared_ptr<const core::Assistant> Cached(const std::string& id) {
  std::optional<std::any> v = SharedCache().Get(shared::kAssistantPrimary, id);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on another type instead of throwing, so such an entry
  // counts as a miss. The type must be exactly the one InternalGetAssistant stores.
  if (auto* p = std::any_cast<std::shared_ptr<const core::Assistant>>(&*v)) return *p;
  return nullptr;
}

// The lookup's steps 3 to 8 on a freshly loaded record. A failed
// deep-research check is returned.
lang::error Prepare(core::Assistant& a) {
  // The identifiers are expanded here and cached with the assistant, so a datasource enabled later
  // is seen only once the record is prepared again. A failed listing throws, unlike a bad
  // configuration, which is returned as an error.
  if (MeansAll(a.Datasource.IDs)) {
    auto ids = shared::GetAllEnabledDatasourceIDs();
    if (!ids) throw lang::Panic(ids.error());
    a.Datasource.SetIDs(**ids);
  }
  if (MeansAll(a.MCPServers.IDs)) {
    auto ids = shared::GetAllEnabledMCPServerIDs();
    if (!ids) throw lang::Panic(ids.error());
    a.MCPServers.SetIDs(**ids);
  }
  // Values of 1 and below, zero and negatives included, become 5, while 2 stays 2.
  if (a.MCPServers.MaxIterations <= 1) a.MCPServers.MaxIterations = 5;
  DefaultTemplate(a.AnsweringModel, llmchain::kDefaultAnswerTemplate);

  if (a.Type == kDeepThink) {
    core::DeepThinkConfig cfg;
    if (lang::error err = DecodeConfig(a.Config, cfg)) return err;
    DefaultTemplate(cfg.IntentAnalysisModel, llmchain::kQueryIntentPrompt);
    a.DeepThinkCfg = std::move(cfg);
  } else if (a.Type == kDeepResearch) {
    auto cfg = std::make_shared<core::DeepResearchConfig>();
    if (lang::error err = DecodeConfig(a.Config, *cfg)) return err;
    cfg = core::MergeDeepResearchConfig(cfg);
    // Runs after the merge, so it checks the settings that will be used and not just those the
    // record gives.
    if (lang::error err = cfg->Validate()) return err;
    a.DeepResearchCfg = *cfg;
  }
  if (a.RolePrompt.empty()) a.RolePrompt = std::string(kDefaultRolePrompt);
  return nullptr;
}

}  // namespace

const std::string_view kDefaultRolePrompt =
    "You are a personal AI assistant designed by the Ruvo team, here to help you with your work.";

AssistantLookup InternalGetAssistant(const lang::Context& ctx, const std::string& id) {
  if (auto cached = Cached(id)) return {cached, true, nullptr};

  auto record = std::make_shared<core::Assistant>();
  record->ID = id;
  auto octx = orm::NewContextWithParent(ctx);
  octx->DirectReadAccess();
  lang::Result<bool> found = orm::GetV2(octx, record.get());
  if (!found) return {nullptr, false, found.error()};
  // A missing record is not an error: the result is a null assistant, false and no error.
  if (!*found) return {nullptr, false, nullptr};

  // True together with an error means that the record exists but could not be prepared. Nothing is
  // cached, so the next lookup tries again.
  if (lang::error err = Prepare(*record)) return {nullptr, true, err};
  // Converted to a pointer to const before it goes into std::any, because Cached asks for exactly
  // that type; with the non-const pointer stored, each lookup would miss. It also keeps callers
  // from changing the object they share.
  std::shared_ptr<const core::Assistant> prepared = std::move(record);
  SharedCache().Set(shared::kAssistantPrimary, id, std::any(prepared), shared::kRecordCacheLifetime);
  return {prepared, true, nullptr};
}

AssistantLookup GetAssistant(httpserver::Request& r, const std::string& id) {
  return InternalGetAssistant(r.Context(), id);
}

bool CanReadAssistant(httpserver::Request& r, const std::string& id) {
  // Checked first, so an identifier outside the guest scope is refused without a read.
  if (!InGuestAssistantScope(r, id)) return false;
  core::Assistant probe;
  probe.ID = id;
  lang::Result<bool> found = orm::GetV2(shared::SharingContext(r, kAssistantResourceType), &probe);
  // A failed read counts as no access.
  return found && *found;
}

// Removes just the entry under the total key; assistants cached under their own identifiers stay
// until ClearAssistantCache is called for them or they expire.
void ClearAssistantsCache() { SharedCache().Delete(shared::kAssistantPrimary, shared::kTotalAssistantsKey); }

void ClearAssistantCache(const std::string& id) { SharedCache().Delete(shared::kAssistantPrimary, id); }

lang::Result<int64_t> CountAssistants() { return shared::CountEnabledAssistants(); }

}  // namespace modules::assistant::service
