// Server extensions: the catalogue rebuild, search, counted read and the
// installation from this server's catalogue or a remote one.
#include <functional>
#include <map>
#include <variant>
#include <string>

#include "core/assistant.h"
#include "core/datasource.h"
#include "core/model_provider.h"
#include "framework/core/api/writers.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/url.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/httpserver/request.h"
#include "modules/common/app_config.h"
#include "modules/common/icons.h"
#include "plugins/enterprise/store/store.h"
#include "plugins/enterprise/store/store_internal.h"

namespace plugins::enterprise::store {

namespace {

namespace api = framework::core::api;
namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace http = framework::core::util::http;

// The full address has to be worked out first, because the conversion takes it as its input.
std::string FullIcon(const core::Config& settings, const std::string& icon) {
  return modules::common::ConvertIconToBase64(settings, modules::common::AutoGetFullIconURL(settings, icon));
}

// A child of the request's context, so it ends with the request. It grants direct reads only;
// getServerExtensionInfo has to add write access before it saves the view count.
orm::ContextRef DirectContext(httpserver::Request& r) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess().PermissionScope(1);
  return ctx;
}

// The members of an engine answer that the search reply keeps, each left
// out when empty.
void CopyPresent(const lang::Value& from, lang::Map& to, std::initializer_list<const char*> keys) {
  // Null and zero values count as empty here, so a "took" of 0 disappears just like a missing one.
  // Readers of the reply must treat an absent key as the zero value.
  for (const char* key : keys) {
    const lang::Value* v = from.Find(key);
    if (v != nullptr && !v->IsNull() && !v->IsZero()) to[key] = *v;
  }
}

// A record kind an installation creates and the UI path of its editor.
struct InstallKind {
  // Goes into the redirect address after an installation and is often not the type name:
  // "datasource" leads to "data-source".
  std::string segment;
  // Unpacks the template into a new record and stores it; its ID, or the
  // reply's error and status.
  std::function<lang::Result<std::string>(const ServerExtension&, const orm::ContextRef&)> install;
};

struct InstallFailure {
  std::string message;
  // Most failures mean that the remote store could not be used, hence 500; the refusal of stdio
  // servers sets 400.
  int status = 500;
};

// One instance exists per record type in the table of KindOf. The template itself is only read;
// the new record starts from T's defaults and is filled from the payload.
template <class T>
lang::Result<std::string> InstallAs(const ServerExtension& ext, const orm::ContextRef& ctx) {
  T record;
  if (lang::error err = unpackSettings(ext, record)) {
    return lang::Fail(lang::Errorf("failed to unpack settings: %v", err));
  }
  // Assigned after unpacking, so an ID in the payload cannot survive. Installing the same template
  // twice thus creates two records instead of overwriting the first.
  record.ID = util::GetUUID();
  if (lang::error err = orm::Create(ctx, &record)) return lang::Fail(lang::Errorf("failed to install extension: %v", err));
  return record.ID;
}

// "rsa" is a known type without a record kind: it always fails to unpack.
lang::Result<std::string> InstallNothing(const ServerExtension& ext, const orm::ContextRef&) {
  // The nested error gives this the same wording as a failed unpack in InstallAs, so clients see
  // one message form.
  return lang::Fail(lang::Errorf("failed to unpack settings: %v",
                                 lang::Errorf("extension type %s has no record to install", ext.Type)));
}

// The table is built on the first call, which C++ makes thread-safe, and never changes afterwards,
// so the returned pointer stays valid. Null means an unknown type, and the caller must check for
// it.
const InstallKind* KindOf(const std::string& type) {
  static const std::map<std::string, InstallKind, std::less<>> kinds = {
      {"datasource", {"data-source", InstallAs<core::DataSource>}},
      {"connector", {"connector", InstallAs<core::Connector>}},
      {"assistant", {"ai-assistant", InstallAs<core::Assistant>}},
      {"mcp", {"mcp-server", InstallAs<core::MCPServer>}},
      {"llm-provider", {"model-provider", InstallAs<core::ModelProvider>}},
      {"rsa", {"", InstallNothing}},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? nullptr : &it->second;
}

// The template from the remote catalogue, or the reply's failure.
std::variant<ServerExtension, InstallFailure> FetchRemote(httpserver::Request& r, const std::string& endpoint,
                                                           const std::string& id) {
  // Trimming comes before the empty test, so an endpoint of blanks counts as not configured.
  std::string base(util::TrimSpaces(endpoint));
  if (base.empty()) {
    return InstallFailure{lang::Sprintf("invalid store endpoint URL: %v", "no store endpoint configured")};
  }
  lang::Result<util::URL> url = util::ParseURL(base);
  if (!url) return InstallFailure{lang::Sprintf("invalid store endpoint URL: %v", url.error())};
  if (url->Scheme != "http" && url->Scheme != "https") {
    return InstallFailure{lang::Sprintf("invalid store endpoint URL: %v", "the scheme must be http or https")};
  }
  http::Request req = http::NewGetRequest(url->JoinPath("/store/server/").JoinPath(id).String());
  lang::Context ctx = r.Context();
  lang::CancelFunc cancel;
  // A deadline already set on the request is kept. Otherwise the fetch gets 60 seconds, so a
  // silent remote store cannot hold the handler forever.
  if (!ctx.Deadline()) std::tie(ctx, cancel) = lang::WithTimeout(ctx, lang::Duration::Seconds(60));
  req.Context = ctx;
  http::Response resp = http::ExecuteRequest(req);
  // Comes after the request has finished, since cancelling earlier would abort it. The function is
  // empty when the existing deadline was kept, hence the test.
  if (cancel) cancel();
  if (resp.err) return InstallFailure{lang::Sprintf("failed to fetch extension from store: %v", resp.err)};
  // Must precede the status test, which dereferences the result.
  if (!resp.result) return InstallFailure{lang::Sprintf("failed to fetch extension from store: %v", "no response")};
  if (resp.result->StatusCode != 200) {
    return InstallFailure{
        lang::Sprintf("failed to fetch extension from store, status code: %d", resp.result->StatusCode)};
  }
  lang::Result<lang::Value> body = lang::json::Parse(resp.result->Body);
  if (!body) return InstallFailure{lang::Sprintf("failed to parse extension info: %v", body.error())};
  // The remote reply wraps the template in _source, so only that part is written back to text and
  // decoded into the record. Without it, the text to decode stays "null".
  const lang::Value* source = body->Find("_source");
  std::string text = "null";
  if (source != nullptr) {
    text.clear();
    if (lang::error err = lang::json::Write(text, *source)) {
      return InstallFailure{lang::Sprintf("failed to parse extension info: %v", err)};
    }
  }
  ServerExtension ext;
  if (lang::error err = lang::json::Decode(text, ext)) {
    return InstallFailure{lang::Sprintf("failed to parse extension info: %v", err)};
  }
  // A remote catalogue must not choose a command that this server runs.
  if (ext.Type == "mcp") {
    // This applies to fetched templates only; those in this server's own index do not pass through
    // here.
    auto it = ext.Payload.find("type");
    if (it != ext.Payload.end() && it->second.IsString() && it->second.AsString() == "stdio") {
      return InstallFailure{"stdio MCP servers cannot be installed from a remote store", 400};
    }
  }
  return ext;
}

// Runs after the new record exists, so a failed save is only logged and the installation still
// succeeds. It uses a context of its own with direct access, independent of the request's lifetime
// and the caller's rights. A template fetched from a remote store is written to this server's
// index as well, along with its count.
void AddInstall(ServerExtension& ext) {
  if (!ext.Stats) ext.Stats = ExtensionStats{};
  ext.Stats->Installs += 1;
  auto ctx = orm::NewContext();
  ctx->DirectAccess();
  if (lang::error err = orm::Upsert(ctx, &ext)) LOG_ERRORF("failed to update server extension stats: %v, %v", ext.ID, err);
}

}  // namespace

// All templates are gathered before the first write, so a broken template file leaves the index
// untouched. Documents whose template has gone from the folder are not deleted.
void rebuildServerExtensionIndex(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const std::string folder = util::JoinPath(global::Env()->GetConfigDir(), "store");
  GeneratedExtensions generated = GenerateServerExts(folder);
  if (generated.err) {
    return api::WriteError(w, "failed to generate server extensions from template: " + generated.err.Error(), 500);
  }
  auto ctx = orm::WithModel(orm::NewContextWithParent(r.Context()), ServerExtension{});
  // Makes each write wait until its document is searchable, so a search right after the reply sees
  // the rebuilt catalogue.
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  for (ServerExtension& ext : generated.extensions) {
    LOG_INFOF("index server extension: %s", ext.Name);
    if (lang::error err = orm::Upsert(ctx, &ext)) {
      LOG_ERRORF("failed to save server extension: %v, %v", ext.Name, err);
      // Ends the rebuild at the first failed write; templates saved before it stay indexed. As
      // their IDs are stable, another run overwrites them instead of adding duplicates.
      throw lang::Panic(err);
    }
  }
  api::WriteJSON(w, util::MapStr{{"success", true}, {"count", static_cast<int64_t>(generated.extensions.size())}}, 200);
}

// Builds a new answer from chosen members of the engine's reply, adding the document ID and a
// converted icon to each hit. The changes are made on copies for the reply and are not stored.
void searchServerExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  lang::Result<std::string> payload = internal::SearchStore(r, lang::FromRecord(ServerExtension{}));
  if (!payload) return api::Error(w, payload.error());
  // SearchStore returns an empty text when there is no payload, and empty text is not valid JSON,
  // so an empty object takes its place.
  lang::Result<lang::Value> answer = lang::json::Parse(payload->empty() ? std::string("{}") : *payload);
  if (!answer) return api::Error(w, answer.error());
  auto settings = modules::common::AppConfig();
  lang::Map out;
  CopyPresent(*answer, out, {"took", "timed_out"});
  if (const lang::Value* hits = answer->Find("hits"); hits != nullptr && hits->IsMapLike()) {
    lang::Map hitsOut;
    CopyPresent(*hits, hitsOut, {"total", "max_score"});
    lang::List docs;
    if (const lang::Value* list = hits->Find("hits"); list != nullptr && list->IsList()) {
      for (const lang::Value& hit : list->AsList()) {
        lang::Map doc;
        CopyPresent(hit, doc, {"_index", "_type", "_id", "_routing", "_score", "_source", "highlight"});
        auto source = doc.find("_source");
        if (source != doc.end() && source->second.IsMapLike()) {
          lang::Map& fields = source->second.MutableMap();
          // The engine keeps the ID beside the document, so it is copied in for clients that read
          // only _source.
          if (auto id = doc.find("_id"); id != doc.end()) fields["id"] = id->second;
          if (auto icon = fields.find("icon"); icon != fields.end() && icon->second.IsString()) {
            icon->second = lang::Value(FullIcon(*settings, icon->second.AsString()));
          }
        }
        docs.push_back(lang::Value(std::move(doc)));
      }
    }
    // A search without matches therefore has no inner "hits" list, and the outer "hits" goes too
    // if neither total nor max_score was kept. Clients must accept both forms.
    if (!docs.empty()) hitsOut["hits"] = lang::Value(std::move(docs));
    if (!hitsOut.empty()) out["hits"] = lang::Value(std::move(hitsOut));
  }
  CopyPresent(*answer, out, {"aggregations"});
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(std::move(out)))) return api::Error(w, err);
  api::WriteBytes(w, text, 200);
}

// A read that also counts: the reply already includes the current view, so a template without
// stats is returned with views 1.
void getServerExtensionInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto ctx = DirectContext(r);
  // Viewing is not an edit, so the save below asks the ORM to leave the update time alone.
  ctx->Set(orm::kNotAutoUpdateUpdatedField, true);
  ServerExtension ext;
  ext.ID = id;
  lang::Result<bool> found = orm::GetV2(ctx, &ext);
  // A failed read gets the same not-found reply as a missing template; its error is not reported.
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  if (!ext.Icon.empty()) ext.Icon = FullIcon(*modules::common::AppConfig(), ext.Icon);
  if (!ext.Stats) ext.Stats = ExtensionStats{};
  ext.Stats->Views += 1;
  // Granted only once the template is found, and needed before the save because DirectContext
  // covers reads alone.
  ctx->DirectWriteAccess();
  // A count that cannot be saved is logged and does not spoil the read.
  if (lang::error err = orm::Upsert(ctx, &ext)) LOG_ERRORF("failed to update server extension stats: %v, %v", id, err);
  api::WriteGetOKJSON(w, lang::Value(id), lang::FromRecord(ext));
}

// Takes the template from this server's index when its store is enabled and from the configured
// endpoint otherwise. From there both ways are the same: choose the record kind, create the
// record, count the installation, and reply with the editor's address.
void installServerExtension(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  auto settings = modules::common::AppConfig();
  // Without server info a default StoreConfig is used, so the missing section is never
  // dereferenced.
  const core::StoreConfig store = settings->ServerInfo ? settings->ServerInfo->Store : core::StoreConfig{};
  ServerExtension ext;
  if (store.Enabled) {
    ext.ID = id;
    lang::Result<bool> found = orm::GetV2(orm::NewContextWithParent(r.Context()), &ext);
    if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  } else {
    auto fetched = FetchRemote(r, store.Endpoint, id);
    if (auto* failure = std::get_if<InstallFailure>(&fetched)) return api::WriteError(w, failure->message, failure->status);
    ext = std::move(std::get<ServerExtension>(fetched));
  }
  // Settled before anything is written, so an unsupported type leaves no trace.
  const InstallKind* kind = KindOf(ext.Type);
  if (kind == nullptr) return api::WriteError(w, lang::Sprintf("unsupported extension type: %s", ext.Type), 400);
  lang::Result<std::string> created = kind->install(ext, orm::NewContextWithParent(r.Context()));
  if (!created) return api::Error(w, created.error());
  // Only after the record is created, so failed attempts are not counted.
  AddInstall(ext);
  // The address carries the new record's ID, not the template's: a "llm-provider" template leads
  // to /model-provider/edit/ followed by that ID.
  api::WriteJSON(w,
                 util::MapStr{{"acknowledged", true},
                              {"redirect_url", lang::Sprintf("/%s/edit/%s", kind->segment, *created)}},
                 200);
}

}  // namespace plugins::enterprise::store
