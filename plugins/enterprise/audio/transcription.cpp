// Speech to text: the upload is stored where the vendor can fetch it, a task
// is submitted to the vendor, and the caller polls the task's results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/low_precision_clock.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"
#include "modules/common/app_config.h"
#include "plugins/enterprise/audio/audio.h"
#include "plugins/enterprise/audio/records.h"
#include "plugins/enterprise/audio/settings.h"

namespace plugins::enterprise::audio {

namespace api = ::framework::core::api;
namespace errors = ::framework::core::errors;
namespace fs = std::filesystem;
namespace http = ::framework::core::util::http;
namespace kv = ::framework::core::kv;
namespace lang = ::framework::core::lang;
namespace security = ::framework::core::security;
namespace util = ::framework::core::util;

namespace {

// Task identifier -> {"user": …, "file": …} of the upload it transcribes.
constexpr std::string_view kTaskBucket = "audio_transcription_tasks";
// SweepOldUploads compares this with a file's last write time.
constexpr auto kUploadLifetime = std::chrono::hours(24);

// Serializes a map; a failure raises, so callers receive complete JSON or nothing.
std::string JSON(lang::Map m) {
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(m)))) throw lang::Panic(err);
  return out;
}

// The identifier of the user in the request context, or an empty string when there is none. The
// same function is used when storing and when checking a task, so both sides compare alike.
std::string CallerID(const httpserver::Request& r) {
  auto user = security::GetUserFromContext(&r.Context());
  return user && *user ? (*user)->UserID : "";
}

// The vendor's answer, or the gateway failure to give the client: a
// transport failure raises, a non-2xx answer is a 502 with the vendor's
// message.
http::Result Call(const http::Request& req) {
  http::Response res = http::ExecuteRequest(req);
  // The transport error is checked first, before the result is touched.
  if (res.err) throw lang::Panic(res.err);
  if (res.result->StatusCode < 200 || res.result->StatusCode > 299) {
    lang::Value body;
    // Only a map is kept, so the lookup of "message" below never runs on a list or a plain value.
    if (auto parsed = lang::json::Parse(res.result->Body); parsed && parsed->IsMapLike()) body = *parsed;
    const lang::Value* message = body.IsMapLike() ? body.Find("message") : nullptr;
    // Falls back to the raw body. A 429 with a "message" of "slow down" becomes "speech vendor
    // answered 429: slow down"; a body that is not JSON is quoted whole.
    const std::string text = message && message->IsString() ? message->AsString() : res.result->Body;
    throw lang::Panic(errors::NewWithHTTPCode(502, lang::Sprintf("speech vendor answered %d: %s",
                                                            int64_t(res.result->StatusCode), text)));
  }
  return std::move(*res.result);
}

// Takes and returns the request by value, so it can wrap the call that builds one.
http::Request Authorized(http::Request req, const TranscriptionConfig& cfg) {
  req.AddHeader("Authorization", lang::Sprintf("Bearer %v", cfg.Token));
  return req;
}

// The base under which uploads are reachable by the vendor.
util::URL URLBase(const TranscriptionConfig& cfg) {
  // Three cases: an absolute setting is used as it is, a relative one is joined to the server's
  // endpoint, and an empty one yields the endpoint itself.
  const bool absolute = cfg.TempStoreURLBase.starts_with("http://") || cfg.TempStoreURLBase.starts_with("https://");
  std::string endpoint;
  if (!absolute) {
    auto app = modules::common::AppConfig();
    // ServerInfo can be null, so it is tested before its endpoint is read.
    if (app->ServerInfo) endpoint = app->ServerInfo->Endpoint;
  }
  auto base = util::ParseURL(absolute ? cfg.TempStoreURLBase : endpoint);
  if (!base) throw lang::Panic(base.error());
  return !absolute && !cfg.TempStoreURLBase.empty() ? base->JoinPath(cfg.TempStoreURLBase) : *base;
}

// Removes uploads older than a day below `root`/audio.
void SweepOldUploads(const std::string& root) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // The error_code overloads keep file system errors from throwing; a missing directory simply
  // ends the loop. An error left by the body does not stop the sweep, because increment resets ec
  // before the condition tests it.
  for (fs::recursive_directory_iterator it(fs::path(root) / "audio", ec), end; !ec && it != end; it.increment(ec)) {
    // Directories are skipped, so emptied day directories remain.
    if (!it->is_regular_file(ec)) continue;
    if (now - it->last_write_time(ec) > kUploadLifetime) fs::remove(it->path(), ec);
  }
}

// Creates or truncates the file and writes all bytes, returning null on success. A write may
// accept fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4.
lang::error WriteUpload(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return lang::Errorf("open %s: %s", path, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      const int e = errno;
      ::close(fd);
      return lang::Errorf("write %s: %s", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  return ::close(fd) == 0 ? nullptr : lang::Errorf("close %s: %s", path, std::strerror(errno));
}

// Whether the URL points at the vendor's own host, which alone gets the token.
bool OnVendorHost(const std::string& url, const TranscriptionConfig& cfg) {
  // Both URLs must parse and agree in scheme as well as host; http against an https endpoint does
  // not match, and the request then goes out without the token.
  auto target = util::ParseURL(url);
  auto vendor = util::ParseURL(cfg.Endpoint);
  return target && vendor && target->Scheme == vendor->Scheme && target->Host == vendor->Host;
}

// Fetches one transcript and returns it as a value. A transport error, an empty body or one that
// does not decode gives an empty value instead of raising, so one bad transcript does not fail the
// whole poll.
lang::Value fetchTranscription(const TranscriptionConfig& cfg, const std::string& url) {
  http::Request req = http::NewGetRequest(url);
  if (OnVendorHost(url, cfg)) req = Authorized(std::move(req), cfg);
  http::Response res = http::ExecuteRequest(req);
  if (res.err || res.result->Body.empty()) return lang::Value();
  TranscriptionResult result;
  // Decode returns an error, so a true result here means failure.
  if (lang::json::Decode(res.result->Body, result)) return lang::Value();
  return lang::FromRecord(result);
}

}  // namespace

// Decodes the upload, writes it below the temp store, submits its URL to the vendor and remembers
// who owns the task. The file must be complete before the submission, since the vendor fetches it
// by URL.
void transcription(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const TranscriptionConfig cfg = getConfig();
  if (!cfg.Enabled) return api::WriteError(w, "transcription disabled", 500);
  // Resolved before the body is read, so an unusable base raises before any file is written.
  const util::URL base = URLBase(cfg);
  TranscriptionRequest req;
  api::MustDecodeJSON(r, req);
  std::string audio;
  size_t bad = 0;
  const std::string content = util::TrimSpaces(req.AudioContent);
  if (!lang::DecodeBase64(content, audio, &bad)) {
    const std::string text = lang::Sprintf("illegal base64 data at input byte %d", int64_t(bad));
    std::printf("Failed to decode: %s\n", text.c_str());
    return api::WriteError(w, text, 500);
  }
  // Old uploads are cleared as part of each submission, before the new file is added.
  SweepOldUploads(cfg.TempStorePath);
  // The layout stands for year, month and day without separators, so the directory names sort by
  // date.
  const std::string day = lang::FormatTime(util::GetLowPrecisionCurrentTime(), "20060102");
  const std::string relDir = (fs::path("audio") / day).string();
  // The same relative path is appended to the store path and to the URL base, so both must refer
  // to the same directory for the vendor to find the file.
  const std::string relFile = (fs::path(relDir) / (util::GetUUID() + ".wav")).string();
  std::error_code ignored;
  // The error is dropped here because a missing directory makes the open in WriteUpload fail,
  // which is reported.
  fs::create_directories(fs::path(cfg.TempStorePath) / relDir, ignored);
  // The mode given at creation depends on the umask, so it is set explicitly on both levels; the
  // store's root keeps its own.
  for (const fs::path& d : {fs::path(cfg.TempStorePath) / "audio", fs::path(cfg.TempStorePath) / relDir}) {
    ::chmod(d.c_str(), 0750);
  }
  const std::string filePath = (fs::path(cfg.TempStorePath) / relFile).string();
  const std::string fileURL = base.JoinPath(relFile).String();
  if (lang::error err = WriteUpload(filePath, audio)) return api::Error(w, err);
  LOG_TRACE("filePath:", filePath);
  LOG_TRACE("fileURL:", fileURL);

  // Keys in ascending order at each level (a sorted map).
  const std::string body = JSON(lang::Map{
      {"input", lang::Value(lang::Map{{"file_urls", lang::Value(lang::List{lang::Value(fileURL)})}})},
      {"model", lang::Value("sensevoice-v1")},
      {"parameters", lang::Value(lang::Map{{"channel_id", lang::Value(lang::List{lang::Value(int64_t(0))})},
                                           {"disfluency_removal_enabled", lang::Value(false)},
                                           {"language_hints", lang::Value(lang::List{lang::Value("auto")})}})}});
  http::Request submit = Authorized(
      http::NewPostRequest(cfg.Endpoint + "/api/v1/services/audio/asr/transcription", body), cfg);
  submit.AddHeader("Content-Type", "application/json");
  // Asks the vendor to run the job asynchronously and answer with a task identifier instead of the
  // transcript.
  submit.AddHeader("X-DashScope-Async", "enable");
  http::Result answer;
  try {
    answer = Call(submit);
  } catch (...) {
    // A rejected submission has no task that could clean up the file later. The error_code
    // overload keeps a failed removal from replacing the exception being rethrown.
    fs::remove(filePath, ignored);
    throw;
  }
  TranscriptionResponse decoded;
  // An empty body skips decoding and leaves the identifier and status empty.
  if (!answer.Body.empty()) {
    if (lang::error err = lang::json::Decode(answer.Body, decoded)) throw lang::Panic(err);
  }
  // getTask reads both entries back: "user" for the ownership check and "file" to delete the
  // upload.
  const std::string record = JSON(lang::Map{{"user", lang::Value(CallerID(r))}, {"file", lang::Value(filePath)}});
  if (!decoded.Output.TaskID.empty()) {
    if (lang::error err = kv::AddValue(kTaskBucket, decoded.Output.TaskID, record)) throw lang::Panic(err);
  }
  api::WriteAckJSON(w, true, 200,
                    util::MapStr{{"task_id", decoded.Output.TaskID}, {"status", decoded.Output.TaskStatus}});
}

// Checks ownership in the local store before contacting the vendor, then gathers the results with
// their transcripts and deletes the upload once the task has ended.
void getTask(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const TranscriptionConfig cfg = getConfig();
  if (!cfg.Enabled) return api::WriteError(w, "transcription disabled", 500);
  const std::string taskID(ps.ByName("task_id"));
  // Only the user who submitted a task may read it.
  auto stored = kv::GetValue(kTaskBucket, taskID);
  // A failing store raises, whereas an unknown task falls through to the 404 below.
  if (!stored) throw lang::Panic(stored.error());
  lang::Value owner;
  if (stored->has_value()) {
    if (auto parsed = lang::json::Parse(**stored)) owner = *parsed;
  }
  const lang::Value* user = owner.IsMapLike() ? owner.Find("user") : nullptr;
  // An unknown task, an unreadable record and another user's task all get the same 404, so the
  // answer does not tell them apart.
  if (!user || !user->IsString() || user->AsString() != CallerID(r)) {
    return api::WriteJSON(w, util::MapStr{{"task_id", taskID}, {"found", false}}, 404);
  }
  // The identifier comes from the caller's path, so it is escaped to stay one path segment.
  http::Result answer =
      Call(Authorized(http::NewPostRequest(cfg.Endpoint + "/api/v1/tasks/" + util::PathEscape(taskID), ""), cfg));
  TranscriptionGetTaskResponse decoded;
  if (!answer.Body.empty()) {
    if (lang::error err = lang::json::Decode(answer.Body, decoded)) throw lang::Panic(err);
  }
  lang::List results;
  for (const TaskResult& result : decoded.Output.Results) {
    util::MapStr entry{{"result", lang::FromRecord(result)}};
    // Transcripts are fetched one after another on every poll, so the response time grows with the
    // number of results.
    if (!result.TranscriptionURL.empty()) entry["transcription"] = fetchTranscription(cfg, result.TranscriptionURL);
    results.push_back(lang::Value(std::move(entry)));
  }
  // A finished task needs its upload no more.
  const std::string& status = decoded.Output.TaskStatus;
  // In any other state the file is kept, since the vendor may still have to fetch it.
  if (status == "SUCCEEDED" || status == "FAILED") {
    if (const lang::Value* file = owner.Find("file"); file && file->IsString()) {
      std::error_code ignored;
      // The stored record stays, so a finished task can be polled again; removing a file that is
      // already gone is not an error.
      fs::remove(file->AsString(), ignored);
    }
  }
  api::WriteOKJSON(w, util::MapStr{{"results", lang::Value(std::move(results))}, {"task_id", taskID}});
}

}  // namespace plugins::enterprise::audio
