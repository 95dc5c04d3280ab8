// File: client.h
// Client: sends requests to any host named in the request URI, keeping one
// HostClient (connection pool) per host, separately for http and https.
// Host clients without connections and without calls in progress are
// dropped by a background cleaner (one per host map, started with its
// first host client and running until the client ends).
//
//   Client c;
//   c.MaxConnsPerHost = 64;
//   req.SetRequestURI("http://127.0.0.1:9200/_cluster/health");
//   if (auto err = c.DoTimeout(req, resp, lang::Duration::Seconds(5))) ...
//
// Settings are copied into a host client when it is made: set them before
// the first request. All operations may be called from many threads at
// once. The destructor stops the cleaners and closes idle connections; the
// client must outlive every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "framework/lib/briskhttp/host_client.h"

namespace framework::lib::briskhttp {

class Client {
 public:
  std::string Name;
  bool NoDefaultUserAgentHeader = false;
  DialFunc Dial;
  bool DialDualStack = false;
  std::shared_ptr<const ::framework::lib::briskhttp::TLSConfig> TLSConfig;
  int MaxConnsPerHost = 0;
  lang::Duration MaxIdleConnDuration;
  lang::Duration MaxConnDuration;
  int MaxIdemponentCallAttempts = 0;
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
  lang::Duration ReadTimeout;
  lang::Duration WriteTimeout;
  int64_t MaxResponseBodySize = 0;
  bool DisableHeaderNamesNormalizing = false;
  bool DisablePathNormalizing = false;
  lang::Duration MaxConnWaitTimeout;
  std::function<bool(Request&)> RetryIf;
  int ConnPoolStrategy = FIFO;
  // As HostClient::StreamResponseBody.
  bool StreamResponseBody = false;
  // Called for every new host client before its first use; an error drops it.
  std::function<lang::error(HostClient&)> ConfigureClient;

  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  lang::error Do(Request& req, Response& resp);
  lang::error DoTimeout(Request& req, Response& resp, lang::Duration timeout);
  // A deadline already passed fails at once with ErrTimeout().
  lang::error DoDeadline(Request& req, Response& resp, lang::Time deadline);
  void CloseIdleConnections();

 private:
  friend class ClientTestPeer;
  struct hostEntry {
    std::shared_ptr<HostClient> hc;
    std::shared_ptr<std::atomic<int>> pendingClientRequests;
  };
  using HostMap = std::map<std::string, hostEntry, std::less<>>;
  void cleaner(HostMap& m, std::stop_token st);

  std::shared_mutex mLock_;  // shared for look-ups, exclusive for changes
  std::condition_variable_any cv_;
  HostMap m_;   // http
  HostMap ms_;  // https
  std::jthread cleanerM_;
  std::jthread cleanerMs_;
  // Buffered readers and writers shared by all host clients.
  std::shared_ptr<internal::bufferPools> pools_ = internal::newBufferPools();
};

}  // namespace framework::lib::briskhttp
