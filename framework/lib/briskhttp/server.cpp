/*
 * Runs the serving side of the HTTP library: it listens, accepts connections, hands them to
 * workers and winds everything down. The ListenAndServe variants open a listener and go on to
 * Serve, which owns a worker pool and a parker for the length of the call and feeds them from
 * acceptConn; ServeConn instead serves one connection on the caller's thread. setState records
 * connection states in a sharded table, where shutdown finds the idle ones. The counter open_ ties
 * both sides together: shutdown closes the listeners and, holding mu_, waits for it to reach zero
 * or for the deadline.
 */
#include "framework/lib/briskhttp/server.h"
#include "framework/lib/briskhttp/server_time.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server_date.h"
#include "framework/lib/briskhttp/status.h"

namespace framework::lib::briskhttp {

namespace stats = framework::core::stats;

namespace {

constexpr int kDefaultConcurrency = 256 * 1024 * 4;  // 1048576
constexpr int kDefaultBufferSize = 4096;
constexpr auto kLimitLogInterval = std::chrono::seconds(60);

using internal::after;
using internal::coarseNow;
using internal::serverNow;

// Half of what the process may start (the rest stays for everything
// else it runs), within [16, 4096].
int defaultMaxWorkers() {
  // Starts at twice the upper bound, so with no lower system limit the result is 4096. A process
  // limit of 1000 gives 500; a limit of 20 would give 10 and is raised to 16. A limit that cannot
  // be read is ignored.
  uint64_t limit = 4096 * 2;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = std::min<uint64_t>(limit, rl.rlim_cur);
  if (std::FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
    unsigned long long max = 0;
    if (std::fscanf(f, "%llu", &max) == 1 && max > 0) limit = std::min<uint64_t>(limit, max);
    std::fclose(f);
  }
  return static_cast<int>(std::clamp<uint64_t>(limit / 2, 16, 4096));
}

}  // namespace

// The error object is created once and never freed, so callers can hold the reference and compare
// against it at any time, even during static destruction.
const lang::error& errNoCertOrKeyProvided() {
  static const lang::error& err = *new lang::error(lang::NewError("cert or key has not provided"));
  return err;
}
const lang::error& ErrPerIPConnLimit() {
  static const lang::error& err = *new lang::error(lang::NewError("too many connections per ip"));
  return err;
}
const lang::error& ErrConcurrencyLimit() {
  static const lang::error& err = *new lang::error(
      lang::NewError("cannot serve the connection because Server.Concurrency concurrent connections are served"));
  return err;
}

Server::Server() = default;

Server::~Server() { hijackThreads_.Shutdown(); }

// ---- the done queue ----------------------------------------------------------------------

lang::Context Server::doneContext() const {
  // Without an open done context, callers get the background context, which is never cancelled.
  std::lock_guard<std::mutex> lock(doneMu_);
  return hasDone_ ? done_ : lang::Background();
}

void Server::openDone() {
  std::lock_guard<std::mutex> lock(doneMu_);
  // Several Serve calls on one server share a single done context; only the first one creates it.
  if (hasDone_) return;
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  done_ = ctx;
  closeDone_ = cancel;
  hasDone_ = true;
}

// Cancels the context but keeps it in place, so code that asks for it while shutdown is still
// waiting gets one that is already cancelled.
void Server::cancelDone() {
  std::lock_guard<std::mutex> lock(doneMu_);
  if (hasDone_) closeDone_();
}

// Cancels the context and forgets it, so that the next Serve opens a fresh one.
void Server::closeDone() {
  std::lock_guard<std::mutex> lock(doneMu_);
  if (!hasDone_) return;
  closeDone_();
  hasDone_ = false;
  done_ = lang::Background();
  closeDone_ = nullptr;
}

uint64_t nextConnID() {
  static std::atomic<uint64_t> id{0};
  // Ids start at 1. Relaxed order is enough because only uniqueness matters, not the order
  // relative to other memory.
  return id.fetch_add(1, std::memory_order_relaxed) + 1;
}

Server& placeholderServer() {
  static Server s;
  return s;
}

// ---- counters and lists ------------------------------------------------------------------

int32_t Server::GetOpenConnectionsCount() const {
  // The running Serve counts itself, except while shutting down.
  if (stop_.load() == 0) return open_.load() - 1;
  return open_.load();
}

void Server::AddWhiteIPList(std::string_view ip) {
  // The set is made on the first call, and a repeated address adds nothing. No lock is taken, so
  // fill the list before other threads use it.
  if (!whiteIPList_) whiteIPList_ = std::make_unique<std::unordered_set<std::string>>();
  whiteIPList_->emplace(ip);
}

void Server::AddBlackIPList(std::string_view ip) {
  if (!blackIPList_) blackIPList_ = std::make_unique<std::unordered_set<std::string>>();
  blackIPList_->emplace(ip);
}

std::string_view Server::getServerName() {
  // The name is fixed at first use: a later change to Name has no effect on what this returns.
  std::call_once(serverNameOnce_, [&] { serverName_ = Name.empty() ? "briskhttp" : Name; });
  return serverName_;
}

// ---- listening ---------------------------------------------------------------------------

lang::error Server::ListenAndServe(std::string_view addr) {
  auto ln = Listen("tcp4", addr);
  if (!ln) return ln.error();
  return Serve(**ln);
}

lang::error Server::ListenAndServeUNIX(std::string_view addr, uint32_t mode) {
  const std::string path(addr);
  // A socket file left by an earlier run would make the bind fail, so it is removed first; a file
  // that does not exist is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    lang::error cause = lang::Errorf("remove %s: %s", path, std::string(std::strerror(errno)));
    return lang::Errorf("unexpected error when trying to remove unix socket file %q: %w", path, cause);
  }
  auto ln = Listen("unix", addr);
  if (!ln) return ln.error();
  // The mode can be set only now, since the socket file comes into being when the listener binds.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    lang::error cause = lang::Errorf("chmod %s: %s", path, std::string(std::strerror(errno)));
    return lang::Errorf("cannot chmod %#o for %q: %w", mode, path, cause);
  }
  return Serve(**ln);
}

lang::error Server::ListenAndServeTLS(std::string_view addr, std::string_view certFile, std::string_view keyFile) {
  auto ln = Listen("tcp4", addr);
  if (!ln) return ln.error();
  return ServeTLS(**ln, certFile, keyFile);
}

lang::error Server::ListenAndServeTLSEmbed(std::string_view addr, std::string_view certData,
                                           std::string_view keyData) {
  auto ln = Listen("tcp4", addr);
  if (!ln) return ln.error();
  return ServeTLSEmbed(**ln, certData, keyData);
}

// ---- TLS set-up --------------------------------------------------------------------------

ServerTLSConfig& Server::configTLS() {
  if (!TLSConfig) TLSConfig = std::make_unique<ServerTLSConfig>();
  return *TLSConfig;
}

lang::error Server::AppendCert(std::string_view certFile, std::string_view keyFile) {
  if (certFile.empty() && keyFile.empty()) return errNoCertOrKeyProvided();
  // The pair is first loaded into a throwaway configuration, so a bad pair is reported with both
  // file names and leaves TLSConfig untouched, not even created.
  ServerTLSConfig probe;
  if (lang::error err = probe.AppendKeyPairFiles(certFile, keyFile)) {
    return lang::Errorf("cannot load TLS key pair from certFile=%q and keyFile=%q: %w", std::string(certFile),
                        std::string(keyFile), err);
  }
  return configTLS().AppendKeyPairFiles(certFile, keyFile);
}

lang::error Server::AppendCertEmbed(std::string_view certData, std::string_view keyData) {
  if (certData.empty() && keyData.empty()) return errNoCertOrKeyProvided();
  if (lang::error err = configTLS().AppendKeyPairPEM(certData, keyData)) {
    return lang::Errorf("cannot load TLS key pair from the provided certData(%d) and keyData(%d): %w",
                        certData.size(), keyData.size(), err);
  }
  return nullptr;
}

void Server::NextProto(std::string_view key, ServeHandler h) {
  // The key is stored in two places: in the TLS configuration as a protocol to offer and in
  // nextProtos_ as the key of its handler.
  configTLS().NextProtos.emplace_back(key);
  nextProtos_[std::string(key)] = std::move(h);
}

lang::error Server::ServeTLS(Listener& ln, std::string_view certFile, std::string_view keyFile) {
  return serveTLSWith(ln, [&] { return AppendCert(certFile, keyFile); });
}

lang::error Server::ServeTLSEmbed(Listener& ln, std::string_view certData, std::string_view keyData) {
  return serveTLSWith(ln, [&] { return AppendCertEmbed(certData, keyData); });
}

lang::error Server::serveTLSWith(Listener& ln, const std::function<lang::error()>& appendCert) {
  std::unique_lock lock(mu_);
  lang::error err = appendCert();
  if (err && err != errNoCertOrKeyProvided()) return err;
  // Certificates appended earlier count: empty arguments serve with them.
  if (!TLSConfig) return errNoCertOrKeyProvided();
  TLSConfig->BuildNameToCertificate();
  // The listener gets its own copy of the configuration, taken under the lock. The lock must be
  // released before Serve, which takes mu_ itself and would otherwise block forever.
  ServerTLSConfig cfg = *TLSConfig;
  lock.unlock();
  tlsListener tln(ln, cfg);
  return Serve(tln);
}

// ---- the accept loop ---------------------------------------------------------------------

lang::error Server::Serve(Listener& ln) {
  {
    std::lock_guard lock(mu_);
    // Registered before anything else, so that a shutdown from here on finds the listener and
    // closes it.
    ln_.push_back(&ln);
  }
  openDone();
  workerPool wp;
  connParker parker(wp);
  if (lang::error err = parker.StartError()) {
    std::lock_guard lock(mu_);
    std::erase(ln_, &ln);
    return err;
  }
  // These callbacks refer to the local parker and to this server, so the drain, stop and wait at
  // the end must finish before this function returns.
  wp.WorkerFunc = [this, &parker](const ConnPtr& c) { return serveConn(c, &parker); };
  wp.ResumeFunc = [this](void* run, ConnPtr& c) { return resumeConn(static_cast<connRun*>(run), c); };
  wp.NextReady = [&parker] { return parker.NextReadyOrWait(std::chrono::milliseconds(20)); };
  wp.Busy = [&parker](bool busy) { parker.WorkerBusy(busy); };
  // Connections are limited by the parker's count; one worker more than
  // that may wait for ready connections.
  const int maxConns = Concurrency > 0 ? Concurrency : kDefaultConcurrency;
  // With Concurrency 10 and MaxWorkers unset the limit is 11, because the default is at least 16;
  // with MaxWorkers 4 it is 4. With both unset the default decides, since it is at most 4096.
  wp.MaxWorkersCount = std::min(maxConns + 1, MaxWorkers > 0 ? MaxWorkers : defaultMaxWorkers());
  wp.MaxIdleWorkerDuration = MaxIdleWorkerDuration;
  wp.connState = [this](Conn* c, briskhttp::ConnState st) { setState(c, st); };
  wp.Start();

  // The accept loop counts as one open unit, which keeps shutdown waiting until the workers have
  // ended as well.
  open_.fetch_add(1);
  lang::Time lastOverflowErrorTime{};
  lang::Time lastPerIPErrorTime{};
  lang::error result;
  for (;;) {
    auto c = acceptConn(ln, lastPerIPErrorTime);
    if (!c) {
      // End of file is how acceptConn reports a closed listener, so it ends the loop without an
      // error.
      if (c.error() != ErrEOF()) result = c.error();
      break;
    }
    ConnPtr conn = std::move(*c);
    setState(conn.get(), ConnNew);
    open_.fetch_add(1);
    if (lang::DebugMode()) stats::Gauge("briskhttp", "inflight_data_size", inflightRequestSize_.load());
    const bool overInflight = MaxInflightRequestSize > 0 && inflightRequestSize_.load() > MaxInflightRequestSize;
    // Parked connections hold no worker, so the connections in service are
    // counted apart from the workers.
    bool refused = overInflight || parker.conns.load() >= maxConns;
    if (!refused) {
      // The slot is taken before the hand-over, so the count is already right when a worker starts
      // on the connection; it is given back if the pool has no room.
      parker.conns.fetch_add(1);
      if (!wp.Serve(conn)) {
        parker.conns.fetch_sub(1);
        refused = true;
      }
    }
    if (refused) {
      // fetch_sub returns the value before the subtraction, so 1 is taken off again to get the
      // current count.
      const int32_t openNow = open_.fetch_sub(1) - 1;
      stats::Increment("briskhttp", {"exceeded_limit"});
      writeFastError(*conn, 503,
                     "The connection cannot be served because Server.Concurrency/MaxInflightRequestSize limit "
                     "exceeded");
      // Leaves the table before the close, so that a concurrent shutdown cannot interrupt a
      // connection that is being closed here.
      untrackConn(conn.get());
      conn->Close();
      setState(conn.get(), ConnClosed);
      const lang::Time t = coarseNow();
      // A zero time means nothing has been logged yet. After that, more than 60 seconds must pass
      // between two messages, so a flood of refusals does not flood the log.
      if (lastOverflowErrorTime == lang::Time{} || t - lastOverflowErrorTime > kLimitLogInterval) {
        LOG_ERRORF(
            "The incoming connection cannot be served, served concurrent connections: %d, inflight request size "
            "(mb): %d. Try increasing server limits",
            openNow, inflightRequestSize_.load() / (1024 * 1024));
        lastOverflowErrorTime = t;
      }
      // The pause holds up the accept loop itself, so no further connection is accepted during it.
      if (SleepWhenConcurrencyLimitsExceeded.Nanoseconds() > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(SleepWhenConcurrencyLimitsExceeded.Nanoseconds()));
      }
    }
  }
  // Parked connections are woken and end; the pool's workers use this
  // server and the connections' listener: they all end before Serve does.
  parker.Drain();
  wp.Stop();
  wp.Wait();
  // Must come before mu_ is taken below: shutdown holds mu_ while it waits for open_ to reach
  // zero, so in the other order each would wait for the other.
  open_.fetch_sub(1);
  {
    // The listener may die once Serve returns: a Shutdown still running
    // (it holds mu_) has finished with it when this lock is taken, and a
    // later one must not see it.
    std::lock_guard lock(mu_);
    std::erase(ln_, &ln);
  }
  return result;
}

lang::Result<ConnPtr> Server::acceptConn(Listener& ln, lang::Time& lastPerIPErrorTime) {
  for (;;) {
    lang::Result<ConnPtr> c;
    auto* sl = dynamic_cast<socketListener*>(&ln);
    // Keepalive is set up only when the listener itself is a TCP socketListener; other listeners
    // go through plain Accept.
    if (sl != nullptr && sl->IsTCP() && TCPKeepalive) {
      c = sl->AcceptKeepalive(TCPKeepalivePeriod);
    } else {
      c = ln.Accept();
    }
    if (c && *c == nullptr) throw lang::Panic("BUG: net.Listener returned (nil, nil)");
    if (!c) {
      const lang::error& err = c.error();
      if (const auto* ae = lang::As<acceptError>(err); ae != nullptr && ae->Temporary()) {
        LOG_ERRORF("Temporary error when accepting new connections: %s", err.Error());
        // The pause keeps a lasting temporary error from turning this loop into a busy one.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      // The ways a closed listener shows up are folded into one end-of-file error, which Serve
      // treats as a normal end.
      if (lang::Is(err, ErrEOF()) || lang::Is(err, ErrNetClosing())) {
        return lang::Fail(ErrEOF());
      }
      LOG_ERRORF("Permanent error when accepting new connections: %s", err.Error());
      return c;
    }
    if (MaxConnsPerIP <= 0) return c;
    ConnPtr wrapped = wrapPerIPConn(*c);
    // A null result means the client has been answered and the connection closed, so the loop just
    // goes on to the next one.
    if (wrapped == nullptr) {
      const lang::Time t = coarseNow();
      if (lastPerIPErrorTime == lang::Time{} || t - lastPerIPErrorTime > kLimitLogInterval) {
        const AddrPtr& ra = (*c)->RemoteAddr();
        LOG_ERRORF("The number of connections from %s exceeds MaxConnsPerIP=%d",
                   std::string(addrHost(ra ? ra->address : "")), MaxConnsPerIP);
        lastPerIPErrorTime = t;
      }
      continue;
    }
    return wrapped;
  }
}

ConnPtr Server::wrapPerIPConn(const ConnPtr& c) {
  const ipKey ip = connIPKey(*c);
  if (ip.IsZero()) return c;
  // Register counts this connection too: with a limit of 2 the third connection gets 3 and is
  // refused. Its count is taken back by hand, because it never receives the wrapper that is given
  // the counter.
  const int n = perIPConnCounter_.Register(ip);
  if (n <= MaxConnsPerIP) return acquirePerIPConn(c, ip, perIPConnCounter_);
  perIPConnCounter_.Unregister(ip);
  writeFastError(*c, 429, "The number of connections from your ip exceeds MaxConnsPerIP");
  c->Close();
  return nullptr;
}

// Serves on the calling thread without a pool or parker and has its own counter, concurrency_, so
// its connections do not use up the slots of a running Serve.
lang::error Server::ServeConn(ConnPtr c) {
  if (MaxConnsPerIP > 0) {
    ConnPtr w = wrapPerIPConn(c);
    if (w == nullptr) return ErrPerIPConnLimit();
    c = std::move(w);
  }
  // Adding first and comparing afterwards keeps two threads from both taking the last slot. With a
  // limit of 2 the third caller sees 3, steps back and is refused.
  const uint32_t n = concurrency_.fetch_add(1) + 1;
  const uint32_t limit = static_cast<uint32_t>(Concurrency > 0 ? Concurrency : kDefaultConcurrency);
  if (n > limit) {
    concurrency_.fetch_sub(1);
    writeFastError(*c, 503, "The connection cannot be served because Server.Concurrency limit exceeded");
    c->Close();
    return ErrConcurrencyLimit();
  }
  open_.fetch_add(1);
  lang::error err = serveConn(c, nullptr);
  concurrency_.fetch_sub(1);
  // A hijacked connection has a new user, so it is not closed here and the caller sees success.
  if (err == errHijacked()) {
    setState(c.get(), ConnHijacked);
    return nullptr;
  }
  lang::error closeErr = c->Close();
  setState(c.get(), ConnClosed);
  // An error from serving matters more than one from closing, which is returned only if serving
  // went well.
  return err ? err : closeErr;
}

// Builds the whole response in one string and sends it with a single write, so refusing a client
// needs no request context or pooled buffer. The result of the write is ignored, and closing the
// connection is left to the caller.
void Server::writeFastError(Conn& c, int statusCode, std::string_view msg) {
  std::string out;
  out.reserve(256 + msg.size());
  out += "HTTP/1.1 ";
  out += std::to_string(statusCode);
  out += ' ';
  out += StatusMessage(statusCode);
  out += "\r\nConnection: close\r\n";
  if (!NoDefaultServerHeader) {
    out += "Server: ";
    out += getServerName();
    out += "\r\n";
  }
  if (!NoDefaultDate) {
    out += "Date: ";
    appendServerDate(out);
    out += "\r\n";
  }
  out += "Content-Type: text/plain\r\nContent-Length: ";
  out += std::to_string(msg.size());
  out += "\r\n\r\n";
  out += msg;
  c.Write(out);
}

// ---- connection tracking and shutdown ----------------------------------------------------

void Server::setState(Conn* c, briskhttp::ConnState state) {
  // The table is updated before the user's callback runs, so the callback already finds the new
  // state recorded.
  trackConn(c, state);
  if (ConnState) ConnState(c, state);
}

Server::idleConnsShard& Server::idleConnsOf(Conn* c) {
  const auto p = reinterpret_cast<uintptr_t>(c);
  // The low bits of a pointer are mostly equal through alignment, so higher bits are mixed to
  // spread connections over the shards. The same pointer gives the same shard each time, which
  // erasing an entry relies on.
  return idleConns_[((p >> 4) ^ (p >> 10)) % kIdleConnsShards];
}

void Server::trackConn(Conn* c, briskhttp::ConnState state) {
  idleConnsShard& sh = idleConnsOf(c);
  switch (state) {
    case ConnNew: {
      // The stored time is the moment from which closeIdleConns may end the connection. One
      // accepted at second 100 gets 105, which leaves a new client five seconds to send its first
      // request.
      const lang::Time t = serverNow() + std::chrono::seconds(5);
      std::lock_guard lock(sh.mu);
      sh.conns[c] = t;
      break;
    }
    case ConnIdle: {
      // An idle connection is stored with the current time, so the next closeIdleConns can end it
      // at once.
      const lang::Time t = serverNow();
      std::lock_guard lock(sh.mu);
      sh.conns[c] = t;
      break;
    }
    case ConnActive: {
      // Still known, so that a limited shutdown can close it, but never idle.
      std::lock_guard lock(sh.mu);
      sh.conns[c] = lang::Time::max();
      break;
    }
    // Any other state, such as closed or hijacked, means shutdown must no longer touch the
    // connection.
    default: {
      std::lock_guard lock(sh.mu);
      sh.conns.erase(c);
    }
  }
}

namespace {

// Wakes whoever reads or writes c and makes every later operation fail, so
// that the connection's own worker ends it and closes it: closing a socket
// under another thread's read could hand the reader a reused descriptor.
void interruptConn(Conn* c) {
  for (;;) {
    // Layers can be nested in any order, so wrappers and TLS are peeled off in turn until neither
    // matches.
    if (auto* w = dynamic_cast<connWrapper*>(c)) {
      c = w->wrappedConn();
    } else if (Conn* inner = tlsInnerConn(c)) {
      c = inner;
    } else {
      break;
    }
  }
  if (auto* tcp = dynamic_cast<TCPConn*>(c)) {
    if (const int fd = tcp->Fd(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  c->Close();
}

}  // namespace

void Server::untrackConn(Conn* c) {
  idleConnsShard& sh = idleConnsOf(c);
  std::lock_guard lock(sh.mu);
  sh.conns.erase(c);
}

void Server::closeIdleConns() {
  const lang::Time t = serverNow();
  for (idleConnsShard& sh : idleConns_) {
    // The lock stays held while connections are interrupted, so one that has to leave the table
    // before closing waits until this pass over the shard is done.
    std::lock_guard lock(sh.mu);
    for (auto it = sh.conns.begin(); it != sh.conns.end();) {
      // Active connections carry the largest possible time and so do not match here.
      if (it->second <= t) {
        interruptConn(it->first);
        it = sh.conns.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Server::closeAllConns() {
  for (idleConnsShard& sh : idleConns_) {
    std::lock_guard lock(sh.mu);
    // Unlike closeIdleConns this ignores the stored time and interrupts active connections too.
    for (auto& [c, since] : sh.conns) interruptConn(c);
    sh.conns.clear();
  }
}

lang::error Server::Shutdown() { return shutdown(false, lang::Time{}); }

lang::error Server::ShutdownWithTimeout(lang::Duration timeout) { return shutdown(true, after(serverNow(), timeout)); }

lang::error Server::shutdown(bool limited, lang::Time deadline) {
  std::lock_guard lock(mu_);
  stop_.store(1);
  // Puts the flag back on every way out, including the early return, so the server can be started
  // again.
  lang::Cleanup resetStop([this] { stop_.store(0); });
  if (ln_.empty()) return nullptr;
  for (Listener* ln : ln_) {
    if (lang::error err = ln->Close(); err && err != ErrNetClosing()) LOG_ERROR(err);
  }
  cancelDone();
  lang::error result;
  for (;;) {
    // Repeated in each round because connections turn idle, or outlive their first five seconds,
    // while shutdown waits.
    closeIdleConns();
    if (open_.load() == 0) break;
    // The deadline is checked once per round, so the call can run over it by about the 100 ms
    // sleep.
    if (limited && serverNow() >= deadline) {
      // What is still open is closed; its workers end at their next read or
      // write.
      closeAllConns();
      result = lang::DeadlineExceeded();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  closeDone();
  ln_.clear();
  return result;
}

// ---- pooled objects ----------------------------------------------------------------------

RequestCtx* Server::acquireCtx(Conn* c) {
  RequestCtx* ctx = ctxPool_.Get();
  ctx->EnrichedMetadata = true;
  ctx->Request.BodyBufferEnabled = !ReduceMemoryUsage;
  ctx->Response.BodyBufferEnabled = !ReduceMemoryUsage;
  ctx->s = this;
  ctx->c = c;
  return ctx;
}

void Server::releaseCtx(RequestCtx* ctx) {
  // A context with a timeout response must not go back to the pool, so this throws before anything
  // in it is reset.
  if (ctx->timeoutResponse) throw lang::Panic("BUG: cannot release timed out RequestCtx");
  ctx->reset();
  ctxPool_.Put(ctx);
}

namespace {

// A pooled buffered reader or writer reset onto dst, or a new one of size.
template <class B, class D>
B* acquireBuffered(core::util::ObjectPool<B>& pool, D* dst, int size) {
  // A pooled object keeps the buffer size it was made with; size applies only when the pool is
  // empty, where zero or less means 4096. Changing the server's buffer sizes later thus affects
  // new objects only.
  B* b = pool.TryGet();
  if (b == nullptr) return new B(dst, size > 0 ? size : kDefaultBufferSize);
  b->Reset(dst);
  return b;
}

}  // namespace

BufferedReader* Server::acquireReader(RequestCtx* ctx) {
  return acquireBuffered<BufferedReader, Reader>(readerPool_, ctx->c, ReadBufferSize);
}

void Server::releaseReader(BufferedReader* r) { readerPool_.Put(r); }

BufferedWriter* Server::acquireWriter(RequestCtx* ctx) {
  return acquireBuffered<BufferedWriter, Writer>(writerPool_, ctx->c, WriteBufferSize);
}

void Server::releaseWriter(BufferedWriter* w) { writerPool_.Put(w); }

}  // namespace framework::lib::briskhttp
