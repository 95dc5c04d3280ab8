// File: hijack.h
// HijackedConn: a connection a handler took over from the server (Go's
// http.Hijacker), to speak another protocol on it (websockets). The server
// forgets the connection: it no longer times it out, counts it or closes it,
// and sends no reply. The request's Context stays the server's: Close (and
// a Shutdown past its limit) cancels it, so the new owner should watch it.
//
//   lang::Result<httpserver::HijackedConn> c = w.Hijack();
//   if (!c) return;                       // the reply began, or not supported
//   int fd = c->release();                // the socket, now the caller's
//   std::string early = c->buffered;      // bytes the server read past the header
#pragma once

#include <string>
#include <utility>

#include "framework/core/lang/error.h"

namespace framework::lib::httpserver {

namespace lang = framework::core::lang;

// The socket of a hijacked connection and what the server had read past the
// request's header. Move-only; closes the socket unless released.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string bufferedBytes) : buffered(std::move(bufferedBytes)), fd_(fd) {}
  HijackedConn(HijackedConn&& o) noexcept : buffered(std::move(o.buffered)), fd_(std::exchange(o.fd_, -1)) {}
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  int fd() const { return fd_; }
  // Gives up the socket to the caller.
  int release() { return std::exchange(fd_, -1); }

  // Bytes after the request's header that the server had read already (an
  // unread body's included); they come before anything read from fd.
  std::string buffered;

 private:
  int fd_ = -1;
};

// "http: connection has been hijacked": writes after a hijack, a second hijack.
const lang::error& ErrHijacked();
// "http: Hijack after the reply began".
const lang::error& ErrHijackAfterReply();
// "http: Hijack is not supported by this ResponseWriter".
const lang::error& ErrNotHijackable();

}  // namespace framework::lib::httpserver
