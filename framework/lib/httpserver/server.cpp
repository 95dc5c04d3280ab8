/*
 * Opens listening sockets and runs a Server as an engine, with a TLS front before it when TLS is
 * set. Serve builds both under mu_ and then serves without the lock, so Shutdown and Close can get
 * in from other threads. Those copy the shared pointers under the lock and make their calls
 * outside it. closed_ is never reset, so a stopped Server cannot serve again.
 */
#include "framework/lib/httpserver/server.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "framework/lib/briskhttp/server_listener.h"
#include "framework/lib/httpserver/server_engine.h"
#include "framework/lib/httpserver/tls_front.h"

namespace framework::lib::httpserver {

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check, assigning a Listener to itself would close its own socket.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Port() const {
  // Searches from the end because an IPv6 address has colons of its own: "[::1]:8080" gives 8080.
  // The result stays 0 when there is no colon or no number after it.
  const size_t colon = addr_.rfind(':');
  int port = 0;
  if (colon != std::string::npos) std::from_chars(addr_.data() + colon + 1, addr_.data() + addr_.size(), port);
  return port;
}

lang::Result<Listener> Listen(std::string_view address) {
  auto ln = briskhttp::Listen("tcp", address);
  if (!ln) return lang::Fail(ln.error());
  // The duplicate refers to the same socket, so the returned Listener owns a descriptor that does
  // not depend on ln, which is destroyed on return.
  const int fd = ::dup((*ln)->Fd());
  if (fd < 0) return lang::Fail(lang::NewError("listen tcp " + std::string(address) + ": dup failed"));
  return Listener(fd, (*ln)->Addr()->address);
}

const lang::error& ErrServerClosed() {
  static const lang::error err = lang::NewError("http: Server closed");
  return err;
}

Server::Server() = default;

Server::~Server() {
  Close();
  std::shared_ptr<internal::serverEngine> engine;
  std::shared_ptr<internal::tlsFront> front;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but destroyed after it, so that the wait for running handlers does
    // not happen with mu_ held.
    engine = std::move(engine_);
    front = std::move(front_);
  }
  // The engine's destructor waits for the handlers still running; the
  // front's relays end with the engine's connections.
  engine.reset();
  front.reset();
}

lang::error Server::ListenAndServe() {
  lang::Result<Listener> ln = Listen(Addr);
  if (!ln) return ln.error();
  return Serve(std::move(*ln));
}

lang::error Server::Serve(Listener l) {
  std::shared_ptr<internal::serverEngine> engine;
  std::shared_ptr<internal::tlsFront> front;
  {
    std::lock_guard lock(mu_);
    // On this return and the next, l still owns its descriptor, and its destructor closes the
    // socket.
    if (closed_) return ErrServerClosed();
    if (engine_) return lang::NewError("http: Server already serving");
    internal::serverOptions opts;
    opts.handler = Handler ? Handler : NotFoundHandler();
    opts.readTimeout = ReadTimeout;
    opts.writeTimeout = WriteTimeout;
    // Without a limit a client could hold a connection by sending its
    // header one byte a minute.
    opts.readHeaderTimeout = ReadHeaderTimeout.Nanoseconds() > 0 ? ReadHeaderTimeout
                             : ReadTimeout.Nanoseconds() > 0      ? ReadTimeout
                                                                  : lang::Duration::Seconds(60);
    opts.idleTimeout = IdleTimeout.Nanoseconds() > 0 ? IdleTimeout
                       : ReadTimeout.Nanoseconds() > 0 ? ReadTimeout
                                                       : lang::Duration::Seconds(75);
    opts.maxHeaderBytes = MaxHeaderBytes > 0 ? MaxHeaderBytes : kDefaultMaxHeaderBytes;
    // A negative setting becomes 0, which means no limit.
    opts.maxConnsPerIP = std::max(MaxConnsPerIP, 0);
    opts.maxHandlers = MaxHandlers > 0 ? MaxHandlers : kDefaultMaxHandlers;
    // Copies the handler and the defaulted timeouts, so it must come before opts is moved into the
    // engine.
    internal::tlsFrontOptions frontOpts{opts.handler, opts.readHeaderTimeout, opts.idleTimeout,
                                        static_cast<size_t>(opts.maxHandlers)};
    // engine_ stays set after serving ends, which is what makes a second Serve fail.
    engine_ = internal::newServerEngine(std::move(opts));
    engine = engine_;
    if (TLS) front = front_ = internal::newTLSFront(TLS, engine_, std::move(frontOpts));
  }
  // release() leaves l empty, so its destructor does not close the descriptor passed on here.
  if (!front) return engine->Serve(l.release());
  lang::error err = front->Serve(l.release());
  return err ? err : ErrServerClosed();
}

lang::error Server::Shutdown(lang::Duration limit) {
  std::shared_ptr<internal::serverEngine> engine;
  std::shared_ptr<internal::tlsFront> front;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    engine = engine_;
    front = front_;
  }
  // Nothing was served yet, but closed_ is already set, so a later Serve gives ErrServerClosed.
  if (!engine) return nullptr;
  if (!front) return engine->Shutdown(limit);
  const auto start = std::chrono::steady_clock::now();
  front->Stop();
  const bool drained = front->Drain(limit);
  // Both stages share one limit: if draining takes 4 s of 10 s, the engine gets 6 s. The floor of
  // 0 keeps an overrun from giving a negative duration.
  const lang::Duration left(std::max<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(0),
      std::chrono::nanoseconds(limit.Nanoseconds()) - (std::chrono::steady_clock::now() - start)));
  lang::error err = engine->Shutdown(left);
  // The engine has been shut down by now even when draining ran out of time; that timeout then
  // takes precedence over the engine's own result.
  if (!drained) {
    front->Close();
    return lang::DeadlineExceeded();
  }
  return err;
}

// The pointers stay in place, so the destructor's call after an explicit Close goes through the
// same steps again.
lang::error Server::Close() {
  std::shared_ptr<internal::serverEngine> engine;
  std::shared_ptr<internal::tlsFront> front;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    engine = engine_;
    front = front_;
  }
  if (front) {
    front->Stop();
    front->Close();
  }
  if (engine) engine->Close();
  return nullptr;
}

}  // namespace framework::lib::httpserver
