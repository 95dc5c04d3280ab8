// File: request_ctx.h
// RequestCtx: the server-side request context. The server hands one to its
// request handler for each request; it carries the request and the
// response, the connection and its identity, time stamps, user values, a
// parameter map (the embedded param::Parameters, with path-addressed
// values on top: GetValue / PutValue), the flow-process trail of the
// filters a request passed, and the operations with which a handler reads
// the request and builds the answer. It also answers the standard context
// operations (Deadline, Done, Err, Value); its cancellation is the owning
// server's shutdown.
//
//   void handle(RequestCtx* ctx) {
//     if (ctx->Path() == "/health") return ctx->SuccessString("text/plain", "ok");
//     ctx->ErrorInJSON("unknown route", 404);
//   }
//
//   RequestCtx ctx;                       // without a server (tests, filters)
//   ctx.Init(req, nullptr, nullptr);      // a copy of req, addresses 0.0.0.0:0
//   auto path = ctx.GetValue("_ctx.request.path");
//
// A context is used by one thread at a time (the connection's worker, or a
// hijack thread after a hijack) and is never copied. Byte results of the
// reading operations are views into the request's own buffers, valid until
// the context is next changed or reset. The embedded parameter map has its
// own lock.
//
// The members marked "server internals" are set and read by the Server
// (server*.cpp) only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/param/parameters.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/body_stream.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/multipart.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/uri.h"
#include "framework/lib/briskhttp/user_data.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;
namespace param = framework::core::param;

class Server;
class RequestCtx;

// A sink for a context's log lines (Go's Logger interface).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view format, const std::vector<lang::Value>& args) = 0;
};

// Takes the connection over after the response was written (on a thread of
// its own); the server closes the connection when it returns unless the
// server keeps hijacked connections.
using HijackHandler = std::function<void(Conn* c)>;

// The context's logger: writes "%.3f %s - %s" (seconds since the connection
// time, the context's String, the message) through the Logger given to
// Init2, under one lock shared by all contexts of the process. Without a
// Logger the line goes to the process log at info level.
class ctxLogger final : public Logger {
 public:
  void Printf(std::string_view format, const std::vector<lang::Value>& args) override;

  RequestCtx* ctx = nullptr;
  Logger* logger = nullptr;
};

// Used in the server's reduced-memory mode: hands out one byte already read
// from the connection, then reads from the connection. An empty read asks
// for nothing and gets nothing.
class firstByteReader final : public Reader {
 public:
  IOResult Read(std::span<char> p) override;

  Conn* c = nullptr;
  char ch = 0;
  bool byteRead = false;
};

// Connection wrappers that hide another connection (the per-address
// wrapper) implement this, so that IsTLS can look through them.
class connWrapper {
 public:
  virtual ~connWrapper() = default;
  virtual Conn* wrappedConn() const = 0;
};

// Answer of ParseAPIKey.
struct APIKeyAuth {
  bool found = false;
  std::string_view id;
  std::string_view key;
};

class RequestCtx : public param::Parameters {
 public:
  RequestCtx();
  ~RequestCtx();
  RequestCtx(const RequestCtx&) = delete;
  RequestCtx& operator=(const RequestCtx&) = delete;

  briskhttp::Request Request;
  briskhttp::Response Response;
  // On in every context the server creates: records the flow-process trail
  // and lets the server write it as the "X-Filters" response header.
  bool EnrichedMetadata = false;

  // ---- life cycle ----

  // Binds the context to a connection without a server: the placeholder
  // server, a new connection identifier, request number 0, connection time
  // now (coarse clock), no address override; body buffers of request and
  // response enabled unless reduceMemoryUsage. conn must outlive the
  // binding; logger (may be null) too.
  void Init2(briskhttp::Conn* conn, briskhttp::Logger* logger, bool reduceMemoryUsage);
  // Init2 over a stand-alone connection that only answers its addresses
  // (local 0.0.0.0:0, remote `remoteAddr` or 0.0.0.0:0 when null; reading,
  // writing or closing it throws "BUG: unexpected Read call" and so on),
  // then copies req into the context's request.
  void Init(briskhttp::Request& req, AddrPtr remoteAddr, briskhttp::Logger* logger);
  // Clears everything request- and connection-specific: parameters (unless
  // the data map exists and is empty), the finished flag, flow-process trail,
  // destinations, user values (closing closable ones), request, response,
  // connection identity and times, address override, connection, first-byte
  // reader, hijack handler; a recorded timeout response is reset but stays
  // recorded.
  void Reset();

  // ---- connection and identity ----

  // connID << 32 | connRequestNum.
  uint64_t ID() const { return (connID << 32) | connRequestNum; }
  uint64_t ConnID() const { return connID; }
  uint64_t ConnRequestNum() const { return connRequestNum; }
  // When the handler of this request was called.
  lang::Time Time() const { return time; }
  // When serving of the connection began.
  lang::Time ConnTime() const { return connTime; }
  lang::Duration GetElapsedTime() const;
  briskhttp::Conn* Conn() const { return c; }
  // True for a TLS connection, also inside a per-address wrapper.
  bool IsTLS() const;
  // The TLS connection, or null when the connection is not TLS.
  TLSConn* TLSConnectionState() const;
  // The override when set; else the connection's remote address; else the
  // zero TCP address (0.0.0.0:0).
  AddrPtr RemoteAddr() const;
  void SetRemoteAddr(AddrPtr addr) { remoteAddr_ = std::move(addr); }
  // The connection's local address, else the zero TCP address.
  AddrPtr LocalAddr() const;
  // The IP of a TCP address as text; "0.0.0.0" for any other address.
  std::string RemoteIP() const;
  std::string LocalIP() const;
  // "#%016X - %s<->%s - %s %s": ID, local and remote address, method, full URI.
  std::string String();
  // The context's logger (see ctxLogger).
  briskhttp::Logger& Logger() { return logger_; }

  // ---- reading the request ----

  std::string_view Method() const { return Request.Header.Method(); }
  bool IsGet() const { return Request.Header.IsGet(); }
  bool IsPost() const { return Request.Header.IsPost(); }
  bool IsPut() const { return Request.Header.IsPut(); }
  bool IsDelete() const { return Request.Header.IsDelete(); }
  bool IsConnect() const { return Request.Header.IsConnect(); }
  bool IsOptions() const { return Request.Header.IsOptions(); }
  bool IsTrace() const { return Request.Header.IsTrace(); }
  bool IsPatch() const { return Request.Header.IsPatch(); }
  bool IsHead() const { return Request.Header.IsHead(); }
  std::string_view RequestURI();
  std::string_view Referer() const { return Request.Header.Referer(); }
  std::string_view UserAgent() const { return Request.Header.UserAgent(); }
  std::string_view Path();
  std::string_view Host();
  Args& QueryArgs();
  // A copy of the request URI from the URI pool; the caller releases it.
  URI* CloneURI() { return Request.CloneURI(); }
  URI& PhantomURI() { return Request.PhantomURI(); }
  Args& PostArgs() { return Request.PostArgs(); }
  lang::Result<MultipartFormData*> MultipartForm() { return Request.MultipartForm(); }
  std::string_view PostBody() { return Request.Body(); }
  // The first uploaded file under key; "there is no uploaded file associated
  // with the given key" when there is none, or the form's read error.
  lang::Result<const MultipartFileHeader*> FormFile(std::string_view key);
  // The first non-empty of: query argument, body form argument, first
  // multipart value. Empty when none.
  std::string_view FormValue(std::string_view key);
  // The URI's API id and key when already set, else what the Authorization
  // header gives.
  APIKeyAuth ParseAPIKey();
  // True unless If-Modified-Since holds a valid date that is not before
  // lastModified truncated to whole seconds.
  bool IfModifiedSince(lang::Time lastModified);

  // ---- building the response ----

  void SetStatusCode(int64_t code) { Response.SetStatusCode(code); }
  void SetContentType(std::string_view t) { Response.Header.SetContentType(t); }
  void SetContentTypeBytes(std::string_view t) { Response.Header.SetContentType(t); }
  void SetConnectionClose() { Response.SetConnectionClose(); }
  void SetBody(std::string_view body) { Response.SetBody(body); }
  void SetBodyString(std::string_view body) { Response.SetBody(body); }
  void ResetBody() { Response.ResetBody(); }
  // Appends to the response body; gives p's length and no error.
  IOResult Write(std::string_view p);
  IOResult WriteString(std::string_view s) { return Write(s); }
  // Content type and body; the status is left as it is.
  void Success(std::string_view contentType, std::string_view body);
  void SuccessString(std::string_view contentType, std::string_view body) { Success(contentType, body); }
  void SetBodyStream(std::unique_ptr<Reader> stream, int64_t size) { Response.SetBodyStream(std::move(stream), size); }
  void SetBodyStreamWriter(StreamWriter sw) { Response.SetBodyStreamWriter(std::move(sw)); }
  bool IsBodyStream() const { return Response.IsBodyStream(); }
  // Serves one file as the response (the static file handler, fs_*.cpp).
  void SendFile(std::string_view path);
  void SendFileBytes(std::string_view path);
  // Response reset, status 304.
  void NotModified();
  // Response reset, the code, "text/plain; charset=utf-8", message as body.
  void Error(std::string_view msg, int64_t statusCode);
  // Response reset, the code, "application/json", body
  // {"error": {"reason": msg}, "status": code} indented by two spaces.
  void ErrorInJSON(std::string_view msg, int64_t statusCode);
  // Response reset, 404 and the plain-text not-found banner.
  void NotFound();
  // Location = uri resolved against the request URI; status statusCode when
  // it is 301, 302, 303, 307 or 308, else 302. The body is not touched.
  void Redirect(std::string_view uri, int64_t statusCode);
  void RedirectBytes(std::string_view uri, int64_t statusCode) { Redirect(uri, statusCode); }

  // ---- hijacking ----

  void Hijack(HijackHandler handler) { hijackHandler = std::move(handler); }
  // With a hijack handler: write no response before handing over.
  void HijackSetNoResponse(bool noResponse) { hijackNoResponse = noResponse; }
  bool Hijacked() const { return hijackHandler != nullptr; }

  // ---- timeouts ----

  void TimeoutError(std::string_view msg) { TimeoutErrorWithCode(msg, 408); }
  void TimeoutErrorWithCode(std::string_view msg, int64_t statusCode);
  // Records a copy of resp as the context's timeout response; the server
  // then answers from a copy of it and abandons this context.
  void TimeoutErrorWithResponse(briskhttp::Response& resp);
  // The recorded timeout response, or null.
  briskhttp::Response* LastTimeoutErrorResponse() const { return timeoutResponse.get(); }

  // ---- chain control ----

  void Finished() { finished_ = true; }
  bool ShouldContinue() const { return !finished_; }
  // Clears the finished flag and adds the step "||" to the trail.
  void Resume();

  // ---- flow id (parameter "_internal.flow_name") ----

  void SetFlowID(std::string_view flowID);
  param::Lookup<std::string> GetFlowID();
  std::string GetFlowIDOrDefault(std::string_view defaultV);

  // ---- user values ----

  void SetUserValue(std::string_view key, lang::Value value) { userValues_.Set(key, std::move(value)); }
  void SetUserValueBytes(std::string_view key, lang::Value value) { userValues_.Set(key, std::move(value)); }
  lang::Value UserValue(std::string_view key) const { return userValues_.Get(key); }
  lang::Value UserValueBytes(std::string_view key) const { return userValues_.Get(key); }
  void RemoveUserValue(std::string_view key) { userValues_.Remove(key); }
  void RemoveUserValueBytes(std::string_view key) { userValues_.Remove(key); }
  void ResetUserValues() { userValues_.Reset(); }
  void VisitUserValues(const std::function<void(std::string_view key, const lang::Value& value)>& visitor) const {
    userValues_.Visit(visitor);
  }

  // ---- standard context operations ----

  // No deadline: (zero time, false).
  std::pair<lang::Time, bool> Deadline() const { return {lang::Time{}, false}; }
  // The owning server's shutdown signal: a context cancelled when the server
  // shuts down (never, for the placeholder server).
  lang::Context Done() const;
  // lang::Canceled() once the server's done queue is closed, else null.
  lang::error Err() const;
  // UserValue of the key when the key is a text, else null.
  lang::Value Value(const lang::Value& key) const;

  // ---- path-addressed values (request_ctx_values.cpp) ----

  // A key starting with "_" addresses the live exchange ("_ctx.request.path",
  // "_ctx.response.header.X", "_ctx.request.body_json.a.b", "_sys.hostname",
  // "_util.generate_uuid", ...); every other key, and special keys no table
  // entry matches, read the parameter map; nothing there: "key not found:<key>".
  lang::Result<lang::Value> GetValue(std::string_view key);
  // "_ctx.request.*" and "_ctx.response.*" write into the exchange; the
  // value is then also stored in the parameter map under the key, except
  // for the header and query-argument writes. Gives the parameter map's
  // previous value.
  lang::Result<lang::Value> PutValue(std::string_view key, lang::Value value);

  // ---- flow-process trail and destinations ----

  // With EnrichedMetadata on and a non-empty step: "->" (when the trail is
  // not empty) and the step appended.
  void AddFlowProcess(std::string_view step);
  std::string_view GetFlowProcess() const { return flowProcess_.View(); }
  std::string_view GetRequestProcess() const { return flowProcess_.View(); }
  void SetDestination(std::string_view name) { destination_.emplace_back(name); }
  const std::vector<std::string>& Destination() const { return destination_; }
  // The caller's context, or the background context when none was given.
  lang::Context Context() const;
  void SetContext(lang::Context c) { ctx_ = std::move(c); hasCtx_ = true; }

  // ---- binary form (request_ctx_codec.cpp) ----

  // Empties buf and fills it with the request record and the response record,
  // each behind its 4-byte little-endian length.
  void Encode(bytepool::ByteBuffer& buf);
  // Decodes such a record into the request and the response. A read error
  // (end of input included) is given back; a bad request record throws
  // lang::Panic as DecodeRequest does.
  lang::error Decode(std::string_view record);

  // ---- server internals ----

  // Everything Reset clears except the connection, the connection time and
  // the first-byte reader: the server's reset between two requests of one
  // connection.
  void resetKeepConn();
  // The full reset (what Reset and the pool's release run).
  void reset();
  // The Logger behind the context's logger (null: the process log).
  void setLogger(briskhttp::Logger* logger) { logger_.logger = logger; }

  Server* s = nullptr;             // owning server, or the placeholder server
  briskhttp::Conn* c = nullptr;    // the connection served (not owned)
  uint64_t connID = 0;
  uint64_t connRequestNum = 0;
  lang::Time connTime{};
  lang::Time time{};
  firstByteReader fbr;
  std::unique_ptr<briskhttp::Response> timeoutResponse;
  HijackHandler hijackHandler;
  bool hijackNoResponse = false;

 private:
  // Things both resets clear.
  void resetCommon();

  lang::Context ctx_;
  bool hasCtx_ = false;
  userData userValues_;
  AddrPtr remoteAddr_;
  ctxLogger logger_;
  std::unique_ptr<briskhttp::Conn> fakeConn_;  // the stand-alone connection of Init
  bool finished_ = false;
  bytepool::ByteBuffer flowProcess_;
  std::vector<std::string> destination_;
};

}  // namespace framework::lib::briskhttp
