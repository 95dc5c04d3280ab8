/*
 * Turns HTTP requests on queues and consumers into calls on the core_queue facade, and their
 * results into JSON replies. RegisterAPI binds the handlers to one shared API object, and each
 * handler first resolves its path or selector to configs before acting on them. The single and the
 * by-selector delete routes share the same helpers, DeleteQueueByID and DeleteOneConsumer, so a
 * change there affects both. Expected failures travel as lang::error or an empty result and become
 * a status with a body, while some others are thrown as lang::Panic and leave the handler without
 * a reply written here.
 */
#include "framework/modules/queue/queue_api.h"

#include <cctype>
#include <mutex>

#include "framework/core/api/registration.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/offset.h"
#include "framework/core/util/byte_size.h"
#include "framework/modules/queue/common/local_config.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue {

namespace {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

// The client name scrollMessages acquires its consumer under; it is separate from the group and
// name a request may choose, whose defaults are the same text.
constexpr const char* kReadClient = "api";

// A described record as a dynamic value (its JSON form read back).
template <class T>
lang::Value AsValue(const T& record) {
  auto text = lang::json::Encode(record);
  // Callers use the value inline while building a reply, so a failure is thrown instead of
  // returned.
  if (!text) throw lang::Panic(text.error());
  auto v = lang::json::Parse(*text);
  if (!v) throw lang::Panic(v.error());
  return *v;
}

// Builds one entry of the "consumers" list. "last_active" and "offset" appear only when the facade
// has a value for them, so readers of the reply must accept their absence.
lang::Value ConsumerObject(const core_queue::QueueConfigPtr& q, const core_queue::ConsumerConfigPtr& c) {
  lang::Map out{{"source", c->Source}, {"id", c->ID}, {"group", c->Group}, {"name", c->Name}};
  if (auto last = c->GetLastActiveTime()) {
    // Cut to whole seconds so the formatted time has no fraction. The UTC offset is then looked up
    // for that very moment, because a local zone's offset can change during the year.
    const lang::Time t = std::chrono::time_point_cast<std::chrono::seconds>(*last);
    std::string zone;
    const int offset = lang::LocalUtcOffset(t, &zone);
    out["last_active"] = lang::FormatTime(t, lang::kRFC3339, offset, zone);
  }
  // An unreadable offset only drops the field and does not fail the statistics. EncodeToString
  // includes the version, as in "3,100,7", where String gives "3,100".
  if (auto committed = core_queue::GetOffset(q, c)) out["offset"] = committed->EncodeToString();
  return out;
}

void WriteValue(const API& h, httpserver::ResponseWriter& w, lang::Map body, int status) {
  h.WriteJSON(w, lang::Value(std::move(body)), status);
}

// Looks up a key with an exact match first, then ignoring ASCII case, so "ids" wins over "IDS"
// when both are present. The result points into `map` and must not be used after it is gone.
const lang::Value* FindFold(const lang::Value& map, std::string_view key) {
  if (!map.IsMapLike()) return nullptr;
  if (const lang::Value* exact = map.Find(key)) return exact;
  for (const auto& [k, v] : map.AsMap()) {
    if (lang::EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// Appends a JSON list of texts to `out`. A missing or null list is fine and adds nothing. On an
// error `out` may be partly filled: ["1", 2] adds "1" and then fails, so the caller has to drop
// it.
lang::error Texts(const lang::Value* list, std::string_view what, std::vector<std::string>& out) {
  if (!list || list->IsNull()) return nullptr;
  if (!list->IsList()) return errors::Errorf("selector %v must be a list", what);
  for (const lang::Value& v : list->AsList()) {
    if (!v.IsString()) return errors::Errorf("selector %v must hold texts", what);
    out.push_back(v.AsString());
  }
  return nullptr;
}

// The body of a selector request, or the reply already written.
std::optional<core_queue::QueueSelector> ReadSelector(API& h, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = h.GetRawBody(r);
  // A failed body read and a failed parse are folded into one result, so both take the 400 path
  // below.
  lang::Result<SelectorRequest> req = body ? ParseSelectorRequest(*body) : lang::Result<SelectorRequest>(lang::Fail(body.error()));
  if (!req) {
    LOG_ERROR("failed to parse queue selector: ", req.error());
    h.WriteError(w, req.error().Error(), 400);
    return std::nullopt;
  }
  // A body such as {} or {"selector":null} parses without error but stops here, so a delete route
  // does not go on to select queues by something the client never sent.
  if (!req->found) {
    h.WriteError(w, "no selector specified", 400);
    return std::nullopt;
  }
  return std::move(req->selector);
}

// The queue of the path and its consumer, each null when missing.
struct QueueAndConsumer {
  core_queue::QueueConfigPtr q;
  core_queue::ConsumerConfigPtr c;
  bool found() const { return q && c; }
};
// The queue lookup accepts a name or an identifier, but the consumer lookup gets the raw path
// text. With a queue name in the path `q` is set while `c` stays null, so found() is false and the
// handlers answer 404.
QueueAndConsumer FindConsumer(const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  QueueAndConsumer out;
  out.q = core_queue::SmartGetConfig(id);
  if (out.q) out.c = core_queue::GetConsumerConfigID(id, std::string(ps.ByName("consumer_id")));
  return out;
}

// The config is removed first, and an error there returns before the offset is touched.
lang::error DeleteOneConsumer(const core_queue::QueueConfigPtr& q, const core_queue::ConsumerConfigPtr& c) {
  if (auto removed = core_queue::RemoveConsumer(q->ID, c->Key()); !removed) {
    return errors::Errorf("failed to delete consumer config, err: %v", removed.error());
  }
  if (lang::error err = core_queue::DeleteOffset(q, c)) return errors::Errorf("failed to delete offset, err: %v", err);
  return nullptr;
}

}  // namespace

// The switches stay texts because FillQueueStats compares each with exactly "false"; any other
// text, even an empty one, counts as on.
StatsFlags API::ReadStatsFlags(httpserver::Request& r) const {
  StatsFlags f;
  f.Metadata = Get(r, "metadata", "true");
  f.Consumers = Get(r, "consumers", "true");
  f.UseKey = Get(r, "use_key", "false");
  return f;
}

lang::error FillQueueStats(const std::string& backend, const std::string& id, const StatsFlags& flags,
                           lang::Map& target) {
  core_queue::QueueConfigPtr q;
  // Only this branch may create a definition. getQueueStats passes an empty backend name and so
  // takes the other branch, where an unknown id is an error and a mistyped path registers nothing.
  if (backend == "kafka") {
    q = core_queue::GetConfigByUUID(id);
    if (!q) {
      q = std::make_shared<core_queue::QueueConfig>();
      // Identifier and name are the same text, so the entry gets the same key whatever use_key
      // says.
      q->ID = q->Name = id;
      q->Type = "kafka";
      if (lang::error err = core_queue::RegisterConfig(q)) return err;
    }
  } else {
    q = core_queue::SmartGetConfig(id);
    if (!q) return errors::Errorf("queue [%v] was not found", id);
  }
  lang::Map stats;
  // An empty type is treated as disk, so definitions without a type report storage too.
  if (q->Type == "disk" || q->Type.empty()) {
    const uint64_t size = core_queue::GetStorageSize(id);
    stats["storage"] = lang::Map{{"local_usage", util::ByteSize(size)},
                                 {"local_usage_in_bytes", lang::Value::Uint64(size)}};
  }
  // The JSON text is parsed back so that the definition is nested as an object and not as a quoted
  // string; text that does not parse gives null.
  if (flags.Metadata != "false") stats["metadata"] = lang::json::Parse(q->ToJSON()).value_or(lang::Value());
  // Stays false both when consumers are switched off and when the queue has none. In both cases
  // the figure from Depth is reported as "depth"; otherwise it appears as "messages" beside the
  // consumer list.
  bool withConsumers = false;
  if (flags.Consumers != "false") {
    core_queue::ConsumerMap consumers = core_queue::GetConsumerConfigsByQueueID(q->ID);
    if (!consumers.empty()) {
      withConsumers = true;
      lang::List list;
      for (const auto& [key, c] : consumers) list.push_back(ConsumerObject(q, c));
      stats["consumers"] = lang::Value(std::move(list));
      stats["messages"] = lang::Value::Int64(core_queue::Depth(q));
      stats["earliest_consumer_offset"] = core_queue::GetEarlierOffsetStrByQueueID(q->ID).String();
      stats["offset"] = core_queue::LatestOffset(q).String();
      stats["synchronization"] =
          lang::Map{{"latest_segment", lang::Value::Int64(disk_queue::GetLastS3UploadFileNum(q->ID))}};
    }
  }
  if (!withConsumers) stats["depth"] = lang::Value::Int64(core_queue::Depth(q));
  // Written as the last step, so every error return above leaves `target` without an entry for
  // this queue. getQueueStats relies on this for its empty reply.
  target[flags.UseKey == "false" ? q->ID : q->Name] = lang::Value(std::move(stats));
  return nullptr;
}

void API::getQueuesStats(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const StatsFlags flags = ReadStatsFlags(r);
  lang::Map byBackend;
  for (const auto& [backend, ids] : core_queue::GetQueues()) {
    lang::Map queues;
    for (const std::string& id : ids) {
      // An error from one queue ends the whole listing with a panic, whereas getQueueStats drops
      // the same error.
      if (lang::error err = FillQueueStats(backend, id, flags, queues)) throw lang::Panic(err);
    }
    const lang::Value obj(std::move(queues));
    LOG_TRACEF("queue [%v] stats: %v", backend, obj);
    byBackend[backend] = obj;
  }
  WriteValue(*this, w, lang::Map{{"queue", lang::Value(std::move(byBackend))}}, 200);
}

void API::getQueueStats(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  lang::Map out;
  // A queue that does not exist answers an empty object.
  (void)FillQueueStats("", std::string(ps.ByName("id")), ReadStatsFlags(r), out);
  WriteValue(*this, w, std::move(out), 200);
}

void API::scrollMessages(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("id"));
  const std::string offsetText = GetParameterOrDefault(r, "offset", "0,0");
  const int size = GetIntOrDefault(r, "size", 5);
  const std::string group = GetParameterOrDefault(r, "group", "api");
  const std::string name = GetParameterOrDefault(r, "name", "api");
  // Decoded before a consumer is acquired: a malformed text such as "1,2,3,4" panics here, when
  // there is nothing to give back yet.
  const core_queue::Offset offset = core_queue::DecodeFromString(offsetText);
  core_queue::Context ctx;
  ctx.InitOffset = offset;
  LOG_DEBUGF("queue explore [%v] offset [%v] size [%v]", id, offsetText, size);

  lang::Map out;
  lang::error failure;
  core_queue::ConsumerAPI::FetchResult fetched;
  // Running the steps in a lambda lets each failure return early while the reply is still built in
  // one place. The lambda's end also releases the consumer before the reply is written.
  [&] {
    core_queue::QueueConfigPtr q = core_queue::SmartGetConfig(id);
    if (!q) {
      failure = errors::Errorf("queue [%v] not exists", id);
      return;
    }
    core_queue::ConsumerConfigPtr c = core_queue::NewConsumerConfig(q->ID, group, name);
    c->FetchMaxMessages = size;
    c->FetchMaxWaitMs = 500;
    c->EOFMaxRetryTimes = 10;
    c->FetchMaxBytes = 512000;
    auto consumer = core_queue::AcquireConsumer(q, c, kReadClient);
    if (!consumer || !*consumer) {
      LOG_ERRORF("can't acquire consumer [%v] for [%v]", c->Key(), q->Name);
      return;
    }
    // The read commits nothing; the consumer goes back however it ends.
    lang::Cleanup release([&q, &c, &api = *consumer] { (void)core_queue::ReleaseConsumer(q, c, api); });
    // Moves the consumer to the requested place before the fetch. It comes after `release` is set
    // up, so a failed move still returns the consumer.
    if (lang::error err = (*consumer)->ResetOffset(offset.Segment, offset.Position)) {
      failure = err;
      return;
    }
    fetched = (*consumer)->FetchMessages(ctx, size);
    if (lang::DebugMode()) {
      LOG_TRACEF("fetched %v messages, timeout: %v, err: %v", fetched.Messages.size(), fetched.TimedOut, fetched.Err);
    }
    if (fetched.Err) failure = fetched.Err;
  }();

  // With nothing fetched, "messages", "context" and "timeout" are all left out, and the reply is
  // an empty object unless there was an error.
  if (!fetched.Messages.empty()) {
    lang::List messages;
    for (const core_queue::Message& m : fetched.Messages) {
      messages.push_back(lang::Map{{"message", m.Data},
                                   {"offset", m.Offset.String()},
                                   {"size", lang::Value::Int64(m.Size)}});
    }
    out["messages"] = lang::Value(std::move(messages));
    out["context"] = AsValue(ctx);
    out["timeout"] = fetched.TimedOut;
  }
  // A fetch can bring messages and an error together; both are then sent, with status 500.
  if (failure) out["error"] = failure.Error();
  WriteValue(*this, w, std::move(out), failure ? 500 : 200);
}

lang::error DeleteQueueByID(const std::string& id) {
  core_queue::QueueConfigPtr q = core_queue::SmartGetConfig(id);
  if (!q) {
    LOG_ERRORF("invalid queue id [%v]", id);
    return nullptr;
  }
  // `q` is a shared pointer, so the config stays usable for the steps below after it leaves the
  // registry.
  core_queue::RemoveConfig(q);
  // Two kinds of failure meet here: an error, which is passed on as it is, and a plain false, for
  // which an error text is made.
  if (auto removed = core_queue::RemoveAllConsumers(q); !removed || !*removed) {
    LOG_ERRORF("failed to remove consumers for queue [%v]", id);
    return removed ? errors::Errorf("failed to remove consumers for queue [%v]", id) : removed.error();
  }
  if (lang::error err = core_queue::Destroy(q)) {
    LOG_ERRORF("failed to destroy queue [%v]", id);
    return err;
  }
  common::PersistQueueMetadata();
  return nullptr;
}

void API::deleteQueue(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  if (lang::error err = DeleteQueueByID(std::string(ps.ByName("id")))) {
    api::Error(w, err);
    return;
  }
  WriteAckOKJSON(w);
}

void API::deleteQueuesBySelector(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  auto selector = ReadSelector(*this, w, r);
  if (!selector) return;
  // Each selected queue is tried even after a failure, and only the first error is kept. If the
  // second and third of three queues fail, the client sees the second's error and the first and
  // third were still processed.
  lang::error first;
  for (const core_queue::QueueConfigPtr& q : core_queue::GetConfigBySelector(&*selector)) {
    lang::error err = DeleteQueueByID(q->ID);
    if (err && !first) first = err;
  }
  if (first) {
    api::Error(w, first);
    return;
  }
  WriteAckOKJSON(w);
}

void API::resetConsumerOffset(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  QueueAndConsumer found = FindConsumer(ps);
  if (!found.found()) {
    WriteAckJSON(w, false, 404);
    return;
  }
  const core_queue::Offset wanted = core_queue::DecodeFromString(GetParameterOrDefault(r, "offset", "0,0"));
  auto current = core_queue::GetOffset(found.q, found.c);
  if (!current) throw lang::Panic(current.error());
  // Only segment and position come from the client; the version is the stored one plus one. With
  // 1,1,7 stored, a request for 3,100,55 commits 3,100,8.
  auto committed = core_queue::CommitOffset(
      found.q, found.c, core_queue::NewOffsetWithVersion(wanted.Segment, wanted.Position, current->Version + 1));
  if (!committed) {
    WriteError(w, committed.error().Error(), 400);
    return;
  }
  WriteAckJSON(w, *committed, 200);
}

// Both failures answer 404 but differ in the body: {"found":false} for an unknown queue or
// consumer, an "error" text for an offset that could not be read.
void API::getConsumerOffset(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  QueueAndConsumer found = FindConsumer(ps);
  if (!found.found()) {
    WriteValue(*this, w, lang::Map{{"found", false}}, 404);
    return;
  }
  auto committed = core_queue::GetOffset(found.q, found.c);
  if (!committed) {
    WriteValue(*this, w, lang::Map{{"error", committed.error().Error()}}, 404);
    return;
  }
  WriteValue(*this, w, lang::Map{{"found", true}, {"result", AsValue(*committed)}}, 200);
}

void API::deleteConsumer(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  QueueAndConsumer found = FindConsumer(ps);
  if (!found.found()) {
    WriteValue(*this, w, lang::Map{{"result", "not_found"}}, 404);
    return;
  }
  if (lang::error err = DeleteOneConsumer(found.q, found.c)) {
    WriteValue(*this, w, lang::Map{{"result", "error"}, {"error", err.Error()}}, 500);
    return;
  }
  WriteValue(*this, w, lang::Map{{"result", "ok"}}, 200);
}

void API::deleteConsumersBySelector(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  auto selector = ReadSelector(*this, w, r);
  if (!selector) return;
  for (const core_queue::QueueConfigPtr& q : core_queue::GetConfigBySelector(&*selector)) {
    for (const auto& [key, c] : core_queue::GetConsumerConfigsByQueueID(q->ID)) {
      if (lang::error err = DeleteOneConsumer(q, c)) {
        // A failure is only logged and the loop goes on, so the acknowledgement means that the
        // selected queues were walked, not that each deletion worked.
        LOG_WARNF("failed to delete consumers of queue [%s], err: %v", q->Name, err);
      }
    }
  }
  WriteAckOKJSON(w);
}

// Keeps "no selector" apart from "bad selector": a missing or null one returns normally with
// `found` false, while a value of the wrong kind is an error.
lang::Result<SelectorRequest> ParseSelectorRequest(std::string_view body) {
  auto doc = lang::json::Parse(body);
  if (!doc) return lang::Fail(doc.error());
  SelectorRequest out;
  if (!doc->IsMapLike()) return lang::Fail(errors::New("request body must be a JSON object"));
  const lang::Value* sel = FindFold(*doc, "selector");
  if (!sel || sel->IsNull()) return out;
  if (!sel->IsMapLike()) return lang::Fail(errors::New("selector must be an object"));
  out.found = true;
  if (const lang::Value* labels = FindFold(*sel, "labels"); labels && !labels->IsNull()) {
    if (!labels->IsMapLike()) return lang::Fail(errors::New("selector labels must be an object"));
    // Label values are taken over unchecked, so {"a":1} is accepted, unlike ids and keys, which
    // must hold texts.
    out.selector.Labels = labels->AsMap();
  }
  if (lang::error err = Texts(FindFold(*sel, "ids"), "ids", out.selector.Ids)) return lang::Fail(err);
  if (lang::error err = Texts(FindFold(*sel, "keys"), "keys", out.selector.Keys)) return lang::Fail(err);
  return out;
}

void RegisterAPI() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto h = std::make_shared<API>();
    using Member = void (API::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);
    // Each returned handler holds its own copy of the shared pointer, which keeps the API object
    // alive after RegisterAPI returns, for as long as a route is registered.
    auto bind = [h](Member fn) -> router::Handle {
      return [h, fn](httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
        ((*h).*fn)(w, r, ps);
      };
    };
    api::HandleAPIMethod(api::GET, "/queue/stats", bind(&API::getQueuesStats));
    api::HandleAPIMethod(api::GET, "/queue/:id/stats", bind(&API::getQueueStats));
    api::HandleAPIMethod(api::GET, "/queue/:id/_scroll", bind(&API::scrollMessages));
    api::HandleAPIMethod(api::DELETE, "/queue/:id", bind(&API::deleteQueue));
    api::HandleAPIMethod(api::DELETE, "/queue/_search", bind(&API::deleteQueuesBySelector));
    api::HandleAPIMethod(api::PUT, "/queue/:id/consumer/:consumer_id/offset", bind(&API::resetConsumerOffset));
    api::HandleAPIMethod(api::GET, "/queue/:id/consumer/:consumer_id/offset", bind(&API::getConsumerOffset));
    api::HandleAPIMethod(api::DELETE, "/queue/:id/consumer/:consumer_id", bind(&API::deleteConsumer));
    api::HandleAPIMethod(api::DELETE, "/queue/consumer/_search", bind(&API::deleteConsumersBySelector));
  });
}

}  // namespace framework::modules::queue
