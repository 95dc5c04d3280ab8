/*
 * Serves the attachment routes over three pieces of stored data: the ORM record, the bytes in the
 * key-value store and the processing status map. An upload stores record and bytes, sets the
 * status to pending and then queues the identifier for processing. Record reads use an ORM context
 * made from the request, so the read hooks decide what a caller sees. A deletion marks the record
 * and drops the status map but keeps the bytes, which is why lookups and searches test the mark.
 * The queue configuration is the one state shared between requests, and a mutex guards it.
 */
#include "modules/attachment/api.h"

#include <mutex>

#include "core/integration.h"
#include "framework/core/api/bind_method.h"
#include "framework/core/api/body_limits.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/security_headers.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/queue/backend.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/httpserver/body.h"
#include "framework/modules/security/search.h"
#include "modules/attachment/blob_store.h"
#include "modules/attachment/mime.h"
#include "modules/attachment/stats.h"

namespace modules::attachment {

// Binds the field to the JSON key "attachments"; the decoding in the handlers goes by this name
// and not by the C++ one.
DESCRIBE_RECORD(AttachmentsRequest, NO_BASES, (Attachments, R"(json:"attachments")"));
DESCRIBE_RECORD(AttachmentStatusRequest, NO_BASES, (Attachments, R"(json:"attachments")"));

namespace {

namespace kv = framework::core::kv;
namespace util = framework::core::util;
namespace queue = framework::core::queue;
namespace core_security = framework::core::security;
namespace modules_security = framework::modules::security;

// The permission keys in Register are built from these two, so changing either one changes the
// keys that roles must hold.
constexpr std::string_view kCategory = "ruvo";
constexpr std::string_view kResource = "attachment";

// A function-local static is built on first use, so it is ready even if another static initializer
// calls in early.
std::mutex& QueueMutex() {
  static std::mutex mu;
  return mu;
}
// Read or write the slot only with QueueMutex held; the reference returned carries no lock of its
// own.
queue::QueueConfigPtr& QueueSlot() {
  static queue::QueueConfigPtr cfg;
  return cfg;
}

// The answer of a failed upload step: the error's text as plain text.
void WritePlainError(httpserver::ResponseWriter& w, std::string_view text, int status) {
  // Headers have to be set before WriteHeader sends them. The error text can contain the client's
  // file name, so nosniff keeps a browser from treating it as HTML.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Header values from client text: control bytes would end the header line.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, a plain char that is signed would make UTF-8 bytes such as 0xC3 negative,
    // below 0x20, and they would be replaced as well.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '_' : c);
  }
  return out;
}

// The outcome of reading an attachment's record for a request.
struct Lookup {
  // False for a failed read, an absent record and a deleted one. The other fields tell them apart:
  // a failed read sets only err, an absent record sets neither, a deleted one sets both.
  bool found = false;
  bool deleted = false;  // found, but marked deleted
  core::Attachment record;
  lang::error err;
};

// The record through the request's ORM context (its read hooks apply); a
// missing, unreadable or deleted record is not found.
Lookup getAttachmentMetadata(httpserver::Request& r, const std::string& id) {
  Lookup out;
  out.record.ID = id;
  // Two levels of result: the outer one is empty when the read failed, the inner bool is false
  // when there is no such record.
  auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &out.record);
  if (!found) {
    out.err = found.error();
    return out;
  }
  if (!*found) {
    LOG_WARNF("file meta %v not exists, but kv exists", id);
    return out;
  }
  if (out.record.Deleted) {
    LOG_WARNF("attachment %v exists but was deleted", id);
    out.deleted = true;
    out.err = lang::NewError("attachment not found");
    return out;
  }
  out.found = true;
  return out;
}

// Whether the caller may read the attachment's record: the status of
// others' files reads as that of a file never uploaded.
bool CallerMayRead(httpserver::Request& r, const std::string& id) {
  core::Attachment record;
  record.ID = id;
  // A lang::Panic from the read counts as "no", so one unreadable identifier in a batch does not
  // fail the whole request.
  try {
    auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &record);
    return found && *found;
  } catch (const lang::Panic&) {
    return false;
  }
}

// The status map the routes show for one identifier; none when the store
// read failed (the identifier is then left out).
std::optional<lang::Map> VisibleStats(httpserver::Request& r, const std::string& id) {
  // An empty map, not nullopt: the batch route leaves out nullopt, and a missing key would set
  // others' files apart from files never uploaded.
  if (!CallerMayRead(r, id)) return lang::Map{};
  return GetAttachmentStats(id);
}

// The bytes that may stand unescaped in the filename* value. It takes an unsigned char because
// std::isalnum is undefined for negative values other than EOF.
bool IsAttrChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The lock covers both the test and the lookup, so concurrent first uploads do the lookup once. If
// the lookup yields null, the slot stays empty and the next call tries again.
queue::QueueConfigPtr ProcessingQueue() {
  std::lock_guard lock(QueueMutex());
  if (!QueueSlot()) QueueSlot() = queue::GetOrInitConfig(std::string(kProcessingQueue));
  return QueueSlot();
}

// Builds both forms in one pass, byte by byte. The two bytes of "é" (C3 A9) give "__" in the
// quoted form and "%C3%A9" in the encoded one; a quote gives "_" and "%22". Clients that
// understand filename* get the real name, others the ASCII one.
std::string ContentDisposition(std::string_view name) {
  std::string ascii;
  std::string encoded;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    ascii.push_back(u < 0x20 || u >= 0x7f || c == '"' || c == '\\' ? '_' : c);
    if (IsAttrChar(u)) {
      encoded.push_back(c);
    } else {
      encoded += lang::Sprintf("%%%02X", static_cast<int>(u));
    }
  }
  return lang::Sprintf("attachment; filename=\"%s\"; filename*=UTF-8''%s", ascii, encoded);
}

void APIHandler::uploadAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  // Has to be in place before the form is parsed, since parsing is what reads the body. The limit
  // is 20 << 20 = 20971520 bytes and counts the form's boundaries and part headers along with the
  // files.
  r.Body = httpserver::MaxBytesReader(w, r.Body, kMaxUploadBytes);
  if (lang::error err = r.ParseMultipartForm(kMaxUploadBytes)) {
    LOG_DEBUGF("failed to parse multipart form: %v", err);
    return WriteError(w, "Failed to parse multipart form", 400);
  }
  const auto& files = r.MultipartForm->File;
  auto it = files.find("files");
  if (it == files.end() || it->second.empty()) return WriteError(w, "No files uploaded", 400);

  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  lang::List ids;
  // Files are taken one at a time, each stored, marked and queued before the next is opened. An
  // error ends the request there, with the earlier files already stored and queued.
  for (const briskhttp::MultipartFileHeader& part : it->second) {
    auto file = part.Open();
    if (!file) return WriteError(w, lang::Sprintf("Failed to open file %s", part.Filename), 500);
    // The empty identifier makes UploadToBlobStore generate one, the empty owner leaves the owner
    // field unset, and false creates a new record. A file that is unreadable or empty comes back
    // as an error; a failed store write is thrown as lang::Panic instead.
    auto id = UploadToBlobStore(ctx, "", std::move(*file), &part.Header, part.Filename, nullptr, "", "", false);
    if (!id) return WritePlainError(w, id.error()->Error(), 500);
    ids.emplace_back(*id);
    // Written before the announcement, so it never overwrites what the
    // pipeline writes once it has the identifier.
    UpdateAttachmentStats(*id, lang::Map{{std::string(kInitialParsing), lang::Value(kStatusPending)}});
    // A failed push does not fail the upload: the file is stored, the client still gets its
    // identifier, and the status remains "pending".
    if (lang::error err = queue::Push(ProcessingQueue(), *id)) {
      LOG_WARNF("failed to push attachment [%s] to processing queue: %v", *id, err);
    }
  }
  WriteAckJSON(w, true, 200, util::MapStr{{"attachments", lang::Value::TypedList(std::move(ids), lang::Kind::String)}});
}

void APIHandler::getAttachments(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  AttachmentsRequest body;
  // Read whole and put back, so the query builder sees it too (chunked included).
  auto raw = api::ReadWholeBody(r);
  if (!raw) throw lang::Panic(raw.error());
  r.ContentLength = static_cast<int64_t>(raw->size());
  r.Body = httpserver::BytesBody(*raw);
  // The body is optional; with none, the identifier list stays empty and the search is not
  // narrowed.
  if (!raw->empty()) {
    if (lang::error err = lang::json::Decode(*raw, body)) throw lang::Panic(err);
  }
  auto qb = modules_security::QueryFromRequest(r, {"name", "description"});
  if (!qb) return api::Error(w, qb.error());
  // Newest first, but only when the request names no order itself.
  if (qb->Sorts().empty()) qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  // Excluding "true" instead of requiring "false" keeps records that have no "deleted" field at
  // all.
  qb->Filter(orm::MustNotQuery(orm::TermQuery("deleted", lang::Value(true))));
  // An empty list means no restriction, not an empty result. The filter adds to the request's own
  // query, so a listed file must also match that query.
  if (!body.Attachments.empty()) qb->Filter(orm::TermsQuery("id", body.Attachments));
  auto ctx = orm::WithModel(orm::NewContextWithParent(r.Context()), core::Attachment{});
  auto result = orm::SearchV2(ctx, &*qb);
  if (!result) return api::Error(w, result.error());
  modules_security::WriteSearchPayload(w, *result);
}

// Bytes and record are both looked up before anything is written, because their combination picks
// the answer. No bytes and a deleted record is "missing"; no bytes otherwise is thrown as an
// error; bytes without a readable, undeleted record is "missing" too.
void APIHandler::getAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("file_id"));
  auto bytes = kv::GetValue(kFileAttachmentsBucket, id);
  if (!bytes) throw lang::Panic(lang::Errorf("failed to read attachment binary from KV store for ID %s: %w", id, bytes.error()));
  Lookup meta = getAttachmentMetadata(r, id);
  if (!*bytes || (*bytes)->empty()) {
    // A deletion removes the bytes; its record still says so.
    if (meta.deleted) return WriteGetMissingJSON(w, id);
    throw lang::Panic(lang::Errorf("attachment binary data is empty for ID %s", id));
  }
  if (!meta.found) return WriteGetMissingJSON(w, id);
  std::string type = meta.record.MimeType;
  // The stored type wins; the extension is a fallback for records without one. If neither gives a
  // type, no Content-Type is set here.
  if (type.empty() && !meta.record.Name.empty()) type = GetMimeTypeByFileExtension(meta.record.Name);
  if (!type.empty()) w.Header().Set("Content-Type", HeaderSafe(type));
  w.Header().Set("Content-Disposition", ContentDisposition(meta.record.Name));
  api::SetInertContentPolicy(w);
  // The length of the bytes actually sent; the record's Size is not consulted.
  w.Header().Set("Content-Length", std::to_string((*bytes)->size()));
  w.WriteHeader(200);
  MustWrite(w, **bytes);
}

// Answers from the record alone and never reads the bytes. A HEAD response has no body, so the
// facts travel as headers, with the length taken from the record's Size.
void APIHandler::checkAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("file_id"));
  Lookup meta = getAttachmentMetadata(r, id);
  if (!meta.found) return WriteGetMissingJSON(w, id);
  w.Header().Set("Filename", HeaderSafe(meta.record.Name));
  // Whole seconds since the clock's epoch, fraction dropped; the header is sent empty when the
  // record has no creation time.
  std::string created;
  if (meta.record.Created) {
    created = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(meta.record.Created->time_since_epoch()).count());
  }
  w.Header().Set("Created", created);
  w.Header().Set("Content-Length", std::to_string(meta.record.Size));
  w.WriteHeader(200);
}

void APIHandler::deleteAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("file_id"));
  Lookup meta = getAttachmentMetadata(r, id);
  // A record already marked deleted is not found either, so a second deletion gets the "missing"
  // answer.
  if (!meta.found) return WriteGetMissingJSON(w, id);
  meta.record.Deleted = true;
  core::EditorInfo editor;
  editor.Timestamp = lang::Now();
  meta.record.LastUpdatedBy = editor;
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Update(ctx, &meta.record)) throw lang::Panic(err);
  // Done after the record is marked, so a failure here is only logged: the deletion itself already
  // holds.
  if (lang::error err = kv::DeleteKey(kAttachmentStatsBucket, id)) {
    LOG_WARNF("failed to delete attachment stats for [%s]: %v", id, err);
  }
  // A soft delete: the marked record and the bytes in "file_attachments"
  // stay; every route and the chat treat the attachment as missing.
  WriteDeletedOKJSON(w, lang::Value(id));
}

void APIHandler::getAttachmentStatus(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id(ps.ByName("file_id"));
  std::optional<lang::Map> stats = VisibleStats(r, id);
  // Both "not readable" and "status store failed" end as {} with status 200 here; the batch route
  // keeps them apart by leaving the second out.
  WriteJSON(w, lang::Value(stats ? std::move(*stats) : lang::Map{}), 200);
}

void APIHandler::batchGetAttachmentStatus(httpserver::ResponseWriter& w, httpserver::Request& r,
                                          const router::Params&) {
  AttachmentStatusRequest body;
  MustDecodeJSON(r, body);
  lang::Map out;
  for (const std::string& id : body.Attachments) {
    // A repeated identifier is looked up again and lands on the same key, so the answer has one
    // entry for it.
    std::optional<lang::Map> stats = VisibleStats(r, id);
    if (stats) out[id] = lang::Value(std::move(*stats));
  }
  WriteJSON(w, lang::Value(std::move(out)), 200);
}

void Register() {
  static std::once_flag once;
  // Calls arriving during the first one wait until it has finished. If the lambda throws,
  // call_once does not count it as done and a later call runs it again.
  std::call_once(once, [] {
    const std::string create = core_security::GetSimplePermission(kCategory, kResource, "create");
    const std::string update = core_security::GetSimplePermission(kCategory, kResource, "update");
    const std::string read = core_security::GetSimplePermission(kCategory, kResource, "read");
    const std::string remove = core_security::GetSimplePermission(kCategory, kResource, "delete");
    const std::string search = core_security::GetSimplePermission(kCategory, kResource, "search");
    core_security::GetOrInitPermissionKeys({create, update, read, remove, search});
    // Search is the only key given to the widget role here; upload, download, status and deletion
    // need keys granted elsewhere.
    core_security::RegisterPermissionsToRole(core::kWidgetRole, {search});

    // Added to upload, search and download. The HEAD, DELETE and status routes go without it.
    const api::RouteOption cors = api::Feature("feature_cors");
    // The files and the form's own framing around them.
    const api::RouteOption uploadLimit =
        api::Label(std::string(api::kMaxBodyBytesLabel), lang::Value(kMaxUploadBytes + (int64_t(1) << 20)));
    api::HandleUIMethod(api::POST, "/attachment/_upload", api::BindMethod(&APIHandler::uploadAttachment),
                        api::RequirePermission(create), api::AllowOPTIONSS(), cors, uploadLimit);
    api::HandleUIMethod(api::GET, "/attachment/_search", api::BindMethod(&APIHandler::getAttachments),
                        api::RequirePermission(search), api::AllowOPTIONSS(), cors);
    api::HandleUIMethod(api::POST, "/attachment/_search", api::BindMethod(&APIHandler::getAttachments),
                        api::RequirePermission(search), api::AllowOPTIONSS(), cors);
    api::HandleUIMethod(api::GET, "/attachment/:file_id", api::BindMethod(&APIHandler::getAttachment),
                        api::RequirePermission(read), api::AllowOPTIONSS(), cors);
    api::HandleUIMethod(api::HEAD, "/attachment/:file_id", api::BindMethod(&APIHandler::checkAttachment),
                        api::RequirePermission(read));
    api::HandleUIMethod(api::DELETE, "/attachment/:file_id", api::BindMethod(&APIHandler::deleteAttachment),
                        api::RequirePermission(remove));
    api::HandleUIMethod(api::GET, "/attachment/:file_id/status", api::BindMethod(&APIHandler::getAttachmentStatus),
                        api::RequirePermission(read));
    // Registered for GET as well as POST; the same handler reads the identifiers from the request
    // body in both cases.
    api::HandleUIMethod(api::GET, "/attachment/_status", api::BindMethod(&APIHandler::batchGetAttachmentStatus),
                        api::RequirePermission(read));
    api::HandleUIMethod(api::POST, "/attachment/_status", api::BindMethod(&APIHandler::batchGetAttachmentStatus),
                        api::RequirePermission(read));

  });
}

namespace internal {
// Takes the same lock as ProcessingQueue, whose next call then looks the configuration up afresh.
void ResetProcessingQueueForTest() {
  std::lock_guard lock(QueueMutex());
  QueueSlot() = nullptr;
}
}  // namespace internal

}  // namespace modules::attachment
