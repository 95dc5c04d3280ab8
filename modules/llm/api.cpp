/*
 * Serves the create, read, update, delete and search routes of model providers and MCP servers.
 * RegisterRoutes runs Register once, which announces the permission keys and binds each handler to
 * its path. The update handlers load the stored record, decode the body over it, put the path's
 * identifier back, check the result, store it and only then clear the cached copy. Secrets are
 * hidden on the way out: reads of one record pass a mask function to GetRecord, while searches ask
 * for it through route options.
 */
#include "modules/llm/api.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/model_provider.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/session_user.h"
#include "modules/common/administrators.h"
#include "modules/common/lookups.h"
#include "modules/common/record_routes.h"
#include "modules/common/secret_mask.h"

namespace modules::llm {

namespace {

namespace api = framework::core::api;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;
namespace core_security = framework::core::security;
using Params = api::router::Params;

constexpr std::string_view kProviderSharing = "llm-provider";
constexpr std::string_view kMCPSharing = "mcp-server";

std::string PathID(const Params& ps) { return std::string(ps.ByName("id")); }

// Sets the refresh mode on the very context it is given and returns that same one, so the caller's
// `ctx` is changed too. The handlers therefore apply it at the write, after their reads.
orm::ContextRef WriteContext(const orm::ContextRef& ctx) {
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return ctx;
}

orm::ContextRef RequestContext(httpserver::Request& r) { return orm::NewContextWithParent(r.Context()); }

// ---- model providers ----

void MaskProvider(const lang::Value& source) {
  if (!source.IsMapLike()) return;
  auto& map = source.MutableMap();
  if (auto it = map.find("api_key"); it != map.end() && !it->second.IsZero()) {
    it->second = lang::Value(common::kMaskedValue);
  }
}

void CreateProvider(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core::ModelProvider provider;
  if (lang::error err = api::DecodeJSON(r, provider)) return api::Error(w, err);
  if (lang::error err = provider.ValidateModels()) return api::WriteError(w, err.Error(), 400);
  // Set after decoding, so that a body with the built-in flag cannot create a provider that
  // DeleteProvider would then refuse to remove.
  provider.Builtin = false;
  if (lang::error err = orm::Create(WriteContext(RequestContext(r)), &provider)) {
    return api::Error(w, err);
  }
  api::WriteCreatedOKJSON(w, lang::Value(provider.ID));
}

void GetProvider(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  common::GetRecord<core::ModelProvider>(w, common::SharingContext(r, kProviderSharing), PathID(ps), MaskProvider);
}

// Starts from the stored record, so `provider` holds the old values when the body is decoded into
// it.
void UpdateProvider(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = common::SharingContext(r, kProviderSharing);
  core::ModelProvider provider;
  provider.ID = id;
  auto found = orm::GetV2(ctx, &provider);
  // The result is tested before it is dereferenced, because a failed lookup holds no flag to read.
  // Both outcomes get the same not-found answer.
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return api::Error(w, body.error());
  // The JSON of the stored record is made before DecodeOver starts to write into `provider`, so it
  // still shows the old state.
  if (lang::error err = common::DecodeOver(*body, common::RecordJSON(provider), provider)) {
    return api::Error(w, err);
  }
  provider.ID = id;  // the body may not move the update onto another record
  // Runs on the combined record, not on the body alone, so models kept from the stored record are
  // checked again as well.
  if (lang::error err = provider.ValidateModels()) return api::WriteError(w, err.Error(), 400);
  if (lang::error err = orm::Update(WriteContext(ctx), &provider)) return api::Error(w, err);
  // Comes after the successful write: a failed one returns above and leaves the cache as it was,
  // and an earlier clear would let another request cache the old record again.
  common::ClearModelProviderCache(id);
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteProvider(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = RequestContext(r);
  // The record is loaded first because the built-in flag that decides about the refusal is known
  // only from the store.
  core::ModelProvider provider;
  provider.ID = id;
  auto found = orm::GetV2(ctx, &provider);
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  if (provider.Builtin) return api::WriteError(w, "Built-in model providers cannot be deleted", 403);
  if (lang::error err = orm::Delete(WriteContext(ctx), &provider)) return api::Error(w, err);
  common::ClearModelProviderCache(id);
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

void SearchProviders(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  common::SearchRoute route;
  route.ResourceType = std::string(kProviderSharing);
  route.SortByCreated = false;
  common::SearchRecords<core::ModelProvider>(w, r, route);
}

// ---- MCP servers ----

void MaskMCPServer(const lang::Value& source) {
  const lang::Value* config = source.Find("config");
  if (config == nullptr) return;
  if (const lang::Value* env = config->Find("env")) common::MaskAllValues(*env);
}

// A stdio server runs a command on this host: only an administrator may
// define one (anyone may while login is switched off).
bool MayManage(httpserver::Request& r, const core::MCPServer& server) {
  // The type is compared first, so for any type other than exactly "stdio" the caller's role is
  // not looked up at all.
  return server.Type != "stdio" || common::CallerIsAdministrator(r);
}

constexpr std::string_view kStdioRefused = "stdio MCP servers can only be managed by administrators";

void CreateMCPServer(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core::MCPServer server;
  if (lang::error err = api::DecodeJSON(r, server)) return api::Error(w, err);
  // Decided on the decoded type and before the write, so a refused server is never stored.
  if (!MayManage(r, server)) return api::WriteError(w, kStdioRefused, 403);
  if (lang::error err = orm::Create(WriteContext(RequestContext(r)), &server)) {
    return api::Error(w, err);
  }
  // Unlike the provider cache, which is cleared by identifier, this one is cleared without naming
  // a record, and after a create as well.
  common::ClearMCPServerCache();
  api::WriteCreatedOKJSON(w, lang::Value(server.ID));
}

void GetMCPServer(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  common::GetRecord<core::MCPServer>(w, common::SharingContext(r, kMCPSharing), PathID(ps), MaskMCPServer);
}

void UpdateMCPServer(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = common::SharingContext(r, kMCPSharing);
  core::MCPServer server;
  server.ID = id;
  auto found = orm::GetV2(ctx, &server);
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  // Must be read here, because decoding the body below may overwrite the type.
  const bool wasStdio = server.Type == "stdio";
  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return api::Error(w, body.error());
  if (lang::error err = common::DecodeOver(*body, common::RecordJSON(server), server)) {
    return api::Error(w, err);
  }
  server.ID = id;
  // Stands for the type before the update if that was "stdio", otherwise for the new one. With it,
  // leaving "stdio" needs an administrator just as entering it does: a stored "stdio" server sent
  // with another type passes the first MayManage on its new type and is stopped by the second.
  core::MCPServer stdioProbe;
  stdioProbe.Type = wasStdio ? "stdio" : server.Type;
  if (!MayManage(r, server) || !MayManage(r, stdioProbe)) return api::WriteError(w, kStdioRefused, 403);
  if (lang::error err = orm::Update(WriteContext(ctx), &server)) return api::Error(w, err);
  common::ClearMCPServerCache();
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteMCPServer(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = RequestContext(r);
  core::MCPServer server;
  server.ID = id;
  auto found = orm::GetV2(ctx, &server);
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  if (lang::error err = orm::Delete(WriteContext(ctx), &server)) return api::Error(w, err);
  common::ClearMCPServerCache();
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

void SearchMCPServers(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  common::SearchRoute route;
  route.ResourceType = std::string(kMCPSharing);
  common::SearchRecords<core::MCPServer>(w, r, route);
}

// Builds the one form of a permission key that both the announcement and the routes use, so the
// two cannot drift apart.
std::string Key(std::string_view resource, std::string_view action) {
  return core_security::GetSimplePermission("ruvo", resource, action);
}

// Announces 2 * 5 = 10 permission keys and then binds the routes, each with the key for its own
// action. Both search paths accept GET and POST with the same handler.
void Register() {
  std::vector<core_security::PermissionKey> keys;
  for (std::string_view resource : {"model_provider", "mcp_server"}) {
    for (std::string_view action : {"create", "update", "read", "delete", "search"}) keys.push_back(Key(resource, action));
  }
  core_security::GetOrInitPermissionKeys(keys);
  // Guests of integrations (the "widget" role) get no provider or MCP server: their
  // addresses and settings are the administrators' business.

  const lang::Value extraKeys(lang::Map{{"config", lang::Value(true)}, {"api_key", lang::Value(true)}});
  // Returns a fresh list of the options that ask for sensitive fields to be hidden in search
  // answers. The label adds "config" and "api_key" as extra keys. A new search route that returns
  // these records needs them too, since the search handlers pass no mask function.
  auto masked = [&] {
    return std::vector<api::RouteOption>{api::Feature("feature_sensitive_fields_remove_sensitive_field"),
                                         api::Label("feature_sensitive_fields_extra_keys", extraKeys)};
  };
  // Takes `a` by value and extends the copy, so `mcpSearch` itself never gains the masking options
  // and the OPTIONS route below can use it plain.
  auto with = [](std::vector<api::RouteOption> a, const std::vector<api::RouteOption>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  api::HandleUIMethod(api::POST, "/model_provider/", CreateProvider, api::RequireLogin(),
                      api::RequirePermission(Key("model_provider", "create")));
  api::HandleUIMethod(api::GET, "/model_provider/:id", GetProvider, api::RequireLogin(),
                      api::RequirePermission(Key("model_provider", "read")));
  api::HandleUIMethod(api::PUT, "/model_provider/:id", UpdateProvider, api::RequireLogin(),
                      api::RequirePermission(Key("model_provider", "update")));
  api::HandleUIMethod(api::DELETE, "/model_provider/:id", DeleteProvider, api::RequireLogin(),
                      api::RequirePermission(Key("model_provider", "delete")));
  const std::vector<api::RouteOption> providerSearch = with(
      {api::RequireLogin(), api::RequirePermission(Key("model_provider", "search")), api::Feature("feature_cors")},
      masked());
  api::HandleUIMethodWith(api::GET, "/model_provider/_search", SearchProviders, providerSearch);
  api::HandleUIMethodWith(api::POST, "/model_provider/_search", SearchProviders, providerSearch);

  api::HandleUIMethod(api::POST, "/mcp_server/", CreateMCPServer, api::RequirePermission(Key("mcp_server", "create")));
  api::HandleUIMethod(api::GET, "/mcp_server/:id", GetMCPServer, api::RequirePermission(Key("mcp_server", "read")));
  api::HandleUIMethod(api::PUT, "/mcp_server/:id", UpdateMCPServer, api::RequirePermission(Key("mcp_server", "update")));
  api::HandleUIMethod(api::DELETE, "/mcp_server/:id", DeleteMCPServer,
                      api::RequirePermission(Key("mcp_server", "delete")));
  const std::vector<api::RouteOption> mcpSearch = {api::RequireLogin(), api::Feature("feature_cors"),
                                                   api::RequirePermission(Key("mcp_server", "search"))};
  api::HandleUIMethodWith(api::GET, "/mcp_server/_search", SearchMCPServers, with(mcpSearch, masked()));
  api::HandleUIMethodWith(api::OPTIONS, "/mcp_server/_search", SearchMCPServers, mcpSearch);
  api::HandleUIMethodWith(api::POST, "/mcp_server/_search", SearchMCPServers, with(mcpSearch, masked()));
}

}  // namespace

// Safe to call again or from several threads: later callers wait for a running registration and
// then do nothing. If Register throws, the flag stays unset and the next call tries again from the
// beginning.
void RegisterRoutes() {
  static std::once_flag once;
  std::call_once(once, Register);
}

}  // namespace modules::llm
