/*
 * Carries a request and its response through a server's handlers, together with the connection,
 * timing and log state around them. Init2 ties the context to a connection; Init does so for a
 * stand-alone request by making a connection that only answers its addresses. Readers such as
 * Path() and FormValue() go through the request's lazily parsed URI and forms, and writers fill
 * Response, while the timeout methods store a separate timeoutResponse. resetKeepConn() clears the
 * request's state and keeps the connection, whereas reset() lets go of both.
 */
#include "framework/lib/briskhttp/request_ctx.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/low_precision_clock.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/server.h"

namespace framework::lib::briskhttp {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

namespace {

constexpr std::string_view kFlowIDKey = "_internal.flow_name";

// The zero TCP address (IPv4 0.0.0.0, port 0).
const AddrPtr& zeroTCPAddr() {
  static const AddrPtr addr = std::make_shared<const NetAddr>(NetAddr{"tcp", "0.0.0.0:0"});
  return addr;
}

// The stand-alone connection of Init: it only answers its addresses.
class fakeAddrer final : public Conn {
 public:
  fakeAddrer(AddrPtr laddr, AddrPtr raddr) : laddr_(std::move(laddr)), raddr_(std::move(raddr)) {}
  IOResult Read(std::span<char>) override { throw lang::Panic("BUG: unexpected Read call"); }
  IOResult Write(std::string_view) override { throw lang::Panic("BUG: unexpected Write call"); }
  lang::error Close() override { throw lang::Panic("BUG: unexpected Close call"); }
  lang::error SetDeadline(lang::Time) override { throw lang::Panic("BUG: unexpected SetDeadline call"); }
  lang::error SetReadDeadline(lang::Time) override { throw lang::Panic("BUG: unexpected SetReadDeadline call"); }
  lang::error SetWriteDeadline(lang::Time) override { throw lang::Panic("BUG: unexpected SetWriteDeadline call"); }
  const AddrPtr& LocalAddr() const override { return laddr_; }
  const AddrPtr& RemoteAddr() const override { return raddr_; }

 private:
  AddrPtr laddr_;
  AddrPtr raddr_;
};

// The host part of "host:port" ("[v6]:port" too); the text itself when it
// has no port.
std::string hostOfAddr(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    // For [::1]:80 the bracket closes at index 4, so 3 characters from index 1 give ::1.
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::string ipOf(const AddrPtr& addr) {
  // The prefix test takes in tcp4 and tcp6 as well; another network's address need not be host and
  // port, so it gives the zero address.
  if (addr == nullptr || addr->network.rfind("tcp", 0) != 0) return "0.0.0.0";
  return hostOfAddr(addr->address);
}

// Serialises every context's log output.
std::mutex& ctxLoggerLock() {
  static std::mutex mu;
  return mu;
}

// The banner of NotFound: "404" and "NOT FOUND" in five lines each, every
// line 51 characters wide.
constexpr std::string_view kNotFoundArt[] = {
    "               _  _      ___    _  _               ",
    "              | || |    / _ \\  | || |              ",
    "              | || |_  | | | | | || |_             ",
    "              |__   _| | |_| | |__   _|            ",
    "                 |_|    \\___/     |_|              ",
    "  _   _  ___ _____   _____ ___  _   _ _   _ ____   ",
    " | \\ | |/ _ \\_   _| |  ___/ _ \\| | | | \\ | |  _ \\  ",
    " |  \\| | | | || |   | |_ | | | | | | |  \\| | | | | ",
    " | |\\  | |_| || |   |  _|| |_| | |_| | |\\  | |_| | ",
    " |_| \\_|\\___/ |_|   |_|   \\___/ \\___/|_| \\_|____/  ",
};

const std::string& notFoundBody() {
  // Built on the first call and shared afterwards; the language runs this initialisation once even
  // when several threads arrive together.
  static const std::string body = [] {
    std::string b = "\n\n";
    for (std::string_view line : kNotFoundArt) {
      b.append(line);
      b.push_back('\n');
    }
    b.append("\n\n");
    return b;
  }();
  return body;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------

void ctxLogger::Printf(std::string_view format, const std::vector<lang::Value>& args) {
  // Formatted before the lock is taken, so a long message does not hold up other contexts. Without
  // a context the line shows 0.000 seconds and an empty description.
  std::string msg = lang::SprintfValues(format, args.data(), args.size());
  std::lock_guard<std::mutex> lock(ctxLoggerLock());
  double secs = 0;
  std::string ctxText;
  if (ctx != nullptr) {
    secs = std::chrono::duration<double>(lang::Now() - ctx->ConnTime()).count();
    ctxText = ctx->String();
  }
  if (logger != nullptr) {
    logger->Printf("%.3f %s - %s", {lang::Value(secs), lang::Value(std::move(ctxText)), lang::Value(std::move(msg))});
  } else {
    LOG_INFOF("%.3f %s - %s", secs, ctxText, msg);
  }
}

// Delivers ch once, ahead of the connection's remaining data. With room for 5 bytes, ch takes the
// first place and the connection may fill 4 more; if it gives 3, n is 4. With room for one byte
// the connection is not read at all, so the call cannot wait for data. An error from the
// connection still comes with ch counted in n.
IOResult firstByteReader::Read(std::span<char> p) {
  if (p.empty()) return {};
  size_t n = 0;
  if (!byteRead) {
    p[0] = ch;
    byteRead = true;
    n = 1;
    p = p.subspan(1);
    if (p.empty()) return {n, nullptr};
  }
  IOResult r = c->Read(p);
  r.n += n;
  return r;
}

// ---- life cycle ---------------------------------------------------------------

RequestCtx::RequestCtx() { logger_.ctx = this; }

RequestCtx::~RequestCtx() = default;

// conn stays owned by the caller and has to outlive its use here. Clearing remoteAddr_ lets the
// new connection's address show, and the placeholder gives Done() a server to ask.
void RequestCtx::Init2(briskhttp::Conn* conn, briskhttp::Logger* logger, bool reduceMemoryUsage) {
  c = conn;
  remoteAddr_ = nullptr;
  logger_.logger = logger;
  connID = nextConnID();
  s = &placeholderServer();
  connRequestNum = 0;
  connTime = util::GetLowPrecisionCurrentTime();
  Request.BodyBufferEnabled = !reduceMemoryUsage;
  Response.BodyBufferEnabled = !reduceMemoryUsage;
}

void RequestCtx::Init(briskhttp::Request& req, AddrPtr remoteAddr, briskhttp::Logger* logger) {
  if (remoteAddr == nullptr) remoteAddr = zeroTCPAddr();
  // A second Init destroys the previous fake connection here while c may still point to it, so
  // Init2 has to follow at once and replace c.
  fakeConn_ = std::make_unique<fakeAddrer>(zeroTCPAddr(), std::move(remoteAddr));
  Init2(fakeConn_.get(), logger, true);
  req.CopyTo(Request);
}

// Clears what belongs to one request, for both kinds of reset. c, connTime, fbr and fakeConn_ are
// left alone because they belong to the connection. A new per-request field has to be cleared
// here, or its value shows up in the next request.
void RequestCtx::resetCommon() {
  // Skipped when Data exists and is empty, which spares the call for a context that stored
  // nothing.
  if (Data.IsNil() || !Data.empty()) ResetParameters();
  finished_ = false;
  flowProcess_.Reset();
  destination_.clear();
  userValues_.Reset();
  Request.Reset();
  Response.Reset();
  connID = 0;
  connRequestNum = 0;
  time = lang::Time{};
  remoteAddr_ = nullptr;
  timeoutResponse.reset();
  hijackHandler = nullptr;
  hijackNoResponse = false;
}

void RequestCtx::reset() {
  resetCommon();
  fbr = firstByteReader{};
  connTime = lang::Time{};
  // Cleared before the fake connection it may point to is destroyed.
  c = nullptr;
  fakeConn_.reset();
}

void RequestCtx::resetKeepConn() { resetCommon(); }

void RequestCtx::Reset() { reset(); }

// ---- connection and identity ------------------------------------------------

lang::Duration RequestCtx::GetElapsedTime() const {
  // time has to be set for the current request first: a reset leaves it at the zero time, and the
  // result would count from there.
  return lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(lang::Now() - time));
}

TLSConn* RequestCtx::TLSConnectionState() const {
  briskhttp::Conn* conn = c;
  // One wrapper layer is taken off before the test for TLS. A null c passes through both casts and
  // gives null.
  if (auto* w = dynamic_cast<connWrapper*>(conn)) conn = w->wrappedConn();
  return dynamic_cast<TLSConn*>(conn);
}

bool RequestCtx::IsTLS() const { return TLSConnectionState() != nullptr; }

// An address set on the context wins over the connection's, and the zero address stands in when
// both are missing. The result is therefore not null, which String() relies on when it reads the
// address text.
AddrPtr RequestCtx::RemoteAddr() const {
  if (remoteAddr_ != nullptr) return remoteAddr_;
  if (c != nullptr && c->RemoteAddr() != nullptr) return c->RemoteAddr();
  return zeroTCPAddr();
}

AddrPtr RequestCtx::LocalAddr() const {
  if (c != nullptr && c->LocalAddr() != nullptr) return c->LocalAddr();
  return zeroTCPAddr();
}

std::string RequestCtx::RemoteIP() const { return ipOf(RemoteAddr()); }

std::string RequestCtx::LocalIP() const { return ipOf(LocalAddr()); }

// The ID is printed as 16 hexadecimal digits, so 255 shows as #00000000000000FF. FullURI() is
// reached through PhantomURI(), so writing a log line can cause the first parse of the URI.
std::string RequestCtx::String() {
  return lang::Sprintf("#%016X - %s<->%s - %s %s", ID(), LocalAddr()->address, RemoteAddr()->address,
                       Request.Header.Method(), Request.PhantomURI().FullURI());
}

// ---- reading the request ----------------------------------------------------

std::string_view RequestCtx::RequestURI() { return Request.Header.RequestURI(); }

std::string_view RequestCtx::Path() { return Request.PhantomURI().Path(); }

std::string_view RequestCtx::Host() { return Request.PhantomURI().Host(); }

Args& RequestCtx::QueryArgs() { return Request.PhantomURI().QueryArgs(); }

// The pointer leads into the request's own form and lasts only as long as that form. When several
// files share the key, the first is given.
lang::Result<const MultipartFileHeader*> RequestCtx::FormFile(std::string_view key) {
  auto form = Request.MultipartForm();
  if (!form) return std::unexpected(form.error());
  MultipartFormData* f = *form;
  if (f != nullptr) {
    auto it = f->File.find(std::string(key));
    if (it != f->File.end() && !it->second.empty()) return &it->second.front();
  }
  return std::unexpected(errors::New("there is no uploaded file associated with the given key"));
}

// Query string, urlencoded body and multipart form are searched in that order, and an empty value
// in the first two counts as missing: with k= in the query and k=2 in the body the result is 2. A
// form that cannot be parsed gives an empty view, not an error.
std::string_view RequestCtx::FormValue(std::string_view key) {
  std::string_view v = QueryArgs().Peek(key);
  if (!v.empty()) return v;
  v = Request.PostArgs().Peek(key);
  if (!v.empty()) return v;
  auto form = Request.MultipartForm();
  if (form && *form != nullptr) {
    auto it = (*form)->Value.find(std::string(key));
    if (it != (*form)->Value.end() && !it->second.empty()) return it->second.front();
  }
  return {};
}

APIKeyAuth RequestCtx::ParseAPIKey() {
  URI& u = Request.PhantomURI();
  // An id already on the URI is used as it is, so the header is decoded only while none is there.
  if (!u.APIID().empty()) return {true, u.APIID(), u.APIKey()};
  ParseAuthorization(Request);
  return {!u.APIID().empty(), u.APIID(), u.APIKey()};
}

bool RequestCtx::IfModifiedSince(lang::Time lastModified) {
  std::string_view ims = Request.Header.Peek("If-Modified-Since");
  if (ims.empty()) return true;
  auto t = ParseHTTPDate(ims);
  if (!t) return true;
  // HTTP dates hold whole seconds, so the fraction is cut off first. A change at 10.7 s and a
  // header saying 10 s then compare as 10 < 10, which means not modified.
  auto lm = std::chrono::floor<std::chrono::seconds>(lastModified);
  return *t < lm;
}

// ---- building the response --------------------------------------------------

IOResult RequestCtx::Write(std::string_view p) {
  Response.AppendBody(p);
  return {p.size(), nullptr};
}

// Unlike Error(), this does not reset the response, so a status and other headers set earlier
// stay.
void RequestCtx::Success(std::string_view contentType, std::string_view body) {
  SetContentType(contentType);
  SetBody(body);
}

void RequestCtx::NotModified() {
  Response.Reset();
  SetStatusCode(304);
}

void RequestCtx::Error(std::string_view msg, int64_t statusCode) {
  Response.Reset();
  SetStatusCode(statusCode);
  SetContentType("text/plain; charset=utf-8");
  SetBody(msg);
}

// The body is an object with msg under error.reason and the code under status. If it cannot be
// written, the failure is logged and the response keeps its status and content type with no body.
void RequestCtx::ErrorInJSON(std::string_view msg, int64_t statusCode) {
  Response.Reset();
  SetStatusCode(statusCode);
  SetContentType("application/json");
  lang::Map reason;
  reason.emplace("reason", lang::Value(msg));
  lang::Map obj;
  obj.emplace("error", lang::Value(std::move(reason)));
  obj.emplace("status", lang::Value::Int(statusCode));
  std::string body;
  if (lang::error err = lang::json::WriteIndent(body, lang::Value(std::move(obj)), "", "  ")) {
    LOG_ERROR(msg, err);
    return;
  }
  SetBody(body);
}

void RequestCtx::NotFound() {
  Response.Reset();
  SetStatusCode(404);
  SetBodyString(notFoundBody());
}

void RequestCtx::Redirect(std::string_view uri, int64_t statusCode) {
  URI* u = AcquireURI();
  // Update() changes the URI it is called on, so it works on a pooled copy and the request keeps
  // its own. FullURI() is read before ReleaseURI() gives the copy back.
  Request.PhantomURI().CopyTo(*u);
  std::string target(uri);  // Update must not see a view of the URI it changes
  u->Update(target);
  Response.Header.Set("Location", u->FullURI());
  ReleaseURI(u);
  switch (statusCode) {
    case 301: case 302: case 303: case 307: case 308:
      break;
    default:
      // Codes outside the list become 302, so a caller passing 200 still sends a redirect.
      statusCode = 302;
  }
  SetStatusCode(statusCode);
}

// ---- timeouts ---------------------------------------------------------------

void RequestCtx::TimeoutErrorWithCode(std::string_view msg, int64_t statusCode) {
  briskhttp::Response resp;
  resp.SetStatusCode(statusCode);
  resp.SetBodyString(msg);
  TimeoutErrorWithResponse(resp);
}

// The copy lets the caller's response end right after the call, as the local one in
// TimeoutErrorWithCode does. Response itself is not touched, and a later call replaces the stored
// copy.
void RequestCtx::TimeoutErrorWithResponse(briskhttp::Response& resp) {
  auto copy = std::make_unique<briskhttp::Response>();
  resp.CopyTo(*copy);
  timeoutResponse = std::move(copy);
}

// ---- chain control and flow id -------------------------------------------

void RequestCtx::Resume() {
  finished_ = false;
  AddFlowProcess("||");
}

void RequestCtx::AddFlowProcess(std::string_view step) {
  // Steps a and b give a->b. Resume() adds its mark as a step of its own, so a, Resume() and b
  // give a->||->b.
  if (!EnrichedMetadata || step.empty()) return;
  if (flowProcess_.Len() > 0) flowProcess_.WriteString("->");
  flowProcess_.WriteString(step);
}

void RequestCtx::SetFlowID(std::string_view flowID) { Set(kFlowIDKey, lang::Value(flowID)); }

param::Lookup<std::string> RequestCtx::GetFlowID() { return GetString(kFlowIDKey); }

std::string RequestCtx::GetFlowIDOrDefault(std::string_view defaultV) {
  return GetStringOrDefault(kFlowIDKey, defaultV);
}

// ---- standard context operations ------------------------------------------

lang::Context RequestCtx::Done() const { return s != nullptr ? s->doneContext() : lang::Background(); }

// The first Done() fetches the server's context and the second asks whether it has ended, so
// cancellation follows the server and not this one request.
lang::error RequestCtx::Err() const { return Done().Done() ? lang::Canceled() : nullptr; }

lang::Value RequestCtx::Value(const lang::Value& key) const {
  if (!key.IsString()) return nullptr;
  return UserValue(key.AsString());
}

// Separate from Done(): a context set here does not change what Err() reports.
lang::Context RequestCtx::Context() const { return hasCtx_ ? ctx_ : lang::Background(); }

}  // namespace framework::lib::briskhttp
