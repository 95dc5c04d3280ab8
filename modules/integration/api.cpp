/*
 * Serves the integration records over HTTP: creating, reading, changing, deleting and searching
 * them, plus their suggested chat topics and the script that embeds a widget in a page. Register
 * sets up the permission keys and binds the routes to one shared handler, which holds the wrapper
 * templates loaded at that time. The origins derived from a record are kept apart from the store,
 * so a handler that changes a record stores it first and then brings the origins into line.
 * Reading has two forms: the whole record for callers with the permission, and a reduced view for
 * everyone else. Topics live in the key-value store under the integration's id.
 */
#include "modules/integration/api.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "core/integration.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/files.h"
#include "framework/core/util/uuid.h"
#include "framework/core/security/session_user.h"
#include "modules/common/administrators.h"
#include "modules/common/app_config.h"
#include "modules/common/record_routes.h"
#include "modules/integration/origins.h"

namespace modules::integration {

namespace {

namespace kv = framework::core::kv;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace core_security = framework::core::security;

constexpr std::string_view kCategory = "ruvo";
constexpr std::string_view kResource = "integration";

// The JSON string form of the text without its quotes.
std::string JSONEscaped(std::string_view text) {
  // The writer puts quotes around the text and the substr takes them off: a"b is written as "a\"b"
  // and returned as a\"b. The size check keeps the subtraction from wrapping if nothing was
  // written.
  std::string out;
  (void)lang::json::Write(out, lang::Value(text));
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : out;
}

// A missing or invalid file is logged and gives no template, so the other routes still start. The
// lack shows up later, when FillWidgetWrapper needs that template and throws.
std::optional<placeholder::Template> LoadTemplate(const std::string& path) {
  auto text = util::FileGetContent(path);
  if (!text) {
    LOG_ERRORF("failed to read widget wrapper template %s: %v", path, text.error());
    return std::nullopt;
  }
  auto tpl = placeholder::NewTemplate(*text, "$[[", "]]");
  if (!tpl) {
    LOG_ERRORF("invalid widget wrapper template %s: %v", path, tpl.error());
    return std::nullopt;
  }
  return std::move(*tpl);
}

std::mt19937_64& ShuffleEngine() {
  // The standard engines are not safe for concurrent use, so each thread has its own and no lock
  // is needed. It is seeded once per thread.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

using Method = void (APIHandler::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);

router::Handle Bind(const std::shared_ptr<APIHandler>& handler, Method method) {
  // The lambda holds its own shared_ptr, which keeps the handler alive as long as a route refers
  // to it.
  return [handler, method](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
    ((*handler).*method)(w, r, ps);
  };
}

// Guests act as `guest.run_as`: a caller may name only themselves there,
// unless an administrator.
constexpr std::string_view kRunAsRefused = "guest.run_as may only name the caller's own user identifier";

bool MayRunAs(httpserver::Request& r, const lang::Value* runAs) {
  // Absent, null and empty all name nobody, so there is nothing to refuse. A value of another
  // type, such as a number, fails the string test below and is refused unless the caller is an
  // administrator.
  if (runAs == nullptr || runAs->IsNull() || (runAs->IsString() && runAs->AsString().empty())) return true;
  if (common::CallerIsAdministrator(r)) return true;
  auto user = core_security::GetUserFromContext(&r.Context());
  return user && *user && runAs->IsString() && runAs->AsString() == (*user)->UserID;
}

// The whole record (owner, guest user, origins, datasources) is for a
// signed-in caller holding "integration/read", never for a guest, whose
// widget role holds that key to load its own integration.
bool MayReadWholeIntegration(httpserver::Request& r) {
  if (!core::GuestIntegrationOf(r.Context()).empty()) return false;
  if (common::CallerIsAdministrator(r)) return true;
  auto user = core_security::GetUserFromContext(&r.Context());
  if (!user || !*user) return false;
  return (*user)->ValidateFor(
      core_security::GetOrInitPermissionKey(core_security::GetSimplePermission(kCategory, kResource, "read")));
}

}  // namespace

lang::Value WidgetView(const core::Integration& record) {
  lang::Value whole = common::RecordJSON(record);
  // The view is built up from named members instead of removing private ones, so a field added to
  // the record stays hidden until it is listed here. Of the guest settings it shows whether they
  // are enabled, but not the user guests act as.
  lang::Map view{{"id", lang::Value(record.ID)},
                 {"guest", lang::Value(lang::Map{{"enabled", lang::Value(record.Guest.Enabled)}})}};
  for (std::string_view member : {"name", "type", "enabled", "hotkey", "options", "appearance", "enabled_module"}) {
    if (const lang::Value* value = whole.Find(member)) view.emplace(std::string(member), *value);
  }
  return lang::Value(std::move(view));
}

std::shared_ptr<APIHandler> NewAPIHandler(const std::string& configDir) {
  auto handler = std::make_shared<APIHandler>();
  handler->searchBoxWrapperTemplate = LoadTemplate(util::JoinPath(configDir, std::string(kSearchBoxWrapperPath)));
  handler->fullscreenWrapperTemplate = LoadTemplate(util::JoinPath(configDir, std::string(kFullscreenWrapperPath)));
  // A new value for each handler, so the version written into the wrapper script changes whenever
  // the handler is created anew.
  handler->version = util::GetUUID();
  return handler;
}

std::string FillWidgetWrapper(const APIHandler& handler, std::string_view type, std::string_view id,
                              std::string_view endpoint) {
  // These three types share the fullscreen template; any other type, including an empty one, gets
  // the search box.
  const bool fullscreen = type == "page" || type == "modal" || type == "fullscreen";
  const std::optional<placeholder::Template>& tpl =
      fullscreen ? handler.fullscreenWrapperTemplate : handler.searchBoxWrapperTemplate;
  if (!tpl) throw lang::Panic("invalid wrapper template");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // JSONEscaped drops the outer quotes, so a template that places a value inside a double-quoted
  // string supplies its own. Slashes at the end of the endpoint are already gone, so a path
  // beginning with "/" can follow it without doubling.
  return tpl->ExecuteString(lang::Map{
      {"ID", lang::Value(JSONEscaped(id))},
      {"VER", lang::Value(JSONEscaped(handler.version))},
      {"ENDPOINT", lang::Value(JSONEscaped(endpoint))},
  });
}

std::vector<std::string> PickSuggestTopics(std::vector<std::string> topics) {
  // A list within the limit keeps its stored order. A longer one is shuffled before it is cut, so
  // that repeated calls offer different topics and not just the first few.
  if (topics.size() <= kMaxSuggestTopics) return topics;
  std::shuffle(topics.begin(), topics.end(), ShuffleEngine());
  topics.resize(kMaxSuggestTopics);
  return topics;
}

void APIHandler::create(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  core::Integration record;
  if (lang::error err = DecodeJSON(r, record)) return api::Error(w, err);
  // Wrapped in a Value so that create and update can share the one check, which update runs on the
  // raw body.
  const lang::Value runAs(record.Guest.RunAs);
  if (!MayRunAs(r, &runAs)) return WriteError(w, kRunAsRefused, 403);
  if (lang::error err = orm::Create(ctx, &record)) return api::Error(w, err);
  // Done after the record is stored, so a failed create registers no origins.
  UpdateIntegrationOrigins(record);
  WriteCreatedOKJSON(w, lang::Value(record.ID));
}

void APIHandler::get(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (!MayReadWholeIntegration(r)) {
    // Anyone may load a widget: it gets what it draws itself from, of an
    // enabled integration only.
    auto found = core::InternalGetIntegration(id);
    // A disabled integration is answered exactly like a missing one, so this caller cannot tell
    // them apart.
    if (!found || !found->Enabled) return WriteGetMissingJSON(w, id);
    return WriteGetOKJSON(w, lang::Value(id), WidgetView(*found));
  }
  auto ctx = common::SharingContext(r, kResource);
  ctx->DirectReadAccess();
  common::GetRecord<core::Integration>(w, ctx, id);
}

void APIHandler::update(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  // Decoded into a map and not into an Integration, because the map shows which members the body
  // really contains, and just those are to be merged.
  lang::Map fields;
  if (lang::error err = DecodeJSON(r, fields)) return api::Error(w, err);
  auto guest = fields.find("guest");
  // A body without "run_as" makes Find return a null pointer, which MayRunAs accepts: the stored
  // value is left as it is.
  if (guest != fields.end() && guest->second.IsMapLike() && !MayRunAs(r, guest->second.Find("run_as"))) {
    return WriteError(w, kRunAsRefused, 403);
  }
  auto ctx = common::SharingContext(r, kResource);
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  // The body is merged into the stored record: written over an empty one,
  // every member the body leaves out would be stored as its zero value
  // (an update of the name alone would disable the integration).
  core::Integration record;
  record.ID = id;
  auto found = orm::GetV2(ctx, &record);
  if (!found) return api::Error(w, found.error());
  if (!*found) return WriteError(w, "failed to update, object was not found", 500);
  if (lang::error err = orm::UpdatePartialFields(ctx, &record, fields)) return api::Error(w, err);
  // From the record as stored: the body may leave out the fields the origins
  // depend on.
  RemoveIntegrationOrigins(id);
  // The old origins are removed first, so one that the update took out of the record does not
  // linger. If the reload fails, the update still reports success, since the record is already
  // stored; the origins then stay removed and a warning is logged.
  auto stored = core::InternalGetIntegration(id);
  if (stored) {
    UpdateIntegrationOrigins(*stored);
  } else {
    LOG_WARNF("failed to reload integration [%s] for its origins: %v", id, stored.error());
  }
  WriteUpdatedOKJSON(w, lang::Value(id));
}

void APIHandler::delete_(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  core::Integration record;
  record.ID = id;
  if (lang::error err = orm::Delete(ctx, &record)) return api::Error(w, err);
  // Reached only after a successful delete; if the delete fails, the record remains and so do its
  // origins.
  RemoveIntegrationOrigins(id);
  WriteDeletedOKJSON(w, lang::Value(id));
}

void APIHandler::search(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  common::SearchRoute route;
  route.ResourceType = std::string(kResource);
  route.DefaultFields = {"name", "combined_fulltext"};
  common::SearchRecords<core::Integration>(w, r, route);
}

void APIHandler::updateSuggestTopic(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto body = api::ReadWholeBody(r);
  if (!body) throw lang::Panic(body.error());
  if (body->empty()) throw lang::Panic("request body is nil");
  std::vector<std::string> topics;
  // Decoding demands a JSON array of strings, so anything else is refused before it is stored.
  // Encoding the result again means the store holds just the form that viewSuggestTopic decodes.
  if (lang::error err = lang::json::Decode(*body, topics)) throw lang::Panic(err);
  auto encoded = lang::json::Encode(topics);
  if (!encoded) throw lang::Panic(encoded.error());
  if (lang::error err = kv::AddValue(kSuggestTopicBucket, id, *encoded)) throw lang::Panic(err);
  WriteAckOKJSON(w);
}

void APIHandler::viewSuggestTopic(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto stored = kv::GetValue(kSuggestTopicBucket, id);
  if (!stored) throw lang::Panic(stored.error());
  std::vector<std::string> topics;
  // No entry, or an empty one, is not an error: the reply is then an empty list with status 200.
  if (*stored && !(*stored)->empty()) {
    if (lang::error err = lang::json::Decode(**stored, topics)) return api::Error(w, err);
  }
  WriteJSON(w, PickSuggestTopics(std::move(topics)), 200);
}

void APIHandler::widgetWrapper(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess().PermissionScope(1);
  core::Integration record;
  record.ID = id;
  auto found = orm::GetV2(ctx, &record);
  if (!found || !*found) return WriteOpRecordNotFoundJSON(w, lang::Value(id));
  // Headers must be set before WriteHeader sends them.
  w.Header().Set("Content-Type", "application/javascript");
  // A disabled integration answers with an empty script and status 200, so the page embedding it
  // loads nothing instead of reporting an error.
  if (!record.Enabled) {
    w.WriteHeader(200);
    return;
  }
  std::shared_ptr<const core::Config> settings = common::AppConfig();
  const std::string endpoint = settings->ServerInfo ? settings->ServerInfo->Endpoint : std::string();
  // The body is built before the status is written, because FillWidgetWrapper throws when its
  // template is missing; by then it would be too late to change a status already sent.
  const std::string body = FillWidgetWrapper(*this, record.Type, id, endpoint);
  w.WriteHeader(200);
  MustWrite(w, body);
}

void Register() {
  static std::once_flag once;
  // Further calls do nothing, so the routes and permissions are registered once per process.
  std::call_once(once, [] {
    auto key = [](std::string_view resource, std::string_view action) {
      return core_security::GetSimplePermission(kCategory, resource, action);
    };
    const std::string create = key(kResource, "create");
    const std::string update = key(kResource, "update");
    const std::string read = key(kResource, "read");
    const std::string remove = key(kResource, "delete");
    const std::string search = key(kResource, "search");
    const std::string updateTopics = key(kResource, "update_suggest_topics");
    const std::string viewTopics = key(kResource, "view_suggest_topics");
    // The keys are set up before they are granted to a role and before the routes below refer to
    // them.
    core_security::GetOrInitPermissionKeys(
        {create, update, read, remove, search, key("document", "create"), updateTopics, viewTopics});
    core_security::RegisterPermissionsToRole(core::kWidgetRole, {read, viewTopics});

    // The wrapper templates are read from the configuration directory, which
    // need not be "config" beside the working directory.
    auto system = framework::core::global::Env()->GetSystemConfig();
    // Without a system configuration there is no directory to ask for, so NewAPIHandler falls back
    // to its default argument.
    std::shared_ptr<APIHandler> h =
        system ? NewAPIHandler(framework::core::global::Env()->GetConfigDir()) : NewAPIHandler();
    const api::RouteOption cors = api::Feature("feature_cors");
    const api::RouteOption masked = api::Feature("feature_sensitive_fields_remove_sensitive_field");
    api::HandleUIMethod(api::POST, "/integration/", Bind(h, &APIHandler::create), api::RequirePermission(create));
    // A search returns whole records, so both search routes carry the option for removing
    // sensitive fields.
    api::HandleUIMethod(api::GET, "/integration/_search", Bind(h, &APIHandler::search),
                        api::RequirePermission(search), masked);
    api::HandleUIMethod(api::POST, "/integration/_search", Bind(h, &APIHandler::search),
                        api::RequirePermission(search), masked);
    // Login is optional because a widget must load for visitors who are not signed in. The route
    // therefore checks no permission itself, and APIHandler::get picks the whole record or the
    // reduced view.
    api::HandleUIMethod(api::GET, "/integration/:id", Bind(h, &APIHandler::get), api::OptionLogin(), cors);
    api::HandleUIMethod(api::OPTIONS, "/integration/:id", Bind(h, &APIHandler::get), api::RequirePermission(read),
                        cors);
    api::HandleUIMethod(api::PUT, "/integration/:id", Bind(h, &APIHandler::update), api::RequirePermission(update));
    api::HandleUIMethod(api::DELETE, "/integration/:id", Bind(h, &APIHandler::delete_),
                        api::RequirePermission(remove));
    api::HandleUIMethod(api::POST, "/integration/:id/chat/_suggest", Bind(h, &APIHandler::updateSuggestTopic),
                        api::RequirePermission(updateTopics), cors);
    api::HandleUIMethod(api::GET, "/integration/:id/chat/_suggest", Bind(h, &APIHandler::viewSuggestTopic),
                        api::RequirePermission(viewTopics), cors);
    api::HandleUIMethod(api::OPTIONS, "/integration/:id/chat/_suggest", Bind(h, &APIHandler::viewSuggestTopic),
                        api::RequirePermission(viewTopics), cors);
    // No permission is required here: a page requests this script as it loads, possibly from
    // another origin, which is also why the cross-origin options are set.
    api::HandleUIMethod(api::GET, "/integration/:id/widget", Bind(h, &APIHandler::widgetWrapper), cors,
                        api::Feature("feature_bypass_cors_check"), api::AllowOPTIONSS());
  });
}

}  // namespace modules::integration
