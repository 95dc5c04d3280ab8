#include "modules/datasource/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/connection_check.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/sync_status.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/json.h"
#include "framework/core/security/session_user.h"
#include "modules/common/integration_datasources.h"
#include "modules/common/local_folders.h"
#include "modules/common/lookups.h"
#include "modules/common/record_routes.h"
#include "modules/common/secret_mask.h"
#include "modules/datasource/webhook.h"

namespace modules::datasource {

namespace {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace httpserver = framework::lib::httpserver;
namespace core_security = framework::core::security;
using Params = api::router::Params;

constexpr std::string_view kSharing = "datasource";

std::string PathID(const Params& ps) { return std::string(ps.ByName("id")); }

void ClearCaches(const std::string& id) {
  common::ClearDatasourcesCache();
  common::ClearDatasourceCache(id);
}

void MaskDatasource(const lang::Value& source) {
  const lang::Value* connector = source.Find("connector");
  if (const lang::Value* config = connector ? connector->Find("config") : nullptr) common::MaskSecretKeys(*config);
  if (const lang::Value* webhook = source.Find("webhook")) common::MaskSecretKeys(*webhook);
  // Processor settings in the pipeline definition hold service tokens too.
  if (const lang::Value* enrichment = source.Find("enrichment_pipeline")) common::MaskSecretKeys(*enrichment);
}

// Whether the datasource reads local folders: the built-in connector, or a
// connector record whose processor is the local-folder one.
bool ReadsLocalFolders(httpserver::Request& r, const core::DataSource& ds) {
  if (ds.Connector.ConnectorID == common::kLocalFolderProcessor) return true;
  if (ds.Connector.ConnectorID.empty()) return false;
  core::Connector connector;
  connector.ID = ds.Connector.ConnectorID;
  auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &connector);
  return found && *found && connector.Processor.Name == common::kLocalFolderProcessor;
}

// Local folders are the server's own disk: outside the allowed folders only
// an administrator may name one.
lang::error CheckFolders(httpserver::Request& r, const core::DataSource& ds) {
  if (!ReadsLocalFolders(r, ds)) return nullptr;
  return common::CheckLocalFolders(r, ds);
}

// A folder that does not exist or cannot be read would sync nothing, with
// the reason only in the log: refuse it when it is named.
lang::error CheckFoldersReadable(const core::DataSource& ds) {
  for (const std::string& path : common::LocalFolderPaths(ds)) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      if (path.empty() || errno == ENOENT || errno == ENOTDIR) {
        return errors::Errorf("local folder [%s] does not exist", path);
      }
      return errors::Errorf("local folder [%s] cannot be read: %s", path, std::strerror(errno));
    }
    const int wanted = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return errors::Errorf("local folder [%s] is neither a folder nor a file", path);
    }
    if (::access(path.c_str(), wanted) != 0) {
      return errors::Errorf("local folder [%s] cannot be read: %s", path, std::strerror(errno));
    }
  }
  return nullptr;
}

// The sync of a datasource: the run going on and the last runs that ended.
void GetSyncStatus(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  core::DataSource ds;
  ds.ID = PathID(ps);
  auto found = orm::GetV2(common::SharingContext(r, kSharing, true), &ds);
  if (!found || !*found) return api::WriteGetMissingJSON(w, ds.ID);
  api::WriteOKJSON(w, core::SyncStatusOf(ds.ID));
}

// The connector and folders a partial update leaves stored: the body's
// where it names them, the stored record's otherwise (the engine merges
// the settings key by key).
core::DataSource AsUpdated(const core::DataSource* stored, const core::DataSource& body) {
  core::DataSource out;
  if (stored != nullptr) out.Connector = stored->Connector;
  if (!body.Connector.ConnectorID.empty()) out.Connector.ConnectorID = body.Connector.ConnectorID;
  const lang::Value& config = body.Connector.Config;
  if (const lang::Value* paths = config.IsMapLike() ? config.Find("paths") : nullptr) {
    out.Connector.Config = lang::Value(lang::Map{{"paths", *paths}});
  }
  return out;
}

// The signed-in caller's user id; empty without one (login switched off).
std::string CallerID(httpserver::Request& r) {
  auto user = core_security::GetUserFromContext(&r.Context());
  return user && *user ? (*user)->UserID : std::string();
}

void CreateDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core::DataSource ds;
  api::MustDecodeJSON(r, ds);
  if (ds.Type != "connector") {
    return api::WriteError(w, lang::Sprintf("invalid datasource: \"type\" is %q, it must be \"connector\"", ds.Type),
                           500);
  }
  core::Connector connector;
  connector.ID = ds.Connector.ConnectorID;
  if (connector.ID.empty()) throw lang::Panic(errors::New("invalid connector: \"connector.id\" is empty"));
  auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &connector);
  if (!found || !*found) {
    throw lang::Panic(errors::Errorf("invalid connector: \"connector.id\" names no connector [%s]", connector.ID));
  }
  if (lang::error err = CheckFolders(r, ds)) return api::WriteError(w, err.Error(), 403);
  if (ReadsLocalFolders(r, ds)) {
    if (lang::error err = CheckFoldersReadable(ds)) return api::WriteError(w, err.Error(), 400);
  }
  ds.LastChangedBy = CallerID(r);
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Create(ctx, &ds)) return api::Error(w, err);
  // A disabled datasource leaves the lists of enabled ones that the caches hold.
  if (!ds.Enabled) ClearCaches(ds.ID);
  api::WriteCreatedOKJSON(w, lang::Value(ds.ID));
}

void GetDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  common::GetRecord<core::DataSource>(w, common::SharingContext(r, kSharing, true), PathID(ps), MaskDatasource);
}

// "Test connection": whether the datasource in the body (as it would be
// created, or saved when it names its "id") reaches its source, without a
// sync. Answers {"status": "ok"},
// {"status": "failed", "error": text} or {"status": "untestable"} for
// connectors that have no cheap check.
void TestConnection(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return api::Error(w, body.error());
  core::DataSource ds;
  if (lang::error err = util::FromJSONBytes(*body, ds)) return api::WriteError(w, err.Error(), 400);
  // A saved datasource's form holds its secrets as "***": they come from the
  // stored record, for whoever may read it.
  if (!ds.ID.empty()) {
    core::DataSource stored;
    stored.ID = ds.ID;
    auto found = orm::GetV2(common::SharingContext(r, kSharing, true), &stored);
    if (!found || !*found) return api::WriteGetMissingJSON(w, ds.ID);
    if (lang::error err = common::DecodeOver(*body, common::RecordJSON(stored), ds)) {
      return api::WriteError(w, err.Error(), 400);
    }
  }
  core::Connector connector;
  connector.ID = ds.Connector.ConnectorID;
  if (connector.ID.empty()) return api::WriteError(w, "invalid connector: \"connector.id\" is empty", 400);
  auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &connector);
  if (!found || !*found) {
    return api::WriteError(w, lang::Sprintf("invalid connector: \"connector.id\" names no connector [%s]", connector.ID),
                           400);
  }
  lang::error err;
  if (ReadsLocalFolders(r, ds)) {
    if (lang::error denied = CheckFolders(r, ds)) return api::WriteError(w, denied.Error(), 403);
    err = CheckFoldersReadable(ds);
  } else if (const core::ConnectionCheck* check = core::FindConnectionCheck(connector.Processor.Name)) {
    err = (*check)(r.Context(), connector, ds);
  } else {
    return api::WriteOKJSON(w, lang::Value(lang::Map{{"status", lang::Value("untestable")}}));
  }
  if (err) {
    return api::WriteOKJSON(
        w, lang::Value(lang::Map{{"status", lang::Value("failed")}, {"error", lang::Value(err.Error())}}));
  }
  api::WriteOKJSON(w, lang::Value(lang::Map{{"status", lang::Value("ok")}}));
}

void UpdateDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  const bool replace = api::GetBoolOrDefault(r, "replace", false);
  auto ctx = common::SharingContext(r, kSharing);
  // The stored record only gives back the secrets a client sent as "***".
  core::DataSource stored;
  stored.ID = id;
  auto found = orm::GetV2(common::SharingContext(r, kSharing, true), &stored);
  const lang::Value storedJSON = found && *found ? common::RecordJSON(stored) : lang::Value();
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return api::Error(w, body.error());
  core::DataSource ds;
  if (lang::error err = common::DecodeOver(*body, storedJSON, ds)) return api::Error(w, err);
  ds.ID = id;
  const core::DataSource updated = AsUpdated(found && *found ? &stored : nullptr, ds);
  if (lang::error err = CheckFolders(r, updated)) return api::WriteError(w, err.Error(), 403);
  // Only the folders the update names: one that vanished since must not
  // block switching the datasource off.
  core::DataSource named;
  if (!util::FromJSONBytes(*body, named) && ReadsLocalFolders(r, updated)) {
    if (lang::error err = CheckFoldersReadable(named)) return api::WriteError(w, err.Error(), 400);
  }
  // What the datasource fetches is now also this caller's choice.
  ds.LastChangedBy = CallerID(r);
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  lang::error err = replace ? orm::Upsert(ctx, &ds) : orm::Update(ctx, &ds);
  if (err) return api::Error(w, err);
  ClearCaches(id);
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  core::DataSource ds;
  ds.ID = id;
  auto found = orm::GetV2(ctx, &ds);
  if (!found && !lang::Is(found.error(), orm::ErrRecordNotFound())) throw lang::Panic(found.error());
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  common::MarkDatasourceDeleted(id);
  ClearCaches(id);
  // Every document goes: narrowing by query arguments would leave orphans
  // of a datasource that is deleted in any case.
  orm::QueryBuilder qb;
  qb.Filter(orm::TermQuery("source.id", lang::Value(id)));
  auto deleted = orm::DeleteByQuery(orm::WithModel(orm::NewContextWithParent(r.Context()), core::Document{}), &qb);
  if (!deleted) return api::Error(w, deleted.error());
  if (lang::error err = orm::Delete(ctx, &ds)) return api::Error(w, err);
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

lang::error NarrowToIntegration(httpserver::Request& r, orm::QueryBuilder& qb) {
  const std::string integration(r.Header.Get("APP-INTEGRATION-ID"));
  if (integration.empty()) return nullptr;
  auto allowed = common::GetDatasourceByIntegration(integration);
  if (!allowed) return allowed.error();
  if (!allowed->All) qb.Filter(orm::TermsQuery("id", allowed->IDs));
  return nullptr;
}

void SearchDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  common::SearchRoute route;
  route.ResourceType = std::string(kSharing);
  route.IsCategory = true;
  route.Narrow = NarrowToIntegration;
  route.MapSource = [](const lang::Value& source) {  // every source carries its "id"
    if (const lang::Value* webhook = source.Find("webhook")) common::MaskSecretKeys(*webhook);
  };
  common::SearchRecords<core::DataSource>(w, r, route);
}

void PushDocument(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps, bool withID) {
  core::Document doc;
  api::MustDecodeJSON(r, doc);
  if (withID) doc.ID = std::string(ps.ByName("doc_id"));
  core::DataSource ds;
  ds.ID = PathID(ps);
  auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &ds);
  if (!found || !*found) throw lang::Panic(errors::Errorf("invalid datasource: no datasource [%s]", ds.ID));
  doc.Source = core::DataSourceReference{ds.Type, ds.Name, ds.ID, ""};
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Create(ctx, &doc)) return api::Error(w, err);
  api::WriteCreatedOKJSON(w, lang::Value(doc.ID));
}

void CreateDocInDatasource(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  PushDocument(w, r, ps, false);
}

void CreateDocInDatasourceWithID(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  PushDocument(w, r, ps, true);
}

std::string Key(std::string_view resource, std::string_view action) {
  return core_security::GetSimplePermission("ruvo", resource, action);
}

void Register() {
  std::vector<core_security::PermissionKey> keys;
  for (std::string_view action : {"create", "update", "read", "delete", "search"}) keys.push_back(Key("datasource", action));
  keys.push_back(Key("document", "create"));
  core_security::GetOrInitPermissionKeys(keys);
  core_security::RegisterPermissionsToRole("widget", {Key("datasource", "search")});

  api::HandleUIMethod(api::POST, "/datasource/", CreateDatasource, api::RequirePermission(Key("datasource", "create")));
  api::HandleUIMethod(api::DELETE, "/datasource/:id", DeleteDatasource,
                      api::RequirePermission(Key("datasource", "delete")));
  api::HandleUIMethod(api::GET, "/datasource/:id", GetDatasource, api::RequirePermission(Key("datasource", "read")));
  api::HandleUIMethod(api::POST, "/datasource/_test_connection", TestConnection,
                      api::RequirePermission(Key("datasource", "create")));
  api::HandleUIMethod(api::GET, "/datasource/:id/_sync_status", GetSyncStatus,
                      api::RequirePermission(Key("datasource", "read")));
  api::HandleUIMethod(api::PUT, "/datasource/:id", UpdateDatasource, api::RequirePermission(Key("datasource", "update")));
  api::HandleUIMethod(api::OPTIONS, "/datasource/_search", SearchDatasource,
                      api::RequirePermission(Key("datasource", "search")), api::Feature("feature_cors"));
  const lang::Value extraKeys(lang::Map{{"config", lang::Value(true)}});
  for (const api::Method& method : {api::GET, api::POST}) {
    api::HandleUIMethod(method, "/datasource/_search", SearchDatasource, api::RequirePermission(Key("datasource", "search")),
                        api::Feature("feature_cors"), api::Feature("feature_sensitive_fields"),
                        api::Feature("feature_sensitive_fields_remove_sensitive_field"),
                        api::Label("feature_sensitive_fields_extra_keys", extraKeys));
  }
  api::HandleUIMethod(api::POST, "/datasource/:id/_doc", CreateDocInDatasource,
                      api::RequirePermission(Key("datasource", "create")));
  api::HandleUIMethod(api::POST, "/datasource/:id/_doc/:doc_id", CreateDocInDatasourceWithID,
                      api::RequirePermission(Key("datasource", "create")));
}

}  // namespace

void RegisterRoutes() {
  static std::once_flag once;
  std::call_once(once, Register);
  RegisterWebhookRoutes();
}

}  // namespace modules::datasource
