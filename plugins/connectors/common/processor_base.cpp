/*
 * Runs a connector for one datasource within a pipeline and pushes the documents it finds to a
 * queue as JSON. Init must come first, as it supplies the connector and the queue. SetBasicInfo
 * places both records in the context; Process takes them out, applies the address rule and calls
 * Fetch, and documents given to Collect or BatchCollect are enriched where the datasource asks for
 * it, then pushed. A key-value entry per datasource holds its last modified time, which the reset
 * route deletes.
 */
#include "plugins/connectors/common/processor_base.h"

#include "core/sync_status.h"
#include <utility>

#include "framework/core/api/registration.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/pipeline/transient.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/json.h"
#include "framework/lib/curlcore/curlcore.h"
#include "modules/common/lookups.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "plugins/connectors/errors.h"

namespace plugins::connectors::common {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace httpserver = framework::lib::httpserver;
namespace security = framework::core::security;
namespace util = framework::core::util;
namespace curlcore = framework::lib::curlcore;

DESCRIBE_RECORD(ConnectorProcessorConfigBase, NO_BASES,
                (MinimumVersion, R"(config:"minimum_version")"), (MessageField, R"(config:"message_field")"));

namespace {

// The address of this object is the type tag. GetDocuments compares pointers, not the name, so
// writer and reader must both use this one instance.
const lang::NativeType kDocumentsType{"*[]common.Document"};

// A shared handle on the record a context value holds, or null when the
// value holds another thing.
template <class T>
std::shared_ptr<const T> RecordIn(const lang::Value& v) {
  // Type descriptors are compared by address before the cast below, which does no checking of its
  // own.
  if (!v.IsRecord() || v.record_info() != &lang::RecordOf<T>() || v.record_object() == nullptr) return nullptr;
  // The returned pointer shares ownership of this copy of the value through the aliasing
  // constructor, so the record stays valid after the context entry is replaced.
  auto holder = std::make_shared<const lang::Value>(v);
  return std::shared_ptr<const T>(holder, static_cast<const T*>(holder->record_object()));
}

template <class T>
lang::Value RecordValue(std::shared_ptr<const T> record) {
  // The cast only gives RecordOf a non-const pointer. RecordIn hands the record out as const
  // again, so it is to be treated as read-only.
  return lang::Value::RecordOf(std::const_pointer_cast<T>(std::move(record)), &lang::RecordOf<T>());
}

// While alive, every transfer made under the run's cancellable context
// applies `rule` (an empty one lifts an outer rule); the context is put back
// however the step ends.
class ScopedAddressRule {
 public:
  // The swap returns the context that was in force, kept for the destructor. ctx_ and previous_
  // are set in the order of their declaration.
  ScopedAddressRule(pipeline::Context* ctx, curlcore::AddressRule rule)
      : ctx_(ctx),
        previous_(ctx->SwapCancelContext(lang::WithValue(ctx->CancelContext(), curlcore::kAddressRule, std::move(rule)))) {}
  // Each guard puts back what it found, so nested guards must end in reverse order, as local
  // variables do. The one in BatchCollect relies on this when it runs inside the Fetch that
  // Process guards.
  ~ScopedAddressRule() { ctx_->SwapCancelContext(std::move(previous_)); }
  // A copy would put the old context back a second time, so copying is ruled out.
  ScopedAddressRule(const ScopedAddressRule&) = delete;
  ScopedAddressRule& operator=(const ScopedAddressRule&) = delete;

 private:
  pipeline::Context* ctx_;
  lang::Context previous_;
};

}  // namespace

void SetBasicInfo(pipeline::Context* ctx, std::shared_ptr<const core::Connector> connector,
                  std::shared_ptr<const core::DataSource> datasource) {
  // A null record is stored as an empty value, which GetBasicInfo later reports as an invalid
  // connector or datasource.
  ctx->Set(kConnectorKey, connector ? RecordValue(std::move(connector)) : lang::Value());
  ctx->Set(kDatasourceKey, datasource ? RecordValue(std::move(datasource)) : lang::Value());
}

// Null means that the entry is absent or of another type. The result is the batch itself, not a
// copy, so a pipeline step that changes the vector changes what BatchCollect pushes afterwards.
std::shared_ptr<std::vector<core::Document>> GetDocuments(pipeline::Context* ctx) {
  lang::Value v = ctx->Get(kDocumentsKey);
  if (!v.IsNative() || v.native_type() != &kDocumentsType) return nullptr;
  return std::const_pointer_cast<std::vector<core::Document>>(
      std::static_pointer_cast<const std::vector<core::Document>>(v.native_handle()));
}

std::string DocumentMessage(const core::Document& doc) { return util::MustToJSONBytes(doc); }

// Raises configuration problems as panics. The members are assigned last, so a panic leaves them
// as they were. The connector comes as a plain pointer, and the caller keeps it alive for as long
// as the processor is used.
void ConnectorProcessorBase::Init(const config::Config& cfg, ConnectorAPI* connector) {
  ConnectorProcessorConfigBase settings;
  if (cfg) {
    if (lang::error err = cfg.Unpack(&settings)) throw lang::Panic(err);
  }
  if (settings.MessageField.empty()) throw lang::Panic(errors::New("message field is empty"));
  auto wanted = std::make_shared<queue::QueueConfig>();
  if (cfg && cfg.HasField("queue")) {
    lang::Result<config::Config> child = cfg.Child("queue", -1);
    if (!child) throw lang::Panic(child.error());
    if (lang::error err = child->Unpack(wanted.get())) throw lang::Panic(err);
  }
  // The default name applies only when both identifiers are missing. A configuration with just an
  // ID keeps its empty name and is looked up by that ID.
  if (wanted->ID.empty() && wanted->Name.empty()) wanted->Name = std::string(kDefaultOutputQueue);
  queue::QueueConfigPtr resolved = queue::SmartGetOrInitConfig(wanted);
  // An identifier that names no known queue resolves to nothing: fail the
  // build rather than push into a null queue later.
  if (resolved == nullptr) throw lang::Panic(errors::Errorf("queue [%v] was not found", wanted->ID));
  connector_ = connector;
  config_.Queue = std::move(resolved);
}

lang::error ConnectorProcessorBase::Process(pipeline::Context* ctx) {
  BasicInfo info = GetBasicInfo(ctx);
  if (info.DataSource == nullptr) return errors::New("datasource is not found");
  if (info.Connector == nullptr || connector_ == nullptr) return errors::New("connector is not found");
  // The addresses a datasource names are its author's: every fetch of the
  // connector's, through whichever HTTP client, keeps to what they may reach,
  // and the hosts it reaches by other means are checked before it starts.
  auto allowed = OutboundAddressRule(*info.DataSource);
  // A null rule means no restriction, so the connector is not asked for its hosts and no names are
  // resolved.
  if (allowed) {
    auto hosts = connector_->DirectHosts(*info.Connector, *info.DataSource);
    if (!hosts) return hosts.error();
    if (lang::error err = CheckDirectHosts(allowed, *hosts)) return err;
  }
  // The guard is set up even for a null rule, so an outer rule does not leak into this fetch. It
  // comes after the host check because the rule is moved from here, and it is a named local so
  // that it lasts until Fetch has returned.
  ScopedAddressRule rule(ctx, std::move(allowed));
  return connector_->Fetch(ctx, *info.Connector, *info.DataSource);
}

// Panics when a record is missing or of the wrong type; the connector is tested first, so it is
// the one named when both are. The handles returned share ownership of the records.
BasicInfo ConnectorProcessorBase::GetBasicInfo(pipeline::Context* ctx) const {
  BasicInfo info;
  info.Connector = RecordIn<core::Connector>(ctx->Get(kConnectorKey));
  if (info.Connector == nullptr) {
    throw lang::Panic(errors::Errorf("invalid connector in pipeline context [%s][%s]", ctx->Config.Name, ctx->ID()));
  }
  info.DataSource = RecordIn<core::DataSource>(ctx->Get(kDatasourceKey));
  if (info.DataSource == nullptr) {
    throw lang::Panic(errors::Errorf("invalid datasource in pipeline context [%s][%s]", ctx->Config.Name, ctx->ID()));
  }
  return info;
}

// Wraps the document as a batch of one, so it goes through the same counting, enrichment and stop
// checks as any other.
void ConnectorProcessorBase::Collect(pipeline::Context* ctx, const core::Connector& connector,
                                     const core::DataSource& datasource, core::Document doc) {
  std::vector<core::Document> one;
  one.push_back(std::move(doc));
  BatchCollect(ctx, connector, datasource, std::move(one));
}

void ConnectorProcessorBase::BatchCollect(pipeline::Context* ctx, const core::Connector& connector,
                                          const core::DataSource& datasource, std::vector<core::Document> docs) {
  // Shared ownership lets the context and this function hold the same vector, so the loop below
  // sees the documents as enrichment left them.
  auto batch = std::make_shared<std::vector<core::Document>>(std::move(docs));
  // Seen is counted before enrichment and sent after each push. If enrichment removed 2 of 10
  // documents, the datasource would show 10 seen and 8 sent.
  core::CountSyncSeen(datasource.ID, static_cast<int64_t>(batch->size()));
  if (datasource.EnrichmentPipeline) {
    ctx->Set(kDocumentsKey, lang::Value::NativeOf(batch, &kDocumentsType));
    pipeline::PipelineConfigV2 enrichment = *datasource.EnrichmentPipeline;
    // Enrichment calls the services the administrator set up (model
    // providers), not addresses of the datasource's.
    ScopedAddressRule lifted(ctx, nullptr);
    lang::error err = pipeline::RunPipelineSync(ctx, enrichment);
    // Enrichment covers the batch as a whole, so when it fails no document of this batch has been
    // pushed.
    if (err) throw lang::Panic(err);
  }
  for (const core::Document& doc : *batch) {
    // The stop conditions are tested before each push, so a long batch can end between two
    // documents, and those already pushed stay in the queue. Shutdown returns normally, while a
    // deleted datasource or a cancelled run unwinds the fetch with a panic.
    if (global::ShuttingDown()) return;
    if (modules::common::IsDatasourceDeleted(datasource.ID)) {
      throw lang::Panic(errors::New("datasource has been deleted, skip further collect"));
    }
    // A cancelled run sends nothing more.
    if (lang::error done = connectors::CheckContextDone(ctx->CancelContext())) throw lang::Panic(done);
    LOG_DEBUGF("collect: [%v] [%v] [%v] [%v] [%v]", connector.Name, datasource.Name, doc.ID, doc.Category, doc.Title);
    const std::string body = DocumentMessage(doc);
    // The sent counter follows the push, so a document whose push failed is not counted.
    if (lang::error err = queue::Push(config_.Queue, body)) throw lang::Panic(err);
    core::CountSyncSent(datasource.ID);
  }
}

config::Config ConnectorProcessorBase::MustConfigOf(const core::DataSource& datasource) {
  lang::Result<config::Config> tree = config::NewConfigFrom(datasource.Connector.Config);
  if (!tree) {
    // Logged before the panic because the conversion sees only the settings and its error cannot
    // say which datasource they belong to.
    LOG_ERRORF("Failed to create config from datasource [%s]: %v", datasource.Name, tree.error());
    throw lang::Panic(tree.error());
  }
  return *tree;
}

// The text is stored as given, without parsing or comparing it to the earlier value, so whoever
// reads it back must agree on its format.
lang::error ConnectorProcessorBase::SaveLastModifiedTime(const std::string& datasourceID,
                                                         std::string_view text) const {
  return kv::AddValue(kLastModifiedTimeBucket, datasourceID, text);
}

lang::Result<std::string> ConnectorProcessorBase::GetLastModifiedTime(const std::string& datasourceID) const {
  lang::Result<kv::OptionalBytes> v = kv::GetValue(kLastModifiedTimeBucket, datasourceID);
  if (!v) return lang::Fail(v.error());
  // A datasource with no saved time, be it new or just reset, gives "" rather than an error.
  // Callers must tell that apart from a store failure.
  return v->value_or(std::string());
}

void ConnectorProcessorBase::ReportFailedItem(const core::DataSource& datasource, std::string_view itemError) {
  core::CountSyncFailed(datasource.ID, itemError);
}

namespace {

// A request another site's page made (a link or form there): a plain GET
// must not delete state on its behalf.
bool CrossSite(const httpserver::Request& r) { return r.Header.Get("Sec-Fetch-Site") == "cross-site"; }

void ResetLastModifiedTime(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  // Only GET is tested, since a link on another page can trigger it. A request without the header
  // is not counted as cross-site and goes on to the lookup.
  if (r.Method == "GET" && CrossSite(r)) {
    api::WriteAckJSON(w, false, 403);
    return;
  }
  const std::string id(ps.MustGetParameter("id"));
  auto found = modules::common::GetDatasourceConfig(nullptr, id);
  // A failed lookup and an unknown identifier both answer 404, and nothing is deleted.
  if (!found || *found == nullptr) {
    api::WriteAckJSON(w, false, 404);
    return;
  }
  if (lang::error err = kv::DeleteKey(kLastModifiedTimeBucket, id)) throw lang::Panic(err);
  api::WriteAckOKJSON(w);
}

}  // namespace

// Repeated calls register the routes once. The permission key is created before the two routes
// that require it, and GET and DELETE share handler and permission.
void RegisterRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string key = security::GetSimplePermission("datasource", "reset_last_modified_time", "delete");
    security::GetOrInitPermissionKey(key);
    api::HandleUIMethod(api::GET, "/datasource/:id/reset_last_modified_time", ResetLastModifiedTime,
                        api::RequireLogin(), api::RequirePermission(key));
    api::HandleUIMethod(api::DELETE, "/datasource/:id/reset_last_modified_time", ResetLastModifiedTime,
                        api::RequireLogin(), api::RequirePermission(key));
  });
}

}  // namespace plugins::connectors::common
