/*
 * Replays a text script of HTTP requests. The line loop gathers a request line and the body lines
 * after it, and sends them only when the next request line or the end of the script shows that the
 * body is complete. One request, one response and one pooled body buffer serve the whole script,
 * so they are emptied between sends. Failures travel as lang::Panic from the loop to the
 * processor, which records them on the context.
 */
#include "framework/plugins/replay/replay.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>

#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/progress/progress.h"
#include "framework/core/util/files.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/bytepool/pool.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/request_response_pool.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::plugins::replay {

namespace util = framework::core::util;
namespace global = framework::core::global;
namespace progress = framework::core::progress;
namespace bytepool = framework::lib::bytepool;

DESCRIBE_RECORD(Config, NO_BASES,
  (Schema,     R"(config:"schema")"),
  (Host,       R"(config:"host")"),
  (Filename,   R"(config:"filename")"),
  (InputQueue, R"(config:"input_queue")"),
  (Username,   R"(config:"username")"),
  (Password,   R"(config:"password")"));

namespace {

brisk::Client& ReplayClient() {
  // Built once on first use, even with several threads arriving together, and not deleted, so it
  // stays usable until the process ends.
  static brisk::Client* client = [] {
    auto* c = new brisk::Client();  // process-wide; shared by every replay
    c->Name = "replay";
    c->DialDualStack = true;
    c->MaxConnsPerHost = 1000;
    c->ReadTimeout = lang::Duration::Seconds(10);
    c->WriteTimeout = lang::Duration::Seconds(10);
    c->MaxConnWaitTimeout = lang::Duration::Seconds(10);
    return c;
  }();
  return *client;
}

// The request's text with credentials masked, for debug logs.
std::string Masked(brisk::Request& req) {
  // The leading line feed ties the match to the start of a header line, and the value is masked up
  // to the line's end: "Authorization: Basic abc" becomes "Authorization: ******".
  static const std::regex auth("(\\n[Aa]uthorization: )[^\\r\\n]*");
  return std::regex_replace(req.String(), auth, "$1******");
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace leaves an empty last piece, which is dropped: "PUT  /a " gives "PUT" and
    // "/a".
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A case-sensitive prefix test that asks for no space after the word: "get /a" counts as body
// text, while a body line beginning with "POST" starts a new request.
bool IsRequestLine(const std::string& line) {
  return line.starts_with("GET") || line.starts_with("PUT") || line.starts_with("POST") ||
         line.starts_with("DELETE");
}

// Sends the pending request; a failure throws lang::Panic with its error.
void Execute(brisk::Request* req, brisk::Response* resp, bytepool::ByteBuffer& body, bool last,
             const std::string& username, const std::string& password) {
  std::string uri(req->RequestURI());
  LOG_DEBUG(last ? "execute last request: " : "execute request: ", std::string(req->PhantomURI().FullURI()));
  // Set on every send because the request is reset after each one.
  if (!username.empty() && !password.empty()) brisk::SetBasicAuth(*req, username, password);
  // The loop puts line feeds only between body lines, so two bulk lines arrive as "a\nb" and get
  // their closing feed here.
  if (body.Len() > 0) {
    // Bulk bodies end with a line feed.
    if (uri.find("_bulk") != std::string::npos) body.WriteByte('\n');
    req->SetBody(body.View());
  }
  lang::error err = ReplayClient().Do(*req, *resp);
  if (!err) {
    int64_t status = resp->StatusCode();
    std::string method = lang::ToUpperASCII(req->Header.Method());
    // Accepting 404 for DELETE lets a script remove an index that may not exist before creating
    // it.
    if (status > 210 && !(status == 404 && method == "DELETE")) {
      err = lang::Errorf("%s %s \n%s", method, uri, std::string(resp->Body()));
      if (lang::DebugMode()) {
        LOG_DEBUG("request:", Masked(*req));
        LOG_DEBUG("response:", resp->String());
      }
    } else if (lang::DebugMode()) {
      LOG_TRACE(std::string(resp->Body()));
    }
  }
  // Resetting waits until the error text has copied the response body, and comes before the throw
  // so that both objects are cleared on failure as well.
  req->Reset();
  resp->Reset();
  if (err) {
    LOG_ERROR(err);
    throw lang::Panic(err);
  }
}

}  // namespace

ReplayResult ReplayLines(brisk::Request* req, brisk::Response* resp, pipeline::Context* ctx,
                         const std::vector<std::string>& lines, const std::string& schema, const std::string& host,
                         const std::string& username, const std::string& password) {
  bytepool::BufferPtr buf = bytepool::Get("replay");
  // Returns the buffer on every way out, including cancellation and a throw from Execute.
  lang::Cleanup giveBack([&buf] { bytepool::Put("replay", std::move(buf)); });
  bytepool::ByteBuffer& body = *buf;
  // True once a request line has been read and its request not yet sent; body lines are accepted
  // only in that state.
  bool pending = false;
  for (const std::string& raw : lines) {
    // Checked before each line, so cancellation drops a request still being gathered, while those
    // already sent stand.
    if (ctx->IsCanceled()) return ReplayResult{0, nullptr, true};
    std::string line = std::string(lang::TrimSpaceASCII(raw));
    // Applies inside bodies too: a blank line or one starting with "#" or "//" is left out of the
    // body sent.
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    if (IsRequestLine(line)) {
      if (pending) {
        Execute(req, resp, body, false, username, password);
        // Execute leaves the buffer filled; without this the next request would carry the previous
        // body as well.
        body.Reset();
      }
      std::vector<std::string> fields = Fields(line);
      // Fields after the second are ignored. The previous request has already gone out by the time
      // a malformed line is found.
      if (fields.size() < 2) throw lang::Panic(lang::Errorf("request meta is not valid : %v", line));
      req->SetRequestURI(fields[1]);
      req->Header.SetMethod(fields[0]);
      req->Header.Set("Host", host);
      req->PhantomURI().SetScheme(schema);
      req->PhantomURI().SetHost(host);
      req->SetHost(host);
      if (lang::DebugMode()) LOG_TRACE(Masked(*req));
      pending = true;
      continue;
    }
    if (!pending) throw lang::Panic(lang::Errorf("request meta is not set, but found body: %v", line));
    if (body.Len() > 0) body.WriteByte('\n');
    body.WriteString(line);
  }
  // No request line follows the last request to trigger it, so it is sent here. A script of
  // comments alone sends nothing.
  if (pending) Execute(req, resp, body, true, username, password);
  // Counts script lines, not requests: two requests spread over five lines, comments included,
  // give 5.
  return ReplayResult{lines.size(), nullptr, false};
}

ReplayProcessor::ReplayProcessor(Config cfg)
    : config_(std::move(cfg)), HTTPPool(std::make_unique<brisk::RequestResponsePool>("replay_filter_" + util::GetUUID())) {}

// Defined here because the header only forward-declares the pool type, and unique_ptr needs the
// complete type to delete it.
ReplayProcessor::~ReplayProcessor() = default;

lang::error ReplayProcessor::Process(pipeline::Context* ctx) {
  lang::RunGuarded(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (config_.Filename.empty()) return;
        std::string file = config_.Filename;
        // A relative name is tried as given first, then under the data directory; an absolute one
        // is used unchanged even when missing.
        if (!util::FileExists(file) && !file.starts_with("/")) {
          file = util::JoinPath({global::Env()->GetDataDir(), file});
        }
        std::vector<std::string> lines = util::FileGetLines(file);
        LOG_DEBUGF("get %v lines prepare to replay", lines.size());
        brisk::Request* req = HTTPPool->AcquireRequest();
        brisk::Response* resp = HTTPPool->AcquireResponse();
        // Lives inside the guarded function, so a panic from ReplayLines returns both objects to
        // the pool during unwinding.
        lang::Cleanup back([&pool = *HTTPPool, req, resp] {
          pool.ReleaseRequest(req);
          pool.ReleaseResponse(resp);
        });
        ReplayResult r =
            ReplayLines(req, resp, ctx, lines, config_.Schema, config_.Host, config_.Username, config_.Password);
        if (r.canceled) return;
        progress::Stop();
        if (!lines.empty()) {
          lang::Duration elapsed(std::chrono::steady_clock::now() - start);
          LOG_INFOF("finished replay [%v] requests, elapsed: %v", lines.size(), elapsed);
        }
      },
      [&](const lang::Panic& p) {
        LOG_ERRORF("error in flow_runner [%v], [%v]", Name(), pipeline::PanicText(p));
        ctx->RecordError(lang::Errorf("replay processor panic: %v", p.Recovered()));
      });
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  // Without a configuration the defaults stay, and their empty Filename makes Process return at
  // once.
  if (cfg) {
    if (lang::error err = cfg.Unpack(&c)) {
      LOG_ERROR(err);
      return lang::Fail(lang::Errorf("failed to unpack the configuration of flow_runner processor: %s", err));
    }
  }
  return std::make_shared<ReplayProcessor>(std::move(c));
}

void RegisterReplayProcessor() {
  static std::once_flag once;
  // Repeated calls register the processor just once.
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("replay", New); });
}

}  // namespace framework::plugins::replay
