// File: server.h
// Server: the library's HTTP/1.1 server. It accepts connections on one or
// more listeners, hands each to a pool of worker threads, reads requests
// from it one after another (keep-alive, pipelining, "100-continue"), runs
// the request handler with a reusable RequestCtx and writes the responses.
// Around that: TLS with certificates from files or memory and handlers for
// TLS-negotiated protocols, a per-address connection limit, allow and deny
// lists of client addresses, a limit on request-body bytes in flight,
// hijacking, connection-state callbacks and a graceful shutdown.
//
//   Server s;
//   s.Handler = [](RequestCtx* ctx) { ctx->SuccessString("text/plain", "hello"); };
//   s.Concurrency = 256;
//   std::jthread t([&] { s.ListenAndServe("127.0.0.1:8080"); });
//   ...
//   s.Shutdown();   // stops accepting, waits for the connections to end
//   t.join();
//
// Settings are public fields, read while serving: set them before the first
// Serve and leave them alone afterwards. Serve, the listen operations and
// ServeConn run on the caller's thread; Shutdown, ShutdownWithTimeout and
// the counters may be called from any thread. A Server is never copied and
// must outlive every Serve call and every hijack handler it started.
//
// Between two requests a plain TCP keep-alive connection waits in an epoll
// set (server_park.h) rather than on its own worker thread; workers take
// the next connection whose request has arrived before they go idle. TLS
// connections, reduced-memory mode and ServeConn wait on their thread.
// Concurrency counts waiting connections too.
//
// The shutdown signal that request contexts report as their cancellation
// (doneContext) and the process-wide connection identifier (nextConnID) live
// here too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/worker_pool.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/per_ip_conn.h"
#include "framework/lib/briskhttp/server_conn_state.h"
#include "framework/lib/briskhttp/server_listener.h"
#include "framework/lib/briskhttp/server_park.h"
#include "framework/lib/briskhttp/server_tls.h"
#include "framework/lib/briskhttp/worker_pool.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

class RequestCtx;
class RequestHeader;
class BufferedReader;
class BufferedWriter;

// Called once per request with the request context.
using RequestHandler = std::function<void(RequestCtx*)>;

// Per-request overrides given by Server::HeaderReceived; zero or less in a
// field keeps the server's own setting.
struct RequestConfig {
  lang::Duration ReadTimeout;
  lang::Duration WriteTimeout;
  int64_t MaxRequestBodySize = 0;
};

// "cert or key has not provided".
const lang::error& errNoCertOrKeyProvided();
// "too many connections per ip".
const lang::error& ErrPerIPConnLimit();
// "cannot serve the connection because Server.Concurrency concurrent
// connections are served".
const lang::error& ErrConcurrencyLimit();

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- settings ----
  RequestHandler Handler;
  // Called after a response was written, unless the connection closes after
  // it or was hijacked.
  RequestHandler TraceHandler;
  // Fills the response when reading a request fails (default: 431 "Too big
  // request header", 408 "Request timeout", else 400 "Error when parsing
  // request").
  std::function<void(RequestCtx*, const lang::error&)> ErrorHandler;
  // Per-request overrides, called right after a request header was read.
  std::function<RequestConfig(RequestHeader&)> HeaderReceived;
  // Whether the body of a request expecting "100-continue" is read (417
  // otherwise).
  std::function<bool(RequestHeader&)> ContinueHandler;
  // The Server header; empty: "briskhttp".
  std::string Name;
  // Most connections served at once per Serve call; zero or less: 1048576.
  int Concurrency = 0;
  // Most worker threads per Serve call (a connection past them is
  // answered 503); zero or less: half the thread limit of the process
  // (RLIMIT_NPROC, kernel threads-max), at most 4096.
  int MaxWorkers = 0;
  // Read buffer per connection (bounds the request header); zero or less: 4096.
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
  // Reading one request, from the moment its reading starts; zero: none.
  lang::Duration ReadTimeout;
  // Writing one response; zero: none.
  lang::Duration WriteTimeout;
  // Waiting for the next request on a keep-alive connection; zero: ReadTimeout.
  lang::Duration IdleTimeout;
  // Most simultaneous connections from one client address (IPv4 or IPv6);
  // zero or less: no limit.
  int MaxConnsPerIP = 0;
  // Requests on one connection before it is closed; zero or less: no limit.
  int MaxRequestsPerConn = 0;
  // How long an idle worker thread lives; zero or less: 10 seconds.
  lang::Duration MaxIdleWorkerDuration;
  // TCP keep-alive period with TCPKeepalive; zero or less: the platform's.
  lang::Duration TCPKeepalivePeriod;
  // Largest request body; zero or less: 4194304 bytes.
  int64_t MaxRequestBodySize = 0;
  bool DisableKeepalive = false;
  // Largest total of request-body bytes whose handlers run; zero: no limit.
  int64_t MaxInflightRequestSize = 0;
  bool TCPKeepalive = false;
  // Gives buffers back between requests.
  bool ReduceMemoryUsage = false;
  // Only GET requests are served; others get 400.
  bool GetOnly = false;
  bool DisablePreParseMultipartForm = false;
  bool SecureErrorLogMessage = false;
  bool DisableHeaderNamesNormalizing = false;
  // Pause of the accept loop after a refusal for a limit; zero: none.
  lang::Duration SleepWhenConcurrencyLimitsExceeded;
  bool NoDefaultServerHeader = false;
  bool NoDefaultDate = false;
  bool NoDefaultContentType = false;
  // Hijacked connections stay open after their handler returns.
  bool KeepHijackedConns = false;
  // Responses written while shutting down carry "Connection: close".
  bool CloseOnShutdown = false;
  // Request bodies reach the handler as a stream.
  bool StreamRequestBody = false;
  ConnStateFunc ConnState;
  // Certificates and negotiable protocols; made on first need.
  std::unique_ptr<ServerTLSConfig> TLSConfig;

  // ---- serving ----

  // Listens on TCP over IPv4 ("tcp4") and serves.
  lang::error ListenAndServe(std::string_view addr);
  // Replaces an old socket file, listens on it with the file mode, serves.
  lang::error ListenAndServeUNIX(std::string_view addr, uint32_t mode);
  lang::error ListenAndServeTLS(std::string_view addr, std::string_view certFile, std::string_view keyFile);
  lang::error ListenAndServeTLSEmbed(std::string_view addr, std::string_view certData, std::string_view keyData);
  lang::error ServeTLS(Listener& ln, std::string_view certFile, std::string_view keyFile);
  lang::error ServeTLSEmbed(Listener& ln, std::string_view certData, std::string_view keyData);
  lang::error AppendCert(std::string_view certFile, std::string_view keyFile);
  lang::error AppendCertEmbed(std::string_view certData, std::string_view keyData);
  // Serves connections that negotiate the protocol through TLS with h.
  void NextProto(std::string_view key, ServeHandler h);
  // The accept loop; no error when the listener was closed. ln must stay
  // alive until Serve returns; Serve returns once its listener is closed
  // and every connection it accepted has ended.
  lang::error Serve(Listener& ln);
  // Serves one connection on the caller's thread.
  lang::error ServeConn(ConnPtr c);
  // Stops accepting and waits, without limit, until every connection has
  // finished its current request and ended. Always gives no error.
  lang::error Shutdown();
  // Shutdown that gives up waiting after timeout: the connections still
  // open then are closed and lang::DeadlineExceeded() is given.
  lang::error ShutdownWithTimeout(lang::Duration timeout);

  uint32_t GetCurrentConcurrency() const { return concurrency_.load(); }
  int32_t GetOpenConnectionsCount() const;
  // Allow list and deny list of client addresses (IPv6 without brackets:
  // "::1"). Fill them before serving starts.
  void AddWhiteIPList(std::string_view ip);
  void AddBlackIPList(std::string_view ip);

  // ---- for request contexts ----

  // The shutdown signal of the request contexts: a context that is
  // cancelled when Shutdown closes the server's done queue. A server
  // without one (the placeholder server, or one that is not serving) gives
  // the background context, which is never cancelled.
  lang::Context doneContext() const;
  // Makes the done queue when there is none (Serve does this).
  void openDone();
  // Closes the done queue but keeps it: contexts asking while the server
  // shuts down see it closed (Shutdown does this first).
  void cancelDone();
  // Closes the done queue and forgets it (Shutdown ends with this).
  void closeDone();

 private:
  struct connRun;  // the state of one served connection (server_conn.cpp)

  // parker: where the connection may wait between requests (null: it
  // waits on its worker).
  lang::error serveConn(const ConnPtr& c, connParker* parker);
  lang::error serveConnLoop(const ConnPtr& c, connParker* parker);
  // The request loop; owns run (given to the parker when it parks).
  lang::error runRequests(std::unique_ptr<connRun> run);
  // Its steps. Before each request: parks the connection until its
  // request header is all there (true: run was given to the parker).
  bool parkUntilHeader(std::unique_ptr<connRun>& run);
  // Reads a request (header and body); false when serving ends, with the
  // failure in err (none for a quiet end; a bad request was answered).
  bool readRequest(connRun& run, lang::error& err);
  // "Expect: 100-continue": refused (417, callHandler cleared) or the body
  // read after the interim answer; false when serving ends.
  bool continueRequest(connRun& run, bool& callHandler, lang::error& err);
  // Runs the handler of the request.
  void runHandler(connRun& run, bool callHandler);
  // Writes the answer (unless noResponse); false when serving ends, because
  // the connection closes after it or writing failed (err).
  bool writeAnswer(connRun& run, bool closeRequested, bool noResponse, bool hijacking, lang::error& err);
  // Hands the connection to its hijack handler on a thread of its own:
  // errHijacked(), or the failure that ends the connection instead.
  lang::error handOverHijacked(connRun& run, std::function<void(Conn*)> handler);
  // Resumes a parked connection; conn receives its connection.
  lang::error resumeConn(connRun* run, ConnPtr& conn);
  // One connection's serving ended: its counts go.
  void endServing(connParker* parker);
  lang::Result<ConnPtr> acceptConn(Listener& ln, lang::Time& lastPerIPErrorTime);
  ConnPtr wrapPerIPConn(const ConnPtr& c);
  bool handleRequest(RequestCtx* ctx);
  void writeFastError(Conn& c, int statusCode, std::string_view msg);
  BufferedWriter* writeErrorResponse(BufferedWriter* bw, RequestCtx* ctx, std::string_view serverName,
                                     const lang::error& err);
  std::string_view getServerName();
  void setState(Conn* c, briskhttp::ConnState state);
  void trackConn(Conn* c, briskhttp::ConnState state);
  // Forgets c before its worker closes it, so that Shutdown never touches
  // a closed connection.
  void untrackConn(Conn* c);
  void closeIdleConns();
  void closeAllConns();
  RequestCtx* acquireCtx(Conn* c);
  void releaseCtx(RequestCtx* ctx);
  BufferedReader* acquireReader(RequestCtx* ctx);
  void releaseReader(BufferedReader* r);
  BufferedWriter* acquireWriter(RequestCtx* ctx);
  void releaseWriter(BufferedWriter* w);
  void hijackConnHandler(RequestCtx* ctx, BufferedReader* br, ConnPtr c, std::function<void(Conn*)> h);
  lang::error shutdown(bool limited, lang::Time deadline);
  ServerTLSConfig& configTLS();
  // ServeTLS and ServeTLSEmbed: appendCert under mu_, then Serve over TLS.
  lang::error serveTLSWith(Listener& ln, const std::function<lang::error()>& appendCert);

  // Counters.
  std::atomic<uint32_t> concurrency_{0};
  std::atomic<int32_t> open_{0};
  std::atomic<int32_t> stop_{0};
  std::atomic<int64_t> inflightRequestSize_{0};
  perIPConnCounter perIPConnCounter_;

  std::once_flag serverNameOnce_;
  std::string serverName_;

  std::unordered_map<std::string, ServeHandler> nextProtos_;
  std::unique_ptr<std::unordered_set<std::string>> whiteIPList_;
  std::unique_ptr<std::unordered_set<std::string>> blackIPList_;

  // Pools.
  core::util::ObjectPool<RequestCtx> ctxPool_;
  // Idle buffers kept past a peak of connections are bounded; those
  // released beyond the bound are freed.
  static constexpr size_t kMaxIdleBuffers = 1024;
  core::util::ObjectPool<BufferedReader> readerPool_{kMaxIdleBuffers};
  core::util::ObjectPool<BufferedWriter> writerPool_{kMaxIdleBuffers};

  // Listeners and the done queue (mu_ also serialises Shutdown).
  std::mutex mu_;
  std::vector<Listener*> ln_;
  mutable std::mutex doneMu_;
  bool hasDone_ = false;
  lang::Context done_;
  lang::CancelFunc closeDone_;

  // Connections in service, with the time from which each counts as idle
  // (the maximum time while it is active). Shutdown interrupts them; their
  // workers close them after untracking them.
  // Split by connection: every request marks its connection active and
  // then idle, and workers of different connections should not wait on one
  // lock for it.
  struct idleConnsShard {
    std::mutex mu;
    std::unordered_map<Conn*, lang::Time> conns;
  };
  static constexpr size_t kIdleConnsShards = 16;
  idleConnsShard& idleConnsOf(Conn* c);
  std::array<idleConnsShard, kIdleConnsShards> idleConns_;

  // Threads of hijacked connections, and the connections that
  // KeepHijackedConns leaves open after their handler returned.
  lang::WorkerPool hijackThreads_;
  std::mutex keptMu_;
  std::vector<std::shared_ptr<Conn>> kept_;
};

// The process-wide connection identifier: each call gives the next one,
// starting at 1.
uint64_t nextConnID();

// The one placeholder server of contexts made without a server (Init2):
// default settings and no done queue, so such contexts are never cancelled.
Server& placeholderServer();

}  // namespace framework::lib::briskhttp
