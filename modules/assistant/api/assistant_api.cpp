/*
 * Turns HTTP requests on assistant records into ORM calls and JSON answers. Single reads go
 * through the lookup service; create, update and delete clear its caches so that a changed record
 * is not served from them. Update loads the stored record first and decodes the body over it, then
 * puts back the fields a client may not set. Secrets are masked on the way out, and guests of an
 * integration get a reduced record. Routes and permission keys are put in place together, once.
 */
#include "modules/assistant/api/assistant_api.h"

#include <mutex>
#include <string>

#include "core/assistant.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/uuid.h"
#include "modules/assistant/service/assistant_lookup.h"
#include "modules/assistant/service/guest_assistants.h"
#include "modules/common/record_routes.h"
#include "modules/common/secret_mask.h"

namespace modules::assistant::api {

namespace {

namespace fapi = framework::core::api;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace httpserver = framework::lib::httpserver;
namespace core_security = framework::core::security;
namespace shared = ::modules::common;
using Params = fapi::router::Params;
using service::kAssistantResourceType;

std::string PathID(const Params& ps) { return std::string(ps.ByName("id")); }

// Gives the ORM context for a write; its refresh setting asks that the change be visible to
// searches before the call returns. updateAssistant passes `sharing` as true to get the context
// built for shared assistants, while create, clone and delete use the plain one.
orm::ContextRef WaitForContext(httpserver::Request& r, bool sharing) {
  orm::ContextRef ctx =
      sharing ? shared::SharingContext(r, kAssistantResourceType) : orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return ctx;
}

void createAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core::Assistant assistant;
  if (lang::error err = fapi::DecodeJSON(r, assistant)) return fapi::Error(w, err);
  // Overrides whatever flag the client sent: a record stored as built-in could not be removed
  // through deleteAssistant.
  assistant.Builtin = false;
  if (lang::error err = orm::Create(WaitForContext(r, false), &assistant)) return fapi::Error(w, err);
  service::ClearAssistantsCache();
  fapi::WriteCreatedOKJSON(w, lang::Value(assistant.ID));
}

void getAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  // Readability is checked before the lookup, and a refusal looks just like a missing record, so
  // the answer does not tell the caller that the id exists.
  if (!service::CanReadAssistant(r, id)) return fapi::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  service::AssistantLookup found = service::GetAssistant(r, id);
  if (found.Err) {
    LOG_ERROR(found.Err);
    return fapi::WriteError(w, found.Err.Error(), 500);
  }
  if (!found.Exists || !found.Assistant) return fapi::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  lang::Value source = shared::RecordJSON(*found.Assistant);
  MaskAssistantSecrets(source);
  if (service::GuestAssistantScope(r)) service::KeepGuestAssistantFields(source);
  fapi::WriteGetOKJSON(w, lang::Value(id), source);
}

void updateAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  service::ClearAssistantCache(id);
  core::Assistant stored;
  stored.ID = id;
  lang::Result<bool> found = orm::GetV2(orm::NewContextWithParent(r.Context()), &stored);
  if (!found || !*found) {
    if (!found) LOG_ERROR(found.error());
    return fapi::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  }
  lang::Result<std::string> body = fapi::ReadWholeBody(r);
  if (!body) return fapi::Error(w, body.error());
  core::Assistant assistant;
  // The base is the stored record with its secrets unmasked, which is what lets a "***" in the
  // body be turned back into the real value.
  if (lang::error err = shared::DecodeOver(*body, shared::RecordJSON(stored), assistant)) {
    return fapi::Error(w, err);
  }
  // These fields come from the path and the stored record, whatever the body said: another id in
  // the body cannot redirect the write, and an update cannot switch the built-in flag on or off.
  assistant.ID = id;
  assistant.Builtin = stored.Builtin;
  assistant.Created = stored.Created;
  if (stored.Builtin) assistant.Name = stored.Name;
  if (lang::error err = orm::Update(WaitForContext(r, true), &assistant)) return fapi::Error(w, err);
  // A lookup that ran while the update was under way may have cached the old record.
  service::ClearAssistantCache(id);
  fapi::WriteUpdatedOKJSON(w, lang::Value(id));
}

void deleteAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  service::ClearAssistantCache(id);
  service::ClearAssistantsCache();
  core::Assistant stored;
  stored.ID = id;
  orm::ContextRef ctx = WaitForContext(r, false);
  lang::Result<bool> found = orm::GetV2(ctx, &stored);
  if (!found || !*found) return fapi::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  if (stored.Builtin) return fapi::WriteError(w, "Built-in assistant cannot be deleted", 403);
  if (lang::error err = orm::Delete(ctx, &stored)) return fapi::Error(w, err);
  // Clears once more, since a lookup between the first clearing and the delete may have cached the
  // record again.
  service::ClearAssistantCache(id);
  fapi::WriteDeletedOKJSON(w, lang::Value(id));
}

void searchAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  shared::SearchRoute route;
  route.ResourceType = std::string(kAssistantResourceType);
  route.MapSource = MaskAssistantSecrets;
  // A guest finds only its integration's assistants, and reads no prompt.
  if (std::optional<std::vector<std::string>> scope = service::GuestAssistantScope(r)) {
    // The ids are copied into the closure because `scope` ends with this `if`, before
    // SearchRecords runs.
    route.Narrow = [ids = *scope](httpserver::Request&, orm::QueryBuilder& qb) -> lang::error {
      qb.Filter(orm::TermsQuery("id", ids));
      return nullptr;
    };
    route.MapSource = [](const lang::Value& source) { service::KeepGuestAssistantFields(source); };
  }
  shared::SearchRecords<core::Assistant>(w, r, route);
}

void cloneAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  core::Assistant assistant;
  assistant.ID = id;
  lang::Result<bool> found = orm::GetV2(shared::SharingContext(r, kAssistantResourceType), &assistant);
  if (!found || !*found) {
    if (!found) LOG_ERROR(found.error());
    return fapi::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  }
  // The loaded struct becomes the copy, so it needs a new id before Create; the old one belongs to
  // the source record. A record named "Helper" is stored as "Helper_copy", and the copy of a
  // built-in assistant is an ordinary one that can be renamed and deleted.
  assistant.ID = util::GetUUID();
  assistant.Name += "_copy";
  assistant.Created = lang::Now();
  assistant.Updated = assistant.Created;
  assistant.Builtin = false;
  if (lang::error err = orm::Create(WaitForContext(r, false), &assistant)) return fapi::Error(w, err);
  fapi::WriteCreatedOKJSON(w, lang::Value(assistant.ID));
}

std::string AssistantPermission(std::string_view action) {
  return core_security::GetSimplePermission("ruvo", kAssistantResourceType, action);
}

void AddAssistantRoutes() {
  std::vector<core_security::PermissionKey> keys;
  // No route below asks for the "ask" key; clone is guarded by "create", as it adds a record.
  for (std::string_view action : {"create", "update", "read", "ask", "delete", "search"}) {
    keys.push_back(AssistantPermission(action));
  }
  core_security::GetOrInitPermissionKeys(keys);

  fapi::HandleUIMethod(fapi::POST, "/assistant/", createAssistant, fapi::RequirePermission(AssistantPermission("create")));
  fapi::HandleUIMethod(fapi::GET, "/assistant/:id", getAssistant, fapi::RequirePermission(AssistantPermission("read")));
  fapi::HandleUIMethod(fapi::PUT, "/assistant/:id", updateAssistant, fapi::RequirePermission(AssistantPermission("update")));
  fapi::HandleUIMethod(fapi::DELETE, "/assistant/:id", deleteAssistant, fapi::RequirePermission(AssistantPermission("delete")));
  for (const fapi::Method& method : {fapi::GET, fapi::OPTIONS, fapi::POST}) {
    fapi::HandleUIMethod(method, "/assistant/_search", searchAssistant, fapi::RequirePermission(AssistantPermission("search")),
                         fapi::Feature("feature_cors"));
  }
  fapi::HandleUIMethod(fapi::POST, "/assistant/:id/_clone", cloneAssistant, fapi::RequirePermission(AssistantPermission("create")));
}

// Keys naming a secret hold texts (or objects of them); a number or a flag
// under such a name is a setting (`max_tokens`) and stays readable.
void MaskSecretTexts(const lang::Value& v) {
  // Walks maps and lists to any depth. Under a secret key the whole value is replaced, even an
  // object: {"password":{"a":1}} becomes {"password":"***"}. Null and empty text stay as they are,
  // so a reader can tell that no secret is set.
  if (v.IsMapLike()) {
    for (auto& [key, value] : v.MutableMap()) {
      const bool setting = value.IsNumeric() || value.IsBool();
      if (shared::IsSecretKey(key) && !setting) {
        if (!value.IsNull() && !(value.IsString() && value.AsString().empty())) {
          value = lang::Value(shared::kMaskedValue);
        }
      } else {
        MaskSecretTexts(value);
      }
    }
  } else if (v.IsList()) {
    for (const lang::Value& item : v.AsList()) MaskSecretTexts(item);
  }
}

}  // namespace

void MaskAssistantSecrets(const lang::Value& source) {
  if (!source.IsMapLike()) return;
  // `source` is const, but the change is made in the map it holds, so the caller sees the masked
  // texts.
  if (const lang::Value* config = source.Find("config")) MaskSecretTexts(*config);
}

void RegisterAssistantRoutes() {
  // With std::call_once, concurrent callers wait until the routes are registered; if
  // AddAssistantRoutes throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, AddAssistantRoutes);
}

}  // namespace modules::assistant::api
