// File: curlcore.h
// The one place where the program sets up libcurl transfers. Every outgoing
// HTTP call to a third party (the HTTP helper, the named clients, the LLM
// toolkit's transport, the object-store client, the text-extraction client)
// describes its exchange as a Request and runs it here, so the safe defaults
// are applied once: only http and https (redirects too), no signals, no
// credentials sent on to another host, a body cap, a proxy that is either
// the caller's or libcurl's reading of the environment, and an abort when
// the caller's lang::Context ends. libcurl and OpenSSL stay in curlcore.cpp.
//
//   curlcore::Request req;
//   req.url = "https://example.com/x";
//   req.context = &ctx;
//   std::string body;
//   req.on_body = [&](int, std::string_view piece) { body += piece; return curlcore::BodyAction::kTake; };
//   curlcore::Outcome out = curlcore::Perform(req);
//   if (out.code != curlcore::Code::kOK) return error(out.message);
//
// Blocking transfers (Perform) run on the caller's thread. A Stream runs one
// transfer that its owner pumps on its own thread, pausing it while the
// owner has not taken what arrived; no transfer starts a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"

namespace framework::lib::curlcore {

namespace lang = framework::core::lang;

using AddressRule = std::function<bool(std::string_view ip)>;
// An address rule for every transfer made under a context: work that fetches
// on behalf of someone (a connector syncing a user's datasource) derives its
// context with lang::WithValue(ctx, kAddressRule, rule), and each transfer
// whose Request::context carries it and that has no allow_address of its own
// applies it. An empty rule stored under the key lifts an outer one.
inline constexpr lang::ContextKey<AddressRule> kAddressRule{"curlcore.address_rule"};

// Connections, DNS answers and TLS sessions shared by the transfers that
// name it. Any thread; it must outlive every transfer that uses it.
class Share {
 public:
  Share();
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide share (never destroyed: transfers may end during exit).
Share& ProcessShare();

// What a body callback asks of the transfer: keep going, hold the piece
// back for now (Stream only: the same bytes come again after Resume), or
// end the transfer (Code::kStopped).
enum class BodyAction { kTake, kPause, kStop };

// The most bytes of a response body a transfer takes unless its request
// says otherwise: 100 MiB. kNoBodyCap lifts the cap, for callers that bound
// what they keep themselves (streams, files on disk).
inline constexpr int64_t kDefaultMaxBody = int64_t{100} << 20;
inline constexpr int64_t kNoBodyCap = -1;

struct TLS {
  bool verify_peer = true;
  bool verify_host = true;
  // Further trusted CAs (PEM), added to the system roots.
  std::string extra_ca_pem;
  // When set, the only trusted CAs (PEM): the system roots are not read.
  std::optional<std::string> ca_pem;
  // A client certificate and its key (PEM); empty for none.
  std::string cert_pem;
  std::string key_pem;
  // Called with each connection's SSL_CTX* (after the extra CAs are in),
  // for settings of OpenSSL's own.
  std::function<void(void* ssl_ctx)> on_context;
};

// One exchange. The request and everything it points at outlive the
// transfer; callbacks run on the thread that runs the transfer.
struct Request {
  std::string method = "GET";
  std::string url;
  // Header lines "Name: value"; "Name:" removes a header libcurl would add.
  // "Expect:" is added unless an Expect line is given.
  std::vector<std::string> headers;
  // Drops libcurl's "Accept: */*" when no Accept line is given.
  bool drop_default_accept = false;
  // The body sent as it is (read in place) when send_body is set, even empty.
  std::string_view body;
  bool send_body = false;
  // A streamed body of body_size bytes (-1: unknown) instead: fills the
  // buffer and returns the count, 0 at the end, or -1 to abort.
  std::function<int64_t(char* buf, size_t size)> read_body;
  int64_t body_size = -1;

  // Aborts the transfer when it ends (Code::kCanceled); a Perform is also
  // bounded by its deadline. Null: none.
  const lang::Context* context = nullptr;
  // The whole transfer; zero: no limit of its own.
  std::chrono::milliseconds timeout{0};
  // Opening a connection; zero: libcurl's default (300 s).
  std::chrono::milliseconds connect_timeout{0};

  // Redirects followed by libcurl (only to http and https, credentials only
  // to the same host); zero: none followed (the redirect is the answer).
  int max_redirects = 0;
  // The most body bytes taken (a declared larger length fails at once);
  // beyond it the transfer ends with Code::kTooLarge.
  int64_t max_body = kDefaultMaxBody;
  // The most bytes of response header lines; zero: libcurl's own limits.
  size_t max_header_bytes = 0;

  // Connections reused from and left in; null: none shared.
  Share* share = nullptr;
  // nullopt: the proxy of the environment as libcurl reads it; "": none;
  // else the proxy's URL, with the hosts of no_proxy reached directly.
  std::optional<std::string> proxy;
  std::string no_proxy;
  TLS tls;
  long read_buffer_size = 0;    // zero: libcurl's default
  long upload_buffer_size = 0;  // zero: libcurl's default
  // When set, every connection is first shown to it with its numeric
  // address ("127.0.0.1", "::1") and refused unless it returns true; such a
  // transfer neither reuses a connection nor leaves one behind. Unset, the
  // rule the context carries under kAddressRule (if any) applies.
  std::function<bool(std::string_view ip)> allow_address;

  // Each response header line without its line end: status lines ("HTTP/1.1
  // 200 OK", one per response: interim, redirect, proxy), fields and the
  // empty line that ends a head. False ends the transfer.
  std::function<bool(std::string_view line)> on_header;
  // Each piece of the body with the status of the response it belongs to.
  // Null: the body is dropped.
  std::function<BodyAction(int status, std::string_view piece)> on_body;
};

enum class Code {
  kOK,
  kCanceled,  // the context ended (cancelled or past its deadline)
  kTooLarge,  // more than max_body (or max_header_bytes)
  kStopped,   // a callback ended it
  kTimeout,   // the request's own time limit
  kFailed,    // anything else: no connection, a broken exchange, TLS
};

struct Outcome {
  Code code = Code::kFailed;
  // libcurl's detailed text of a failure ("Failed to connect to ..."), and
  // its short text of the failure's kind ("Couldn't connect to server").
  std::string message;
  std::string reason;
  int status = 0;              // of the last response; 0 when none came
  std::string effective_url;   // the last URL asked
  std::string redirect_url;    // absolute target of a redirect not followed
};

// Runs the request to its end on the calling thread.
Outcome Perform(const Request& req);

// One transfer pumped by its owner's thread: Start, then Perform and Wait
// in turn until Done. Handles (and their kept-alive connections) are pooled
// and reused by later streams. One owner thread; Waker() may be called
// from any thread, even after the stream is gone.
class Stream {
 public:
  explicit Stream(const Request& req);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Adds the transfer; false (and Done) when it cannot start.
  bool Start();
  // Lets libcurl move the transfer on without waiting; callbacks run here.
  void Perform();
  // Waits up to `max_wait` for the socket or a wake-up.
  void Wait(std::chrono::milliseconds max_wait);
  // Lets a paused transfer go on (its callbacks may run at once).
  void Resume();
  bool Done() const;
  // Valid once Done.
  const Outcome& Result() const;
  // Wakes a waiting Wait; safe on any thread at any time.
  std::function<void()> Waker() const;
  // Ends the transfer (a finished one leaves its connection for reuse).
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::lib::curlcore
