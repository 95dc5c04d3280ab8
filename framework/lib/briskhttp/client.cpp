/*
 * Sends a request through a per-host client that holds the connections to that host and is made on
 * first use. DoTimeout and DoDeadline put a time limit on the request and go on to Do, which
 * checks the URI, picks the http or https map by scheme, finds or creates the host's entry and
 * passes the request on. One cleaner thread per map sweeps out unused entries. Callers and
 * cleaners meet at mLock_ and the entry's pending counter: a call raises the counter while it
 * still holds the lock, and an entry is erased only under the exclusive lock with the counter at
 * zero.
 */
#include "framework/lib/briskhttp/client.h"

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"

namespace framework::lib::briskhttp {

namespace {
const lang::error& errInvalidURI() {
  // Made once and never destroyed, so the reference stays valid even for calls made while the
  // process is shutting down.
  static const lang::error& err = *new lang::error(lang::NewError("invalid uri"));
  return err;
}
}  // namespace

Client::~Client() {
  for (std::jthread* t : {&cleanerM_, &cleanerMs_}) {
    // The thread is moved out under the lock but joined without it: the cleaner has to take mLock_
    // again to leave its wait, so a join under the lock would never end.
    std::jthread th;
    {
      std::lock_guard lock(mLock_);
      th = std::move(*t);
    }
    if (th.joinable()) {
      th.request_stop();
      cv_.notify_all();
      th.join();
    }
  }
  CloseIdleConnections();
}

lang::error Client::DoTimeout(Request& req, Response& resp, lang::Duration timeout) {
  // Only a negative timeout fails here; zero is passed on to setTimeout. DoDeadline differs, since
  // it also fails when exactly nothing is left.
  if (timeout.Nanoseconds() < 0) return ErrTimeout();
  req.setTimeout(timeout);
  return Do(req, resp);
}

lang::error Client::DoDeadline(Request& req, Response& resp, lang::Time deadline) {
  const auto left = deadline - lang::Now();
  if (left <= std::chrono::nanoseconds(0)) return ErrTimeout();
  req.setTimeout(lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
  return Do(req, resp);
}

lang::error Client::Do(Request& req, Response& resp) {
  req.setWriteStarted(false);
  {
    // The request's own parse keeps no error; this one is kept per thread so
    // that its buffers are reused.
    thread_local URI check;
    if (check.parse(req.Header.Host(), req.Header.RequestURI(), req.IsTLS())) return errInvalidURI();
  }
  URI& uri = req.PhantomURI();
  std::string_view scheme = uri.Scheme();
  if (scheme.empty()) scheme = "http";
  const bool isTLS = scheme == "https";
  if (!isTLS && scheme != "http") {
    return lang::Errorf("unsupported protocol %q. http and https are supported", std::string(scheme));
  }
  const std::string_view host = uri.Host();
  // The count of calls in progress keeps the cleaner from dropping the host
  // client while this call uses it, so plain pointers do.
  HostClient* hc = nullptr;
  std::atomic<int>* pending = nullptr;
  {
    std::shared_lock lock(mLock_);
    const HostMap& m = isTLS ? ms_ : m_;
    if (auto it = m.find(host); it != m.end()) {
      hc = it->second.hc.get();
      pending = it->second.pendingClientRequests.get();
      // Counted before the shared lock is released. The cleaner erases under the exclusive lock,
      // so the entry cannot vanish between the look-up and this step.
      ++*pending;
    }
  }
  if (hc == nullptr) {
    std::unique_lock lock(mLock_);
    HostMap& m = isTLS ? ms_ : m_;
    // Looked up again because another thread may have added the host between the two locks.
    auto it = m.find(host);
    if (it == m.end()) {
      auto nhc = std::make_shared<HostClient>();
      nhc->Addr = host;
      // The port is added to the address only, not to the map key: over https "a.test" dials
      // "a.test:443", yet "a.test" and "a.test:443" get separate entries.
      if (host.find(':') == std::string_view::npos) nhc->Addr += isTLS ? ":443" : ":80";
      nhc->clientPools_ = pools_;
      nhc->IsTLS = isTLS;
      nhc->Name = Name;
      nhc->NoDefaultUserAgentHeader = NoDefaultUserAgentHeader;
      nhc->Dial = Dial;
      nhc->DialDualStack = DialDualStack;
      nhc->TLSConfig = TLSConfig;
      nhc->MaxConns = MaxConnsPerHost;
      nhc->MaxIdleConnDuration = MaxIdleConnDuration;
      nhc->MaxConnDuration = MaxConnDuration;
      nhc->MaxIdemponentCallAttempts = MaxIdemponentCallAttempts;
      nhc->ReadBufferSize = ReadBufferSize;
      nhc->WriteBufferSize = WriteBufferSize;
      nhc->ReadTimeout = ReadTimeout;
      nhc->WriteTimeout = WriteTimeout;
      nhc->MaxResponseBodySize = MaxResponseBodySize;
      nhc->DisableHeaderNamesNormalizing = DisableHeaderNamesNormalizing;
      nhc->DisablePathNormalizing = DisablePathNormalizing;
      nhc->MaxConnWaitTimeout = MaxConnWaitTimeout;
      nhc->RetryIf = RetryIf;
      nhc->ConnPoolStrategy = ConnPoolStrategy;
      nhc->StreamResponseBody = StreamResponseBody;
      if (ConfigureClient) {
        // Runs with mLock_ held exclusively, so the callback must not call back into this client,
        // and it holds up calls to other hosts. On an error nothing has been stored yet, so the
        // next request for the host tries again.
        if (lang::error err = ConfigureClient(*nhc)) return err;
      }
      const bool first = m.empty();
      it = m.emplace(std::string(host), hostEntry{nhc, std::make_shared<std::atomic<int>>(0)}).first;
      if (first) {
        std::jthread& t = isTLS ? cleanerMs_ : cleanerM_;
        if (t.joinable()) {  // the previous cleaner of this map has ended or is ending
          t.request_stop();
          // The old cleaner needs this lock to return, so it is released for the join.
          lock.unlock();
          t.join();
          lock.lock();
        }
        t = std::jthread([this, &m](std::stop_token st) { cleaner(m, st); });
      }
    }
    hc = it->second.hc.get();
    pending = it->second.pendingClientRequests.get();
    ++*pending;
  }
  lang::Cleanup done([pending] { --*pending; });
  return hc->Do(req, resp);
}

void Client::cleaner(HostMap& m, std::stop_token st) {
  auto period = std::chrono::nanoseconds(MaxIdleConnDuration.Nanoseconds());
  // The sweep interval is the idle limit held within 1 to 10 s: 0 gives 1 s, 5 s stays, 60 s gives
  // 10 s.
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  if (period > std::chrono::seconds(10)) period = std::chrono::seconds(10);
  std::unique_lock lock(mLock_);
  for (;;) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.hc->ConnsCount() == 0 && it->second.pendingClientRequests->load() == 0) {
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    // Once started it runs until the client ends, also over an empty map:
    // one that ended on its own would stay unjoined for as long as a
    // process-wide client lives.
    if (st.stop_requested()) return;
    // The predicate is false throughout, so only the period running out or a stop request ends the
    // wait. The lock is free meanwhile.
    cv_.wait_for(lock, st, period, [] { return false; });
    if (st.stop_requested()) return;
  }
}

void Client::CloseIdleConnections() {
  std::lock_guard lock(mLock_);
  for (HostMap* m : {&m_, &ms_}) {
    // The entries stay in the maps; dropping them is left to the cleaner's next sweep.
    for (auto& [host, e] : *m) e.hc->CloseIdleConnections();
  }
}

}  // namespace framework::lib::briskhttp
