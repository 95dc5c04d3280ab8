/*
 * Serves the document routes and binds them, with the query, suggestion and field metadata routes,
 * to the process's APIHandler. createDoc and updateDoc settle a document's datasource from stored
 * records before saving. searchDocs builds a query from the request, puts the sharing settings on
 * the context and refines the hits before it answers. Register binds the routes once and leaves
 * LoadConfiguredMetadata to run after setup, when it fills the two maps of the shared handler.
 */
#include "modules/document/api.h"

#include <mutex>

#include "core/integration.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record_macro.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/request_query.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/permission.h"
#include "framework/modules/security/search.h"
#include "modules/common/hierarchy.h"
#include "modules/common/lookups.h"
#include "modules/connector/connector_lookup.h"
#include "modules/document/refine.h"
#include "modules/document/search.h"
#include "modules/document/search_reply.h"
#include "modules/document/visibility.h"

namespace modules::document {

// Both tags give a field the same name, so an entry under "field_metadata" in the configuration
// looks like its JSON form.
DESCRIBE_RECORD(FieldMetadata, NO_BASES,
  (FieldIcon,          R"(json:"field_icon" config:"field_icon")"),
  (FieldLabel,         R"(json:"field_label" config:"field_label")"),
  (FieldDescription,   R"(json:"field_description" config:"field_description")"),
  (FieldName,          R"(json:"field_name" config:"field_name")"),
  (FieldDataType,      R"(json:"field_data_type" config:"field_data_type")"),
  (SupportMultiSelect, R"(json:"support_multi_select" config:"support_multi_select")"));

// These three follow the layout of an Elasticsearch terms aggregation, where a bucket carries a
// `key` and its `doc_count`.
DESCRIBE_RECORD(Bucket, NO_BASES, (Key, R"(json:"key")"), (DocCount, R"(json:"doc_count")"));
DESCRIBE_RECORD(TermsAggResult, NO_BASES, (Buckets, R"(json:"buckets")"));
DESCRIBE_RECORD(ESResponse, NO_BASES, (Aggregations, R"(json:"aggregations")"));

namespace {

namespace core_elastic = framework::core::elastic;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace security = framework::core::security;
namespace web_security = framework::modules::security;

std::string DocID(const router::Params& ps) { return std::string(ps.ByName("doc_id")); }

orm::ContextRef WriteContext(const httpserver::Request& r) {
  auto ctx = orm::NewContextWithParent(r.Context());
  // The write answers only once searches can see the change, so a client that lists documents
  // right afterwards finds it.
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return ctx;
}

}  // namespace

APIHandler& Handler() {
  // Not deleted, because the bound routes keep a reference to it.
  static APIHandler* handler = new APIHandler();
  return *handler;
}

void APIHandler::createDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) const {
  core::Document doc;
  if (lang::error err = DecodeJSON(r, doc)) return api::Error(w, err);
  // Where a document lives and who owns it are not the client's to say.
  doc.System = nullptr;
  // The client only chooses the datasource by id; a failure here answers 403 before anything is
  // stored.
  auto ds = WritableDatasource(r, doc.Source.ID);
  if (!ds) return WriteError(w, ds.error().Error(), 403);
  if (lang::error err = CheckRawContentFlag(r, doc)) return WriteError(w, err.Error(), 403);
  // Taken from the stored datasource, so the type and name a client sends are overwritten.
  doc.Source.Type = ds->Type;
  doc.Source.Name = ds->Name;
  doc.Source.ID = ds->ID;
  if (lang::error err = orm::Create(WriteContext(r), &doc)) return Error(w, err);
  WriteCreatedOKJSON(w, lang::Value(doc.ID));
}

void APIHandler::getDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  const std::string id = DocID(ps);
  std::optional<core::Document> doc = ReadVisibleDocument(r, id);
  // An empty result is all the handler gets, so an absent document and one the caller may not see
  // are answered alike.
  if (!doc) return WriteGetMissingJSON(w, id);
  RefineDocument(r.Context(), *doc);
  WriteGetOKJSON(w, lang::Value(id), *doc);
}

void APIHandler::updateDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  const std::string id = DocID(ps);
  std::optional<core::Document> stored = ReadVisibleDocument(r, id);
  if (!stored) return WriteGetMissingJSON(w, id);

  core::Document doc;
  if (lang::error err = DecodeJSON(r, doc)) return api::Error(w, err);
  // The id in the path wins over one in the body.
  doc.ID = id;
  // The stored placement decides who may write, and it stays.
  doc.Source = stored->Source;
  if (lang::error err = CheckRawContentFlag(r, doc)) return WriteError(w, err.Error(), 403);
  auto ctx = WriteContext(r);
  ScopeToDatasource(ctx, *stored);
  // The body is not merged into the stored record: a field the client leaves out reaches Save at
  // its default, and only Source is copied over.
  if (lang::error err = orm::Save(ctx, &doc)) return Error(w, err);
  WriteUpdatedOKJSON(w, lang::Value(id));
}

void APIHandler::deleteDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) const {
  const std::string id = DocID(ps);
  core::Document doc;
  // The otherwise empty document only carries the model and the id to orm::Delete.
  doc.ID = id;
  if (lang::error err = orm::Delete(WriteContext(r), &doc)) return Error(w, err);
  WriteDeletedOKJSON(w, lang::Value(id));
}

void APIHandler::batchDeleteDoc(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) const {
  std::vector<std::string> ids;
  if (lang::error err = DecodeJSON(r, ids)) return api::Error(w, err);
  // The ids are what confines the delete, so an empty list is refused before a query is built.
  if (ids.empty()) return WriteError(w, "document ids can not be empty", 400);
  auto qb = web_security::QueryFromRequest(r, {"title", "summary", "combined_fulltext"});
  if (!qb) return api::Error(w, qb.error());
  // Added to the query the request itself describes, so a listed document must also match that
  // query to be deleted.
  qb->Filter(orm::TermsQuery("id", ids));
  auto ctx = orm::WithModel(WriteContext(r), core::Document{});
  auto deleted = orm::DeleteByQuery(ctx, &*qb);
  // Only an error is looked at: the answer does not tell the client how many of the ids matched.
  if (!deleted) return api::Error(w, deleted.error());
  WriteAckOKJSON(w);
}

// A request with a source.id filter is treated as browsing that datasource: the sharing rules get
// its id, and a connector with a path hierarchy shows one folder at a time. Without such a filter
// the search covers all folder levels unless the request names a path.
void APIHandler::searchDocs(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) const {
  auto qb = web_security::QueryFromRequest(r, {"title", "summary", "combined_fulltext"});
  if (!qb) return api::Error(w, qb.error());
  qb->Exclude(ExcludedSourceFields());
  if (lang::error err = AllowRequestBody(*qb)) return WriteError(w, err.Error(), 400);
  // Newest first, unless the request brings its own order.
  if (qb->Sorts().empty()) qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});

  const std::string view = GetParameter(r, "view");
  auto ctx = orm::NewContextWithParent(r.Context());
  bool hierarchy = false;
  const lang::List sources = qb->GetFilterValues("source.id");
  // Expects one filter whose value is a list of texts: [["ds1"]] gives "ds1". Any other shape
  // skips the lookup and leaves `hierarchy` false.
  if (sources.size() == 1 && sources.front().IsList() && !sources.front().AsList().empty() &&
      sources.front().AsList().front().IsString()) {
    const std::string datasourceID = sources.front().AsList().front().AsString();
    // A context of its own, so that direct access stays with this lookup and does not reach `ctx`,
    // on which the documents are searched under sharing rules.
    auto direct = orm::NewContextWithParent(r.Context());
    direct->DirectReadAccess().PermissionScope(2);
    auto ds = modules::common::GetDatasourceConfig(direct, datasourceID);
    // A failed lookup throws, while an unknown datasource merely leaves out the category settings
    // and the hierarchy.
    if (!ds) throw lang::Panic(ds.error());
    if (*ds) {
      auto connector = modules::connector::GetConnectorByID((*ds)->Connector.ConnectorID);
      if (!connector) throw lang::Panic(connector.error());
      hierarchy = connector->PathHierarchy;
      ctx->Set(security::kSharingCategoryFilterEnabled, lang::Value(true));
      ctx->Set(security::kSharingCategoryType, lang::Value(std::string("datasource")));
      ctx->Set(security::kSharingCategoryFilterField, lang::Value(std::string("source.id")));
      ctx->Set(security::kSharingCategoryID, lang::Value(datasourceID));
    }
  }

  std::string path = "/";
  // `path` is a JSON list of folder names, such as ["a","b"], not a finished path; text that does
  // not decode answers 400.
  if (const auto& query = r.URL.Query(); query.Has("path")) {
    std::vector<std::string> folders;
    if (lang::error err = lang::json::Decode(query.Get("path"), folders)) return WriteError(w, err.Error(), 400);
    path = modules::common::GetFullPathForCategories(folders);
  }
  // With a hierarchy and no `path`, the filter keeps what lies directly under "/"; with
  // `view=list` as well, no filter is set and all levels are found. A path other than "/" filters
  // in either view, even without a hierarchy.
  if (path != "/" || (view != "list" && hierarchy)) {
    qb->Filter(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemParentPath), lang::Value(path)));
    // The sharing rules get the same folder as the filter; the two must stay in step.
    ctx->Set(security::kSharingResourceParentPath, lang::Value(path));
  }

  // Set outside the branches above, so the search runs under sharing rules whether or not a
  // datasource was found.
  ctx->Set(security::kSharingEnabled, lang::Value(true));
  ctx->Set(security::kSharingResourceType, lang::Value(std::string("document")));
  ctx->Set(security::kSharingCheckingInheritedRulesEnabled, lang::Value(true));
  orm::WithModel(ctx, core::Document{});
  auto result = core_elastic::SearchV2WithResultItemMapper<core::Document>(ctx, nullptr, &*qb);
  if (!result) return Error(w, result.error());
  // The raw reply is decoded so that the hits can be refined in place and the whole reply, not
  // just the documents, goes to the client.
  auto reply = DecodeSearchReply(result->Raw);
  if (!reply) return api::Error(w, reply.error());
  DocumentRefiner refiner(r.Context());
  for (auto& hit : reply->Hits.Hits) refiner.Refine(hit.Source);
  WriteOKJSON(w, *reply);
}

// Both maps are built aside and assigned at the end, so a throw on the way leaves the handler's
// maps as they were.
void APIHandler::LoadConfiguredMetadata() {
  const auto system = global::Env()->GetSystemConfig();
  // Without a system configuration, or with the setting off, a section that fails to parse is
  // passed over and loading goes on.
  const bool fatal = system && system->Configs.PanicOnConfigError;

  std::map<std::string, FieldMetadata> fields;
  auto fieldsFound = framework::core::env::ParseConfig("field_metadata", &fields);
  if (!fieldsFound && fatal) throw lang::Panic(fieldsFound.error());
  auto orderedFields = std::make_shared<std::map<std::string, FieldMetadata>>(std::move(fields));
  LOG_TRACEF("field metadata: %v", lang::json::Encode(*orderedFields).value_or(""));

  std::map<std::string, std::string> texts;
  auto textsFound = framework::core::env::ParseConfig("recommend", &texts);
  if (!textsFound && fatal) throw lang::Panic(textsFound.error());
  auto recommendations = std::make_shared<std::map<std::string, core::RecommendResponse>>();
  for (const auto& [tag, text] : texts) {
    core::RecommendResponse parsed;
    // The values under "recommend" are JSON texts, one per tag. One that does not decode throws
    // whatever `fatal` says, and the message names its tag.
    if (lang::error err = lang::json::Decode(text, parsed)) {
      throw lang::Panic(lang::Errorf("invalid recommend config [%v]: %w", tag, err));
    }
    (*recommendations)[tag] = std::move(parsed);
  }
  fieldMetadata = std::move(orderedFields);
  recommendConfigs = std::move(recommendations);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    security::GetOrInitPermissionKeys({std::string(kDocumentCreate), std::string(kDocumentUpdate),
                                       std::string(kDocumentRead), std::string(kDocumentDelete),
                                       std::string(kDocumentSearch)});
    APIHandler& h = Handler();
    // Wraps a member function as a plain handler. It refers to the shared instance rather than a
    // copy, so these routes see the maps that are assigned after setup.
    auto bind = [&h](auto method) {
      return [&h, method](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
        (h.*method)(w, r, ps);
      };
    };
    const auto cors = [] { return api::Feature("feature_cors"); };
    const auto need = [](std::string_view key) { return api::RequirePermission(std::string(key)); };

    api::HandleUIMethod(api::POST, "/document/", bind(&APIHandler::createDoc), need(kDocumentCreate));
    api::HandleUIMethod(api::GET, "/document/:doc_id", bind(&APIHandler::getDoc), need(kDocumentRead));
    api::HandleUIMethod(api::GET, "/document/:doc_id/raw_content/:hint", bind(&APIHandler::getDocRawContent),
                        need(kDocumentRead), api::AllowOPTIONSS(), cors());
    // HEAD reads the same answer without its bytes.
    api::HandleUIMethod(api::HEAD, "/document/:doc_id/raw_content/:hint", bind(&APIHandler::getDocRawContent),
                        need(kDocumentRead), cors());
    api::HandleUIMethod(api::PUT, "/document/:doc_id", bind(&APIHandler::updateDoc), need(kDocumentUpdate));
    api::HandleUIMethod(api::DELETE, "/document/:doc_id", bind(&APIHandler::deleteDoc), need(kDocumentDelete));
    // This path also fits "/document/:doc_id", so the router has to prefer the fixed segment.
    api::HandleUIMethod(api::GET, "/document/_search", bind(&APIHandler::searchDocs), need(kDocumentSearch));
    // No id in the path: batchDeleteDoc takes a JSON list of ids from the body.
    api::HandleUIMethod(api::DELETE, "/document/", bind(&APIHandler::batchDeleteDoc), need(kDocumentDelete));

    security::GetOrInitPermissionKeys({std::string(kSearchSearch), std::string(kQuickAIAccess)});
    // Of the keys named here the role gets only the search key, which opens the metadata, search,
    // suggestion and recommendation routes below but none of the document routes above.
    security::AssignPermissionsToRoles(std::string(kSearchSearch), {std::string(core::kWidgetRole)});

    // OPTIONS is bound along with the others because browsers send it ahead of some cross-origin
    // calls.
    for (const api::Method& method : {api::OPTIONS, api::GET, api::POST}) {
      api::HandleUIMethod(method, "/field_meta/:field_name", bind(&APIHandler::getFieldMeta), need(kSearchSearch),
                          cors());
    }
    // The search route is bound to a copy: it reads neither map.
    auto searchHandler = std::make_shared<const APIHandler>(h);
    for (const api::Method& method : {api::OPTIONS, api::GET, api::POST}) {
      api::HandleUIMethod(
          method, "/query/_search",
          [searchHandler](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
            searchHandler->search(w, r, ps);
          },
          need(kSearchSearch), cors());
    }
    for (const api::Method& method : {api::GET, api::OPTIONS}) {
      api::HandleUIMethod(method, "/query/_suggest", bind(&APIHandler::suggest), need(kSearchSearch), cors());
      api::HandleUIMethod(method, "/query/_suggest/:tag", bind(&APIHandler::suggest), need(kSearchSearch), cors());
    }
    for (const api::Method& method : {api::GET, api::OPTIONS}) {
      api::HandleUIMethod(method, "/query/_recommend", bind(&APIHandler::recommend), need(kSearchSearch), cors());
      api::HandleUIMethod(method, "/query/_recommend/:tag", bind(&APIHandler::recommend), need(kSearchSearch),
                          cors());
    }
    // Reading waits until setup is done; requests served before that find the maps as the handler
    // was constructed.
    global::RegisterFuncAfterSetup([] { Handler().LoadConfiguredMetadata(); });
  });
}

}  // namespace modules::document
