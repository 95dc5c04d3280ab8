// The routes of the pipeline module: pipeline tasks on the API server, and
// stored definitions (plus guarded copies of the task routes) on the web
// server.
#include <map>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/request_query.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/security/permission.h"
#include "framework/modules/pipeline/pipeline_module.h"

namespace framework::modules::pipeline {

namespace {

namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;
namespace router = framework::core::api::router;
namespace security = framework::core::security;
namespace util = framework::core::util;

// Routes outlive a module object (they are registered once per process);
// each request reaches the module that was set up last.
std::mutex currentMu;
// Weak, so that the routes do not keep a module alive after its owner has dropped it.
std::weak_ptr<PipeModule> current;

// The lock covers a replacement by registerRoutes during a request. The returned pointer keeps the
// module alive until the request is done; it is null once the module is gone.
std::shared_ptr<PipeModule> Current() {
  std::lock_guard lock(currentMu);
  return current.lock();
}

using ModuleHandle = void (*)(PipeModule&, httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);

// Looks the module up on each request and not when the route is registered, so routes bound for an
// earlier module serve the latest one. Without a live module the handler is not called and the
// client gets 503.
router::Handle Bind(ModuleHandle fn) {
  return [fn](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
    std::shared_ptr<PipeModule> m = Current();
    if (!m) {
      api::WriteError(w, "pipeline module is not running", 503);
      return;
    }
    fn(*m, w, r, ps);
  };
}

// A flag is off only when it is exactly "false"; "false" is the default,
// which applies only when the request has no query values at all.
struct StatusFlags {
  bool config = false;
  bool processor = false;
};
// The processor flag counts only together with config: `?config=false&processor=true` turns both
// off. With `?config=true` alone, processor has no value, which is not "false", so both are on.
// Without a query both are off.
StatusFlags ReadFlags(const PipeModule& m, httpserver::Request& r) {
  StatusFlags f;
  f.config = m.Get(r, "config", "false") != "false";
  f.processor = f.config && m.Get(r, "processor", "false") != "false";
  return f;
}

// Writes an object keyed by task id, in sorted order. An id without a status is left out, so a
// search for unknown ids answers 200 with an empty object and not 404.
void WriteStatuses(PipeModule& m, httpserver::ResponseWriter& w, const std::vector<std::string>& ids, StatusFlags f) {
  std::map<std::string, PipelineTaskStatus> out;
  for (const std::string& id : ids) {
    // A request may list an id twice; its status is then computed once.
    if (out.contains(id)) continue;
    if (auto s = m.taskStatus(id, f.config, f.processor)) out.emplace(id, std::move(*s));
  }
  m.WriteJSON(w, out, 200);
}

void ListTasks(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  WriteStatuses(m, w, m.configIDs(), ReadFlags(m, r));
}

void SearchTasks(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  StatusFlags f = ReadFlags(m, r);
  SearchPipelineTasksRequest req;
  if (lang::error err = m.DecodeJSON(r, req)) {
    LOG_ERROR("failed to parse request: ", err);
    m.WriteError(w, err.Error(), 400);
    return;
  }
  WriteStatuses(m, w, req.IDs, f);
}

// Creates a task from the request body. Each check answers 400 and returns before the next step,
// so createPipelineTask sees only a configuration that has a name and an id and whose processors
// could be built.
void CreateTask(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  PipelineConfigV2 cfg;
  if (lang::error err = m.DecodeJSON(r, cfg)) {
    LOG_ERROR("failed to parse pipeline config: ", err);
    m.WriteError(w, err.Error(), 400);
    return;
  }
  if (cfg.Name.empty()) {
    m.WriteError(w, "name is required", 400);
    return;
  }
  // Done before the processor check and the creation so that both work with the final id: a body
  // with only the name "p1" creates task "p1".
  if (cfg.ID.empty()) cfg.ID = cfg.Name;
  // Building the processors once up front reports a bad definition before any task is created.
  if (lang::error err = CheckPipelineProcessors(cfg)) {
    m.WriteError(w, err.Error(), 400);
    return;
  }
  if (lang::error err = m.createPipelineTask(true, cfg)) {
    LOG_ERROR("failed to start pipeline: ", err);
    m.WriteError(w, err.Error(), 400);
    return;
  }
  m.WriteAckOKJSON(w);
}

void GetTask(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  StatusFlags f = ReadFlags(m, r);
  auto s = m.taskStatus(std::string(ps.ByName("id")), f.config, f.processor);
  if (!s) {
    m.WriteError(w, "pipeline not found", 404);
    return;
  }
  m.WriteJSON(w, *s, 200);
}

// Shared ending of the delete, start and stop routes: `ok` false means that the id is not known to
// the module, and the answer is then 404 with acknowledged set to false and an error text.
void AckOrNotFound(PipeModule& m, httpserver::ResponseWriter& w, bool ok) {
  if (ok) {
    m.WriteAckOKJSON(w);
    return;
  }
  util::MapStr extra;
  (void)extra.Put("error", std::string("task not found"));
  m.WriteAckJSON(w, false, 404, extra);
}

void DeleteTask(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  // Read before the deletion, because the answer depends on whether the task was there at that
  // point.
  const bool known = m.hasContext(id);
  if (known) m.deleteTask(id);
  AckOrNotFound(m, w, known);
}

void StartTask(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  AckOrNotFound(m, w, m.startTask(std::string(ps.ByName("id"))));
}

void StopTask(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  AckOrNotFound(m, w, m.stopTask(std::string(ps.ByName("id"))));
}

// ---- stored definitions ------------------------------------------------------------

// With the web server's security off no request carries a user, so the
// ownership checks of the store have nobody to check: the routes' own
// permission keys are the guard, and the store is reached directly.
orm::ContextRef ReadContext(httpserver::Request& r) {
  orm::ContextRef ctx = orm::NewContextWithParent(r.Context());
  if (!api::IsAuthEnable()) ctx->DirectAccess();
  return ctx;
}

// Builds on ReadContext, so writes follow the same access rule, and also asks for a wait on the
// refresh. Update and delete use one such context for both their lookup and their write.
orm::ContextRef WriteContext(httpserver::Request& r) {
  orm::ContextRef ctx = ReadContext(r);
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return ctx;
}

// Reads the stored definition `id` into `cfg`; answers 500 on a failure and
// 404 "not_found" when it is missing, and then gives false.
bool LoadStored(PipeModule& m, httpserver::ResponseWriter& w, const orm::ContextRef& ctx, const std::string& id,
                PipelineConfigV2& cfg, lang::Result<bool> (*get)(orm::ContextRef, const orm::RecordRef&)) {
  // The lookup goes by the record's own ID field, so it must be set before `get` is called.
  cfg.ID = id;
  auto found = get(ctx, &cfg);
  // The backend may report a missing record as its not-found error.
  if (!found && !orm::IsRecordNotFound(found.error())) {
    api::Error(w, found.error());
    return false;
  }
  // Other failures have returned above, so an error left here means not found. That case and a
  // plain false result both end in the same 404.
  if (!found || !*found) {
    m.WriteOpRecordNotFoundJSON(w, id);
    return false;
  }
  return true;
}

// Stores a definition without starting a task from it. The name is mandatory, and the answer
// carries the ID that the record holds after Create.
void CreateStored(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  PipelineConfigV2 cfg;
  if (lang::error err = m.DecodeJSON(r, cfg)) {
    m.WriteError(w, err.Error(), 400);
    return;
  }
  if (cfg.Name.empty()) {
    m.WriteError(w, "name is required", 400);
    return;
  }
  if (lang::error err = orm::Create(WriteContext(r), &cfg)) {
    api::Error(w, err);
    return;
  }
  m.WriteCreatedOKJSON(w, cfg.ID);
}

void GetStored(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  PipelineConfigV2 cfg;
  if (!LoadStored(m, w, ReadContext(r), std::string(ps.ByName("id")), cfg, orm::GetV2)) return;
  m.WriteGetOKJSON(w, cfg.ID, cfg);
}

// Overwrites a stored definition with the request body. The stored copy is loaded first, both to
// answer 404 for a missing id and to supply the fields that the client does not decide: creation
// time and system fields.
void UpdateStored(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  const bool replace = m.GetBoolOrDefault(r, "replace", false);
  PipelineConfigV2 cfg;
  if (lang::error err = m.DecodeJSON(r, cfg)) {
    m.WriteError(w, err.Error(), 400);
    return;
  }
  // The body may leave the id out, but it may not name another record: a PUT to /pipelines/a with
  // id "b" in the body is refused.
  if (!cfg.ID.empty() && cfg.ID != id) {
    m.WriteError(w, "id in request body does not match id in URL", 400);
    return;
  }
  if (cfg.Name.empty()) {
    m.WriteError(w, "name is required", 400);
    return;
  }
  PipelineConfigV2 stored;
  orm::ContextRef ctx = WriteContext(r);
  // Uses the variant that also reads the system fields, because they are copied into the new
  // record below.
  if (!LoadStored(m, w, ctx, id, stored, orm::GetWithSystemFields)) return;
  // With `replace` the record counts as new and gets the current time; otherwise it keeps its
  // first creation time.
  cfg.Created = replace ? std::optional<lang::Time>(lang::Now()) : stored.Created;
  // Needed when the body had no id; otherwise Save would get a record without one.
  cfg.ID = id;
  // Overrides whatever system fields came in with the body.
  cfg.System = stored.System;
  // The stored copy was read above; a second read inside Save would copy
  // its creation time back over the one chosen here.
  ctx->SetValue(orm::kCheckExistsBeforeUpdate, false);
  ctx->SetValue(orm::kMergePartialFieldsBeforeUpdate, false);
  if (lang::error err = orm::Save(ctx, &cfg)) {
    api::Error(w, err);
    return;
  }
  m.WriteUpdatedOKJSON(w, id);
}

void DeleteStored(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  PipelineConfigV2 cfg;
  orm::ContextRef ctx = WriteContext(r);
  // Loading first turns a missing id into a 404 and hands Delete the record as it was read.
  if (!LoadStored(m, w, ctx, std::string(ps.ByName("id")), cfg, orm::GetV2)) return;
  if (lang::error err = orm::Delete(ctx, &cfg)) {
    api::Error(w, err);
    return;
  }
  m.WriteDeletedOKJSON(w, cfg.ID);
}

// Lets the query builder read the query arguments and body of an HTTP request. It holds references
// to the module and the request, so it must not outlive the handler call. The arguments are kept
// as a member because QueryArgs returns a reference to them.
class SearchRequest final : public orm::RequestView {
 public:
  SearchRequest(PipeModule& m, httpserver::Request& r) : m_(m), r_(r), args_(r.URL.Query().entries()) {}
  const orm::URLValues& QueryArgs() const override { return args_; }
  lang::Result<std::string> ReadBody() override { return m_.GetRawBody(r_); }

 private:
  PipeModule& m_;
  httpserver::Request& r_;
  orm::URLValues args_;
};

void SearchStored(PipeModule& m, httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  SearchRequest view(m, r);
  auto qb = orm::NewQueryBuilderFromRequest(view, {"name", "combined_fulltext"});
  if (!qb) {
    api::Error(w, qb.error());
    return;
  }
  // Newest first, but only when the request did not bring a sort order of its own.
  if (qb->Sorts().empty()) qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  qb->EnableBodyBytes();
  orm::ContextRef ctx = orm::WithModel(ReadContext(r), PipelineConfigV2{});
  auto result = orm::SearchV2(ctx, &*qb);
  if (!result) {
    api::Error(w, result.error());
    return;
  }
  // The search can fail in two ways: the call itself, handled above, or an error carried inside a
  // result that did come back.
  if (result->Error) {
    m.WriteError(w, result->Error.Error(), 500);
    return;
  }
  // The payload goes out as it is, without being decoded and encoded again. A payload that is
  // neither a string nor bytes gives an empty body.
  const std::string body = result->Payload.IsString() || result->Payload.IsBytes() ? result->Payload.AsString() : "";
  m.WriteJSONHeader(w);
  auto written = m.Write(w, body);
  if (written.err) m.Error(w, written.err);
}

}  // namespace

// Makes this module the target of the routes on each call, but registers the routes only on the
// first. The module must be owned by a shared_ptr: otherwise weak_from_this yields an empty
// pointer and the routes answer 503.
void PipeModule::registerRoutes() {
  {
    std::lock_guard lock(currentMu);
    current = weak_from_this();
  }
  static std::once_flag once;
  std::call_once(once, [] {
    api::HandleAPIMethod(api::GET, "/pipeline/tasks/", Bind(ListTasks));
    api::HandleAPIMethod(api::POST, "/pipeline/tasks/_search", Bind(SearchTasks));
    api::HandleAPIMethod(api::POST, "/pipeline/tasks/", Bind(CreateTask));
    api::HandleAPIMethod(api::GET, "/pipeline/task/:id", Bind(GetTask));
    api::HandleAPIMethod(api::DELETE, "/pipeline/task/:id", Bind(DeleteTask));
    api::HandleAPIMethod(api::POST, "/pipeline/task/:id/_start", Bind(StartTask));
    api::HandleAPIMethod(api::POST, "/pipeline/task/:id/_stop", Bind(StopTask));

    // Builds the permission option for one action on pipelines, so each stored-definition route
    // asks for its own right.
    auto key = [](std::string_view action) {
      return api::RequirePermission(security::GetOrInitPermission("generic", "pipeline", action));
    };
    api::HandleUIMethod(api::POST, "/pipelines/_search", Bind(SearchStored), key("search"));
    api::HandleUIMethod(api::POST, "/pipelines/", Bind(CreateStored), key("create"));
    api::HandleUIMethod(api::GET, "/pipelines/:id", Bind(GetStored), key("read"));
    api::HandleUIMethod(api::PUT, "/pipelines/:id", Bind(UpdateStored), key("update"));
    api::HandleUIMethod(api::DELETE, "/pipelines/:id", Bind(DeleteStored), key("delete"));
    // These last three routes reuse the handlers of the API server's task routes; what differs is
    // the "admin" permission in front of them.
    api::HandleUIMethod(api::GET, "/pipelines/_running", Bind(ListTasks), key("admin"));
    api::HandleUIMethod(api::POST, "/pipelines/:id/_start", Bind(StartTask), key("admin"));
    api::HandleUIMethod(api::POST, "/pipelines/:id/_stop", Bind(StopTask), key("admin"));
  });
}

// Tests a definition by building its processors and throwing the result away. An empty processor
// list passes; otherwise the error returned is that of reading the processor trees or of building
// the pipeline.
lang::error CheckPipelineProcessors(const PipelineConfigV2& cfg) {
  if (cfg.Processors.empty()) return nullptr;
  auto trees = cfg.GetProcessorsConfig();
  if (!trees) return trees.error();
  auto built = framework::core::pipeline::NewPipeline(*trees);
  if (!built) return built.error();
  // The trial pipeline is not run, so its resources are given back at once. The result of Close is
  // dropped because the build has already settled the answer.
  built->Release();
  (void)built->Close();
  return nullptr;
}

}  // namespace framework::modules::pipeline
