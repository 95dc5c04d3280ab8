// File: host_client.h
// HostClient: the pool of keep-alive connections to one host (or to a
// comma-separated list of addresses of one service, rotated per dial), and
// the request loop over it: take an idle connection or dial a new one
// (plain or TLS) within MaxConns, wait for one when MaxConnWaitTimeout
// allows, write the request, read the response, retry idempotent requests.
//
//   HostClient hc;
//   hc.Addr = "127.0.0.1:9200";
//   hc.MaxConns = 16;
//   if (auto err = hc.DoTimeout(req, resp, lang::Duration::Seconds(5))) ...
//
// Settings are read while requests run: set them before the first request
// (SetMaxConns may change MaxConns later). Do may be called from many
// threads at once, each with its own request and response. The host client
// must outlive every call; its destructor closes the idle connections and
// joins its background threads (idle cleaner, dials for waiting requests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/dialer.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/tls_conn.h"

namespace framework::lib::briskhttp {

// "no free connections available to host".
const lang::error& ErrNoFreeConns();
// "the server closed connection before returning the first response byte. ..."
const lang::error& ErrConnectionClosed();
// "HostClient can't follow redirects to a different protocol, please use Client instead".
const lang::error& ErrHostClientRedirectToDifferentScheme();
// "connection pool strategy is not implement".
const lang::error& ErrConnPoolStrategyNotImpl();

// Which idle connection is taken first.
enum ConnPoolStrategyType { FIFO = 0, LIFO = 1 };

class BufferedReader;
class BufferedWriter;
class Client;

namespace internal {
// Buffered readers and writers lent to one request at a time: shared by the
// host clients of one Client, or owned by a host client used on its own.
// Safe for concurrent use.
class bufferPools {
 public:
  // A reader (writer) of the given size pointed at conn: a pooled one when
  // its size fits, else a new one.
  std::unique_ptr<BufferedReader> GetReader(Reader* conn, size_t size);
  std::unique_ptr<BufferedWriter> GetWriter(Writer* conn, size_t size);
  // Points it at nothing and keeps it (up to a bound).
  void PutReader(std::unique_ptr<BufferedReader> br);
  void PutWriter(std::unique_ptr<BufferedWriter> bw);

  bufferPools();
  ~bufferPools();

 private:
  static constexpr size_t kMaxIdle = 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<BufferedReader>> readers_;
  std::vector<std::unique_ptr<BufferedWriter>> writers_;
};
std::shared_ptr<bufferPools> newBufferPools();
class streamedBody;

// A mutex that tries for a short while before it sleeps. The connection
// pool's critical sections are a few instructions long, and a request that
// sleeps on the lock pays two context switches for it.
class spinThenSleepMutex {
 public:
  void lock() {
    for (int i = 0; i < 100; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct clientConn {
  std::unique_ptr<Conn> c;
  std::chrono::steady_clock::time_point createdTime;
  std::chrono::steady_clock::time_point lastUseTime;
};
struct wantConn;
}  // namespace internal

class HostClient {
 public:
  static constexpr int kDefaultMaxConnsPerHost = 512;
  static constexpr int kDefaultMaxIdemponentCallAttempts = 5;

  // "host:port", or several separated by commas.
  std::string Addr;
  // User-Agent; "" gives "briskhttp" unless NoDefaultUserAgentHeader.
  std::string Name;
  bool NoDefaultUserAgentHeader = false;
  // Absent: the library's Dial or DialDualStack.
  DialFunc Dial;
  bool DialDualStack = false;
  bool IsTLS = false;
  // Absent: the TLS layer's defaults (system roots, verification on).
  std::shared_ptr<const ::framework::lib::briskhttp::TLSConfig> TLSConfig;
  int MaxConns = 0;                         // 0: 512
  lang::Duration MaxConnDuration;           // 0: no limit
  lang::Duration MaxIdleConnDuration;       // 0: 10 seconds
  int MaxIdemponentCallAttempts = 0;        // 0: 5
  int ReadBufferSize = 0;                   // 0: 4096
  int WriteBufferSize = 0;                  // 0: 4096
  lang::Duration ReadTimeout;               // 0: none
  lang::Duration WriteTimeout;              // 0: none; also the TLS handshake limit
  int64_t MaxResponseBodySize = 0;          // 0: no limit
  bool DisableHeaderNamesNormalizing = false;
  bool DisablePathNormalizing = false;
  lang::Duration MaxConnWaitTimeout;        // 0: fail at once when MaxConns are busy
  // Error texts of the request, the response and their headers leave the
  // message contents out (copied into them before each attempt).
  bool SecureErrorLogMessage = false;
  // Whether a failed request may be sent again; absent: GET, HEAD and PUT.
  std::function<bool(Request&)> RetryIf;
  // When set, performs the exchange itself; no connection is used and its
  // error is not retried.
  std::function<lang::error(Request&, Response&)> Transport;
  int ConnPoolStrategy = FIFO;
  // Responses give their body as a stream (as with Response::StreamBody):
  // a body that is not fully read yet keeps its connection until the
  // stream has been read to its end or dropped (Response::Body,
  // BodyWriteTo, ResetBody, Reset, or the response's destruction), which
  // must happen before the host client goes away. A stream dropped before
  // its end closes its connection.
  bool StreamResponseBody = false;

  HostClient() = default;
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  // The request's time limit (DoTimeout, DoDeadline) bounds the whole call:
  // waiting for a connection, dialling and every retry.
  lang::error Do(Request& req, Response& resp);
  // Stores timeout as the request's time limit, then Do.
  lang::error DoTimeout(Request& req, Response& resp, lang::Duration timeout);
  // A deadline already passed fails at once with ErrTimeout().
  lang::error DoDeadline(Request& req, Response& resp, lang::Time deadline);

  void CloseIdleConnections();
  int PendingRequests() const { return pendingRequests_.load(); }
  void SetMaxConns(int n);
  int ConnsCount();
  // The last attempt, in whole seconds since the epoch.
  lang::Time LastUseTime() const;

 private:
  using Clock = std::chrono::steady_clock;
  using ConnPtr = std::unique_ptr<internal::clientConn>;

  struct attemptResult {
    lang::error err;
    bool retry = false;
  };
  // The end of a whole call (absent: none), on the steady clock so that a
  // change of the wall clock neither cuts a call short nor stretches it.
  using Deadline = std::optional<Clock::time_point>;

  // deadline: the end of the whole call.
  attemptResult doNonNilReqResp(Request& req, Response& resp, Deadline deadline);
  lang::Result<ConnPtr> acquireConn(lang::Duration reqTimeout, bool connectionClose, Deadline deadline);
  friend class internal::streamedBody;
  void finishStream(ConnPtr cc, bool reuse);
  void releaseConn(ConnPtr cc);
  void closeConn(ConnPtr cc);
  void decConnsCount();
  // Starts the cleaner that connsCleanerRun_ was set for, once a
  // connection exists (otherwise clears the flag). Takes connsLock_.
  void startConnsCleaner();
  void dialConnFor(std::shared_ptr<internal::wantConn> w);
  lang::Result<std::unique_ptr<Conn>> dialHostHard(Deadline callDeadline);
  std::string nextAddr();
  std::optional<::framework::lib::briskhttp::TLSConfig> cachedTLSConfig(const std::string& addr);
  void connsCleaner(std::stop_token st);
  int maxConns() const { return MaxConns <= 0 ? kDefaultMaxConnsPerHost : MaxConns; }
  internal::bufferPools& pools() { return clientPools_ ? *clientPools_ : *ownPools_; }

  friend class Client;
  // The pools of the Client this host client belongs to; absent when used
  // on its own.
  std::shared_ptr<internal::bufferPools> clientPools_;
  std::shared_ptr<internal::bufferPools> ownPools_ = internal::newBufferPools();

  internal::spinThenSleepMutex connsLock_;
  std::condition_variable_any connsCv_;  // wakes the cleaner on shutdown
  int connsCount_ = 0;
  std::deque<ConnPtr> conns_;
  std::deque<std::shared_ptr<internal::wantConn>> connsWait_;
  bool connsCleanerRun_ = false;

  std::mutex addrsLock_;
  std::vector<std::string> addrs_;
  uint32_t addrIdx_ = 0;

  std::mutex tlsConfigMapLock_;
  std::unordered_map<std::string, std::optional<::framework::lib::briskhttp::TLSConfig>> tlsConfigMap_;

  std::once_flag userAgentOnce_;
  std::string userAgent_;

  std::atomic<int> pendingRequests_{0};
  std::atomic<int64_t> lastUseTime_{0};

  // The threads come last, so that they are joined before any member they
  // use is destroyed.
  std::jthread cleaner_;
  struct waitDialer {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<waitDialer> waitDialers_;
};

}  // namespace framework::lib::briskhttp
